// Dates SKIP moves into the month before or after (RFC 7529) are instances in their own right: a
// moved date that lies before the last instance of the period before, or after the first of the
// period after, is listed in its place in time, once where it meets another instance, and counted
// once for COUNT, also by a counted walk far from DTSTART. The Gregorian rows are held against the
// plain reading of RFC 5545 and RFC 7529 (rfcref), the rows of other scales against a walk through
// the scale's months read day by day from ICU's calendar (icuref).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/IcuDayReference.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"
#include "calendar/RandomRuleDraws.h"
#include "support/TestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace recurrence_moved_date_test {

namespace {

using rfctest::chance;
using rfctest::between;

constexpr auto kMovedHangBound = std::chrono::seconds(60);
// An expansion of these windows takes milliseconds (more under the sanitizers); a walk through each
// period from DTSTART, or one that runs on, takes far longer.
constexpr double kExpansionCpuSeconds = 2.0;
using caltest::kDay;

struct Expanded {
  std::vector<std::int64_t> starts;
  bool accepted = false;
  double cpuSeconds = 0;
};

Expanded expand(const std::string& rrule, std::int64_t dtStart, const icaltimezone* zone, bool allDay,
                std::int64_t windowStart, std::int64_t windowEnd) {
  Expanded expanded;
  const caltest::TimedExpansion timed = caltest::expandWithinBound(
      rrule, dtStart, {zone, allDay}, {windowStart, windowEnd}, kMovedHangBound,
      [&expanded](std::int64_t start) { expanded.starts.push_back(start); });
  expanded.accepted = timed.result.ruleAccepted;
  expanded.cpuSeconds = timed.cpuSeconds;
  return expanded;
}

// ---- Gregorian rules against the plain reading ----

struct GregorianCase {
  const char* name;
  const char* rrule;
  const char* zone;
  bool allDay;
  const char* start;  // wall clock of the zone (a date for all-day series)
  const char* windowStart;
  const char* windowEnd;
  // Written out by hand where given (wall clock of the zone), besides the reference's list.
  std::vector<std::string> derived;
};

std::string gregorianName(const ::testing::TestParamInfo<GregorianCase>& info) { return info.param.name; }
void PrintTo(const GregorianCase& c, std::ostream* out) { *out << c.rrule; }

const icaltimezone* zoneNamed(const std::string& name) {
  return name == "UTC" ? nullptr : calendar::builtinZone(name.c_str());
}

class MovedGregorianDate : public ::testing::TestWithParam<GregorianCase> {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

TEST_P(MovedGregorianDate, IsListedInItsPlaceInTime) {
  const GregorianCase& c = GetParam();
  const icaltimezone* zone = zoneNamed(c.zone);
  rfcref::Request request;
  request.rrule = c.rrule;
  request.dtStart = rfctest::instantOf(c.start, zone);
  request.zone = zone;
  request.allDay = c.allDay;
  request.windowStart = rfctest::instantOf(c.windowStart, zone);
  request.windowEnd = rfctest::instantOf(c.windowEnd, zone);
  const rfcref::Listing reference = rfcref::expand(request);
  ASSERT_TRUE(reference.accepted);
  ASSERT_FALSE(reference.tooCostly);
  ASSERT_FALSE(reference.starts.empty());
  if (!c.derived.empty()) {
    EXPECT_EQ(rfctest::wallTexts(reference.starts, zone, c.allDay), c.derived) << "the reference";
  }
  const Expanded listed =
      expand(c.rrule, request.dtStart, zone, c.allDay, request.windowStart, request.windowEnd);
  EXPECT_TRUE(listed.accepted);
  EXPECT_EQ(rfctest::wallTexts(listed.starts, zone, c.allDay), rfctest::wallTexts(reference.starts, zone, c.allDay));
  EXPECT_LT(listed.cpuSeconds, kExpansionCpuSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MovedGregorianDate,
    ::testing::Values(
        // February lacks day -30: BACKWARD moves it to 31 January, whose 09:00 is February's first
        // instance (BYSETPOS=1) and comes before January's last (31 January 10:00, BYSETPOS=-1). The
        // months: Dec 2 and 31, Jan 2 and 31, Feb (Jan 31 moved) and 28, Mar 2 and 31.
        GregorianCase{"BackwardBeforeTheMonthBeforesLast",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=BACKWARD",
                      "UTC", false, "20250102T090000", "20251201T000000", "20260331T235959",
                      {"20251202T090000", "20251231T100000", "20260102T090000", "20260131T090000",
                       "20260131T100000", "20260228T100000", "20260302T090000", "20260331T100000"}},
        // February's day 30 moves FORWARD to 1 March, whose 10:00 is February's last instance and
        // comes after March's first (1 March 09:00).
        GregorianCase{"ForwardAfterTheMonthAftersFirst",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=1,30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=FORWARD", "UTC",
                      false, "20250101T090000", "20260101T000000", "20260331T235959",
                      {"20260101T090000", "20260130T100000", "20260201T090000", "20260301T090000",
                       "20260301T100000", "20260330T100000"}},
        GregorianCase{"BackwardInBerlin",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-1,-30,-31;BYHOUR=8,12,18;BYSETPOS=1,2,-1;"
                      "SKIP=BACKWARD",
                      "Europe/Berlin", false, "20240101T080000", "20251101T000000", "20260601T000000", {}},
        GregorianCase{"ForwardNegativeAndPositiveDays",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-31,2,31;BYHOUR=7,21;BYSETPOS=-1,-2,1;SKIP=FORWARD",
                      "America/New_York", false, "20250105T070000", "20251101T000000", "20260801T000000", {}},
        GregorianCase{"BackwardSeveralTimesADayNoSetPosition",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-30,-1;BYHOUR=9,10,11;SKIP=BACKWARD", "UTC", false,
                      "20250101T090000", "20260101T000000", "20260430T235959", {}},
        GregorianCase{"BackwardEveryOtherMonth",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;"
                      "SKIP=BACKWARD",
                      "UTC", false, "20250102T090000", "20251201T000000", "20270331T235959", {}},
        GregorianCase{"AllDayBackward", "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-1,-30;BYSETPOS=1,-1;SKIP=BACKWARD",
                      "Europe/Berlin", true, "20250102", "20251201T000000", "20260430T235959", {}},
        // Counted from DTSTART: the moved instances before the window count, once each; from eighty
        // years back the periods are walked, from a thousand whole cycles of 400 years are counted.
        GregorianCase{"CountedBackwardFromEightyYearsAgo",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=5000;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;"
                      "SKIP=BACKWARD",
                      "UTC", false, "19460102T090000", "20251201T000000", "20260331T235959", {}},
        GregorianCase{"CountedForwardFromEightyYearsAgoBerlin",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=5000;BYMONTHDAY=1,30;BYHOUR=9,10;BYSETPOS=1,-1;"
                      "SKIP=FORWARD",
                      "Europe/Berlin", false, "19460101T090000", "20251201T000000", "20260331T235959", {}},
        // 1,394 instances lie before November 2025 (a walk of the months with Python's datetime):
        // the 1,403rd and last is 31 January 09:00, the date February moved back.
        GregorianCase{"CountedBackwardRunsOutOnAMovedDate",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=1403;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,2,-1;"
                      "SKIP=BACKWARD",
                      "UTC", false, "19860102T090000", "20251101T000000", "20260601T000000",
                      {"20251101T090000", "20251101T100000", "20251130T100000", "20251202T090000",
                       "20251202T100000", "20251231T100000", "20260102T090000", "20260102T100000",
                       "20260131T090000"}},
        // 24,620 instances lie before November 2025 (the same walk from the year 1000): the 24,626th
        // and last is 31 January 09:00, moved back from February.
        GregorianCase{"CountedBackwardFromTheYear1000RunsOutOnAMovedDate",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=24626;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;"
                      "SKIP=BACKWARD",
                      "UTC", false, "10000102T090000", "20251101T000000", "20260601T000000",
                      {"20251101T090000", "20251130T100000", "20251202T090000", "20251231T100000",
                       "20260102T090000", "20260131T090000"}},
        // Again 24,620 before November 2025: the 24,628th and last is 1 March 09:00, March's own first
        // instance, which February's day 30 moved to 10:00 of that day follows.
        GregorianCase{"CountedForwardFromTheYear1000RunsOutBeforeAMovedDate",
                      "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=24628;BYMONTHDAY=1,30;BYHOUR=9,10;BYSETPOS=1,-1;"
                      "SKIP=FORWARD",
                      "UTC", false, "10000101T090000", "20251101T000000", "20260601T000000",
                      {"20251101T090000", "20251130T100000", "20251201T090000", "20251230T100000",
                       "20260101T090000", "20260130T100000", "20260201T090000", "20260301T090000"}}),
    gregorianName);

// A later window of a counted rule goes on from where the count of an earlier one got, and lists
// what a walk from DTSTART lists: the spans passed counted their moved dates too. An earlier window
// after them does not go on from a point past its start.
TEST(MovedGregorianDate, ALaterWindowGoesOnFromTheRememberedCount) {
  caltest::useStagedZoneData();
  const std::string rule =
      "RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=24626;BYMONTHDAY=-1,-30;BYHOUR=9,10;BYSETPOS=1,-1;SKIP=BACKWARD";
  const std::int64_t start = rfctest::instantOf("10000102T090000", nullptr);
  const std::int64_t may = rfctest::instantOf("20250501T000000", nullptr);
  const std::int64_t july = rfctest::instantOf("20250701T000000", nullptr);
  const std::int64_t june2026 = rfctest::instantOf("20260601T000000", nullptr);
  calendar::RecurrenceMemo memo;
  std::vector<std::int64_t> ignored;
  caltest::expandWithinBound(rule, start, {nullptr, false}, {may, july - 1}, kMovedHangBound,
                             [&ignored](std::int64_t at) { ignored.push_back(at); }, &memo);
  ASSERT_TRUE(memo.holdsPoint());
  std::vector<std::int64_t> resumed;
  caltest::expandWithinBound(rule, start, {nullptr, false}, {july, june2026}, kMovedHangBound,
                             [&resumed](std::int64_t at) { resumed.push_back(at); }, &memo);
  const Expanded fresh = expand(rule, start, nullptr, false, july, june2026);
  EXPECT_EQ(rfctest::wallTexts(resumed, nullptr, false), rfctest::wallTexts(fresh.starts, nullptr, false));
  ASSERT_GE(resumed.size(), 2u);
  EXPECT_EQ(rfctest::wallTexts({resumed.end() - 2, resumed.end()}, nullptr, false),
            (std::vector<std::string>{"20260102T090000", "20260131T090000"}));
  const std::int64_t earlierStart = rfctest::instantOf("20250701T120000", nullptr);
  const std::int64_t earlierEnd = rfctest::instantOf("20250731T230000", nullptr);
  std::vector<std::int64_t> earlier;
  caltest::expandWithinBound(rule, start, {nullptr, false}, {earlierStart, earlierEnd}, kMovedHangBound,
                             [&earlier](std::int64_t at) { earlier.push_back(at); }, &memo);
  EXPECT_EQ(rfctest::wallTexts(earlier, nullptr, false),
            rfctest::wallTexts(expand(rule, start, nullptr, false, earlierStart, earlierEnd).starts, nullptr, false));
}

// ---- Rules of other scales against the scale's months read from ICU ----

// A month of a scale as ICU's fields of its days give it.
struct ScaleMonth {
  std::int64_t firstDay = 0;  // days since 1970-01-01
  int length = 0;
  int year = 0;   // ICU's extended year
  int month = 0;  // as RFC 7529 numbers it
  bool leap = false;
};

// RFC 7529 numbers a scale's months from 1, a leap month by the number of the month it comes before
// or after with "L". ICU numbers them from 0 and marks a Chinese leap month; the Hebrew Adar I is
// ICU's month 5 in a leap year, RFC 7529's 5L, and ICU's months 6 to 12 (Adar, or Adar II, to Elul)
// are RFC 7529's 6 to 12.
std::pair<int, bool> rfcMonth(const std::string& scale, const icuref::DayFields& day) {
  if (scale != "hebrew") return {day.month + 1, day.leapMonth};
  if (day.month == 5) return {5, true};
  return {day.month < 5 ? day.month + 1 : day.month, false};
}

// The months of the scale from the one holding `from` to the one holding `to` (days). A month's
// dates run from 1 up by one a day: its first day lies its date less one before a day, and the day
// 28 days after its first has date 29 in a month of 29 days or more (then the days after it are
// read until date 1 comes), or date D of the next month in one of 29 - D days. Only these few days
// of a month are read.
std::vector<ScaleMonth> monthsBetween(const std::string& scale, std::int64_t from, std::int64_t to) {
  icuref::Days days(scale);
  EXPECT_TRUE(days.valid()) << scale;
  std::vector<ScaleMonth> months;
  icuref::DayFields fields = days.of(from);
  std::int64_t first = from - fields.date + 1;
  while (first <= to) {
    ScaleMonth month;
    month.firstDay = first;
    const icuref::DayFields own = days.of(first);
    month.year = own.extendedYear;
    std::tie(month.month, month.leap) = rfcMonth(scale, own);
    std::int64_t next = first + 28;
    fields = days.of(next);
    if (fields.date == 29) {
      while (fields.date != 1) fields = days.of(++next);
    } else {
      next -= fields.date - 1;
    }
    month.length = static_cast<int>(next - first);
    months.push_back(month);
    first = next;
  }
  return months;
}

// A monthly or yearly rule of a scale, read from the parts written into its text.
struct ScaleRule {
  std::string scale;  // ICU's name; the rule's RSCALE in upper case
  bool yearly = false;
  int interval = 1;
  int count = 0;                // 0: none
  std::vector<int> byMonth;     // yearly: the months named (none of them a leap month)
  std::vector<int> byMonthDay;  // empty: DTSTART's day of the month
  std::vector<int> byHour;      // empty: DTSTART's hour
  std::vector<int> bySetPos;
  int skip = 0;  // -1 BACKWARD, 0 OMIT, 1 FORWARD

  std::string text() const {
    std::string upper = scale;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::ostringstream out;
    out << "RSCALE=" << upper << ";FREQ=" << (yearly ? "YEARLY" : "MONTHLY");
    if (interval != 1) out << ";INTERVAL=" << interval;
    if (count != 0) out << ";COUNT=" << count;
    caltest::appendRuleValues(out, "BYHOUR", byHour);
    caltest::appendRuleValues(out, "BYMONTHDAY", byMonthDay);
    caltest::appendRuleValues(out, "BYMONTH", byMonth);
    caltest::appendRuleValues(out, "BYSETPOS", bySetPos);
    out << ";SKIP=" << (skip < 0 ? "BACKWARD" : skip > 0 ? "FORWARD" : "OMIT");
    return out.str();
  }
};

// The dates a month gives for the days of the month the rule names: a day it lacks (past its end,
// or counted from its end before its first) is left out (OMIT) or moved to the day before it
// (BACKWARD: the month's last, or the last of the month before) or after it (FORWARD: the first of
// the next month, or the month's own first), RFC 7529's SKIP.
void addMonthDates(const ScaleRule& rule, const ScaleMonth& month, int startDate, std::vector<std::int64_t>& dates) {
  const std::vector<int> named = rule.byMonthDay.empty() ? std::vector<int>{startDate} : rule.byMonthDay;
  for (const int value : named) {
    const int position = value > 0 ? value : month.length + 1 + value;
    if (position >= 1 && position <= month.length) {
      dates.push_back(month.firstDay + position - 1);
    } else if (rule.skip < 0) {
      dates.push_back(value > 0 ? month.firstDay + month.length - 1 : month.firstDay - 1);
    } else if (rule.skip > 0) {
      dates.push_back(value > 0 ? month.firstDay + month.length : month.firstDay);
    }
  }
}

// Every instance of the rule from DTSTART (UTC) up to `last` (days), in time order, each once: the
// instances of each period (a month, or a year's named months), SKIP applied to its dates, each
// date at every hour, BYSETPOS picking from the period's set; then the sets of all periods together.
std::vector<std::int64_t> scaleReference(const ScaleRule& rule, std::int64_t dtStart, std::int64_t last) {
  const std::int64_t startDay = dtStart / kDay;
  const std::int64_t timeOfDay = dtStart % kDay;
  const std::vector<ScaleMonth> months = monthsBetween(rule.scale, startDay - 400, last + 400);
  std::size_t startMonth = 0;
  while (startMonth + 1 < months.size() && months[startMonth + 1].firstDay <= startDay) ++startMonth;
  const ScaleMonth& first = months[startMonth];
  const auto startDate = static_cast<int>(startDay - first.firstDay + 1);
  const std::vector<int> hours =
      rule.byHour.empty() ? std::vector<int>{static_cast<int>(timeOfDay / 3600)} : rule.byHour;
  // Periods: DTSTART's month and every INTERVAL-th after it, or DTSTART's year (all its months,
  // also those before DTSTART's) and every INTERVAL-th after it, with the months BYMONTH names.
  std::map<int, std::vector<const ScaleMonth*>> periods;
  for (std::size_t i = 0; i < months.size(); ++i) {
    const ScaleMonth& month = months[i];
    if (rule.yearly) {
      const bool named = !month.leap && std::find(rule.byMonth.begin(), rule.byMonth.end(), month.month) !=
                                            rule.byMonth.end();
      if (named && month.year >= first.year && (month.year - first.year) % rule.interval == 0) {
        periods[month.year].push_back(&month);
      }
    } else if (i >= startMonth && (i - startMonth) % static_cast<std::size_t>(rule.interval) == 0) {
      periods[static_cast<int>(i)].push_back(&month);
    }
  }
  std::set<std::int64_t> all;
  for (const auto& period : periods) {
    std::vector<std::int64_t> dates;
    for (const ScaleMonth* month : period.second) addMonthDates(rule, *month, startDate, dates);
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    std::vector<std::int64_t> set;
    for (const std::int64_t date : dates) {
      for (const int hour : hours) set.push_back(date * kDay + hour * 3600 + timeOfDay % 3600);
    }
    std::sort(set.begin(), set.end());
    const auto size = static_cast<int>(set.size());
    const auto named = [&](int i) {
      return std::any_of(rule.bySetPos.begin(), rule.bySetPos.end(),
                         [&](int position) { return position > 0 ? i == position - 1 : i == size + position; });
    };
    for (int i = 0; i < size; ++i) {
      if (rule.bySetPos.empty() || named(i)) all.insert(set[static_cast<std::size_t>(i)]);
    }
  }
  std::vector<std::int64_t> instances;
  for (const std::int64_t instant : all) {
    if (instant < dtStart || instant / kDay > last) continue;
    if (rule.count != 0 && instances.size() == static_cast<std::size_t>(rule.count)) break;
    instances.push_back(instant);
  }
  return instances;
}

struct ScaleCase {
  const char* name;
  ScaleRule rule;
  const char* start;  // UTC
  const char* windowStart;
  const char* windowEnd;
};

std::string scaleName(const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; }
void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.rule.text(); }

// Lists the rule both ways over the window.
void compareScaleRule(const ScaleRule& rule, std::int64_t dtStart, std::int64_t windowStart, std::int64_t windowEnd) {
  std::vector<std::int64_t> expected;
  for (const std::int64_t instant : scaleReference(rule, dtStart, windowEnd / kDay + 1)) {
    if (instant >= windowStart && instant <= windowEnd) expected.push_back(instant);
  }
  const Expanded listed = expand(rule.text(), dtStart, nullptr, false, windowStart, windowEnd);
  EXPECT_TRUE(listed.accepted) << rule.text();
  EXPECT_EQ(rfctest::wallTexts(listed.starts, nullptr, false), rfctest::wallTexts(expected, nullptr, false))
      << rule.text() << " from " << rfcref::wallText(dtStart);
  EXPECT_LT(listed.cpuSeconds, kExpansionCpuSeconds) << rule.text();
}

class MovedScaleDate : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(MovedScaleDate, IsListedInItsPlaceInTime) {
  const ScaleCase& c = GetParam();
  compareScaleRule(c.rule, rfctest::instantOf(c.start, nullptr), rfctest::instantOf(c.windowStart, nullptr),
                   rfctest::instantOf(c.windowEnd, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MovedScaleDate,
    ::testing::Values(
        // A Hebrew month of 29 days lacks day -30: BACKWARD moves it to the last day of the month
        // before, whose 09:00 comes before that month's own last instance (10:00).
        ScaleCase{"HebrewMonthlyBackward",
                  {"hebrew", false, 1, 0, {}, {-1, -30}, {9, 10}, {1, -1}, -1},
                  "20240102T090000", "20250901T000000", "20260930T235959"},
        // A Hebrew month of 29 days moves day 30 FORWARD to the next month's first, at 10:00, after
        // that month's own first instance (09:00).
        ScaleCase{"HebrewMonthlyForward",
                  {"hebrew", false, 1, 0, {}, {1, 30}, {9, 10}, {1, -1}, 1},
                  "20240102T090000", "20250901T000000", "20260930T235959"},
        // A Chinese first month of 29 days moves day -30 back into the last month of the year before.
        ScaleCase{"ChineseYearlyBackward",
                  {"chinese", true, 1, 0, {1, 12}, {-30, -1}, {9, 10}, {1, -1}, -1},
                  "20100301T090000", "20180101T000000", "20301231T235959"},
        ScaleCase{"ChineseYearlyForward",
                  {"chinese", true, 1, 0, {1, 12}, {1, 30}, {9, 10}, {1, -1}, 1},
                  "20100301T090000", "20180101T000000", "20301231T235959"},
        // The Coptic thirteenth month has 5 or 6 days: day -6 moves back to the twelfth's last.
        ScaleCase{"CopticMonthlyBackward",
                  {"coptic", false, 1, 0, {}, {-6, -1}, {8, 12, 18}, {1, 2, -1}, -1},
                  "20200101T080000", "20240801T000000", "20261031T235959"},
        // Counted from decades before the window: the moved instances before it count, once each.
        ScaleCase{"HebrewMonthlyBackwardCountedSince1950",
                  {"hebrew", false, 1, 2000, {}, {-1, -30}, {9, 10}, {1, -1}, -1},
                  "19500101T090000", "20250901T000000", "20260930T235959"},
        ScaleCase{"IslamicMonthlyForwardCountedSince1960",
                  {"islamic-civil", false, 1, 2000, {}, {1, 30}, {9, 10}, {1, -1}, 1},
                  "19600101T090000", "20250901T000000", "20260930T235959"},
        ScaleCase{"ChineseYearlyBackwardCountedSince1950",
                  {"chinese", true, 1, 300, {1, 12}, {-30, -1}, {9, 10}, {1, -1}, -1},
                  "19500301T090000", "20180101T000000", "20301231T235959"}),
    scaleName);

// Seeded random monthly and yearly rules of scales with months of 29 and 30 days (and a Coptic
// thirteenth of 5 or 6): days past a month's end and counted from its end before its first, the
// days next to where they move, several hours, BYSETPOS from both ends, sometimes counted from
// decades before the window.
TEST(MovedScaleDate, RandomRulesListWhatTheScaleGives) {
  static const char* const kScales[] = {"hebrew", "chinese", "coptic", "islamic-civil"};
  std::mt19937 random(7529);
  const int cases = testsupport::scaled(40);
  for (int i = 0; i < cases; ++i) {
    ScaleRule rule;
    rule.scale = kScales[between(random, 0, 3)];
    rule.yearly = chance(random, 0.3);
    rule.interval = chance(random, 0.85) ? 1 : between(random, 2, 3);
    rule.skip = chance(random, 0.1) ? 0 : chance(random, 0.5) ? -1 : 1;
    const int across = rule.skip > 0 ? 1 : -1;
    const int highestMonth = rule.scale == "coptic" ? 13 : 12;
    if (rule.yearly) {
      std::set<int> months{between(random, 1, highestMonth)};
      if (chance(random, 0.7)) months.insert(chance(random, 0.5) ? 1 : highestMonth);
      rule.byMonth.assign(months.begin(), months.end());
    }
    std::set<int> days{across * (rule.scale == "coptic" && chance(random, 0.5) ? 6 : 30)};
    if (chance(random, 0.3)) days.insert(-across * between(random, 29, 30));
    if (chance(random, 0.7)) days.insert(across);  // the day next to where a date moves
    static const int kOthers[] = {2, 15, 29, -2, -15, -29};
    if (chance(random, 0.4)) days.insert(kOthers[between(random, 0, 5)]);
    rule.byMonthDay.assign(days.begin(), days.end());
    rule.byHour = rfctest::drawHours(random);
    if (chance(random, 0.85)) {
      rule.bySetPos = rfctest::drawSetPositions(random);
    }
    // The Chinese months are slow to read: their rules reach back fewer years.
    const int yearsBack = rule.scale == "chinese" ? 12 : 40;
    const bool counted = chance(random, 0.4);
    if (counted) rule.count = between(random, 1, 40 * yearsBack);
    const std::int64_t windowStart = rfctest::instantOf("20260101T000000", nullptr) + between(random, -365, 365) * kDay;
    const std::int64_t span = (rule.yearly ? between(random, 365, 4 * 365) : between(random, 30, 400)) * kDay;
    const std::int64_t back = between(random, 0, (counted ? yearsBack : 3) * 365) * kDay;
    const std::int64_t dtStart = (windowStart - back) / kDay * kDay + between(random, 0, 3599);
    SCOPED_TRACE(rule.text() + " from " + rfcref::wallText(dtStart));
    caltest::runWithinBound(rule.text(), kMovedHangBound,
                            [&] { compareScaleRule(rule, dtStart, windowStart, windowStart + span); });
  }
}

}  // namespace

}  // namespace recurrence_moved_date_test
