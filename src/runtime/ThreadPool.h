#pragma once
// The process-wide pool of worker threads for work that must not block its caller.
//
// The pool starts with the machine's hardware threads (at most 16) and adds one worker whenever a
// committed task would otherwise wait behind busy workers, again only up to 16. Workers never end
// while the process runs. A committer that needs the result waits on the returned future; dropping
// the future does not wait for the task.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool {
 public:
  static constexpr std::uint16_t kMaxThreads = 16;

  // The process-wide pool, sized by the machine's hardware threads; never destroyed.
  static ThreadPool* getInstance();

  // A pool for `hardwareThreads` hardware threads. Only the singleton lives in the service; tests
  // build their own pools to choose the count.
  explicit ThreadPool(std::uint16_t hardwareThreads);

  // Lets the workers finish the queued tasks, then joins them. The singleton never gets here.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `callable(args...)` and returns the future of its result. An exception thrown by the
  // task is logged and stored in the future; it never ends a worker.
  template <class Callable, class... Args>
  auto commit(Callable&& callable, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<Callable>, std::decay_t<Args>...>>;

  std::size_t threadCount() const;
  int idleCount() const { return idle_.load(); }

 private:
  using Task = std::function<void()>;

  // Starts up to `count` workers while fewer than kMaxThreads exist. Caller holds lock_.
  void addThread(std::uint16_t count);
  void enqueue(Task task);
  void workerLoop();
  // Logs the exception being handled; called from inside a catch block.
  static void logTaskException() noexcept;

  std::vector<std::thread> workers_;
  std::queue<Task> tasks_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<bool> run_{true};
  // Workers that will take a queued task without help: those waiting and those about to wait.
  std::atomic<int> idle_{0};
};

template <class Callable, class... Args>
auto ThreadPool::commit(Callable&& callable, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<Callable>, std::decay_t<Args>...>> {
  using Result = std::invoke_result_t<std::decay_t<Callable>, std::decay_t<Args>...>;
  if (!run_.load()) throw std::runtime_error("commit on ThreadPool is stopped.");

  auto task = std::make_shared<std::packaged_task<Result()>>(
      [call = std::forward<Callable>(callable),
       bound = std::make_tuple(std::forward<Args>(args)...)]() mutable -> Result {
        try {
          return std::apply(std::move(call), std::move(bound));
        } catch (...) {
          logTaskException();
          throw;  // the packaged task keeps it for the future
        }
      });
  std::future<Result> result = task->get_future();
  enqueue([task]() { (*task)(); });
  return result;
}
