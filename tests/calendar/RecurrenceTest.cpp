// The expansion of hourly, minutely and secondly rules, against a walk of libical's iterator from
// the series' first occurrence (given in UTC, where its steps are elapsed time, or in a zone without
// offset changes for the rules that limit by wall time): the same occurrences, and, where the rule's
// start is computed, found without walking the occurrences before the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"

namespace {

struct Walk {
  std::vector<std::int64_t> starts;
  std::size_t steps = 0;
};

// "20260302T090000" on the wall clock of `zone`, as seconds.
std::int64_t at(const std::string& local, const icaltimezone* zone) {
  return calendar::wallClockSeconds(icaltime_from_string(local.c_str()), zone);
}

// The occurrences of the window, walked from the first occurrence with no bound but a large one.
Walk walkFromFirstOccurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                             const icaltimezone* zone, calendar::RecurrenceWindow window) {
  constexpr std::size_t kEnough = 5000000;
  Walk walk;
  const struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, calendar::secondsToIcalTime(dtStart, zone, false));
  if (iterator == nullptr) return walk;
  for (struct icaltimetype next = icalrecur_iterator_next(iterator);
       !icaltime_is_null_time(next) && walk.steps < kEnough; next = icalrecur_iterator_next(iterator)) {
    ++walk.steps;
    const std::int64_t start = calendar::wallClockSeconds(next, zone);
    if (start > window.end) break;
    if (start + duration < window.start) continue;
    walk.starts.push_back(start);
  }
  icalrecur_iterator_free(iterator);
  return walk;
}

struct WalkCase {
  const char* name;
  const char* zone;
  const char* rrule;
  const char* start;  // wall clock of the zone
  std::int64_t duration;
  const char* windowStart;
  const char* windowEnd;
  bool fixedStep;  // the rule's start is computed rather than walked to
  bool walkInZone = false;  // the rule limits by wall time: the reference walks in its (steady) zone
};

class FineGrainedRule : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FineGrainedRule, ListsWhatTheWalkFromTheFirstOccurrenceLists) {
  const WalkCase& c = GetParam();
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone(c.zone);
  ASSERT_NE(zone, nullptr) << c.zone;
  const std::int64_t dtStart = at(c.start, zone);
  const calendar::RecurrenceWindow window{at(c.windowStart, zone), at(c.windowEnd, zone)};

