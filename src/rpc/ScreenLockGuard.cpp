/*
 * Counts wrong answers at the screen-lock checks under one mutex and, from kFreeAttempts wrong in
 * a row, refuses checks until a deadline that check takes from the injected clock plus
 * backOffAfter. The first back-off sits in a process-wide atomic, so setFirstBackOff changes it
 * for every guard, even while checks run on other threads.
 */
#include "rpc/ScreenLockGuard.h"

#include <algorithm>
#include <atomic>

#include "runtime/Logger.h"

namespace {
std::atomic<long long> firstBackOffSeconds{ScreenLockGuard::kFirstBackOff.count()};
}  // namespace

ScreenLockGuard::ScreenLockGuard(Clock clock) : clock_(std::move(clock)) {}

void ScreenLockGuard::setFirstBackOff(std::chrono::seconds backOff) { firstBackOffSeconds = backOff.count(); }

std::chrono::seconds ScreenLockGuard::backOffAfter(int wrongInARow) {
  if (wrongInARow < kFreeAttempts) return std::chrono::seconds(0);
  // 2^9 s is past the longest back-off already; the shift never grows beyond it.
  const int doublings = std::min(wrongInARow - kFreeAttempts, 9);
  const std::chrono::seconds first(firstBackOffSeconds.load());
  // With a first back-off of 1 s, five wrong answers give 1 s, six give 2 s, ten give 32 s, and
  // fourteen give 2^9 = 512 s, which is held to kLongestBackOff (300 s).
  return std::min<std::chrono::seconds>(first * (1 << doublings), kLongestBackOff);
}

ScreenLockGuard::Verdict ScreenLockGuard::check(const std::function<bool()>& isRight) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto now = clock_();
  // A refused check leaves the count and the deadline as they are. The first wrong answer after
  // the deadline raises the count and doubles the next back-off.
  if (wrongInARow_ >= kFreeAttempts && now < refusedUntil_) {
    LOG_WARN("screen-lock check refused: %d wrong answers in a row", wrongInARow_);
    return Verdict::kRefused;
  }
  if (isRight()) {
    wrongInARow_ = 0;
    return Verdict::kRight;
  }
  ++wrongInARow_;
  if (wrongInARow_ >= kFreeAttempts) {
    const std::chrono::seconds backOff = backOffAfter(wrongInARow_);
    refusedUntil_ = now + backOff;
    LOG_WARN("screen-lock check: %d wrong answers in a row; checks refused for %lld s", wrongInARow_,
             static_cast<long long>(backOff.count()));
  }
  return Verdict::kWrong;
}
