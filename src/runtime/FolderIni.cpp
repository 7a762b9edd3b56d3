/*
 * Answers folder display-name lookups from one ini file that the shared instance loads once. The
 * domain is lower-cased to match a section, and the name is matched as given. An empty value falls
 * back to a fixed inbox pair, or else to the caller's own name and flag.
 */
#include "runtime/FolderIni.h"

#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

namespace {

constexpr const char* kFolderIniPath = "config/folder.ini";
constexpr const char* kInboxName = "收件箱";  // system code page
constexpr int kInboxFlag = 16;

// Only the bytes A to Z change, so non-ASCII bytes such as UTF-8 pass through unchanged.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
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
    out = StrUtil::split(value, "|");
  } else if (asciiLower(name) == "inbox") {
    out = {StrUtil::ansiToUtf8(kInboxName), std::to_string(kInboxFlag)};
  } else {
    out = {name, std::to_string(flag)};
  }
}
