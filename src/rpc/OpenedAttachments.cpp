#include "rpc/OpenedAttachments.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/Logger.h"

namespace opened_attachments {
namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex mutex;
  std::set<std::string> paths;  // guarded by mutex
  bool running = false;         // guarded by mutex
  std::atomic<long long> pauseMs{15000};
};

State& state() {
  static State* instance = new State;  // the thread may outlive the statics
  return *instance;
}

// True when the file is gone: deleted now, or missing already (then nothing remains to wait for).
bool removeFile(const std::string& path) {
  std::error_code error;
  fs::remove(path, error);
  if (!error) return true;
  LOG_DEBUG("delete %s failed: %s", path.c_str(), error.message().c_str());
  return false;
}

void deletePaths() {
  State& s = state();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs.load()));
    std::vector<std::string> pending;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      pending.assign(s.paths.begin(), s.paths.end());
    }
    for (const std::string& path : pending) {
      if (!removeFile(path)) continue;
      LOG_DEBUG("delete %s ok!", path.c_str());
      std::lock_guard<std::mutex> lock(s.mutex);
      s.paths.erase(path);
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.paths.empty()) {
      LOG_DEBUG("deletePaths size %d !", 0);
      s.running = false;
      LOG_DEBUG("quit delete thread ok!");
      return;
    }
  }
}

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
  if (!isInside(path, tempFolder)) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.paths.insert(path);
  if (!s.running) {
    s.running = true;
    std::thread(deletePathsThread).detach();
  }
  return true;
}

void setPause(std::chrono::milliseconds pause) { state().pauseMs.store(pause.count()); }

bool running() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.running;
}

}  // namespace opened_attachments
