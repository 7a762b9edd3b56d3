/*
 * Runs the reminder timer on two threads that share mutex_. The wait thread repeats waitPass: each
 * pass flushes, installing a new waiting list and recompute time. It then sleeps until the
 * earliest alert, the recompute time or at most kIdleWaitSeconds, and hands due alerts to notify_.
 * The watcher wakes every kWatchSeconds; it flushes and reports a clock change when the estimated
 * boot time moves by more than kClockSlackSeconds, and it reports a change of the local day. idle_
 * and idleAt_ let WaitUntilIdle see both threads settle.
 */
#include "calendar/Timer.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>

#include "runtime/Logger.h"

namespace {

std::int64_t clockMs(clockid_t id) {
  struct timespec value {};
  clock_gettime(id, &value);
  return static_cast<std::int64_t>(value.tv_sec) * 1000 + value.tv_nsec / 1000000;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The threads live as long as the process: nothing they meet may end it.
template <class Step>
bool guarded(const char* what, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("%s failed: %s", what, e.what());
  } catch (...) {
    LOG_ERROR("%s failed with an unknown exception", what);
  }
  return false;
}

}  // namespace

std::int64_t SystemTimerClock::now() const { return clockMs(CLOCK_REALTIME) / 1000; }

std::int64_t SystemTimerClock::sinceBootMs() const { return clockMs(CLOCK_BOOTTIME); }

// Example: now 1000 s and 250,500 ms since boot give 1000 - 250 = 750. A suspend advances both
// clocks alike, while setting the wall clock shifts the result.
std::int64_t GetBootTime(const TimerClock& clock) { return clock.now() - clock.sinceBootMs() / 1000; }

Timer::Timer(std::shared_ptr<TimerClock> clock, NotifyCallback notify, TimerCallback timerCallback,
             LocalDay localDay)
    : clock_(std::move(clock)),
      notify_(std::move(notify)),
      timerCallback_(std::move(timerCallback)),
      localDay_(std::move(localDay)) {
  clock_->setListener([this] { clockMoved(); });
}

Timer::~Timer() {
  Stop();
  clock_->setListener(nullptr);
}

void Timer::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_[kWaitThread]) return;
  running_ = true;
  started_[kWaitThread] = true;
  idle_[kWaitThread] = false;
  waitThread_ = std::thread([this] { waitLoop(); });
}

void Timer::StartTimeWatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_[kWatcherThread]) return;
  running_ = true;
  started_[kWatcherThread] = true;
  idle_[kWatcherThread] = false;
  watcherThread_ = std::thread([this] { watchLoop(); });
}

void Timer::Stop() {
  {
    // running_ is cleared and the threads are woken under the lock, but the joins come after it is
    // released. A woken thread must take mutex_ again to see running_ and leave.
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = false;
    wakeAll(lock);
  }
  if (waitThread_.joinable()) waitThread_.join();
  if (watcherThread_.joinable()) watcherThread_.join();
}

int Timer::FlushTimer() {
  // flushMutex_ is taken before mutex_, and mutex_ is let go while the timer callback runs, so the
  // list stays readable during a computation. The list and recomputeAt_ are then replaced whole,
  // and the bumped flushes_ ends every wait that counted an earlier flush.
  std::lock_guard<std::mutex> flushing(flushMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastFlushTime_ = clock_->now();
  }
  Plan plan;
  if (timerCallback_) plan = timerCallback_();
  std::unique_lock<std::mutex> lock(mutex_);
  waitingList_ = std::move(plan.future);
  recomputeAt_ = plan.recomputeAt;
  std::string ids;
  for (const AlertRecord& alert : waitingList_) ids += std::to_string(alert.Id) + ",";
  LOG_DEBUG("timer waiting list:%s", ids.c_str());
  ++flushes_;
  wakeAll(lock);
  return 0;
}

