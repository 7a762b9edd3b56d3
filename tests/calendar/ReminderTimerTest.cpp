// The reminder timer driven by a test clock: every wait of the timer's threads ends only when the
// test moves the clock, and the test waits until both threads have settled before it looks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"

namespace {

using nlohmann::json;

using caltest::kWorkCalendar;
// 2026-06-15 08:00 in Shanghai.
constexpr std::int64_t kMorning = 1781481600;
constexpr std::int64_t kHour = 3600;
using caltest::kDay;

// A clock that moves only when the test calls advance or jump. Each move calls the listener the
// timer set, after the lock is released, so the listener may read the clock or call setListener
// without deadlocking on the non-recursive mutex.
class FakeClock : public TimerClock {
 public:
  explicit FakeClock(std::int64_t wall) : wall_(wall), bootMs_(1000000) {}
  std::int64_t now() const override { return wall_.load(); }
  std::int64_t sinceBootMs() const override { return bootMs_.load(); }
  bool manual() const override { return true; }
  void setListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  // Time passes.
  void advance(std::int64_t seconds) {
    wall_ += seconds;
    bootMs_ += seconds * 1000;
    moved();
  }
  // Somebody sets the wall clock.
  void jump(std::int64_t seconds) {
    // Only the wall clock moves, so the gap between now() and sinceBootMs() changes. advance, by
    // contrast, moves both clocks by the same span (seconds, and seconds times 1000 ms).
    wall_ += seconds;
    moved();
  }

 private:
  // The listener is copied under the lock and then called outside it, so a concurrent setListener
  // cannot swap it mid-call.
  void moved() {
    std::function<void()> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener = listener_;
    }
    if (listener) listener();
  }
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> bootMs_;
  std::mutex mutex_;
  std::function<void()> listener_;
};

struct Pushed {
  std::string type;
  std::string text;
};

class ReminderRig {
 public:
  // The before callback gets the store of a plain manager with no timer, so a test can write
  // stored state before the timed manager opens. That plain manager is destroyed at the end of the
  // if block, before manager_ is built.
  explicit ReminderRig(std::int64_t start, const std::function<void(CStore&)>& before = {})
      : clock_(std::make_shared<FakeClock>(start)) {
    CCalendarMgr::Options options = folders_.options(start);
    if (before) {
      const auto plain = folders_.manager(options, "Asia/Shanghai");
      before(plain->store());
    }
    // The shared_ptr is captured by value, so the clock lives as long as the lambda does, even
    // inside the manager.
    options.clock = [clock = clock_] { return clock->now(); };
    options.timerClock = clock_;
    options.runTimer = true;
    // May be called from the timer's threads, hence the lock. Each push is kept in arrival order.
    options.frontPush = [this](const std::string& type, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      pushed_.push_back({type, text});
    };
    manager_ = folders_.manager(options, "Asia/Shanghai");
    // Lets the timer finish its first pass before the test looks at anything.
    settle();
  }

  CCalendarMgr& manager() { return *manager_; }
  FakeClock& clock() { return *clock_; }
  void settle() { manager_->timer()->WaitUntilIdle(); }
  void advance(std::int64_t seconds) {
    clock_->advance(seconds);
    settle();
  }
  // Advances by the difference, which can be negative. For example, at kMorning,
  // advanceTo(kMorning + 45 * 60) advances 2700 seconds.
  void advanceTo(std::int64_t time) { advance(time - clock_->now()); }

  std::vector<Pushed> pushed(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Pushed> found;
    for (const Pushed& item : pushed_) {
      if (item.type == type) found.push_back(item);
    }
    return found;
  }
  // Every alert sent so far, in order.
  std::vector<json> alerts() {
    std::vector<json> sent;
    for (const Pushed& item : pushed("NotifyAlert")) {
      // Each NotifyAlert push carries a JSON array of alerts, which is flattened here in push
      // order.
      for (const json& alert : json::parse(item.text)) sent.push_back(alert);
    }
    return sent;
  }

  // The default trigger fires 15 minutes before start. The settle lets the timer react to the new
  // event before the caller checks alerts.
  EventRecord createWithReminder(std::int64_t start, const std::string& rrule, const char* trigger = "TRIGGER:-PT15M") {
    EventRecord event;
    event.Uid = "reminded@test";
    event.Summary = "stand-up";
    event.CalendarId = kWorkCalendar;
    event.DTStart = start;
    event.DTEnd = start + kHour;
    event.RRule = rrule;
    event.HasAlarm = 1;
    event.Alarm.Trigger = trigger;
    event.Alarm.ActionType = "ACTION:DISPLAY";
    EXPECT_EQ(manager_->CreateVEvent(event), 0);
    settle();
    return event;
  }

 private:
  caltest::CalendarFolders folders_;
  std::shared_ptr<FakeClock> clock_;
  std::mutex mutex_;
  std::vector<Pushed> pushed_;
  std::unique_ptr<CCalendarMgr> manager_;
};

