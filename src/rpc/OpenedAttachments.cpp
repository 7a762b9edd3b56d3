/*
 * Deletes temporary attachment files once no process of the current user holds them open. queue
 * accepts only paths inside the temp folder, adds them to a shared set and starts a detached
 * thread if none runs. That thread sleeps pauseMs, tries each pending path, drops the removed
 * ones, counts a pass, and exits once the set is empty. Whether a file is held is found by
 * matching its device and inode against each /proc/<pid>/fd entry of processes owned by the
 * effective uid. setPause, passes and running let callers tune and watch the loop.
 */
#include "rpc/OpenedAttachments.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/Logger.h"

namespace opened_attachments {
namespace {

namespace fs = std::filesystem;

// Shared by queue and the deletion thread; pauseMs and passes are atomics, so they can be read or
// set without the mutex.
struct State {
  std::mutex mutex;
  std::set<std::string> paths;  // guarded by mutex
  bool running = false;         // guarded by mutex
  std::atomic<long long> pauseMs{15000};
  std::atomic<unsigned long> passes{0};
};

State& state() {
  static State* instance = new State;  // the thread may outlive the statics
  return *instance;
}

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// Accepts non-empty all-digit names: "123" passes, while "self", "." and "" do not; this also
// filters the fd folder's entries.
bool isProcessId(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors (its /proc/<pid>/fd entries) names the file.
bool processHolds(const std::string& processFolder, const struct stat& file) {
  const std::string fdFolder = processFolder + "/fd";
  const Folder descriptors(::opendir(fdFolder.c_str()), &::closedir);
  if (!descriptors) return false;  // ended meanwhile, or not ours to look at
  while (const dirent* entry = ::readdir(descriptors.get())) {
    if (!isProcessId(entry->d_name)) continue;
    struct stat target {};
    // stat follows the fd link to the open file, so a matching device and inode identify the same
    // file whatever name it was opened under.
    if (::stat((fdFolder + "/" + entry->d_name).c_str(), &target) == 0 && target.st_dev == file.st_dev &&
        target.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool heldOpen(const std::string& path) {
  struct stat file {};
  // A file that cannot be stat'ed counts as not held; fs::remove then reports no error for a
  // missing path, so the path leaves the set.
  if (::stat(path.c_str(), &file) != 0) return false;
  const Folder processes(::opendir("/proc"), &::closedir);
  // Without /proc no file is known to be held, so the deletion goes ahead.
  if (!processes) {
    LOG_WARN("opendir(/proc) failed: %s", std::strerror(errno));
    return false;
  }
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(processes.get())) {
    if (!isProcessId(entry->d_name)) continue;
    const std::string processFolder = std::string("/proc/") + entry->d_name;
    struct stat owner {};
    // Processes of other users are skipped, so a file open only in them counts as not held.
    if (::stat(processFolder.c_str(), &owner) != 0 || owner.st_uid != user) continue;
    if (processHolds(processFolder, file)) return true;
  }
  return false;
}

namespace {

// True when the file is gone: deleted now, or missing already (then nothing remains to wait for).
// A file that a process of the user still has open stays: on this system a delete would succeed
// under the viewer that shows it.
bool removeFile(const std::string& path) {
  if (heldOpen(path)) {
    LOG_DEBUG("delete %s later: it is still open", path.c_str());
    return false;
  }
  std::error_code error;
  fs::remove(path, error);
  if (!error) return true;
  LOG_DEBUG("delete %s failed: %s", path.c_str(), error.message().c_str());
  return false;
}

void deletePaths() {
  State& s = state();
  for (;;) {
    // The sleep comes first, so a path queued alone waits one pause before its first try.
    std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs.load()));
    std::vector<std::string> pending;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The paths are copied under the lock so queue can add more while the /proc scans run
      // unlocked; paths added meanwhile wait for the next pass.
      pending.assign(s.paths.begin(), s.paths.end());
    }
    for (const std::string& path : pending) {
      if (!removeFile(path)) continue;
      LOG_DEBUG("delete %s ok!", path.c_str());
      std::lock_guard<std::mutex> lock(s.mutex);
      s.paths.erase(path);
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.passes.fetch_add(1);
    // The empty check and clearing running share the lock with queue, so a path inserted later
    // either is seen on the next pass or finds running false and starts a new thread.
    if (s.paths.empty()) {
      LOG_DEBUG("deletePaths size %d !", 0);
      s.running = false;
      LOG_DEBUG("quit delete thread ok!");
      return;
    }
  }
}

// Resets running on any exit, including after an exception, so a later queue can start a new
// thread.
void deletePathsThread() {
  try {
    deletePaths();
  } catch (const std::exception& error) {
    LOG_ERROR("the deletion of opened attachments failed: %s", error.what());
  } catch (...) {
    LOG_ERROR("the deletion of opened attachments failed");
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.running = false;
}

}  // namespace

// Both paths are made canonical as far as they exist; the file must have every component of the
// folder and at least one more. /tmp/a/x is inside /tmp/a, while /tmp/a itself and /tmp/ab/x are
// not.
bool isInside(const std::string& path, const std::string& folder) {
  std::error_code error;
  const fs::path file = fs::weakly_canonical(fs::path(path), error);
  if (error) return false;
  const fs::path root = fs::weakly_canonical(fs::path(folder), error);
  if (error) return false;
  auto fileIt = file.begin();
  for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt) {
    if (rootIt->empty()) continue;  // the trailing separator of the folder
    if (fileIt == file.end() || *fileIt != *rootIt) return false;
    ++fileIt;
  }
  return fileIt != file.end();
}

bool queue(const std::string& path, const std::string& tempFolder) {
  // Paths outside tempFolder are refused and never queued.
  if (!isInside(path, tempFolder)) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.paths.insert(path);
  // At most one deletion thread runs, because running is set here under the same lock the thread
  // clears it under.
  if (!s.running) {
    s.running = true;
    std::thread(deletePathsThread).detach();
  }
  return true;
}

// Takes effect from the thread's next sleep.
void setPause(std::chrono::milliseconds pause) { state().pauseMs.store(pause.count()); }

unsigned long passes() { return state().passes.load(); }

bool running() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.running;
}

}  // namespace opened_attachments
