#include "runtime/ThreadPool.h"

#include <algorithm>
#include <exception>

#include "runtime/Logger.h"

namespace {

// Capped before the narrowing, so that a very large machine does not wrap around to a small pool.
std::uint16_t hardwareThreads() {
  const unsigned count = std::thread::hardware_concurrency();
  return static_cast<std::uint16_t>(std::min<unsigned>(count, ThreadPool::kMaxThreads));
}

}  // namespace

ThreadPool* ThreadPool::getInstance() {
  // Built once, thread-safely, on first use; never destroyed, so workers outlive static teardown.
  static ThreadPool* const instance = new ThreadPool(hardwareThreads());
  return instance;
}

ThreadPool::ThreadPool(std::uint16_t hardwareThreads) {
  // Reserved up front: a reallocation failing after a thread started would leave it unowned.
  workers_.reserve(kMaxThreads);
  std::lock_guard<std::mutex> guard(lock_);
  addThread(hardwareThreads);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    run_ = false;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

std::size_t ThreadPool::threadCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return workers_.size();
}

void ThreadPool::addThread(std::uint16_t count) {
  for (; count > 0 && workers_.size() < kMaxThreads; --count) {
    workers_.emplace_back([this] { workerLoop(); });
    ++idle_;
  }
}

void ThreadPool::enqueue(Task task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Every idle worker will take one queued task; a task beyond them needs a worker of its own.
    // Counting the queue as well as the idle workers keeps a burst of commits from leaving a task
    // behind busy workers while the pool could still grow.
    if (tasks_.size() + 1 > static_cast<std::size_t>(std::max(idle_.load(), 0))) addThread(1);
    tasks_.push(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::workerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return !run_ || !tasks_.empty(); });
      if (!run_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
      --idle_;  // under the lock, so that enqueue sees an exact count
    }
    try {
      task();
    } catch (...) {
      // The packaged task keeps the task's own exceptions; this catches only what escapes it.
      logTaskException();
    }
    ++idle_;
  }
}

void ThreadPool::logTaskException() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& error) {
      LOG_ERROR("pool task failed: %s", error.what());
    } catch (...) {
      LOG_ERROR("pool task failed with an unknown exception");
    }
  } catch (...) {
    // The log itself failed; the task's exception still reaches its future.
  }
}
