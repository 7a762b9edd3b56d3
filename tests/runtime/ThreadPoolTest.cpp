/*
 * Tests ThreadPool sizing, growth, queuing, futures, exceptions and argument passing, then
 * PthreadLock. Gate holds committed tasks inside until opened, so a test can force a known number
 * of workers to be busy at once and read the peak afterwards. Each pool test works on its own
 * local pool except the one that uses the process-wide instance, and the suite sends log output to
 * a temporary folder so the exception test can read what the pool wrote.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeTestLog.h"
#include "runtime/PthreadLock.h"
#include "runtime/ThreadPool.h"
#include "support/TestSupport.h"

namespace {

// Holds tasks until opened and counts how many are inside at once.
class Gate {
 public:
  // Counts the task in, records the peak, and wakes waitUntilInside before blocking until open;
  // without that notify a waiter could sleep past the count it waits for.
  void enter() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++inside_;
    if (inside_ > mostInside_) mostInside_ = inside_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    --inside_;
  }
  void waitUntilInside(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [&] { return inside_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int mostInside() {
    std::lock_guard<std::mutex> guard(mutex_);
    return mostInside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int mostInside_ = 0;
  bool open_ = false;
};

// Idle workers are counted back after their task's future is ready; wait for that.
void waitUntilIdle(const ThreadPool& pool, int idle) {
  while (pool.idleCount() != idle) std::this_thread::yield();
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::useTemporaryLogFolder(); }
};

TEST_F(ThreadPoolTest, StartsWithHardwareThreadsCappedAtSixteen) {
  struct Case {
    std::uint16_t hardware;
    std::size_t workers;
  };
  // A hardware count of 0 gives an empty pool, and 32 is cut to 16.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{16, 16}, Case{32, 16}}) {
    ThreadPool pool(c.hardware);
    EXPECT_EQ(pool.threadCount(), c.workers) << c.hardware;
    EXPECT_EQ(pool.idleCount(), static_cast<int>(c.workers)) << c.hardware;
  }
}

TEST_F(ThreadPoolTest, EmptyPoolAddsAWorkerForTheFirstTask) {
  ThreadPool pool(0);
  auto answer = pool.commit([] { return 42; });
  EXPECT_EQ(answer.get(), 42);
  EXPECT_EQ(pool.threadCount(), 1u);
}

// Each task holds its worker until the gate opens, so six tasks inside at once need six workers:
// the four started plus two grown on commit.
TEST_F(ThreadPoolTest, GrowsWithBlockedTasksUpToDemand) {
  ThreadPool pool(4);
  Gate gate;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) done.push_back(pool.commit([&gate] { gate.enter(); }));
  gate.waitUntilInside(6);  // all six run at once: two workers were added
  EXPECT_EQ(pool.threadCount(), 6u);
  EXPECT_EQ(pool.idleCount(), 0);
  gate.open();
  for (auto& f : done) f.get();
  EXPECT_EQ(pool.threadCount(), 6u);  // the pool never shrinks
}

// 32 is capped at 16 workers; of 20 blocked tasks, four must wait in the queue, and a peak of 16
// inside shows none ran on a seventeenth thread.
TEST_F(ThreadPoolTest, FullPoolQueuesInsteadOfGrowing) {
  ThreadPool pool(32);
  Gate gate;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) done.push_back(pool.commit([&gate] { gate.enter(); }));
  gate.waitUntilInside(16);
  EXPECT_EQ(pool.threadCount(), 16u);
  gate.open();
  for (auto& f : done) f.get();
  EXPECT_EQ(gate.mostInside(), 16);
  EXPECT_EQ(pool.threadCount(), 16u);
}

TEST_F(ThreadPoolTest, DroppedFutureDoesNotWaitForItsTask) {
  ThreadPool pool(1);
  Gate gate;
  std::atomic<bool> ran{false};
  {
    auto dropped = pool.commit([&] {
      gate.enter();
      ran = true;
    });
  }  // leaving the scope must not block on the gate
  // The task still runs after its future is gone.
  gate.waitUntilInside(1);
  gate.open();
  while (!ran) std::this_thread::yield();
}

// The tasks throw a std::exception and then an int: both reach get(), both are logged, by their
// message or as unknown, and the single worker survives to run a third task.
TEST_F(ThreadPoolTest, ThrowingTaskLeavesThePoolWorking) {
  ThreadPool pool(1);
  auto failed = pool.commit([]() -> int { throw std::runtime_error("task broke"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  waitUntilIdle(pool, 1);
  auto odd = pool.commit([] { throw 7; });
  EXPECT_THROW(odd.get(), int);
  waitUntilIdle(pool, 1);
  EXPECT_EQ(pool.threadCount(), 1u);
  EXPECT_EQ(pool.commit([] { return std::string("still here"); }).get(), "still here");
  EXPECT_EQ(pool.threadCount(), 1u);
  const std::string log = testsupport::logText();
  EXPECT_NE(log.find("pool task failed: task broke"), std::string::npos);
  EXPECT_NE(log.find("pool task failed with an unknown exception"), std::string::npos);
}

// This compiles only if commit moves the unique_ptr argument into the task instead of copying it.
TEST_F(ThreadPoolTest, PassesArgumentsIncludingMoveOnlyOnes) {
  ThreadPool pool(2);
  auto joined = pool.commit([](const std::string& a, int b) { return a + std::to_string(b); },
                            std::string("n"), 5);
  auto owned = pool.commit([](std::unique_ptr<int> p) { return *p * 2; }, std::make_unique<int>(21));
  EXPECT_EQ(joined.get(), "n5");
  EXPECT_EQ(owned.get(), 42);
}

TEST_F(ThreadPoolTest, NoTaskIsLostUnderConcurrentCommits) {
  constexpr int kCommitters = 8;
  const int kPerCommitter = testsupport::scaled(1250);  // 10,000 in all at scale 1
  ThreadPool pool(4);
  std::vector<std::atomic<int>> runs(kCommitters * kPerCommitter);
  std::atomic<int> finished{0};
  std::vector<std::thread> committers;
  for (int c = 0; c < kCommitters; ++c) {
    committers.emplace_back([&, c] {
      std::vector<std::future<int>> kept;
      for (int i = 0; i < kPerCommitter; ++i) {
        const int id = c * kPerCommitter + i;
        auto result = pool.commit([&runs, &finished, id] {
          ++runs[id];
          ++finished;
          return id;
        });
        // Kept futures are those of even i, so kept[k] belongs to i = 2k, id c * kPerCommitter +
        // 2k: with 1250 per committer, committer 1's kept[3] is id 1256.
        if (i % 2 == 0) kept.push_back(std::move(result));  // every other one is dropped
      }
      for (std::size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].get(), c * kPerCommitter + static_cast<int>(k) * 2);
      }
    });
  }
  for (auto& t : committers) t.join();
  while (finished.load() != kCommitters * kPerCommitter) std::this_thread::yield();
  // Exactly one run per id: no task lost and none run twice.
  for (std::size_t id = 0; id < runs.size(); ++id) ASSERT_EQ(runs[id].load(), 1) << id;
  EXPECT_LE(pool.threadCount(), ThreadPool::kMaxThreads);
}

TEST_F(ThreadPoolTest, InstanceIsOneProcessWidePool) {
  std::array<ThreadPool*, 4> seen{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Four threads race on the first getInstance call, and all must get the same pointer.
    threads.emplace_back([&seen, i] { seen[i] = ThreadPool::getInstance(); });
  }
  for (auto& t : threads) t.join();
  for (ThreadPool* pool : seen) EXPECT_EQ(pool, seen[0]);
  EXPECT_EQ(seen[0]->commit([] { return 3; }).get(), 3);
  EXPECT_LE(seen[0]->threadCount(), ThreadPool::kMaxThreads);
  EXPECT_GE(seen[0]->threadCount(), 1u);
}

TEST(PthreadLockTest, GuardsACounterAcrossThreads) {
  PthreadLock lock;
  ASSERT_TRUE(lock.initialised());
  EXPECT_EQ(lock.init(), 0);  // owners that initialise again change nothing
  long counter = 0;
  const int kEach = testsupport::scaled(10000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // std::lock_guard can hold the lock because PthreadLock offers lock and unlock.
        std::lock_guard<PthreadLock> guard(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4L * kEach);
}

TEST(PthreadLockTest, DestroyedLockRefusesUseAndCanBeRemade) {
  testsupport::useTemporaryLogFolder();
  PthreadLock lock;
  // Destroying twice gives 0 both times, and lock on the destroyed lock fails until init makes it
  // anew.
  EXPECT_EQ(lock.destroy(), 0);
  EXPECT_EQ(lock.destroy(), 0);
  EXPECT_FALSE(lock.initialised());
  EXPECT_NE(lock.lock(), 0);
  EXPECT_EQ(lock.init(), 0);
  EXPECT_EQ(lock.lock(), 0);
  EXPECT_EQ(lock.unlock(), 0);
}

}  // namespace
