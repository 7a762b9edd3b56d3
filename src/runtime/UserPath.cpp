#include "runtime/UserPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/OneLine.h"
#include "platform/OwnPath.h"
#include "platform/OwnedFd.h"
#include "platform/Process.h"
#include "runtime/CryptUtil.h"
#include "runtime/DatabasePath.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StorePath.h"
#include "runtime/UserFolderWalk.h"

namespace {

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

FolderListedHook& folderListedHook() {
  static FolderListedHook hook = nullptr;
  return hook;
}

// Writes the lines to standard error, where they are seen while the log is not yet open.
void tellStandardError(const char* priority, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) platform::tellStandardError(std::string("plimo ") + priority + ": " + line);
}

// An older installation kept its data in "user1": move it to the new folder, then copy the
// installation's engine folder into it. "user1" lies in the installation, which other users may be
// able to write: it is checked as the user data folder is, and left where it is when refused.
// Other failures are not reported; start-up goes on.
void migrateLegacyUserDir(const std::string& userDir) {
  if (!FileUtil::fileExists(kLegacyUserDir)) return;
  ScopeTimer timer("set_user_path");
  std::vector<std::string> warnings;
  const std::string refusal = check_user_folder(kLegacyUserDir, &warnings);
  for (const std::string& line : warnings) LOG_WARN("%s", line.c_str());
  if (!refusal.empty()) {
    LOG_ERROR("the older user data folder %s is not moved to %s: %s", kLegacyUserDir, userDir.c_str(),
              refusal.c_str());
    return;
  }
  FileUtil::moveDirectory(kLegacyUserDir, userDir);
  if (FileUtil::fileExists(userDir)) FileUtil::copyDirectory(kEngineFolder, userDir);
}

// Why the start is refused for what "StorePath" says; empty when it is not. Where an older reading
// of its text put the user data folder elsewhere and something lies there, the user's data would
// seem lost: the start names both folders and leaves the moving to the user.
std::string storePathRefusal(const StorePathReading& reading) {
  struct stat info {};
  if (!reading.olderReading.empty() && ::lstat(reading.olderReading.c_str(), &info) == 0) {
    return "StorePath names the user data folder " + reading.path + ", but " +
           FileUtil::absolutePath(reading.olderReading) +
           ", where an older version took it to be, holds data: move that data to the folder StorePath names, or "
           "remove it";
  }
  return reading.refusal;
}

// Chooses the user data directory without logging: "StorePath", else "data_" + the digest of the
// user name. `choice` gets the line to log about it (empty: none); `migrate` whether an older
// "user1" folder is to be moved there; `refusal` why "StorePath" refuses the start. Returns the
// user-name query's result.
int chooseUserPath(std::string& choice, bool& migrate, std::string& refusal) {
  migrate = false;
  const StorePathReading reading = readStorePath();
  if (reading.present) {
    refusal = storePathRefusal(reading);
    if (refusal.empty() && !reading.path.empty()) {
      assign_user_path(reading.path);
      choice = "StorePath : user_dir_path:" + reading.path;
    }
    return 0;
  }
  std::string name;
  if (!userNameQuery()(name)) return 0;
  const std::string userDir = "data_" + CryptUtil::md5Hex(name);
  assign_user_path(userDir);
  choice = "user_dir_path:" + userDir;
  migrate = true;
  return 1;
}

// Checks the folders from "/" down to the one holding the user data folder (which
// check_user_folder checks itself): none may be open to another user, who could otherwise rename
// the user data folder away after the start and put one of theirs in its place; every later use
// goes by the path. A relative path lies in the working directory, the executable's folder. With
// MissingFolders::Made the missing folders are made on the way, the user data folder too.
std::string checkFoldersAbove(const std::string& userDir, platform::MissingFolders missing) {
  std::string absolute = userDir;
  if (absolute.empty() || absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string("getcwd failed: ") + std::strerror(errno);
    absolute = std::string(cwd) + "/" + userDir;
  }
  platform::PathWalk walk;
  walk.judgeLast = false;
  walk.missing = missing;
  std::string why;
  if (platform::checkFoldersOnPath(absolute, platform::processPathUser(), &why, walk) != 0) return why;
  return std::string();
}

}  // namespace

std::string check_user_folder(const std::string& path, std::vector<std::string>* warnings) {
  platform::OwnFolder folder = platform::openOwnFolder(AT_FDCWD, path, path, platform::Tightening::Later);
  if (folder.error == ENOENT) return std::string();
  if (folder.error != 0) return folder.why;
  // Made private, a folder others share would be taken from them, and still hold what they put there.
  if (!folder.shared.empty()) {
    platform::OwnedFd fd(folder.fd);
    return path + " is a shared folder (" + folder.shared + ")";
  }
  return userfolder::walkUserFolder(folder, path, folderListedHook(), warnings);
}

int set_user_path(std::string* refusal) {
  std::string choice;
  bool migrate = false;
  std::string why;
  const int queried = chooseUserPath(choice, migrate, why);
  if (!why.empty()) {
    if (refusal != nullptr) *refusal = why;
    return kUserPathRefused;
  }
  const std::string userDir = get_user_path();
  // The whole path is judged before anything is made on it: its bytes and length first (as given,
  // and as the databases will read it), then the folders. The folders are made here rather than by
  // the log, so that the user data folder is checked before anything is written into it.
  why = userPathFault(FileUtil::absolutePath(userDir), longestPathMadeBelow());
  if (why.empty()) why = databasePathFault(userDir);
  if (why.empty()) {
    why = checkFoldersAbove(userDir, FileUtil::fileExists(userDir) ? platform::MissingFolders::Judged
                                                                   : platform::MissingFolders::Made);
  }
  std::vector<std::string> warnings;
  if (why.empty()) why = check_user_folder(userDir, &warnings);
  if (!why.empty()) {
    why = "the user data folder " + userDir + " is refused: " + why;
    if (refusal != nullptr) *refusal = why;
    return kUserPathRefused;
  }
  tellStandardError("WARN", warnings);
  if (!choice.empty()) LOG_INFO("%s", choice.c_str());
  for (const std::string& line : warnings) LOG_WARN("%s", line.c_str());
  if (migrate) migrateLegacyUserDir(userDir);
  return queried;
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

void set_folder_listed_hook(FolderListedHook hook) { folderListedHook() = hook; }
