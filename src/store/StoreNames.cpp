#include "store/StoreNames.h"

#include <cctype>

#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"

namespace store_names {
namespace {

// Well below NAME_MAX (255) so that the digest and an account id still fit after the cut.
constexpr std::size_t kMaxComponentBytes = 160;

bool isUnsafeByte(unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '#'; }

// The length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool isValidUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Paths are stored in main.db as UTF-8 text: bytes that are not UTF-8 would not come back the same.
std::string replaceInvalidUtf8(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceAt(text, at);
    out += length == 0 ? std::string("_") : text.substr(at, length);
    at += length == 0 ? 1 : length;
  }
  return out;
}

bool isPlainComponent(const std::string& text, bool noTrailingDigit) {
  if (text.empty() || text == "." || text == ".." || text.size() > kMaxComponentBytes) return false;
  if (!isValidUtf8(text)) return false;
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
  std::string readable = cutUtf8(replaceInvalidUtf8(text), kMaxComponentBytes);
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
