#pragma once
// The reminder timer: a wait thread that sleeps until the next alert and hands it to the front end,
// and a watcher that notices changes of the system clock and of the local day.
//
// Lock order: the timer's mutex first, then whatever the notify callback takes (the manager's
// notified-alert map). The timer callback (the reminder computation) runs outside the timer's
// mutex.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "calendar/CalendarRecords.h"

// Where the timer reads the time and how it waits. The system clock waits on the steady clock; a
// test clock moves only when told and wakes the timer's waits when it does.
class TimerClock {
 public:
  virtual ~TimerClock() = default;
  // Wall time, seconds since 1970 (UTC).
  virtual std::int64_t now() const = 0;
  // Milliseconds since boot, suspend included.
  virtual std::int64_t sinceBootMs() const = 0;
  // Whether waits end only when the clock is moved (by advance) rather than by real time passing.
  virtual bool manual() const { return false; }
  // `listener` runs whenever a manual clock moves.
  virtual void setListener(std::function<void()> /*listener*/) {}
};

// The system's clocks: CLOCK_REALTIME and CLOCK_BOOTTIME.
class SystemTimerClock : public TimerClock {
 public:
  std::int64_t now() const override;
  std::int64_t sinceBootMs() const override;
};

// The wall time minus the time since boot, in seconds: constant while nobody sets the clock.
std::int64_t GetBootTime(const TimerClock& clock);

class Timer {
 public:
  // Kinds of the notify callback.
  enum Kind { kOnTime = 0, kLate = 1, kClockChange = 2, kDayChange = 3 };
  static constexpr std::int64_t kIdleWaitSeconds = 86395;
  static constexpr std::int64_t kWatchSeconds = 10;
  static constexpr std::int64_t kClockSlackSeconds = 5;

  // What a reminder computation leaves to wait for.
  struct Plan {
    std::vector<AlertRecord> future;  // the alerts still to come
    std::int64_t recomputeAt = 0;     // when the reminders must be computed again without an alert; 0 none
  };
  using NotifyCallback = std::function<void(std::vector<AlertRecord>, int kind)>;
  using TimerCallback = std::function<Plan()>;
  // The day of the month of a time in the calendar's local zone.
  using LocalDay = std::function<int(std::int64_t)>;

  Timer(std::shared_ptr<TimerClock> clock, NotifyCallback notify, TimerCallback timerCallback, LocalDay localDay);
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the wait thread, once.
  void Start();
  // Starts the watcher thread, once.
  void StartTimeWatcher();
  // Recomputes the waiting list and wakes the wait thread. 0.
  int FlushTimer();
  // The waiting-list entries that share the smallest time.
  std::vector<AlertRecord> GetEarliest();

  // ---- for tests ----
  // Ends both threads and waits for them.
  void Stop();
  // Blocks until every started thread waits and nothing has woken it since.
  void WaitUntilIdle();
  // Passes of the wait thread so far.
  std::uint64_t passes();

 private:
  enum Waiter { kWaitThread = 0, kWatcherThread = 1 };
  void waitLoop();
  void watchLoop();
  void waitPass(std::unique_lock<std::mutex>& lock);
  void watchStep(std::int64_t& oldBoot, int& day);
  // Waits up to `seconds` of the clock, or until stopped, or until a flush after the one counted in
  // `flushesSeen`. True when the time ran out.
  // A null `flushesSeen` ignores flushes.
  bool waitSeconds(std::unique_lock<std::mutex>& lock, std::int64_t seconds, const std::uint64_t* flushesSeen,
                   Waiter who);
  std::vector<AlertRecord> earliestLocked() const;
  void wakeAll(std::unique_lock<std::mutex>& lock);
  void clockMoved();
  void removeSent(std::int64_t notifyTime);

  std::shared_ptr<TimerClock> clock_;
  NotifyCallback notify_;
  TimerCallback timerCallback_;
  LocalDay localDay_;

  // One flush at a time, from its computation to the new waiting list, so that an older
  // computation never replaces a newer list. Taken before mutex_.
  std::mutex flushMutex_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idleChanged_;
  bool running_ = false;
  std::vector<AlertRecord> waitingList_;
  std::int64_t recomputeAt_ = 0;
  std::int64_t lastFlushTime_ = 0;
  std::uint64_t flushes_ = 0;
  std::uint64_t wakeEpoch_ = 0;  // counts every wake, so that tests see when the threads settle
  std::uint64_t idleAt_[2] = {0, 0};
  bool idle_[2] = {true, true};
  bool started_[2] = {false, false};
  std::uint64_t passes_ = 0;
  std::thread waitThread_;
  std::thread watcherThread_;
};
