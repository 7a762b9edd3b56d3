// Rules whose instances are listed as RFC 5545 reads them, and shapes whose sets are huge or whose
// dates never come: each lists the right times in a small window, and 20 series of it cost bounded
// CPU over the expansions one reminder computation makes of each (windows growing back from the end
// of a day, then the next occurrence after it), with what the series' memo keeps between them.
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

// Far more than the bounded work takes (a few milliseconds in all, more under the sanitizers), far
// less than the sets or searches of these shapes cost when walked (seconds each).
constexpr double kShapeCpuSeconds = 2.0;
constexpr int kSeries = 20;

const char* const kEveryHour = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23";
const char* const kEverySixty =
    "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,"
    "38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59";

std::string numbers(int first, int last) {
  std::string list;
  for (int n = first; n <= last; ++n) list += (list.empty() ? "" : ",") + std::to_string(n);
  return list;
}

std::string everyTime() {
  return std::string(";BYHOUR=") + kEveryHour + ";BYMINUTE=" + kEverySixty + ";BYSECOND=" + kEverySixty;
}

std::int64_t utc(const std::string& text) {
  return calendar::wallClockSeconds(icaltime_from_string(text.c_str()), nullptr);
}

std::string utcText(std::int64_t instant, bool date) {
  struct icaltimetype t = calendar::secondsToIcalTime(instant, nullptr, date);
  t.zone = nullptr;
  return icaltime_as_ical_string(t);
}

struct ShapeCase {
  const char* name;
  std::string rrule;
  bool allDay;
  const char* start;  // UTC (a date for all-day series)
  const char* windowStart;
  const char* windowEnd;
  std::vector<std::string> expected;  // UTC times, or dates of all-day series
};

std::vector<std::string> listed(const ShapeCase& c, calendar::RecurrenceWindow window, std::int64_t start,
                                calendar::RecurrenceMemo* memo, std::size_t most,
                                calendar::RecurrenceResult* result = nullptr) {
  std::vector<std::string> times;
  const calendar::RecurrenceResult walked = calendar::expandRecurrence(
      c.rrule, start, c.allDay ? 86400 : 0, {nullptr, c.allDay}, nullptr, window, {},
      {CCalendarMgr::kMaxRecurrenceSteps, most},
      [&](std::int64_t occurrence) { times.push_back(utcText(occurrence, c.allDay)); }, memo);
  if (result != nullptr) *result = walked;
  return times;
}

// How many occurrences an expansion lists (what a reminder computation keeps of them is not timed).
std::size_t countListed(const ShapeCase& c, calendar::RecurrenceWindow window, std::int64_t start,
                        calendar::RecurrenceMemo* memo, std::size_t most) {
  std::size_t count = 0;
  calendar::expandRecurrence(c.rrule, start, c.allDay ? 86400 : 0, {nullptr, c.allDay}, nullptr, window, {},
                             {CCalendarMgr::kMaxRecurrenceSteps, most}, [&](std::int64_t) { ++count; }, memo);
  return count;
}

class NamedShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(NamedShape, ListsItsInstancesAndTwentySeriesCostBoundedWork) {
  const ShapeCase& c = GetParam();
  const std::int64_t start = utc(c.start);
  const calendar::RecurrenceWindow window{utc(c.windowStart), utc(c.windowEnd)};
  caltest::runWithinBound(c.name, std::chrono::seconds(60), [&] {
    calendar::RecurrenceResult result;
    EXPECT_EQ(listed(c, window, start, nullptr, CCalendarMgr::kMaxOccurrencesPerEvent, &result), c.expected);
    EXPECT_TRUE(result.ruleAccepted);
    EXPECT_FALSE(result.capped);
    // A reminder computation over the day after the window: windows growing back from its end
    // until one holds an occurrence, then the first occurrence after it, for each series.
    const std::int64_t to = window.end + 86400;
    const double before = caltest::threadCpuSeconds();
    for (int series = 0; series < kSeries; ++series) {
      calendar::RecurrenceMemo memo;
      const std::int64_t seriesStart = start + (c.allDay ? 0 : series);
      for (std::int64_t span = 60; span <= 2 * 86400; span *= 2) {
        if (countListed(c, {to - span, to}, seriesStart, &memo, CCalendarMgr::kMaxOccurrencesPerEvent) != 0) break;
      }
      countListed(c, {to + 1, to + 86400}, seriesStart, &memo, 1);
    }
    const double spent = caltest::threadCpuSeconds() - before;
    EXPECT_LT(spent, kShapeCpuSeconds) << c.rrule;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NamedShape,
    ::testing::Values(
        // BYSETPOS counts the instances of the period, not its dates.
        ShapeCase{"MonthlyFirstInstanceOfTwoTimes", "FREQ=MONTHLY;BYDAY=MO;BYHOUR=9,17;BYSETPOS=1", false,
                  "20260105T090000", "20260101T000000", "20260401T000000",
                  {"20260105T090000", "20260202T090000", "20260302T090000"}},
        ShapeCase{"YearlyLastInstanceOfTwoTimes", "FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=1,30;BYHOUR=8,20;BYSETPOS=-1",
                  false, "20260601T080000", "20260101T000000", "20280101T000000",
                  {"20260630T200000", "20270630T200000"}},
        // A weekly rule's BYSETPOS picks within its week.
        ShapeCase{"WeeklyFirstOfTwoDays", "FREQ=WEEKLY;BYDAY=MO,TH;BYSETPOS=1", false, "20260105T090000",
                  "20260105T000000", "20260125T000000", {"20260105T090000", "20260112T090000", "20260119T090000"}},
        // ISO weeks: week 1 of the next year may begin in December.
        ShapeCase{"MondayOfTheFirstWeek", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO", false, "20180101T090000",
                  "20180101T000000", "20260101T000000",
                  {"20180101T090000", "20181231T090000", "20191230T090000", "20210104T090000", "20220103T090000",
                   "20230102T090000", "20240101T090000", "20241230T090000", "20251229T090000"}},
        ShapeCase{"FridayOfTheLastWeekInJanuary", "FREQ=YEARLY;BYWEEKNO=-1;BYDAY=FR;BYMONTH=1", false,
                  "20160101T090000", "20160101T000000", "20230101T000000",
                  {"20160101T090000", "20210101T090000"}},
        // Weeks start on WKST, every second one counted from DTSTART's.
        ShapeCase{"EverySecondWeekFromWednesday", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU;WKST=WE", false,
                  "20261215T090000", "20261201T000000", "20270105T000000",
                  {"20261215T090000", "20261228T090000", "20261229T090000"}},
        ShapeCase{"EverySecondWeeksSunday", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU", false, "20160722T004400",
                  "20160701T000000", "20160901T000000",
                  {"20160724T004400", "20160807T004400", "20160821T004400"}},
        // An all-day rule reads no time parts: each date once, COUNT counts dates.
        ShapeCase{"AllDayWeeklyWithHours", "FREQ=WEEKLY;COUNT=3;BYHOUR=7,12", true, "20260302", "20260301T000000",
                  "20260401T000000", {"20260302", "20260309", "20260316"}},
        ShapeCase{"AllDayMonthlyWithEveryTime", "FREQ=MONTHLY;BYMONTHDAY=1,-1" + everyTime(), true, "20260101",
                  "20260101T000000", "20260228T120000", {"20260101", "20260131", "20260201", "20260228"}},
        // Huge sets: a window's instances without the period's whole set.
        ShapeCase{"EverySecondOfTheYearByYearDay",
                  "FREQ=YEARLY;BYYEARDAY=" + numbers(1, 366) + everyTime(), false, "20260101T000000",
                  "20260301T120000", "20260301T120002", {"20260301T120000", "20260301T120001", "20260301T120002"}},
        ShapeCase{"EverySecondOfTheYearByWeek", "FREQ=YEARLY;BYWEEKNO=" + numbers(1, 53) + everyTime(), false,
                  "20260101T000000", "20261231T235959", "20270101T000001",
                  {"20261231T235959", "20270101T000000", "20270101T000001"}},
        ShapeCase{"EverySecondPickedByPosition",
                  "FREQ=MONTHLY;BYSETPOS=" + numbers(1, 31) + ";BYMONTHDAY=" + numbers(1, 31) + everyTime(), false,
                  "20260101T000000", "20260301T000000", "20260301T000040",
                  {"20260301T000000", "20260301T000001", "20260301T000002", "20260301T000003", "20260301T000004",
                   "20260301T000005", "20260301T000006", "20260301T000007", "20260301T000008", "20260301T000009",
                   "20260301T000010", "20260301T000011", "20260301T000012", "20260301T000013", "20260301T000014",
                   "20260301T000015", "20260301T000016", "20260301T000017", "20260301T000018", "20260301T000019",
                   "20260301T000020", "20260301T000021", "20260301T000022", "20260301T000023", "20260301T000024",
                   "20260301T000025", "20260301T000026", "20260301T000027", "20260301T000028", "20260301T000029",
                   "20260301T000030"}},
        ShapeCase{"LastSecondOfEachDay", "FREQ=DAILY;BYSETPOS=-1" + everyTime(), false, "20260101T000000",
                  "20260301T000000", "20260303T000000", {"20260301T235959", "20260302T235959"}},
        ShapeCase{"LastSecondOfTheMonthsDay", "FREQ=MONTHLY;BYSETPOS=-1" + everyTime(), false, "20260101T000000",
                  "20260201T000000", "20260401T000000", {"20260201T235959", "20260301T235959"}},
        ShapeCase{"WeeklyMillionCountOfEverySecond",
                  "FREQ=WEEKLY;COUNT=1000000;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everyTime(), false, "20260105T000000",
                  "20260116T134638", "20260116T134642", {"20260116T134638", "20260116T134639"}},
        ShapeCase{"LastSecondOfEachWeek", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=-1" + everyTime(), false,
                  "20260105T000000", "20260105T000000", "20260120T000000", {"20260111T235959", "20260118T235959"}},
        ShapeCase{"YearlyCountOfEverySecond",
                  "FREQ=YEARLY;COUNT=2000000000;BYYEARDAY=" + numbers(1, 366) + everyTime(), false, "20260101T000000",
                  "20300601T000000", "20300601T000002", {"20300601T000000", "20300601T000001", "20300601T000002"}},
        // Dates that never come only because of INTERVAL.
        ShapeCase{"ThirtyFirstEveryTwelveMonthsFromApril", "FREQ=MONTHLY;INTERVAL=12;BYMONTHDAY=31", false,
                  "20260430T090000", "20260101T000000", "20300101T000000", {}},
        ShapeCase{"TwentyNinthOfFebruaryEveryFourYearsFromAnOddYear", "FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29",
                  false, "20250228T090000", "20250101T000000", "20400101T000000", {}},
        ShapeCase{"MondayTwentyNinthOfFebruaryEveryOtherYear",
                  "FREQ=YEARLY;INTERVAL=2;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", false, "20250203T090000",
                  "20250101T000000", "20500101T000000", {}},
        ShapeCase{"MondayTwentyNinthOfFebruaryEveryFourYears",
                  "FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", false, "20240205T090000",
                  "20240101T000000", "20610101T000000", {"20440229T090000"}},
        // A second failing BYSECOND costs one step: the whole month is listed.
        ShapeCase{"SecondlyMinutesAndASecond", "FREQ=SECONDLY;BYSECOND=21;BYMINUTE=11,24,26,50", false,
                  "20260101T000000", "20260131T234900", "20260201T000000", {"20260131T235021"}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// The step bound stops work that lists nothing, never a listing: every instance of a month.
TEST(NamedShapeListing, EveryInstanceOfAMonthIsListed) {
  std::vector<std::int64_t> starts;
  const calendar::RecurrenceResult result = calendar::expandRecurrence(
      "FREQ=SECONDLY;BYSECOND=21;BYMINUTE=11,24,26,50", utc("20260101T000000"), 0, {nullptr, false}, nullptr,
      {utc("20260101T000000"), utc("20260131T235959")}, {},
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
      [&](std::int64_t start) { starts.push_back(start); });
  EXPECT_FALSE(result.capped);
  ASSERT_EQ(starts.size(), 2976u);
  EXPECT_EQ(utcText(starts.front(), false), "20260101T001121");
  EXPECT_EQ(utcText(starts.back(), false), "20260131T235021");
}

// An INTERVAL beyond 16 bits is never read wrapped (such a rule is refused): whatever the rule lists
// lies on its steps.
TEST(NamedShapeListing, LargeIntervalsAreNotWrapped) {
  struct Large {
    const char* rrule;
    std::int64_t step;
  };
  for (const Large& large : {Large{"FREQ=SECONDLY;INTERVAL=86400", 86400}, Large{"FREQ=DAILY;INTERVAL=65537", 0},
                             Large{"FREQ=MINUTELY;INTERVAL=43200", 43200 * 60}}) {
    const std::int64_t start = utc("20260101T090000");
    std::vector<std::int64_t> starts;
    calendar::expandRecurrence(large.rrule, start, 0, {nullptr, false}, nullptr, {start, start + 61 * 86400}, {},
                               {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                               [&](std::int64_t occurrence) { starts.push_back(occurrence); });
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i], start + static_cast<std::int64_t>(i) * large.step) << large.rrule;
    }
    EXPECT_LE(starts.size(), large.step == 0 ? 1u : static_cast<std::size_t>(61 * 86400 / large.step + 1))
        << large.rrule;
  }
}

}  // namespace