// Every entry at the smallest AlarmTime, in list order: times 50, 40, 40 give the two at 40.
std::vector<AlertRecord> Timer::earliestLocked() const {
  std::vector<AlertRecord> earliest;
  if (waitingList_.empty()) return earliest;
  const auto smallest = std::min_element(
      waitingList_.begin(), waitingList_.end(),
      [](const AlertRecord& a, const AlertRecord& b) { return a.AlarmTime < b.AlarmTime; });
  for (const AlertRecord& alert : waitingList_) {
    if (alert.AlarmTime == smallest->AlarmTime) earliest.push_back(alert);
  }
  return earliest;
}

std::vector<AlertRecord> Timer::GetEarliest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return earliestLocked();
}

void Timer::removeSent(std::int64_t notifyTime) {
  waitingList_.erase(std::remove_if(waitingList_.begin(), waitingList_.end(),
                                    [&](const AlertRecord& alert) { return alert.AlarmTime == notifyTime; }),
                     waitingList_.end());
}

void Timer::wakeAll(std::unique_lock<std::mutex>& /*held*/) {
  // The lock argument only shows that mutex_ is held. The epoch bump makes WaitUntilIdle wait for
  // each thread to go idle again after this wake.
  ++wakeEpoch_;
  wake_.notify_all();
}

void Timer::clockMoved() {
  std::unique_lock<std::mutex> lock(mutex_);
  wakeAll(lock);
}

// The deadline is on the boot clock, so setting the wall clock neither stretches nor shortens the
// wait. Each wake goes round the loop and checks stop, flush and deadline again.
bool Timer::waitSeconds(std::unique_lock<std::mutex>& lock, std::int64_t seconds, const std::uint64_t* flushesSeen,
                        Waiter who) {
  // Callers wait at most a day: the product cannot overflow.
  const std::int64_t deadline = saturatingAdd(clock_->sinceBootMs(), seconds * 1000);
  for (;;) {
    if (!running_) return false;
    if (flushesSeen != nullptr && flushes_ != *flushesSeen) return false;
    const std::int64_t remaining = deadline - clock_->sinceBootMs();
    if (remaining <= 0) return true;
    idle_[who] = true;
    idleAt_[who] = wakeEpoch_;
    idleChanged_.notify_all();
    if (clock_->manual()) {
      wake_.wait(lock);
    } else {
      wake_.wait_for(lock, std::chrono::milliseconds(remaining));
    }
    idle_[who] = false;
  }
}

void Timer::waitLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_ && notify_) {
    if (!guarded("timer wait pass", [&] { waitPass(lock); })) {
      // The exception may leave the pass after it released the lock to flush, so the lock is taken
      // again before waiting.
      if (!lock.owns_lock()) lock.lock();
      // A failing pass is not retried at once: the next flush or a pause comes first.
      const std::uint64_t seen = flushes_;
      waitSeconds(lock, kWatchSeconds, &seen, kWaitThread);
    }
  }
  idle_[kWaitThread] = true;
  idleChanged_.notify_all();
}

