#include "runtime/FolderIni.h"

#include "runtime/Logger.h"

namespace {

constexpr const char* kFolderIniPath = "config/folder.ini";
constexpr const char* kInboxName = "收件箱";  // UTF-8 is the system code page here
constexpr int kInboxFlag = 16;

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Pieces between the delimiters, empty ones kept; the piece after the last delimiter only when it
// is not empty.
std::vector<std::string> splitPieces(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(delimiter, start)) != std::string::npos;
       start = found + delimiter.size()) {
    pieces.push_back(text.substr(start, found - start));
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

FolderIni* FolderIni::getInstance() {
  // Built once, thread-safely, on first use; only read afterwards.
  static FolderIni* const instance = new FolderIni(kFolderIniPath);
  return instance;
}

FolderIni::FolderIni(const std::string& path) : ini_(path) {}

void FolderIni::getFolderInfo(std::vector<std::string>& out, const std::string& domain,
                              const std::string& name, int flag) const {
  const std::string value = ini_.getValue(asciiLower(domain), name);
  LOG_DEBUG("getFolderInfo:%s", value.c_str());
  if (!value.empty()) {
    out = splitPieces(value, "|");
  } else if (asciiLower(name) == "inbox") {
    out = {kInboxName, std::to_string(kInboxFlag)};
  } else {
    out = {name, std::to_string(flag)};
  }
}
