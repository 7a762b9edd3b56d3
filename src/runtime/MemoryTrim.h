#pragma once
// The background trim of the heap: a thread that waits a delay, then waits for the service's user to
// have been idle for more than 30 seconds, hands unused heap memory back to the system once and ends.
// The trim costs the next allocations some time, so it is kept for when nobody waits on the service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/UserIdle.h"

class MemoryTrim {
 public:
  // What a trim thread works with. Tests replace it to run without a login manager and without
  // waiting real seconds.
  struct Environment {
    // A new source for each thread, which keeps it (and its bus connection) for the thread's life.
    std::function<std::unique_ptr<platform::UserIdleSource>()> makeIdleSource;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> trim;
  };

  // How long the user must have been idle before the trim.
  static constexpr std::int64_t kIdleBeforeTrimMs = 30000;
  // How often the thread asks about the user, and how long it stays after the trim.
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  // The service's trim, over the system environment.
  static MemoryTrim* getInstance();
  // The login manager, the thread's own sleep and the heap's trim.
  static Environment systemEnvironment();

  explicit MemoryTrim(Environment environment);
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // Unless a trim thread is running, starts a detached one that sleeps `delaySeconds`, then asks the
  // idle source once per kPollInterval until the user has been idle for more than kIdleBeforeTrimMs,
  // or the source cannot tell (the user then counts as idle), trims, sleeps kPollInterval and ends.
  // 0, or -1 when a thread is running already or cannot be started (logged).
  int start(float delaySeconds);
  // Whether a trim thread has been started and has not ended yet.
  bool running() const { return running_.load(); }

  // Replaces the environment of the threads started from now on; returns the one it replaces.
  Environment setEnvironment(Environment environment);

 private:
  void run(float delaySeconds, const Environment& environment);

  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  Environment environment_;
};
