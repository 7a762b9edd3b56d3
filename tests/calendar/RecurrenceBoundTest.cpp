// Rules whose occurrences are rare, never come, or come in steps far finer than their dates: each
// expansion lists what the rule names after bounded work (a few steps per day of the window), and
// never hands libical a rule it would search for centuries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"

namespace {

// A few hundred steps take a millisecond or so, more under the sanitizers; a search for the first
// occurrence that runs on for a large part of a second fails.
constexpr double kBoundCaseCpuSeconds = 0.1;

struct BoundCase {
  const char* name;
  const char* rrule;
  bool allDay;
  const char* start;  // wall clock of Europe/Berlin (a date for all-day series)
  const char* windowStart;
  const char* windowEnd;
  std::vector<std::string> expected;  // wall clock of Europe/Berlin
  std::size_t mostSteps;
  bool accepted = true;
};

std::int64_t wallAt(const std::string& local, const icaltimezone* zone) {
  return calendar::wallClockSeconds(icaltime_from_string(local.c_str()), zone);
}

std::string wallTime(std::int64_t instant, const icaltimezone* zone) {
  struct icaltimetype t = calendar::secondsToIcalTime(instant, zone, false);
  t.zone = nullptr;
  return icaltime_as_ical_string(t);
}

class BoundedRule : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundedRule, ListsWhatItNamesWithinAFewStepsPerDay) {
  const BoundCase& c = GetParam();
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  ASSERT_NE(zone, nullptr);
  std::vector<std::string> listed;
  const caltest::TimedExpansion timed = caltest::expandWithinBound(
      c.rrule, wallAt(c.start, zone), {zone, c.allDay}, {wallAt(c.windowStart, zone), wallAt(c.windowEnd, zone)},
      std::chrono::seconds(20), [&](std::int64_t start) { listed.push_back(wallTime(start, zone)); });
  const calendar::RecurrenceResult& result = timed.result;
  EXPECT_LT(timed.cpuSeconds, kBoundCaseCpuSeconds);
  EXPECT_EQ(result.ruleAccepted, c.accepted);
  EXPECT_FALSE(result.capped);
  EXPECT_EQ(listed, c.expected);
  EXPECT_LE(result.steps, c.mostSteps);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BoundedRule,
    ::testing::Values(
        // RFC 5545 numbers days only in monthly and yearly rules: a finer rule names no day.
        BoundCase{"MinutelyNumberedDayNamesNoDay", "FREQ=MINUTELY;BYDAY=1MO", false, "20250601T000000",
                  "20260601T000000", "20260701T000000", {}, 0},
        BoundCase{"AllDayMinutelyNumberedDayNamesNoDay", "FREQ=MINUTELY;BYDAY=1MO", true, "20250601T000000",
                  "20260601T000000", "20260701T000000", {}, 0},
        BoundCase{"DailyNumberedDayNamesNoDay", "FREQ=DAILY;BYDAY=1MO", false, "20250601T090000",
                  "20260601T000000", "20260701T000000", {}, 0},
        // BYWEEKNO belongs to yearly rules: finer ones are refused.
        BoundCase{"HourlyByWeekNumberIsRefused", "FREQ=HOURLY;BYWEEKNO=20", false, "20250601T000000",
                  "20260501T000000", "20260601T000000", {}, 0, false},
        BoundCase{"DailyByWeekNumberIsRefused", "FREQ=DAILY;BYWEEKNO=20", false, "20250601T090000",
                  "20260501T000000", "20260601T000000", {}, 0, false},
        // BYSETPOS keeps positions of what one step expands to.
        BoundCase{"HourlySetPositionWithinTheHour", "FREQ=HOURLY;BYMINUTE=0,20,40;BYSETPOS=2", false,
                  "20260101T000000", "20260110T000000", "20260110T020000",
                  {"20260110T002000", "20260110T012000"}, 10},
        BoundCase{"HourlyLastSetPositionWithinTheHour", "FREQ=HOURLY;BYMINUTE=0,20,40;BYSETPOS=-1,-3", false,
                  "20260101T000000", "20260110T000000", "20260110T010000",
                  {"20260110T000000", "20260110T004000", "20260110T010000"}, 10},
        BoundCase{"SecondlySetPositionBeyondTheStep", "FREQ=SECONDLY;INTERVAL=7;BYSETPOS=2", false,
                  "20260601T000000", "20260608T000000", "20260608T000100", {}, 20},
        BoundCase{"SecondlyFirstSetPosition", "FREQ=SECONDLY;INTERVAL=7;BYSETPOS=1", false, "20260608T000000",
                  "20260608T000000", "20260608T000015",
                  {"20260608T000000", "20260608T000007", "20260608T000014"}, 10},
        BoundCase{"DailyLastHourOfTheDay", "FREQ=DAILY;BYHOUR=9,17;BYSETPOS=-1", false, "20260101T090000",
                  "20260301T000000", "20260303T000000", {"20260301T170000", "20260302T170000"}, 10},
        // Days that never come, or once a year, cost a few steps per day of the window.
        BoundCase{"ThirtiethOfFebruaryDaily", "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", false, "20160101T090000",
                  "20160101T000000", "20260701T000000", {}, 1000},
        BoundCase{"ThirtiethOfFebruaryMonthly", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30", false, "20160101T090000",
                  "20260101T000000", "20260701T000000", {}, 0},
        BoundCase{"SixthMondayOfTheMonth", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=6", false, "20160104T090000",
                  "20260101T000000", "20260701T000000", {}, 10},
        BoundCase{"SixthMondayNamedByNumber", "FREQ=MONTHLY;BYDAY=6MO", false, "20160104T090000",
                  "20260101T000000", "20260701T000000", {}, 0},
        BoundCase{"SixtiethMondayOfTheYear", "FREQ=YEARLY;BYDAY=MO;BYSETPOS=60", false, "20160104T090000",
                  "20260101T000000", "20260701T000000", {}, 10},
        // The positions count the period's instances: its dates, each at each of its times.
        BoundCase{"SecondOfOneDateOfTheMonth", "FREQ=MONTHLY;BYHOUR=9,17;BYSETPOS=2", false, "20160104T090000",
                  "20260101T000000", "20260301T000000", {"20260104T170000", "20260204T170000"}, 10},
        BoundCase{"FirstSundayOfTheMonthAtTwoTimes", "FREQ=MONTHLY;BYDAY=SU;BYHOUR=9,17;BYSETPOS=1", false,
                  "20160103T090000", "20260101T000000", "20260201T000000", {"20260104T090000"}, 10},
        BoundCase{"LastWorkdayOfTheMonth", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", false,
                  "20160129T090000", "20260101T000000", "20260401T000000",
                  {"20260130T090000", "20260227T090000", "20260331T090000"}, 10},
        // One step for each February of the window; the other months are skipped unseen.
        BoundCase{"FifthMondayOfFebruaryComesRarely", "FREQ=MONTHLY;BYDAY=5MO;BYMONTH=2", false,
                  "20160201T090000", "20260101T000000", "20450101T000000", {"20440229T090000"}, 20},
        BoundCase{"ThirtyFirstOfFebruaryOrAprilOnAMonday", "FREQ=MONTHLY;BYMONTHDAY=31;BYDAY=MO;BYMONTH=2,4", false,
                  "20160104T090000", "20260101T000000", "20260701T000000", {}, 0},
        BoundCase{"FiftyThirdMondayOfJanuary", "FREQ=YEARLY;BYDAY=53MO;BYMONTH=1", false, "20160104T090000",
                  "20260101T000000", "20260701T000000", {}, 0},
        BoundCase{"TwentiethMondayOfTheYear", "FREQ=YEARLY;BYDAY=20MO", false, "20160104T090000",
                  "20260101T000000", "20270101T000000", {"20260518T090000"}, 10},
        // Weeks of the year start on WKST; week 1 is the first with four days of the year.
        BoundCase{"MondayOfWeekTwentyInJanuary", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;BYMONTH=1", false,
                  "20160104T090000", "20160101T000000", "20270101T000000", {}, 0},
        BoundCase{"MondayOfWeekFiftyThreeInJanuary", "FREQ=YEARLY;BYWEEKNO=53,-1;BYDAY=MO;BYMONTH=1", false,
                  "20160104T090000", "20160101T000000", "20270101T000000", {}, 0},
        BoundCase{"MondayOfTheSecondWeek", "FREQ=YEARLY;BYWEEKNO=2;BYDAY=MO", false, "20160111T090000",
                  "20260101T000000", "20270101T000000", {"20260105T090000"}, 10},
        BoundCase{"ThursdayOfTheLastWeek", "FREQ=YEARLY;BYWEEKNO=-1;BYDAY=TH", false, "20161229T090000",
                  "20260101T000000", "20270101T000000", {"20261231T090000"}, 10},
        BoundCase{"SundayOfTheFirstWeekFromSunday", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=SU;WKST=SU", false,
                  "20160103T090000", "20251201T000000", "20270101T000000", {"20260104T090000"}, 10},
        BoundCase{"MondayThatIsDay366", "FREQ=YEARLY;BYYEARDAY=366;BYDAY=MO", false, "20161231T090000",
                  "20260101T000000", "20700101T000000", {"20401231T090000", "20681231T090000"}, 60},
        BoundCase{"MondayThatIsDay366AllDay", "FREQ=YEARLY;BYYEARDAY=-1;BYDAY=MO;BYMONTH=12", true,
                  "20161231T000000", "20260101T000000", "20410101T000000",
                  {"20291231T000000", "20351231T000000", "20401231T000000"}, 20},
        BoundCase{"MonthlyIntervalMissingItsMonth", "FREQ=MONTHLY;INTERVAL=12;BYMONTH=2", false, "20160115T090000",
                  "20260101T000000", "20260701T000000", {}, 0},
        BoundCase{"TwentyNinthOfFebruaryStillComes", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", false,
                  "20160229T090000", "20270101T000000", "20290101T000000", {"20280229T090000"}, 10},
        BoundCase{"LastSecondsOfTheYear", "FREQ=SECONDLY;BYYEARDAY=-1;BYHOUR=23;BYMINUTE=59;BYSECOND=58,59", false,
                  "20260601T000000", "20261231T000000", "20270101T000000",
                  {"20261231T235958", "20261231T235959"}, 400},
        BoundCase{"YearDaysOfAMinutelyRule", "FREQ=MINUTELY;INTERVAL=30;BYYEARDAY=1,100", false, "20250601T000000",
                  "20260409T230000", "20260410T010000",
                  {"20260410T000000", "20260410T003000", "20260410T010000"}, 400},
        // An all-day series lists a date once, however many steps fall on it.
        BoundCase{"AllDayHourly", "FREQ=HOURLY", true, "20250601T000000", "20260601T000000", "20260603T000000",
                  {"20260601T000000", "20260602T000000", "20260603T000000"}, 10},
        BoundCase{"AllDaySecondlyOnMondays", "FREQ=SECONDLY;BYDAY=MO", true, "20250601T000000",
                  "20260601T000000", "20260616T000000",
                  {"20260601T000000", "20260608T000000", "20260615T000000"}, 100}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// A rare date is never searched for: each window looks at the periods it spans, one year for a
// day's window (two where an occurrence lasting into the window may start in the year before).
TEST(BoundedRule, RareDateCostsOnlyTheWindowsPeriods) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  const std::string rrule = "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO";
  const std::int64_t start = wallAt("20160229T090000", zone);
  calendar::RecurrenceMemo memo;
  const auto expandDay = [&](const char* day, std::vector<std::string>& listed) {
    const std::int64_t from = wallAt(std::string(day) + "T000000", zone);
    return calendar::expandRecurrence(
        rrule, start, 3600, {zone, false}, zone, {from, from + 86400}, {},
        {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
        [&](std::int64_t occurrence) { listed.push_back(wallTime(occurrence, zone)); }, &memo);
  };
  std::vector<std::string> listed;
  for (const char* day : {"20260601", "20260602", "20300101", "20440228"}) {
    const calendar::RecurrenceResult again = expandDay(day, listed);
    EXPECT_TRUE(again.ruleAccepted) << day;
    EXPECT_LE(again.steps, 2U) << day;
  }
  EXPECT_TRUE(listed.empty());
  expandDay("20440229", listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"20440229T090000"}));
  listed.clear();
  expandDay("20440301", listed);
  EXPECT_TRUE(listed.empty());
}