// The event starts 20 minutes after kMorning, so its reminder falls at kMorning + 300. At 299
// seconds nothing is sent; one second later it is sent on time with NotifyType 0. A later flush
// must not repeat it.
TEST(ReminderTimer, AlertOnTimeIsSentOnce) {
  ReminderRig rig(kMorning);
  rig.createWithReminder(kMorning + 20 * 60, "");
  EXPECT_TRUE(rig.alerts().empty()) << "nothing before its time";
  rig.advance(5 * 60 - 1);
  EXPECT_TRUE(rig.alerts().empty());
  rig.advance(1);
  ASSERT_EQ(rig.alerts().size(), 1u);
  EXPECT_EQ(rig.alerts()[0]["NotifyType"], 0);
  EXPECT_EQ(rig.alerts()[0]["NotifyTime"], kMorning + 5 * 60);
  rig.advance(kHour);
  rig.manager().FlushTimer();
  rig.settle();
  EXPECT_EQ(rig.alerts().size(), 1u) << "never twice";
}

// The reminder at kMorning - 300 has already passed at creation, so it goes out at once with
// NotifyType 1.
TEST(ReminderTimer, PassedReminderIsSentLateAtOnce) {
  ReminderRig rig(kMorning);
  rig.createWithReminder(kMorning + 10 * 60, "");
  ASSERT_EQ(rig.alerts().size(), 1u);
  EXPECT_EQ(rig.alerts()[0]["NotifyType"], 1);
}

enum class AfterFirst { Nothing, Dismissed, Postponed };

class DailyReminder : public ::testing::TestWithParam<AfterFirst> {};

// A daily 09:00 meeting with its reminder at 08:45 reminds on three days running, whatever the
// user did with the first day's alert.
TEST_P(DailyReminder, RemindsEveryDay) {
  ReminderRig rig(kMorning);
  const std::int64_t meeting = kMorning + kHour;
  rig.createWithReminder(meeting, "FREQ=DAILY");
  std::vector<std::int64_t> expectedTimes;
  for (int day = 0; day < 3; ++day) {
    // This is 08:45 local on day `day`. For example, day 1 is kMorning + 3600 + 86400 - 900.
    const std::int64_t reminder = meeting + day * kDay - 15 * 60;
    rig.advanceTo(reminder);
    expectedTimes.push_back(reminder);
    ASSERT_EQ(rig.alerts().size(), expectedTimes.size()) << "day " << day;
    const json sent = rig.alerts().back();
    EXPECT_EQ(sent["NotifyTime"], reminder);
    EXPECT_EQ(sent["NotifyType"], 0);
    if (day == 0 && GetParam() == AfterFirst::Dismissed) {
      ASSERT_EQ(rig.manager().store().DeleteAlert(sent["Id"].get<int>()), 0);
    }
    // The postponed alert comes back 600 seconds later as one extra alert, so it is added to
    // expectedTimes.
    if (day == 0 && GetParam() == AfterFirst::Postponed) {
      ASSERT_EQ(rig.manager().RemindLateAlert({sent["Id"].get<int>()}, reminder + 10 * 60), 0);
      rig.settle();
      rig.advance(10 * 60);
      expectedTimes.push_back(reminder + 10 * 60);
      ASSERT_EQ(rig.alerts().size(), expectedTimes.size()) << "the postponed alert at its new time";
      EXPECT_EQ(rig.alerts().back()["NotifyTime"], reminder + 10 * 60);
      EXPECT_EQ(rig.alerts().back()["NotifyType"], 0);
    }
    // Moving past the meeting's end means the next day's reminder is the only one still ahead.
    rig.advanceTo(meeting + day * kDay + kHour + 1);  // the meeting is over
  }
  EXPECT_EQ(rig.alerts().size(), expectedTimes.size());
}

