// The expansion of hourly, minutely and secondly rules, against a walk of libical's iterator from
// the series' first occurrence: the same occurrences, and, where the rule is a fixed step, found
// without walking the occurrences before the window.
#include <gtest/gtest.h>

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
};

class FineGrainedRule : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FineGrainedRule, ListsWhatTheWalkFromTheFirstOccurrenceLists) {
  const WalkCase& c = GetParam();
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone(c.zone);
  ASSERT_NE(zone, nullptr) << c.zone;
  const std::int64_t dtStart = at(c.start, zone);
  const calendar::RecurrenceWindow window{at(c.windowStart, zone), at(c.windowEnd, zone)};

  const Walk reference = walkFromFirstOccurrence(c.rrule, dtStart, c.duration, zone, window);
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
        // Shapes walked from the first occurrence, within the bounds.
        WalkCase{"MinutelyLimitedByHourIsWalked", "Asia/Shanghai", "FREQ=MINUTELY;INTERVAL=11;BYHOUR=9",
                 "20250101T093000", 60, "20260301T080000", "20260301T100000", false},
        WalkCase{"HourlyLimitedByDayIsWalked", "Asia/Shanghai", "FREQ=HOURLY;INTERVAL=5;BYDAY=MO,WE",
                 "20200101T010000", 3600, "20260302T000000", "20260305T000000", false},
        WalkCase{"SecondlyLimitedByMinuteIsWalked", "UTC", "FREQ=SECONDLY;INTERVAL=7;BYMINUTE=0", "20260101T000000",
                 1, "20260103T000000", "20260103T000200", false},
        WalkCase{"BySetPosIsWalked", "Asia/Shanghai", "FREQ=HOURLY;BYMINUTE=0,20,40;BYSETPOS=2", "20260101T000000",
                 60, "20260110T000000", "20260110T030000", false},
        WalkCase{"CountIsWalkedFromItsStart", "UTC", "FREQ=SECONDLY;COUNT=50000", "20260101T000000", 1,
                 "20260101T100000", "20260101T100005", false},
        WalkCase{"CountEndedBeforeTheWindow", "UTC", "FREQ=MINUTELY;COUNT=5000", "20260101T000000", 1,
                 "20260201T000000", "20260201T000005", false}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

}  // namespace
