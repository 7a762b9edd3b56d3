#include "launcher/Launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "launcher/LauncherNames.h"
#include "launcher/SimpleLogger.h"
#include "platform/FileLock.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"

namespace {

CSimpleLogger& logger() { return *CSimpleLogger::getInstance(); }

const char* const kErrorCaption = "错误";

// A whole decimal number that names an ordinary (non-root) user id.
std::optional<uid_t> parseUserId(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  // (uid_t)-1 is "no user" (an unset login uid); 0 is root, never a fallback.
  if (errno != 0 || value == 0 || value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

struct Account {
  std::string name;
  std::string home = "/";
  std::string shell = "/bin/sh";
  gid_t gid = 0;
  bool known = false;
};

Account lookUpAccount(uid_t uid) {
  Account account;
  passwd entry{};
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    account.known = true;
    account.name = entry.pw_name;
    if (entry.pw_dir && *entry.pw_dir) account.home = entry.pw_dir;
    if (entry.pw_shell && *entry.pw_shell) account.shell = entry.pw_shell;
    account.gid = entry.pw_gid;
  }
  return account;
}

// The environment of a front end started for another user: their identity from the password
// database, a default PATH, and the display variables of the session that started us.
std::vector<std::string> frontEndEnvironment(const Account& account) {
  std::vector<std::string> environment = {
      "HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name, "SHELL=" + account.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `program` in `folder` as `user` in a session of its own. The child drops every group and id
// of root before it runs anything, and refuses to go on if it could regain root. The parent learns
// of a failure before exec through a close-on-exec pipe; it does not wait for the program.
bool spawnAsUser(const std::string& program, const std::string& folder, const launcher::InvokingUser& user) {
  const Account account = lookUpAccount(user.uid);
  std::vector<std::string> environment = frontEndEnvironment(account);
  std::vector<std::string> arguments = {program};
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    logger().logf("pipe2 failed: %s", std::strerror(errno));
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    logger().logf("fork failed: %s", std::strerror(errno));
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    const char* step = "";
    const bool groupsSet = account.known ? ::initgroups(account.name.c_str(), user.gid) == 0
                                         : ::setgroups(1, &user.gid) == 0;
    if (!groupsSet) {
      step = "initgroups";
    } else if (::setgid(user.gid) != 0) {
      step = "setgid";
    } else if (::setuid(user.uid) != 0) {
      step = "setuid";
    } else if (::setuid(0) == 0) {
      step = "root could be regained";
    } else if (::setsid() < 0) {
      step = "setsid";
    } else if (::chdir(folder.c_str()) != 0) {
      step = "chdir";
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      step = "execve";
    }
    const int error = errno;
    const std::string message = std::string(step) + ": " + std::strerror(error);
    ssize_t ignored = ::write(report[1], message.data(), message.size());
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  char message[256];
  const ssize_t length = ::read(report[0], message, sizeof message);
  ::close(report[0]);
  if (length > 0) {
    ::waitpid(child, nullptr, 0);
    logger().logf("starting %s as uid %u failed: %.*s", program.c_str(), static_cast<unsigned>(user.uid),
                  static_cast<int>(length), message);
    return false;
  }
  return true;
}

std::string absolute(const std::string& relative) {
  const std::string joined = FileUtil::joinPath(FileUtil::getModuleDir(), relative);
  char resolved[PATH_MAX];
  return ::realpath(joined.c_str(), resolved) != nullptr ? std::string(resolved) : joined;
}

// Moves the package that ran out of the update folder, keeping it as the backup. rename fails across
// file systems (the update folder may lie on another), so a copy and delete follows.
void backUpPackage() {
  if (::rename(launcher::kUpdatePackage, launcher::kUpdateBackup) == 0) return;
  logger().logf("rename(%s, %s) failed: %s", launcher::kUpdatePackage, launcher::kUpdateBackup,
                std::strerror(errno));
  if (!FileUtil::copyFile(launcher::kUpdatePackage, launcher::kUpdateBackup)) {
    logger().logf("copy of %s to %s failed", launcher::kUpdatePackage, launcher::kUpdateBackup);
    return;
  }
  if (::unlink(launcher::kUpdatePackage) != 0) {
    logger().logf("unlink(%s) failed: %s", launcher::kUpdatePackage, std::strerror(errno));
  }
}

// Whether any core service of this installation runs: the same user's on the default port through
// its mutex, and every core, whatever its port or user, through the lock on the executable. On
// success the exclusive lock is held in `updateLock` until the update is done.
bool anyCoreRunning(platform::FileLock& updateLock) {
  if (isCoreRunning(launcher::kDefaultCorePort)) return true;
  const int error = updateLock.tryLock(launcher::kCoreExecutable, platform::FileLock::Exclusive);
  if (error == EWOULDBLOCK) return true;
  if (error != 0) {
    // Without the lock an update could replace files under a running core: skip it.
    logger().logf("flock(%s, LOCK_EX) failed: %s", launcher::kCoreExecutable, std::strerror(error));
    return true;
  }
  return false;
}

void runUpdateStep(platform::NamedMutex& loaderMutex) {
  if (!FileUtil::fileExists(launcher::kUpdatePackage)) {
    logger().log("setup.exe not found, check Plimo.exe...");
    return;
  }
  platform::FileLock updateLock;
  if (anyCoreRunning(updateLock)) {
    logger().log("found setup.exe OK, but PLIMO already runing, abort this update");
    return;
  }
  logger().log("found setup.exe OK, update and waiting...");
  // The package inherits the loader's claims: if the loader is killed while the package runs, no
  // later loader starts the package a second time, nor a core under it.
  loaderMutex.setInheritable(true);
  updateLock.setInheritable(true);
  const bool ran = runSetup();
  loaderMutex.setInheritable(false);
  updateLock.setInheritable(false);
  if (!ran) return;
  logger().log("setup.exe exit, backup it setup.exe -> setup.exe.bak ...");
  if (FileUtil::fileExists(launcher::kUpdateBackup)) {
    logger().log("remove previous update pack!");
    if (::unlink(launcher::kUpdateBackup) != 0) {
      logger().logf("unlink(%s) failed: %s", launcher::kUpdateBackup, std::strerror(errno));
    }
  }
  backUpPackage();
}

void startFrontEnd(const std::string& path) {
  int elevationType = 0;
  bool isAdmin = false;
  const bool known = GetProcessElevation(&elevationType, &isAdmin);
  logger().logf("GetProcessElevation: %d,%d,%d", known ? 1 : 0, elevationType, isAdmin ? 1 : 0);
  if (known && elevationType == launcher::kElevationDefault && isAdmin) {
    logger().log("administrator TokenElevationTypeDefault");
    // Root with nobody to fall back to: a front end that renders mail never runs as root.
    showLauncherMessage(kErrorCaption, "the front end is not started as root; start it as an ordinary user");
    return;
  }
  logger().log("normal");
  startProcessDeElevated(path);
}

void frontEndStep() {
  const std::vector<std::string> candidates = launcher::frontEndCandidates(absolute(launcher::kFrontEndFolder));
  if (candidates.empty()) {
    logger().log("Plimo.exe not found!!!");
    showLauncherMessage(kErrorCaption, StrUtil::format("找不到%s, 请重新安装!", launcher::kFrontEndName));
    return;
  }
  logger().log(candidates.front());
  logger().log("check Plimo.exe OK exec it");
  startFrontEnd(candidates.front());
}

}  // namespace

namespace launcher {

long long parseDelay(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || value <= 0) return 0;
  if (errno == ERANGE || value > kMaxDelayMilliseconds) return kMaxDelayMilliseconds;
  return value;
}

std::optional<InvokingUser> findInvokingUser() {
  std::optional<uid_t> uid = parseUserId(std::getenv("SUDO_UID"));
  std::optional<uid_t> gid;
  if (uid) {
    gid = parseUserId(std::getenv("SUDO_GID"));
  } else {
    uid = parseUserId(std::getenv("PKEXEC_UID"));
  }
  if (!uid) {
    std::ifstream loginUid("/proc/self/loginuid");
    std::string text;
    if (loginUid >> text) uid = parseUserId(text.c_str());
  }
  if (!uid) return std::nullopt;
  InvokingUser user;
  user.uid = *uid;
  const Account account = lookUpAccount(*uid);
  // Without a group of its own the user falls back to "nogroup"-like isolation: its uid as gid.
  user.gid = gid ? static_cast<gid_t>(*gid) : (account.known ? account.gid : static_cast<gid_t>(*uid));
  return user;
}

std::vector<std::string> frontEndCandidates(const std::string& folder) {
  std::vector<std::wstring> listed;
  FileUtil::listFiles(StrUtil::utf8ToWide(folder + "/"), listed, StrUtil::utf8ToWide(kFrontEndPattern), 1);
  std::vector<std::string> candidates;
  for (const std::wstring& wide : listed) {
    const std::string path = StrUtil::wideToUtf8(wide);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) continue;
    candidates.push_back(path);
  }
  // A directory listing has no fixed order: the first by name is the same on every start.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

int loaderMain(const char* delayArgument) {
  const long long delay = parseDelay(delayArgument);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  platform::NamedMutex loaderMutex(kLoaderMutex);
  const platform::NamedMutex::Result claim = loaderMutex.acquire();
  if (claim == platform::NamedMutex::AlreadyExists) {
    logger().log("Plimo loader already runing! exit");
    return 0;
  }
  if (claim == platform::NamedMutex::Failed) {
    logger().logf("loader mutex %s failed: %s", kLoaderMutex, std::strerror(errno));
    return 0;
  }
  logger().log("start Plimo Loader...");
  runUpdateStep(loaderMutex);
  frontEndStep();
  logger().log("exit Plimo Loader");
  return 0;
}

}  // namespace launcher

int checkRequiredFiles() {
  int missing = 0;
  for (const char* name : launcher::kRequiredFiles) {
    if (FileUtil::fileExists(name)) continue;
    logger().logf("%s not found", name);
    ++missing;
  }
  return missing;
}

std::string coreMutexName(const std::string& port) { return launcher::kCoreMutexPrefix + port; }

bool isCoreRunning(const std::string& port) { return platform::NamedMutex::exists(coreMutexName(port)); }

bool runSetup() {
  pid_t pid = 0;
  const int error = platform::spawnProcess(absolute(launcher::kUpdatePackage), {}, std::string(), &pid);
  if (error != 0) {
    logger().logf("starting %s failed: %s", launcher::kUpdatePackage, std::strerror(error));
    return false;
  }
  int status = 0;
  platform::waitProcess(pid, &status);
  return true;
}

bool GetProcessElevation(int* elevationType, bool* isAdmin) {
  if (elevationType == nullptr || isAdmin == nullptr) return false;
  if (::geteuid() != 0) {
    *elevationType = launcher::kElevationLimited;
    *isAdmin = false;
  } else {
    *elevationType = launcher::findInvokingUser() ? launcher::kElevationFull : launcher::kElevationDefault;
    *isAdmin = true;
  }
  return true;
}

bool startProcessDeElevated(const std::string& commandLine) {
  const std::string folder = absolute(launcher::kFrontEndFolder);
  if (::geteuid() != 0) {
    const int error = platform::spawnProcess(commandLine, {}, folder);
    if (error != 0) logger().logf("starting %s failed: %s", commandLine.c_str(), std::strerror(error));
    return error == 0;
  }
  const std::optional<launcher::InvokingUser> user = launcher::findInvokingUser();
  if (!user) {
    logger().log("no ordinary user to start the front end as; it is not started as root");
    return false;
  }
  return spawnAsUser(commandLine, folder, *user);
}

int launcherMain(int argc, char* argv[]) {
  if (argc - 1 >= 3) return launcher::loaderMain(argv[2]);

  logger().log("start Plimo Launch...");
  logger().log("build Plimo Loader...");
  ::unlink(launcher::kLoaderFile);
  const std::vector<std::string> arguments = {argc > 1 ? argv[1] : launcher::kDefaultFirstArgument,
                                              argc > 2 ? argv[2] : launcher::kDefaultSecondArgument,
                                              launcher::kLoaderWord};
  int error = 0;
  if (!FileUtil::copyFile(launcher::kLauncherFile, launcher::kLoaderFile)) {
    logger().logf("copy of %s to %s failed", launcher::kLauncherFile, launcher::kLoaderFile);
    error = -1;
  } else {
    error = platform::spawnProcess(absolute(launcher::kLoaderFile), arguments);
    if (error != 0) logger().logf("starting %s failed: %s", launcher::kLoaderFile, std::strerror(error));
  }
  if (error != 0) {
    // A read-only installation cannot hold the copy: do the loader's work here rather than nothing.
    launcher::loaderMain(arguments[1].c_str());
  }
  logger().log("exit Plimo Launch");
  return 0;
}

int launcherEntry(int argc, char* argv[]) {
  FileUtil::setCurrentDirToModuleDir();
  FileUtil::makeDirs(launcher::kLogFolder);
  CSimpleLogger::installFailureLog();
  if (checkRequiredFiles() > 0) {
    showLauncherMessage(kErrorCaption, "必要的文件没有找到，可能被安全软件删除！请重新安装，并在安全软件中添加信任!");
    return 1;
  }
  return launcherMain(argc, argv);
}