std::string afterFirstName(const ::testing::TestParamInfo<AfterFirst>& info) {
  // Indexed by the enum's value, so the order must match the declaration of AfterFirst.
  static const char* const names[] = {"Plain", "FirstDismissed", "FirstPostponed"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Reminders, DailyReminder,
                         ::testing::Values(AfterFirst::Nothing, AfterFirst::Dismissed, AfterFirst::Postponed),
                         afterFirstName);

struct FineGrainedCase {
  const char* name;
  const char* rrule;
  std::int64_t step;
  std::int64_t firstReminder;  // after kMorning
};

class FineGrainedReminder : public ::testing::TestWithParam<FineGrainedCase> {};

// A series that steps by hours, minutes or seconds and began more than a hundred thousand steps
// ago reminds of its next occurrence as any series does.
TEST_P(FineGrainedReminder, RemindsOfTheNextOccurrence) {
  const FineGrainedCase& c = GetParam();
  ReminderRig rig(kMorning);
  // Occurrences fall on kMorning + kHour - k * step. For EveryTwentyMinutes, the next occurrence
  // after kMorning is at kMorning + 1200, with its reminder at kMorning + 300: the 5 * 60 of
  // firstReminder.
  rig.createWithReminder(kMorning + kHour - 110000 * c.step, c.rrule);
  EXPECT_TRUE(rig.alerts().empty()) << "nothing before its time";
  rig.advanceTo(kMorning + c.firstReminder);
  ASSERT_EQ(rig.alerts().size(), 1u);
  EXPECT_EQ(rig.alerts()[0]["NotifyTime"], kMorning + c.firstReminder);
  EXPECT_EQ(rig.alerts()[0]["StartTime"], kMorning + c.firstReminder + 15 * 60);
  EXPECT_EQ(rig.alerts()[0]["NotifyType"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reminders, FineGrainedReminder,
    ::testing::Values(FineGrainedCase{"Hourly", "FREQ=HOURLY", kHour, 45 * 60},
                      FineGrainedCase{"EveryTwentyMinutes", "FREQ=MINUTELY;INTERVAL=20", 20 * 60, 5 * 60},
                      FineGrainedCase{"EveryHalfHourInSeconds", "FREQ=SECONDLY;INTERVAL=1800", 1800, 15 * 60}),
    [](const ::testing::TestParamInfo<FineGrainedCase>& info) { return std::string(info.param.name); });

TEST(ReminderTimer, ClockJumpsAnnounceOneTimeChangeEach) {
  ReminderRig rig(kMorning);
  struct Case {
    std::int64_t jump;
    std::size_t announced;
  } cases[] = {{6, 1}, {-6, 2}, {4, 2}, {-4, 2}};
  for (const Case& c : cases) {
    rig.clock().jump(c.jump);
    rig.settle();
    // Each jump is followed by one watch interval of real passing time, so the timer has looked at
    // the clock before the count is checked.
    rig.advance(Timer::kWatchSeconds);
    ASSERT_EQ(rig.pushed("TIMECHANGE").size(), c.announced) << "jump " << c.jump;
    if (c.jump == 6) {
      // The push text is the wall clock's current value in decimal seconds.
      EXPECT_EQ(rig.pushed("TIMECHANGE").back().text, std::to_string(rig.clock().now()));
    }
  }
}

TEST(ReminderTimer, LocalMidnightAnnouncesOneDayChange) {
  // 23:59:55 in Shanghai: 15:59:55Z.
  ReminderRig rig(kMorning + 16 * kHour - 5);
  // The first watch interval crosses local midnight; the second stays within the new day and must
  // not announce again.
  rig.advance(Timer::kWatchSeconds);
  EXPECT_EQ(rig.pushed("DAYCHANGE").size(), 1u);
  rig.advance(Timer::kWatchSeconds);
  EXPECT_EQ(rig.pushed("DAYCHANGE").size(), 1u);
}

TEST(ReminderTimer, WithoutAlertsTheWaitIs86395Seconds) {
  ReminderRig rig(kMorning);
  const std::uint64_t passes = rig.manager().timer()->passes();
  // With no alert pending, one second short of kIdleWaitSeconds leaves the pass count unchanged,
  // and the next second adds exactly one pass.
  rig.advance(Timer::kIdleWaitSeconds - 1);
  EXPECT_EQ(rig.manager().timer()->passes(), passes);
  rig.advance(1);
  EXPECT_EQ(rig.manager().timer()->passes(), passes + 1);
}

TEST(ReminderTimer, StoredComputationTimeInTheFutureCountsAsNow) {
  ReminderRig rig(kMorning,
                  [](CStore& store) { store.SetConfig("LAST_MAKE_ALERT_TIME", std::to_string(kMorning + 30 * kDay)); });
  rig.createWithReminder(kMorning + 20 * 60, "");
  rig.advance(5 * 60);
  ASSERT_EQ(rig.alerts().size(), 1u);
  EXPECT_EQ(rig.alerts()[0]["NotifyType"], 0);
}

// Reminder computations on several threads at once make one alert row for a reminder.
TEST(ReminderComputation, ConcurrentComputationsMakeOneAlert) {
  caltest::CalendarFolders folders;
  // This manager runs no timer, so only the six threads below compute alerts.
  const auto manager = folders.manager();
  EventRecord event;
  event.Uid = "once@test";
  event.CalendarId = kWorkCalendar;
  event.DTStart = caltest::CalendarFolders::kDefaultNow + kHour;
  event.DTEnd = event.DTStart + kHour;
  event.HasAlarm = 1;
  event.Alarm.Trigger = "TRIGGER:-PT15M";
  ASSERT_EQ(manager->CreateVEvent(event), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Captures by reference are sound here because every thread is joined before manager and event
    // go out of scope.
    threads.emplace_back([&] {
      std::vector<AlertRecord> future, due;
      manager->MakeAlerts(future, due);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<AlertRecord> rows;
  ASSERT_EQ(manager->store().GetAlerts(rows, event.Alarm.Id), 0);
  ASSERT_EQ(rows.size(), 1u);
  // The TRIGGER of -PT15M puts the single row 900 seconds before DTStart.
  EXPECT_EQ(rows[0].AlarmTime, event.DTStart - 900);
}

}  // namespace
