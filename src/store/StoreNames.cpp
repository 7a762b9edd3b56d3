#include "store/StoreNames.h"

#include <cctype>

#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"

namespace store_names {
namespace {

// Well below NAME_MAX (255) so that the digest and an account id still fit after the cut.
constexpr std::size_t kMaxComponentBytes = 160;

bool isUnsafeByte(unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '#'; }

bool isPlainComponent(const std::string& text, bool noTrailingDigit) {
  if (text.empty() || text == "." || text == ".." || text.size() > kMaxComponentBytes) return false;
  if (noTrailingDigit && std::isdigit(static_cast<unsigned char>(text.back()))) return false;
  for (const char c : text) {
    if (isUnsafeByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Cuts at a UTF-8 character boundary so that the kept prefix stays valid text.
std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string storeComponent(const std::string& text, bool noTrailingDigit) {
  if (isPlainComponent(text, noTrailingDigit)) return text;
  std::string readable = cutUtf8(text, kMaxComponentBytes);
  for (char& c : readable) {
    if (isUnsafeByte(static_cast<unsigned char>(c))) c = '_';
  }
  // The digest makes the component unique; "#" never occurs in a plain component, so a name that
  // merely looks like a digested one is digested itself and cannot collide with it.
  return readable + "#" + CryptUtil::md5Hex(text) + "#";
}

std::string accountStoreRoot(const std::string& userDataDir, const std::string& email, int accountId) {
  return FileUtil::joinPath(userDataDir, storeComponent(email, true) + std::to_string(accountId));
}

std::string folderStoreDir(const std::string& storeRoot, const std::string& folderName, const std::string* parent) {
  std::string fullName = folderName;
  if (parent != nullptr && !parent->empty() && *parent != "/") {
    fullName = *parent;
    if (fullName.back() != '/') fullName += '/';
    fullName += folderName;
  }
  return FileUtil::joinPath(storeRoot, storeComponent(fullName));
}

bool isInside(const std::string& root, const std::string& path) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root.back() == '/';
}

}  // namespace store_names
