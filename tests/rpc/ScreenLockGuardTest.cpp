/*
 * Tests a guard that counts wrong answers to a password check and, from the fifth wrong answer in
 * a row, refuses checks for a back-off time. A fake clock is injected so the tests can land
 * exactly on the edge of each back-off. A counter in the callback shows whether a check reached
 * the password. The tests cover the single-thread path, a table of back-off values, and a threaded
 * test that races 160 guesses against the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rpc/ScreenLockGuard.h"

namespace {

using Verdict = ScreenLockGuard::Verdict;
using std::chrono::seconds;

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

struct ScreenLockGuardTest : ::testing::Test {
  FakeClock clock;
  // The guard reads time only through this lambda, so the fixture's time moves only by
  // clock.advance(). clock is declared before guard, so it is built first.
  ScreenLockGuard guard{[this] { return clock.now(); }};
  int checks = 0;

  Verdict answer(bool right) {
    return guard.check([&] {
      ++checks;
      return right;
    });
  }
  void wrongTimes(int times) {
    // ASSERT_EQ in a void helper returns from the helper only. The calling test then goes on, and
    // the failure is still recorded.
    for (int i = 0; i < times; ++i) ASSERT_EQ(answer(false), Verdict::kWrong);
  }
};

TEST_F(ScreenLockGuardTest, FiveWrongAnswersInARowStartTheBackOff) {
  wrongTimes(5);
  EXPECT_EQ(answer(true), Verdict::kRefused);
  // A refused check never runs the callback, so checks stays at the five wrong answers.
  EXPECT_EQ(checks, 5);  // a refused check does not look at the password
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(answer(true), Verdict::kRefused);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(answer(true), Verdict::kRight);  // a right password after the back-off works
  // Four more wrong answers all give kWrong, not kRefused, which shows the right answer reset the
  // count to zero.
  wrongTimes(4);                              // and the count started again
  EXPECT_EQ(answer(true), Verdict::kRight);
}

TEST_F(ScreenLockGuardTest, BackOffDoublesUpToFiveMinutesWhileWrongAnswersGoOn) {
  wrongTimes(5);
  // Each wrong answer after a back-off doubles it: the fifth wrong answer gives 1 s and the sixth
  // gives 2 s. This continues until 2^9 = 512 would pass the 300-second cap. Each step checks that
  // 1 ms before the end is refused and the end itself is not.
  for (seconds backOff : {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(64),
                          seconds(128), seconds(256), seconds(300), seconds(300)}) {
    SCOPED_TRACE(backOff.count());
    clock.advance(backOff - std::chrono::milliseconds(1));
    EXPECT_EQ(answer(false), Verdict::kRefused);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(answer(false), Verdict::kWrong);
  }
  clock.advance(seconds(300));
  EXPECT_EQ(answer(true), Verdict::kRight);
  EXPECT_EQ(answer(false), Verdict::kWrong);  // one wrong answer after a right one is free again
  EXPECT_EQ(answer(true), Verdict::kRight);
}

TEST(ScreenLockGuardTable, BackOffAfterWrongAnswers) {
  // Zero is returned below five; from five it is 2^(n-5) seconds, so 13 gives 256 and 14 would
  // give 512, capped to 300. 1 << 30 checks that huge counts still give the cap.
  const std::vector<std::pair<int, seconds>> table = {
      {0, seconds(0)},  {4, seconds(0)},   {5, seconds(1)},   {6, seconds(2)},   {7, seconds(4)},
      {12, seconds(128)}, {13, seconds(256)}, {14, seconds(300)}, {100, seconds(300)}, {1 << 30, seconds(300)}};
  for (const auto& [wrong, backOff] : table) EXPECT_EQ(ScreenLockGuard::backOffAfter(wrong), backOff) << wrong;
}

TEST(ScreenLockGuardThreads, ParallelGuessesGetNoMoreThanFiveChecks) {
  ScreenLockGuard guard;
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) guard.check([&] {
          ++checks;
          return false;
        });
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads each make 20 guesses. Only five callback runs are expected, which relies on every
  // guess ending within the first one-second back-off of the guard's real clock.
  EXPECT_EQ(checks.load(), 5);
}

}  // namespace
