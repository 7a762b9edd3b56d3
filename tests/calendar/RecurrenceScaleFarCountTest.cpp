// Counted monthly and yearly rules of other calendar scales whose window lies far from DTSTART list
// what RFC 5545 and RFC 7529 give. The reference walks the days from DTSTART one by one, reading
// each day's fields from ICU's calendar of the scale directly, and keeps the days each rule names as
// its text says (written out by hand below), counting them against COUNT.
#include <gtest/gtest.h>
#include <unicode/ucal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceTestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace recurrence_scale_far_count_test {

namespace {

// The bound catches a walk from DTSTART through libical (seconds for a decade of Hebrew months) with
// room for the sanitizers.
constexpr double kExpansionCpuSeconds = 2.0;

// A day's fields in a scale, months numbered as ICU numbers them (from 0; the Hebrew Adar I is 5).
struct ScaleDay {
  int year = 0;
  int month = 0;
  bool leap = false;
  int date = 0;
  int monthLength = 0;
  int yearLength = 0;
  int weekday = 0;  // 0 Sunday
};

class ScaleDays {
 public:
  explicit ScaleDays(const char* calendar) {
    UErrorCode status = U_ZERO_ERROR;
    const UChar utc[] = {'U', 'T', 'C', 0};
    calendar_ = ucal_open(utc, -1, calendar, UCAL_DEFAULT, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << calendar;
  }
  ~ScaleDays() { ucal_close(calendar_); }
  ScaleDays(const ScaleDays&) = delete;
  ScaleDays& operator=(const ScaleDays&) = delete;

  // Days are mostly read in ascending order: within the month last read from ICU, a day's date is
  // the month's first date plus its distance from it.
  ScaleDay of(std::int64_t day) {
    if (read_ && day > readDay_ && day - readDay_ <= last_.monthLength - last_.date) {
      ScaleDay fields = last_;
      fields.date += static_cast<int>(day - readDay_);
      fields.weekday = static_cast<int>(((day + 4) % 7 + 7) % 7);
      return fields;
    }
    last_ = read(day);
    readDay_ = day;
    read_ = true;
    return last_;
  }

 private:
  ScaleDay read(std::int64_t day) {
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(calendar_, static_cast<double>(day) * 86400000.0, &status);
    ScaleDay fields;
    fields.year = ucal_get(calendar_, UCAL_EXTENDED_YEAR, &status);
    fields.month = ucal_get(calendar_, UCAL_MONTH, &status);
    fields.leap = ucal_get(calendar_, UCAL_IS_LEAP_MONTH, &status) != 0;
    fields.date = ucal_get(calendar_, UCAL_DATE, &status);
    fields.monthLength = ucal_getLimit(calendar_, UCAL_DATE, UCAL_ACTUAL_MAXIMUM, &status);
    fields.yearLength = ucal_getLimit(calendar_, UCAL_DAY_OF_YEAR, UCAL_ACTUAL_MAXIMUM, &status);
    fields.weekday = static_cast<int>(((day + 4) % 7 + 7) % 7);
    EXPECT_TRUE(U_SUCCESS(status));
    return fields;
  }

  UCalendar* calendar_ = nullptr;
  bool read_ = false;
  std::int64_t readDay_ = 0;
  ScaleDay last_;
};

struct ScaleFarCase {
  const char* name;
  const char* rrule;
  const char* calendar;  // ICU's name of the scale
  const char* start;     // UTC; every instance is at DTSTART's time of day
  const char* windowStart;
  const char* windowEnd;
  std::uint64_t count;
  std::function<bool(const ScaleDay&)> names;  // the days the rule names, read from its text
};

std::string caseName(const ::testing::TestParamInfo<ScaleFarCase>& info) { return info.param.name; }

// The instances in the window, counting those from DTSTART on.
std::vector<std::string> referenceList(const ScaleFarCase& c) {
  ScaleDays days(c.calendar);
  const std::int64_t start = rfctest::instantOf(c.start, nullptr);
  const std::int64_t windowStart = rfctest::instantOf(c.windowStart, nullptr);
  const std::int64_t windowEnd = rfctest::instantOf(c.windowEnd, nullptr);
  const std::int64_t timeOfDay = ((start % 86400) + 86400) % 86400;
  std::vector<std::int64_t> listed;
  std::uint64_t counted = 0;
  for (std::int64_t day = (start - timeOfDay) / 86400; counted < c.count; ++day) {
    const std::int64_t instant = day * 86400 + timeOfDay;
    if (instant > windowEnd) break;
    if (!c.names(days.of(day))) continue;
    ++counted;
    if (instant >= windowStart) listed.push_back(instant);
  }
  return rfctest::wallTexts(listed, nullptr, false);
}

class ScaleFarCountedRule : public ::testing::TestWithParam<ScaleFarCase> {};

TEST_P(ScaleFarCountedRule, ListsWhatTheScaleGives) {
  const ScaleFarCase& c = GetParam();
  const std::vector<std::string> expected = referenceList(c);
  ASSERT_FALSE(expected.empty());
  std::vector<std::int64_t> starts;
  const caltest::TimedExpansion timed = caltest::expandWithinBound(
      c.rrule, rfctest::instantOf(c.start, nullptr), {nullptr, false},
      {rfctest::instantOf(c.windowStart, nullptr), rfctest::instantOf(c.windowEnd, nullptr)}, std::chrono::seconds(60),
      [&starts](std::int64_t start) { starts.push_back(start); });
  const calendar::RecurrenceResult& result = timed.result;
  const double spent = timed.cpuSeconds;
  EXPECT_TRUE(result.ruleAccepted);
  EXPECT_FALSE(result.capped);
  EXPECT_EQ(rfctest::wallTexts(starts, nullptr, false), expected);
  EXPECT_LT(spent, kExpansionCpuSeconds);
}

constexpr int kHebrewAdarI = 5;
constexpr int kHebrewAdar = 6;
constexpr int kHebrewNisan = 7;
constexpr int kSaturday = 6;
constexpr int kFriday = 5;
constexpr int kScaleMonday = 1;
constexpr int kThursday = 4;

bool hebrewLeapYear(const ScaleDay& d) { return d.yearLength > 380; }

INSTANTIATE_TEST_SUITE_P(
    Scales, ScaleFarCountedRule,
    ::testing::Values(
        // The first Saturday and the last Friday of every Hebrew month, counted from ten years ago
        // and from 1900 (two a month: the count runs out in 2102).
        ScaleFarCase{"HebrewMonthlyFromTenYearsAgo", "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=5000;BYDAY=1SA,-1FR", "@calendar=hebrew",
                     "20161216T090000", "20261201T000000", "20270131T235959", 5000,
                     [](const ScaleDay& d) {
                       return (d.weekday == kSaturday && d.date <= 7) ||
                              (d.weekday == kFriday && d.date > d.monthLength - 7);
                     }},
        ScaleFarCase{"HebrewMonthlyFrom1900RunsOut", "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=5000;BYDAY=1SA,-1FR",
                     "@calendar=hebrew", "19000101T090000", "21000101T000000", "21031231T235959", 5000,
                     [](const ScaleDay& d) {
                       return (d.weekday == kSaturday && d.date <= 7) ||
                              (d.weekday == kFriday && d.date > d.monthLength - 7);
                     }},
        // Every Monday, four or five in a Hebrew month by its length and first weekday: from Monday
        // 1900-01-01 the 6,597th is 2026-06-01, where the count runs out.
        ScaleFarCase{"HebrewMondaysFrom1900RunOut", "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=6597;BYDAY=MO",
                     "@calendar=hebrew", "19000101T090000", "20260501T000000", "20260731T235959", 6597,
                     [](const ScaleDay& d) { return d.weekday == kScaleMonday; }},
        // The Mondays of Adar I (5L, a leap year's) and Nisan (7), which have 30 days, as do Shevat (5)
        // and other months BYMONTH leaves out: the 727th from 1900 is 2027-02-22, in Adar I 5787.
        ScaleFarCase{"HebrewMondaysOfTwoMonthsFrom1900RunOut",
                     "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=727;BYMONTH=5L,7;BYDAY=MO", "@calendar=hebrew",
                     "19000101T090000", "20270101T000000", "20270430T235959", 727,
                     [](const ScaleDay& d) {
                       return d.weekday == kScaleMonday && (d.month == kHebrewAdarI || d.month == kHebrewNisan);
                     }},
        // Mondays and Thursdays of Adar I week by week, a week holding none to two by which of its
        // days lie in it: the 412th from 1900 is 2027-02-22, in Adar I 5787.
        ScaleFarCase{"HebrewWeeklyInALeapMonthFrom1900RunsOut",
                     "RSCALE=HEBREW;FREQ=WEEKLY;COUNT=412;BYMONTH=5L;BYDAY=MO,TH", "@calendar=hebrew",
                     "19000101T090000", "20270101T000000", "20270430T235959", 412,
                     [](const ScaleDay& d) {
                       return d.month == kHebrewAdarI && (d.weekday == kScaleMonday || d.weekday == kThursday);
                     }},
        // The 14th of Adar I, or of Adar in a year without it (SKIP=FORWARD), from the year 1000.
        ScaleFarCase{"HebrewYearlyLeapMonthFrom1000", "RSCALE=HEBREW;FREQ=YEARLY;COUNT=3000;BYMONTH=5L;BYMONTHDAY=14;SKIP=FORWARD",
                     "@calendar=hebrew", "10000101T120000", "20260101T000000", "20291231T235959", 3000,
                     [](const ScaleDay& d) {
                       return d.date == 14 && (hebrewLeapYear(d) ? d.month == kHebrewAdarI : d.month == kHebrewAdar);
                     }},
        // Mondays and Thursdays of Adar I, week by week since the year 1000.
        ScaleFarCase{"HebrewWeeklyInALeapMonthFrom1000", "RSCALE=HEBREW;FREQ=WEEKLY;COUNT=100000;BYMONTH=5L;BYDAY=MO,TH",
                     "@calendar=hebrew", "10000101T090000", "20270201T000000", "20270331T235959", 100000,
                     [](const ScaleDay& d) {
                       return d.month == kHebrewAdarI && (d.weekday == kScaleMonday || d.weekday == kThursday);
                     }},
        // The first Monday of the Chinese first month, and the 30th of every Chinese month that has
        // one, from 1950.
        ScaleFarCase{"ChineseYearlyFrom1950", "RSCALE=CHINESE;FREQ=YEARLY;COUNT=500;BYMONTH=1;BYDAY=1MO",
                     "@calendar=chinese", "19500101T090000", "20260101T000000", "20291231T235959", 500,
                     [](const ScaleDay& d) { return d.month == 0 && !d.leap && d.weekday == kScaleMonday && d.date <= 7; }},
        ScaleFarCase{"ChineseMonthlyThirtiethFrom1950", "RSCALE=CHINESE;FREQ=MONTHLY;COUNT=2000;BYMONTHDAY=30;BYDAY=SA,SU,MO,TU,WE,TH,FR",
                     "@calendar=chinese", "19500101T090000", "20260101T000000", "20271231T235959", 2000,
                     [](const ScaleDay& d) { return d.date == 30; }},
        // Rules that name only days, walked step by step and counted a month of the scale at a
        // time: the 30th of Adar I (of leap years) from the year 1, the count running out in the
        // window; the 30th of each Hebrew month from the year 1, and of each Chinese month from 1900,
        // the same.
        ScaleFarCase{"HebrewYearlyLeapThirtiethFromTheYear1RunsOut",
                     "RSCALE=HEBREW;FREQ=YEARLY;COUNT=750;BYMONTH=5L;BYMONTHDAY=30", "@calendar=hebrew",
                     "00010101T090000", "20200101T000000", "20401231T235959", 750,
                     [](const ScaleDay& d) { return d.month == kHebrewAdarI && d.date == 30; }},
        ScaleFarCase{"HebrewMonthlyThirtiethFromTheYear1RunsOut",
                     "RSCALE=HEBREW;FREQ=MONTHLY;COUNT=13300;BYMONTHDAY=30", "@calendar=hebrew",
                     "00010101T090000", "20200101T000000", "20401231T235959", 13300,
                     [](const ScaleDay& d) { return d.date == 30; }},
        ScaleFarCase{"ChineseMonthlyThirtiethFrom1900RunsOut", "RSCALE=CHINESE;FREQ=MONTHLY;COUNT=810;BYMONTHDAY=30",
                     "@calendar=chinese", "19000101T090000", "20200101T000000", "20401231T235959", 810,
                     [](const ScaleDay& d) { return d.date == 30; }}),
    caseName);

}  // namespace

}  // namespace recurrence_scale_far_count_test