void Timer::waitPass(std::unique_lock<std::mutex>& lock) {
  ++passes_;
  const std::int64_t start = clock_->now();
  LOG_DEBUG("---------------------------------------------------------------");
  LOG_DEBUG("startTime:%lld, lastFlushTime:%lld, diff:%lld", static_cast<long long>(start),
            static_cast<long long>(lastFlushTime_), static_cast<long long>(start - lastFlushTime_));
  // FlushTimer takes flushMutex_ and then mutex_ itself, so mutex_ is released around it.
  lock.unlock();
  FlushTimer();
  lock.lock();
  // Counted together with the list read below: a later flush ends the wait.
  const std::uint64_t seen = flushes_;
  const std::vector<AlertRecord> earliest = earliestLocked();
  if (recomputeAt_ != 0 && (earliest.empty() || recomputeAt_ < earliest.front().AlarmTime)) {
    // Clamped to 1 .. kIdleWaitSeconds: a recompute 30 s away waits 30, and one already past waits
    // 1.
    const std::int64_t wait = std::max<std::int64_t>(1, std::min(recomputeAt_ - clock_->now(), kIdleWaitSeconds));
    LOG_DEBUG("waiting secend %d before the reminders are computed again", static_cast<int>(wait));
    waitSeconds(lock, wait, &seen, kWaitThread);
    return;
  }
  if (earliest.empty()) {
    LOG_DEBUG("min timer notify time emtpy, waiting %d sec", static_cast<int>(kIdleWaitSeconds));
    if (waitSeconds(lock, kIdleWaitSeconds, &seen, kWaitThread)) {
      LOG_DEBUG("wait new event timeout break");
    } else {
      LOG_DEBUG("no timeout maybe have new event! break waiting");
    }
    return;
  }
  const std::int64_t due = earliest.front().AlarmTime;
  const std::int64_t wait = due - clock_->now();
  LOG_DEBUG("waiting secend %d", static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(wait, INT32_MAX), INT32_MIN)));
  if (wait < 1) {
    // A due time already past is reported as late, and one in this very second as on time.
    notify_(earliest, wait < 0 ? kLate : kOnTime);
    removeSent(due);
    return;
  }
  const bool timedOut = waitSeconds(lock, std::min(wait, kIdleWaitSeconds), &seen, kWaitThread);
  if (!running_) return;
  // If the alert is still at least kClockSlackSeconds away, the pass ends and the next one
  // recomputes. An alert 100 s off whose wait a flush ends at 60 s returns here. A wait that ran
  // out leaves about 0 s and notifies on time.
  if (due - clock_->now() >= kClockSlackSeconds) {
    if (timedOut) {
      LOG_DEBUG("waiting event timeout break");
    } else {
      LOG_DEBUG("waiting event no timeout maybe have new event! break waiting");
    }
    return;
  }
  notify_(earliest, kOnTime);
  removeSent(due);
}

void Timer::watchLoop() {
  std::int64_t oldBoot = 0;
  int day = 0;
  guarded("clock watcher start", [&] {
    oldBoot = GetBootTime(*clock_);
    day = localDay_ ? localDay_(clock_->now()) : 0;
  });
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    // watchStep may flush, which takes flushMutex_ before mutex_, so mutex_ is released around it.
    lock.unlock();
    guarded("clock watcher", [&] { watchStep(oldBoot, day); });
    lock.lock();
    // A null flush count means flushes do not end this wait; it lasts the full kWatchSeconds
    // unless the timer stops.
    waitSeconds(lock, kWatchSeconds, nullptr, kWatcherThread);
  }
  LOG_DEBUG("check_time_change thread exit ");
  idle_[kWatcherThread] = true;
  idleChanged_.notify_all();
}

void Timer::watchStep(std::int64_t& oldBoot, int& day) {
  const std::int64_t current = GetBootTime(*clock_);
  const std::int64_t difference = current - oldBoot;
  if (difference > kClockSlackSeconds || difference < -kClockSlackSeconds) {
    LOG_DEBUG("Maybe Time Change Flush Timer ! curr:%lld, old:%lld, diff:%d", static_cast<long long>(current),
              static_cast<long long>(oldBoot), static_cast<int>(difference));
    FlushTimer();
    if (notify_) {
      LOG_DEBUG("TIMECHANGE addfront");
      notify_({}, kClockChange);
    }
  }
  // oldBoot follows every step, so a drift below kClockSlackSeconds per step is never reported,
  // even when it adds up.
  oldBoot = current;
  const int today = localDay_ ? localDay_(clock_->now()) : 0;
  if (today != day) {
    day = today;
    if (notify_) {
      LOG_DEBUG("DAYCHANGE addfront");
      notify_({}, kDayChange);
    }
  }
}

void Timer::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Threads never started are skipped. Each started thread must be idle and, while running, must
  // have gone idle since the latest wake; after Stop, being idle alone is enough.
  idleChanged_.wait(lock, [this] {
    for (int who : {kWaitThread, kWatcherThread}) {
      if (!started_[who]) continue;
      if (!idle_[who] || (running_ && idleAt_[who] != wakeEpoch_)) return false;
    }
    return true;
  });
}

std::uint64_t Timer::passes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}
