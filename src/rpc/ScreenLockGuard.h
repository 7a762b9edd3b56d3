#pragma once
// Bounds the guesses at the screen-lock checks (the lock password, or an account's password that
// stands in for it): after kFreeAttempts wrong answers in a row the checks are refused for a back-off
// that doubles from kFirstBackOff up to kLongestBackOff. A right answer after the back-off resets the
// count. Checks run one at a time, so parallel guesses cannot slip past the count.

#include <chrono>
#include <functional>
#include <mutex>

class ScreenLockGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  enum class Verdict { kRight, kWrong, kRefused };

  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kFirstBackOff{1};
  static constexpr std::chrono::seconds kLongestBackOff{300};

  explicit ScreenLockGuard(Clock clock = std::chrono::steady_clock::now);

  // Runs `isRight` unless the back-off runs (kRefused, nothing is checked) and counts its answer.
  Verdict check(const std::function<bool()>& isRight);

  // The back-off after `wrongInARow` wrong answers (zero below kFreeAttempts).
  static std::chrono::seconds backOffAfter(int wrongInARow);

  // Replaces kFirstBackOff, for tests of the running service that cannot wait on a clock of their
  // own: a loaded machine can take longer than one second between two calls.
  static void setFirstBackOff(std::chrono::seconds backOff);

 private:
  const Clock clock_;
  std::mutex mutex_;
  int wrongInARow_ = 0;
  std::chrono::steady_clock::time_point refusedUntil_{};
};
