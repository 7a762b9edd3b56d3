#include "runtime/UserPath.h"

#include <cerrno>
#include <cstring>

#include "platform/Process.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace {

constexpr const char* kStorePathFile = "StorePath";
constexpr const char* kLegacyUserDir = "user1";
constexpr const char* kEngineFolder = "ibc";

std::string& userPath() {
  static std::string path = "user1";
  return path;
}

bool systemUserName(std::string& name) { return platform::currentUserName(&name) == 0; }

UserNameQuery& userNameQuery() {
  static UserNameQuery query = &systemUserName;
  return query;
}

// The text of "StorePath" up to its first zero byte, without trailing line ends: an editor's
// newline must not become part of the folder name.
std::string readStorePath() {
  std::string text;
  FileUtil::readFile(kStorePathFile, text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An older installation kept its data in "user1": move it to the new folder, then copy the
// installation's engine folder into it. Failures are not reported; start-up goes on.
void migrateLegacyUserDir(const std::string& userDir) {
  if (!FileUtil::fileExists(kLegacyUserDir)) return;
  ScopeTimer timer("set_user_path");
  FileUtil::moveDirectory(kLegacyUserDir, userDir);
  if (FileUtil::fileExists(userDir)) FileUtil::copyDirectory(kEngineFolder, userDir);
}

}  // namespace

int set_user_path() {
  if (FileUtil::fileExists(kStorePathFile)) {
    const std::string storePath = readStorePath();
    if (!storePath.empty()) {
      assign_user_path(storePath);
      LOG_INFO("StorePath : user_dir_path:%s", storePath.c_str());
    }
    return 0;
  }
  std::string name;
  if (!userNameQuery()(name)) return 0;
  const std::string userDir = "data_" + CryptUtil::md5Hex(name);
  assign_user_path(userDir);
  LOG_INFO("user_dir_path:%s", userDir.c_str());
  migrateLegacyUserDir(userDir);
  return 1;
}

std::string get_user_path() { return userPath(); }

void assign_user_path(const std::string& path) { userPath() = path; }

std::string user_data_file(const std::string& name) { return FileUtil::joinPath(get_user_path(), name); }

std::string adopt_installation_file(const std::string& name) {
  const std::string target = user_data_file(name);
  if (FileUtil::fileExists(target) || !FileUtil::fileExists(name)) return target;
  std::string text;
  if (!FileUtil::readWholeFile(name, text)) {
    LOG_ERROR("adopt_installation_file: cannot read %s: %s", name.c_str(), std::strerror(errno));
    return target;
  }
  const std::size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) FileUtil::makeDirs(target.substr(0, slash));
  if (!FileUtil::writeFileAtomic(target, text, 0600)) {
    LOG_ERROR("adopt_installation_file: writing %s failed: %s", target.c_str(), std::strerror(errno));
    return target;
  }
  LOG_INFO("copied %s of the installation to %s", name.c_str(), target.c_str());
  return target;
}

void set_user_name_query(UserNameQuery query) { userNameQuery() = query; }
