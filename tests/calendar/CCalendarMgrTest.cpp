#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "runtime/UserPath.h"

namespace {

// The start-up job and the first RPCs may ask for the manager at the same moment: all of them
// must get the one instance, and (under ThreadSanitizer) without a race on its pointer.
TEST(CCalendarMgr, ConcurrentFirstUseGivesOneInstance) {
  // The process-wide manager over a private user folder (kept: the manager outlives the test).
  static testsupport::TempDir user;
  assign_user_path(user.path());
  caltest::useStagedZoneData();
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<CCalendarMgr*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      seen[i] = CCalendarMgr::getInstance();
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (CCalendarMgr* instance : seen) EXPECT_EQ(instance, seen[0]);
  EXPECT_EQ(CCalendarMgr::getInstance(), seen[0]);
  // The service ends with _exit; a test process runs its static destructors, which the timer's
  // threads must not outlive.
  seen[0]->timer()->Stop();
}

}  // namespace
