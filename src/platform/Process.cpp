/*
 * Starts programs with posix_spawn, waits for them, and reads facts about the running process: its
 * executable's path, its effective user's name, steady-clock times and a heap trim. Two scoped
 * wrappers own the spawn file actions and attributes, so every return from spawnProcess destroys
 * what was set up. The attributes reset every signal disposition and clear the signal mask in the
 * child. Errors come back as errno values, and most are also reported through logCallFailure.
 * processMilliseconds counts from kProcessStart, which is read during static initialisation.
 */
#include "platform/Process.h"

#include <malloc.h>
#include <pwd.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/FailureLog.h"

// The child receives this process's environment as it stands at the time of the spawn.
extern char** environ;

namespace platform {
namespace {

// Taken when the layer is loaded, which is before main.
const std::int64_t kProcessStart = steadyMilliseconds();

class SpawnActions {
 public:
  // error_ keeps init's result, and the destructor destroys the actions only when init succeeded.
  // Callers must check error() before using get().
  SpawnActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_;
};

// A started program begins with default signal dispositions and an empty signal mask, whatever
// this process ignores (SIGPIPE) or blocks (SIGINT on the service's threads).
class SpawnAttributes {
 public:
  // Each step runs only when the one before it succeeded, so error_ holds the first failure. The
  // default and mask settings take effect only through the flags set last.
  SpawnAttributes() {
    error_ = ::posix_spawnattr_init(&attributes_);
    if (error_ != 0) return;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    error_ = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (error_ == 0) {
      error_ = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_;
};

}  // namespace

int modulePath(std::string* path) {
  std::string buffer(PATH_MAX, '\0');
  // readlink writes no terminating NUL and truncates silently. A length equal to the buffer's size
  // may therefore be a cut-off path: with PATH_MAX 4096, a result of 4096 gives ENAMETOOLONG,
  // which is not logged.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) {
    const int error = errno;
    logCallFailure("readlink", "/proc/self/exe", error);
    return error;
  }
  if (static_cast<std::size_t>(length) >= buffer.size()) return ENAMETOOLONG;
  buffer.resize(static_cast<std::size_t>(length));
  *path = buffer;
  return 0;
}

int spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& workingDir, pid_t* pid) {
  // argv points into these copies, since posix_spawn needs non-const char*. The pointers are taken
  // only after the vector is complete and stay valid while it lives. The final nullptr ends the
  // list.
  std::vector<std::string> strings;
  strings.reserve(arguments.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  int error = actions.error();
  if (error == 0 && !workingDir.empty()) {
    error = ::posix_spawn_file_actions_addchdir_np(actions.get(), workingDir.c_str());
  }
  // The attributes are built even after an earlier failure, but their error is used only when
  // nothing failed before. Every failure is then logged under the name "posix_spawn".
  const SpawnAttributes attributes;
  if (error == 0) error = attributes.error();
  pid_t child = 0;
  if (error == 0) {
    error = ::posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  }
  if (error != 0) {
    logCallFailure("posix_spawn", program, error);
    return error;
  }
  // pid is written only on success.
  if (pid != nullptr) *pid = child;
  return 0;
}

int waitProcess(pid_t pid, int* exitStatus) {
  int status = 0;
  // The wait is retried when a signal interrupts it. Without WUNTRACED it returns only for a child
  // that ended, so the else branch below is always a signal.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      const int error = errno;
      logCallFailure("waitpid", std::to_string(pid), error);
      return error;
    }
  }
  if (exitStatus != nullptr) {
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return 0;
}

int currentUserName(std::string* name) {
  // sysconf may return -1, which gives 1024. On ERANGE the size doubles (1024, 2048, …); once it
  // reaches 1 MiB, an ERANGE is logged and returned.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (;;) {
    std::string buffer(size, '\0');
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (error != 0) {
      logCallFailure("getpwuid_r", std::to_string(::geteuid()), error);
      return error;
    }
    // A user with no entry is not a call failure, so ENOENT is returned without logging.
    if (found == nullptr || found->pw_name == nullptr) return ENOENT;
    *name = found->pw_name;
    return 0;
  }
}

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t processMilliseconds() { return steadyMilliseconds() - kProcessStart; }

// The argument 0 keeps no spare padding at the top of the heap. The result is ignored.
void trimMemory() { ::malloc_trim(0); }

}  // namespace platform
