#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/MemoryTrim.h"
#include "runtime/SysUtil.h"

namespace {

using std::chrono::milliseconds;

constexpr auto kDeadline = std::chrono::seconds(60);

// The user at the machine and the trim thread's clock in one: each sleep of the thread moves the
// clock on at once, and the user's idle time is read from that clock, so thirty idle seconds pass in
// no time.
class FakeUser {
 public:
  // From the `ask`-th question on (counting from 1) the user is idle since that moment.
  void goIdleAtAsk(int ask) {
    std::lock_guard<std::mutex> lock(mutex_);
    idleFromAsk_ = ask;
  }
  void goIdleNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    idleSince_ = now_;
  }
  // Every question is answered with this errno value (0: the idle time).
  void failWith(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = error;
  }
  void neverReportIdleness() {
    std::lock_guard<std::mutex> lock(mutex_);
    neverReported_ = true;
  }
  // The first sleep (the delay) waits until release().
  void holdDelay() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdDelay_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdDelay_ = false;
    changed_.notify_all();
  }

  int answer(std::int64_t* idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asks_;
    changed_.notify_all();
    if (idleFromAsk_ != 0 && asks_ == idleFromAsk_) idleSince_ = now_;
    if (failure_ != 0) return failure_;
    if (neverReported_) {
      *idle = platform::kIdleNotReported;
    } else {
      *idle = idleSince_ ? now_ - *idleSince_ : 0;
    }
    lastAnswer_ = *idle;
    return 0;
  }

  // Waits (up to kDeadline) until `condition` holds, checked under the fake's lock.
  bool waitUntil(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, condition);
  }

  int asks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asks_;
  }
  int sources() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }
  std::vector<milliseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // The idle time the thread last heard of at each trim.
  std::vector<std::int64_t> trims() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trims_;
  }

  // For the conditions of waitUntil (the lock is held there).
  int asksLocked() const { return asks_; }
  std::size_t sleepsLocked() const { return sleeps_.size(); }

  // The trim thread's side.
  void sleep(milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool first = sleeps_.empty();
    sleeps_.push_back(duration);
    now_ += duration.count();
    changed_.notify_all();
    if (first) changed_.wait(lock, [this] { return !holdDelay_; });
  }
  void trim() {
    std::lock_guard<std::mutex> lock(mutex_);
    trims_.push_back(lastAnswer_);
    changed_.notify_all();
  }
  void sourceMade() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sources_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t now_ = 0;
  std::optional<std::int64_t> idleSince_;
  int idleFromAsk_ = 0;
  int failure_ = 0;
  bool neverReported_ = false;
  bool holdDelay_ = false;
  int asks_ = 0;
  int sources_ = 0;
  std::int64_t lastAnswer_ = -1;
  std::vector<milliseconds> sleeps_;
  std::vector<std::int64_t> trims_;
};

class FakeIdleSource : public platform::UserIdleSource {
 public:
  explicit FakeIdleSource(std::shared_ptr<FakeUser> user) : user_(std::move(user)) {}
  int idleMilliseconds(std::int64_t* idle) override { return user_->answer(idle); }

 private:
  std::shared_ptr<FakeUser> user_;
};

// The thread's copy of the environment keeps the fake alive after the test has let go of it.
MemoryTrim::Environment environmentOf(const std::shared_ptr<FakeUser>& user) {
  MemoryTrim::Environment environment;
  environment.makeIdleSource = [user]() -> std::unique_ptr<platform::UserIdleSource> {
    user->sourceMade();
    return std::make_unique<FakeIdleSource>(user);
  };
  environment.sleep = [user](milliseconds duration) { user->sleep(duration); };
  environment.trim = [user] { user->trim(); };
  return environment;
}