// Whether a coarse rule's parts meet on any date is found out once for a series.
TEST(BoundedRule, DatesOfACoarseRuleAreCheckedOnce) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  const auto remembered = [&](const std::string& rrule) {
    calendar::RecurrenceMemo memo;
    const std::int64_t from = wallAt("20260601T000000", zone);
    calendar::expandRecurrence(
        rrule, wallAt("20161231T090000", zone), 0, {zone, false}, zone, {from, from + 86400}, {},
        {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent}, [](std::int64_t) {}, &memo);
    return memo;
  };
  for (const char* rrule : {"FREQ=YEARLY;BYYEARDAY=366;BYDAY=MO", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO"}) {
    const calendar::RecurrenceMemo memo = remembered(rrule);
    EXPECT_TRUE(memo.namesDates) << rrule;
    EXPECT_FALSE(memo.ended) << rrule;
  }
  for (const char* rrule : {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;BYMONTH=1", "FREQ=MONTHLY;BYMONTHDAY=31;BYMONTH=2"}) {
    const calendar::RecurrenceMemo memo = remembered(rrule);
    EXPECT_FALSE(memo.namesDates) << rrule;
    EXPECT_TRUE(memo.ended) << rrule;
  }
}

// A rule that is refused, or that names no date only because of its INTERVAL, is found so once for a
// series: the memo tells later expansions, which then take no step.
TEST(BoundedRule, RefusedOrDatelessRuleIsDecidedOnce) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  struct Decided {
    const char* rrule;
    const char* start;
    bool refused;
  };
  for (const Decided& c : {Decided{"FREQ=WEEKLY;BYMONTHDAY=15", "20260105T090000", true},
                           Decided{"FREQ=DAILY;BYWEEKNO=3", "20260105T090000", true},
                           Decided{"FREQ=SECONDLY;INTERVAL=86400", "20260105T090000", true},
                           Decided{"FREQ=MONTHLY;INTERVAL=12;BYMONTHDAY=31", "20250430T090000", false},
                           Decided{"FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29", "20250228T090000", false}}) {
    calendar::RecurrenceMemo memo;
    for (int expansion = 0; expansion < 2; ++expansion) {
      const std::int64_t from = wallAt("20260601T000000", zone) + expansion * 86400;
      std::vector<std::int64_t> listed;
      const calendar::RecurrenceResult result = calendar::expandRecurrence(
          c.rrule, wallAt(c.start, zone), 0, {zone, false}, zone, {from, from + 86400}, {},
          {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
          [&](std::int64_t start) { listed.push_back(start); }, &memo);
      EXPECT_TRUE(listed.empty()) << c.rrule;
      EXPECT_EQ(result.ruleAccepted, !c.refused) << c.rrule;
      EXPECT_EQ(result.steps, 0U) << c.rrule;
    }
    EXPECT_EQ(memo.refused, c.refused) << c.rrule;
    EXPECT_EQ(memo.ended, !c.refused) << c.rrule;
  }
}

// COUNT of an all-day series counts its dates.
TEST(BoundedRule, AllDayCountCountsDates) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  std::vector<std::string> listed;
  const calendar::RecurrenceResult result = calendar::expandRecurrence(
      "FREQ=MINUTELY;COUNT=3", wallAt("20260601T000000", zone), 86400, {zone, true}, zone,
      {wallAt("20260501T000000", zone), wallAt("20260701T000000", zone)}, {},
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
      [&](std::int64_t start) { listed.push_back(wallTime(start, zone)); });
  EXPECT_TRUE(result.ruleAccepted);
  EXPECT_EQ(listed, (std::vector<std::string>{"20260601T000000", "20260602T000000", "20260603T000000"}));
}

}  // namespace