  const Walk reference = walkFromFirstOccurrence(c.rrule, dtStart, c.duration,
                                                 c.walkInZone ? zone : icaltimezone_get_utc_timezone(), window);
  std::vector<std::int64_t> listed;
  const calendar::RecurrenceResult result = calendar::expandRecurrence(
      c.rrule, dtStart, c.duration, {zone, false}, zone, window, {},
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
      [&](std::int64_t start) { listed.push_back(start); });
  EXPECT_TRUE(result.ruleAccepted);
  EXPECT_FALSE(result.capped);
  EXPECT_EQ(listed, reference.starts);
  if (c.fixedStep) {
    // The walk begins at the window: what lies before it is skipped, not walked.
    EXPECT_LT(result.steps * 10, reference.steps) << result.steps << " of " << reference.steps;
  } else {
    EXPECT_EQ(result.steps, reference.steps);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FineGrainedRule,
    ::testing::Values(
        WalkCase{"SecondlyAcrossBerlinSummerTime", "Europe/Berlin", "FREQ=SECONDLY;INTERVAL=5", "20260327T000003", 2,
                 "20260329T015950", "20260329T030010", true},
        WalkCase{"SecondlyAcrossBerlinWinterTime", "Europe/Berlin", "FREQ=SECONDLY;INTERVAL=5", "20261023T000003", 2,
                 "20261025T015950", "20261025T030010", true},
        WalkCase{"MinutelyAcrossNewYorkSummerTime", "America/New_York", "FREQ=MINUTELY;INTERVAL=7", "20260101T000300",
                 60, "20260308T015000", "20260308T031000", true},
        WalkCase{"MinutelyAcrossLordHoweHalfHourChange", "Australia/Lord_Howe", "FREQ=MINUTELY;INTERVAL=7",
                 "20260201T000300", 60, "20260405T012000", "20260405T021000", true},
        WalkCase{"MinutelyExpandedBySecond", "Asia/Shanghai", "FREQ=MINUTELY;INTERVAL=2;BYSECOND=0,20,40",
                 "20260101T000000", 5, "20260120T000000", "20260120T000500", true},
        WalkCase{"HourlyExpandedByMinuteAcrossWinterTime", "Europe/Berlin", "FREQ=HOURLY;BYMINUTE=0,30",
                 "20250101T001500", 600, "20261025T010000", "20261025T040000", true},
        WalkCase{"HourlyUntilInsideTheWindow", "America/New_York", "FREQ=HOURLY;INTERVAL=2;UNTIL=20260601T090000Z",
                 "20240101T000000", 60, "20260601T000000", "20260601T060000", true},
        WalkCase{"HourlyUntilBeforeTheWindow", "America/New_York", "FREQ=HOURLY;UNTIL=20260501T000000Z",
                 "20240101T000000", 60, "20260601T000000", "20260601T060000", true},
        WalkCase{"HourlyOverTheDaySamoaSkipped", "Pacific/Apia", "FREQ=HOURLY;INTERVAL=3", "20111101T010000", 60,
                 "20111229T000000", "20111231T060000", true},
        WalkCase{"MinutelyLastingIntoTheWindow", "Asia/Shanghai", "FREQ=MINUTELY;INTERVAL=10", "20250101T000000",
                 3600, "20260101T000000", "20260101T000500", true},
        WalkCase{"HourlyWithALargeInterval", "UTC", "FREQ=HOURLY;INTERVAL=1000", "20000101T000000", 7200,
                 "20260101T000000", "20260301T000000", true},
        // Limited shapes: the start is computed too.
        WalkCase{"MinutelyLimitedByHour", "Asia/Shanghai", "FREQ=MINUTELY;INTERVAL=11;BYHOUR=9",
                 "20250101T093000", 60, "20260301T080000", "20260301T100000", true, true},
        WalkCase{"HourlyLimitedByDay", "Asia/Shanghai", "FREQ=HOURLY;INTERVAL=5;BYDAY=MO,WE",
                 "20200101T010000", 3600, "20260302T000000", "20260305T000000", true, true},
        WalkCase{"SecondlyLimitedByMinute", "UTC", "FREQ=SECONDLY;INTERVAL=7;BYMINUTE=0", "20260101T000000",
                 1, "20260103T000000", "20260103T000200", true},
        WalkCase{"CountIsCounted", "UTC", "FREQ=SECONDLY;COUNT=50000", "20260101T000000", 1,
                 "20260101T100000", "20260101T100005", true},
        WalkCase{"CountEndedBeforeTheWindow", "UTC", "FREQ=MINUTELY;COUNT=5000", "20260101T000000", 1,
                 "20260201T000000", "20260201T000005", true}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

std::vector<std::int64_t> listedIn(const std::string& rrule, std::int64_t dtStart, const icaltimezone* zone,
                                   calendar::RecurrenceWindow window, calendar::RecurrenceResult* result = nullptr,
                                   calendar::RecurrenceMemo* memo = nullptr) {
  std::vector<std::int64_t> listed;
  const calendar::RecurrenceResult walked = calendar::expandRecurrence(
      rrule, dtStart, 0, {zone, false}, zone, window, {},
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
      [&](std::int64_t start) { listed.push_back(start); }, memo);
  if (result != nullptr) *result = walked;
  return listed;
}

// The wall-clock times ("20261201T000000") of the instants in the zone.
std::vector<std::string> wallTimes(const std::vector<std::int64_t>& instants, const icaltimezone* zone) {
  std::vector<std::string> times;
  for (const std::int64_t instant : instants) {
    struct icaltimetype t = calendar::secondsToIcalTime(instant, zone, false);
    t.zone = nullptr;
    times.emplace_back(icaltime_as_ical_string(t));
  }
  return times;
}

struct StepCase {
  const char* name;
  const char* zone;
  const char* rrule;
  const char* start;
  const char* windowStart;
  const char* windowEnd;
  std::vector<std::string> expected;  // wall clock of the zone
};

class ElapsedSteps : public ::testing::TestWithParam<StepCase> {};

// An hourly series steps through elapsed hours: after its zone's offset changes, its wall-clock
// times are those of DTSTART + k x INTERVAL hours, whichever window is asked.
TEST_P(ElapsedSteps, ListsTheSameTimesThroughEveryWindow) {
  const StepCase& c = GetParam();
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone(c.zone);
  ASSERT_NE(zone, nullptr) << c.zone;
  const std::int64_t dtStart = at(c.start, zone);
  const calendar::RecurrenceWindow window{at(c.windowStart, zone), at(c.windowEnd, zone)};
  EXPECT_EQ(wallTimes(listedIn(c.rrule, dtStart, zone, window), zone), c.expected);
  // The same day seen through a window from the first occurrence on (or 400 days before, within the
  // occurrences a window lists).
  std::vector<std::int64_t> fromFirst;
  const std::int64_t longBefore = std::max(dtStart, window.start - 400 * 86400);
  for (const std::int64_t start : listedIn(c.rrule, dtStart, zone, {longBefore, window.end})) {
    if (start >= window.start) fromFirst.push_back(start);
  }
  EXPECT_EQ(wallTimes(fromFirst, zone), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ElapsedSteps,
    ::testing::Values(
        StepCase{"BerlinAfterSummerTime", "Europe/Berlin", "FREQ=HOURLY;INTERVAL=2", "20260701T090000",
                 "20261201T000000", "20261201T120000",
                 {"20261201T000000", "20261201T020000", "20261201T040000", "20261201T060000", "20261201T080000",
                  "20261201T100000", "20261201T120000"}},
        StepCase{"MexicoCityWithoutSummerTime", "America/Mexico_City", "FREQ=HOURLY;INTERVAL=2", "20230301T000000",
                 "20230525T000000", "20230525T060000",
                 {"20230525T000000", "20230525T020000", "20230525T040000", "20230525T060000"}},
        StepCase{"BerlinAcrossManyChanges", "Europe/Berlin", "FREQ=HOURLY;INTERVAL=2", "20111018T024648",
                 "20200204T000000", "20200204T060000",
                 {"20200204T014648", "20200204T034648", "20200204T054648"}},
        StepCase{"EveryFifthHourLimitedByHour", "UTC", "FREQ=HOURLY;INTERVAL=5;BYHOUR=1,2,3,4,5,6,7,8,9,10,11,12",
                 "20260101T010000", "20260101T000000", "20260103T235959",
                 {"20260101T010000", "20260101T060000", "20260101T110000", "20260102T020000", "20260102T070000",
                  "20260102T120000", "20260103T030000", "20260103T080000"}}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

struct HalfHourCase {
  const char* name;
  const char* rrule;
};

class HalfHourFallBack : public ::testing::TestWithParam<HalfHourCase> {};

// Lord Howe turns its clock back by half an hour on 3 April 2016: hourly series that began before
// list each instant once and return.
TEST_P(HalfHourFallBack, ListsEachInstantOnceAndReturns) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Australia/Lord_Howe");
  ASSERT_NE(zone, nullptr);
  const std::int64_t dtStart = at("20160325T230723", zone);
  const calendar::RecurrenceWindow window{at("20160401T000000", zone), at("20160406T000000", zone)};
  std::vector<std::int64_t> listed;
  caltest::runWithinBound(GetParam().rrule, std::chrono::seconds(60), [&] {
    calendar::RecurrenceResult result;
    listed = listedIn(GetParam().rrule, dtStart, zone, window, &result);
    EXPECT_FALSE(result.capped);
  });
  ASSERT_FALSE(listed.empty());
  for (std::size_t i = 1; i < listed.size(); ++i) ASSERT_LT(listed[i - 1], listed[i]) << i;
  EXPECT_GE(listed.front(), window.start);
  EXPECT_LE(listed.back(), window.end);
}

INSTANTIATE_TEST_SUITE_P(Rules, HalfHourFallBack,
                         ::testing::Values(HalfHourCase{"Hourly", "FREQ=HOURLY"},
                                           HalfHourCase{"HourlyOnSomeDays", "FREQ=HOURLY;BYDAY=MO,WE,FR"},
                                           HalfHourCase{"HourlyBySetPos", "FREQ=HOURLY;BYSETPOS=1;BYDAY=SU"}),
                         [](const ::testing::TestParamInfo<HalfHourCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FineGrainedCount, ListsTheOccurrencesOfACountPastTheStepBound) {
  // 200,000 minutes from 100 days ago run 39 more days: today has all its minutes.
  const std::int64_t dtStart = 1781524800 - 100 * 86400;
  const calendar::RecurrenceWindow today{1781524800, 1781524800 + 179 * 60};
  calendar::RecurrenceResult result;
  const std::vector<std::int64_t> listed = listedIn("FREQ=MINUTELY;COUNT=200000", dtStart, nullptr, today, &result);
  EXPECT_FALSE(result.capped);
  ASSERT_EQ(listed.size(), 180u);
  EXPECT_EQ(listed.front(), today.start);
}

// A counted secondly series limited by hour counts each run of kept seconds at once: the
// occurrences a week after its start are listed, not cut by the step bound.
TEST(FineGrainedCount, RunsOfKeptStepsAreCountedAtOnce) {
  const std::string rrule =
      "FREQ=SECONDLY;COUNT=100000000;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23";
  const std::int64_t dtStart = 1781524800 - 7 * 86400;
  calendar::RecurrenceResult result;
  const std::vector<std::int64_t> listed = listedIn(rrule, dtStart, nullptr, {1781524800, 1781524800 + 60}, &result);
  EXPECT_FALSE(result.capped);
  ASSERT_EQ(listed.size(), 61u);
  EXPECT_EQ(listed.front(), 1781524800);
  EXPECT_LT(result.steps, 1000u);
}

// A series walked from its first occurrence is not walked again for a later window: what the walk
// learnt is kept in the memo. The step bound stops only a walk that finds no occurrence at all: here
// every second passes BYSECOND, but BYSETPOS keeps none of the one instant a step holds.
TEST(FineGrainedMemo, ACappedWalkIsNotWalkedAgain) {
  std::string rrule = "FREQ=SECONDLY;COUNT=100000000;BYSETPOS=2;BYSECOND=0";
  for (int second = 1; second < 60; ++second) rrule += "," + std::to_string(second);
  const std::int64_t dtStart = 1781524800 - 7 * 86400;
  calendar::RecurrenceMemo memo;
  calendar::RecurrenceResult first;
  EXPECT_TRUE(listedIn(rrule, dtStart, nullptr, {1781524800, 1781524800 + 2 * 86400}, &first, &memo).empty());
  EXPECT_TRUE(first.capped);
  calendar::RecurrenceResult again;
  EXPECT_TRUE(
      listedIn(rrule, dtStart, nullptr, {1781524800 + 150000, 1781524800 + 2 * 86400}, &again, &memo).empty());
  EXPECT_TRUE(again.capped);
  EXPECT_EQ(again.steps, 0u);
}

// The step bound never cuts the listing of a counted walk short: a week of every other second
// before the window is counted, and the window's hour lists its 1,800 occurrences.
TEST(FineGrainedCount, AWeekOfOccurrencesBeforeTheWindowIsCounted) {
  const std::string rrule =
      "FREQ=SECONDLY;COUNT=100000000;BYSECOND=0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30,32,34,36,38,40,42,44,46,"
      "48,50,52,54,56,58";
  const std::int64_t dtStart = 1781524800 - 7 * 86400;
  calendar::RecurrenceResult result;
  const std::vector<std::int64_t> listed =
      listedIn(rrule, dtStart, nullptr, {1781524800, 1781524800 + 3599}, &result);
  EXPECT_FALSE(result.capped);
  ASSERT_EQ(listed.size(), 1800u);
  EXPECT_EQ(listed.front(), 1781524800);
  EXPECT_EQ(listed.back(), 1781524800 + 3598);
}

// A counted walk goes on from where the count for an earlier window got: the next day is not counted
// from DTSTART again (the 299 days before), only the day between is walked; and it lists what a walk
// without the memo lists.
TEST(FineGrainedMemo, ACountedWalkGoesOnWhereItStopped) {
  const std::string rrule = "FREQ=MINUTELY;COUNT=60000;BYHOUR=9,10";
  const std::int64_t dtStart = 1781524800 - 300 * 86400;
  const calendar::RecurrenceWindow day{1781524800 - 86400, 1781524800};
  const calendar::RecurrenceWindow nextDay{day.start + 86400, day.end + 86400};
  calendar::RecurrenceMemo memo;
  calendar::RecurrenceResult first;
  EXPECT_FALSE(listedIn(rrule, dtStart, nullptr, day, &first, &memo).empty());
  calendar::RecurrenceResult fresh;
  const std::vector<std::int64_t> listed = listedIn(rrule, dtStart, nullptr, nextDay, &fresh, nullptr);
  ASSERT_EQ(listed.size(), 120u);
  EXPECT_GE(fresh.countedOver, 290u);
  calendar::RecurrenceResult resumed;
  EXPECT_EQ(listedIn(rrule, dtStart, nullptr, nextDay, &resumed, &memo), listed);
  EXPECT_EQ(resumed.countedOver, 0u);
  // The day between: its two runs of kept minutes passed at once, and the skips to them.
  EXPECT_LE(resumed.steps, fresh.steps + 8) << resumed.steps << " of " << fresh.steps;
}

}  // namespace