// The thread clears its running mark as its very last step; polled, since it signals nothing else.
bool waitForEnd(const MemoryTrim& trim) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (trim.running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(MemoryTrim, NoTrimWhileTheUserIsActive) {
  auto user = std::make_shared<FakeUser>();
  MemoryTrim trim(environmentOf(user));
  ASSERT_EQ(trim.start(100.0f), 0);

  // Fifty seconds of an active user on the thread's clock.
  ASSERT_TRUE(user->waitUntil([&] { return user->asksLocked() >= 50; }));
  EXPECT_TRUE(user->trims().empty());
  EXPECT_TRUE(trim.running());

  user->goIdleNow();
  ASSERT_TRUE(waitForEnd(trim));
  ASSERT_EQ(user->trims().size(), 1u);
  EXPECT_GT(user->trims()[0], MemoryTrim::kIdleBeforeTrimMs);
  EXPECT_EQ(user->sources(), 1);
}

TEST(MemoryTrim, TrimsOnceWhenTheUserHasBeenIdleForMoreThan30Seconds) {
  auto user = std::make_shared<FakeUser>();
  user->goIdleAtAsk(3);
  MemoryTrim trim(environmentOf(user));
  ASSERT_EQ(trim.start(100.0f), 0);
  ASSERT_TRUE(waitForEnd(trim));

  // Asked once a second after the delay; idle from the third question, so the first answer above
  // thirty seconds is 31 s, at the 34th question, and the trim comes right then, never before.
  EXPECT_EQ(user->trims(), std::vector<std::int64_t>{31000});
  EXPECT_EQ(user->asks(), 34);
  const std::vector<milliseconds> sleeps = user->sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), milliseconds(100000));
  for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], milliseconds(1000)) << i;
  // 33 waits between the questions and one after the trim.
  EXPECT_EQ(sleeps.size(), 35u);
  EXPECT_EQ(user->sources(), 1);
}

TEST(MemoryTrim, WhatTheLoginManagerCannotTellCountsAsIdle) {
  // No bus, no answer in time, no session of the user, and a desktop that never reports idleness:
  // the trim runs after the delay, at the first question.
  for (int error : {ENOTCONN, ETIMEDOUT, ESRCH, EIO, 0}) {
    SCOPED_TRACE(error);
    auto user = std::make_shared<FakeUser>();
    if (error != 0) {
      user->failWith(error);
    } else {
      user->neverReportIdleness();
    }
    MemoryTrim trim(environmentOf(user));
    ASSERT_EQ(trim.start(2.5f), 0);
    ASSERT_TRUE(waitForEnd(trim));
    EXPECT_EQ(user->asks(), 1);
    EXPECT_EQ(user->trims().size(), 1u);
    EXPECT_EQ(user->sleeps(), (std::vector<milliseconds>{milliseconds(2500), milliseconds(1000)}));
  }
}

TEST(SysUtilTrim, StartsOnce) {
  // Two quick calls make one thread; once it has ended the next call starts another.
  auto user = std::make_shared<FakeUser>();
  user->neverReportIdleness();
  user->holdDelay();
  MemoryTrim* const trim = MemoryTrim::getInstance();
  struct RestoreEnvironment {
    MemoryTrim* trim;
    MemoryTrim::Environment previous;
    ~RestoreEnvironment() { trim->setEnvironment(std::move(previous)); }
  } restore{trim, trim->setEnvironment(environmentOf(user))};
  SysUtil::startMemoryTrim(3600.0f);
  SysUtil::startMemoryTrim(3600.0f);
  ASSERT_TRUE(user->waitUntil([&] { return user->sleepsLocked() == 1; }));
  EXPECT_TRUE(trim->running());
  user->release();
  ASSERT_TRUE(waitForEnd(*trim));
  EXPECT_EQ(user->sources(), 1);
  EXPECT_EQ(user->trims().size(), 1u);

  SysUtil::startMemoryTrim(1.0f);
  ASSERT_TRUE(waitForEnd(*trim));
  EXPECT_EQ(user->sources(), 2);
  EXPECT_EQ(user->trims().size(), 2u);
}

}  // namespace
