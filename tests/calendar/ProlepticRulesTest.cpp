// Recurrence rules list the right dates in the years up to 1752 that the Julian calendar takes for
// leap years and the Gregorian one does not (100, 1500, 1700), in the Gregorian scale and in every
// scale libical knows. The reference walks the days one by one and reads each day's fields from
// ICU's calendar of the scale, proleptic where it is Gregorian (icuref::Days), keeping the days
// each rule names as its text says (written out by hand below); an instance's instant is its day's
// seconds plus its time of day, less the zone's offset as the zone files give it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/IcuDayReference.h"
#include "calendar/Recurrence.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace proleptic_rules_test {

namespace {

using caltest::kDay;
constexpr std::int64_t kNine = 9 * 3600;

struct Date {
  int year, month, day;
};

// A day's fields and whether the next day begins a month or a year: what the rules below name.
struct NamedDay {
  icuref::DayFields fields;
  bool lastOfMonth = false;
  bool lastOfYear = false;
};

using DayTest = std::function<bool(const NamedDay&)>;

struct Clock {
  const char* zone;  // "" for UTC
  bool allDay;
};

const icaltimezone* zoneNamed(const char* name) { return name[0] == '\0' ? nullptr : calendar::builtinZone(name); }

// The instant an instance on `day` starts: 09:00 on the zone's clock, or its midnight for an
// all-day series.
std::int64_t instanceOn(std::int64_t day, const Clock& clock) {
  const icaltimezone* zone = zoneNamed(clock.zone);
  const std::int64_t wall = day * kDay + (clock.allDay ? 0 : kNine);
  return wall - calendar::utcOffsetAt(zone, day * kDay);
}

std::vector<std::int64_t> productStarts(const std::string& rrule, std::int64_t dtStart, const Clock& clock,
                                        std::int64_t windowStart, std::int64_t windowEnd, bool* accepted) {
  const icaltimezone* zone = zoneNamed(clock.zone);
  std::vector<std::int64_t> starts;
  const calendar::RecurrenceResult result =
      calendar::expandRecurrence(rrule, dtStart, 1, {zone, clock.allDay}, zone, {windowStart, windowEnd}, {},
                                 {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                                 [&starts](std::int64_t start) { starts.push_back(start); });
  *accepted = result.ruleAccepted;
  return starts;
}

// The two listings side by side from a little before the first difference; empty when they agree.
std::string difference(const std::vector<std::int64_t>& listed, const std::vector<std::int64_t>& expected) {
  if (listed == expected) return std::string();
  std::size_t first = 0;
  while (first < listed.size() && first < expected.size() && listed[first] == expected[first]) ++first;
  std::ostringstream out;
  out << listed.size() << " listed, " << expected.size() << " expected; from entry " << first << ":\n  listed:  ";
  for (std::size_t i = first > 2 ? first - 2 : 0; i < listed.size() && i < first + 6; ++i) {
    out << icuref::utcText(listed[i]) << " ";
  }
  out << "\n  expected: ";
  for (std::size_t i = first > 2 ? first - 2 : 0; i < expected.size() && i < first + 6; ++i) {
    out << icuref::utcText(expected[i]) << " ";
  }
  return out.str();
}

// The days of [first, last] with their fields in a scale.
std::vector<NamedDay> daysOf(icuref::Days& scale, std::int64_t first, std::int64_t last) {
  std::vector<NamedDay> days;
  icuref::DayFields next = scale.of(first);
  for (std::int64_t day = first; day <= last; ++day) {
    NamedDay named;
    named.fields = next;
    next = scale.of(day + 1);
    named.lastOfMonth = next.date == 1;
    named.lastOfYear = next.dayOfYear == 1;
    days.push_back(named);
  }
  return days;
}

// ---------------------------------------------------------------------------------------------
// Gregorian rules.

struct GregorianCase {
  const char* name;
  const char* rrule;
  Clock clock;
  Date start;        // DTSTART's date; at 09:00 (the date alone for an all-day series)
  Date windowFirst;  // UTC days
  Date windowLast;
  Date until;        // no instance after this day (UNTIL); {} without UNTIL
  int count;         // COUNT, or 0
  DayTest names;
};

std::string caseName(const ::testing::TestParamInfo<GregorianCase>& info) { return info.param.name; }

void PrintTo(const GregorianCase& c, std::ostream* out) { *out << c.rrule; }

class GregorianRule : public ::testing::TestWithParam<GregorianCase> {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

TEST_P(GregorianRule, ListsTheDaysOfTheProlepticCalendar) {
  const GregorianCase& c = GetParam();
  icuref::Days gregorian("gregorian");
  const std::int64_t startDay = gregorian.dayOf(c.start.year, c.start.month, c.start.day);
  const std::int64_t firstDay = gregorian.dayOf(c.windowFirst.year, c.windowFirst.month, c.windowFirst.day);
  const std::int64_t lastDay = gregorian.dayOf(c.windowLast.year, c.windowLast.month, c.windowLast.day);
  const std::int64_t lastNamed =
      c.until.year != 0 ? gregorian.dayOf(c.until.year, c.until.month, c.until.day) : lastDay + 1;
  const std::int64_t windowStart = firstDay * kDay;
  const std::int64_t windowEnd = lastDay * kDay + kDay - 1;
  std::vector<std::int64_t> expected;
  int counted = 0;
  const std::vector<NamedDay> days = daysOf(gregorian, startDay, std::min(lastDay + 1, lastNamed));
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (c.count != 0 && counted == c.count) break;
    if (!c.names(days[i])) continue;
    ++counted;
    const std::int64_t instant = instanceOn(startDay + static_cast<std::int64_t>(i), c.clock);
    if (instant >= windowStart && instant <= windowEnd) expected.push_back(instant);
  }
  ASSERT_FALSE(expected.empty());
  bool accepted = false;
  const std::vector<std::int64_t> listed =
      productStarts(c.rrule, instanceOn(startDay, c.clock), c.clock, windowStart, windowEnd, &accepted);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(difference(listed, expected), "");
}

bool anyDay(const NamedDay&) { return true; }
bool firstOfMonth(const NamedDay& d) { return d.fields.date == 1; }
bool lastOfMonth(const NamedDay& d) { return d.lastOfMonth; }
bool yearDays1And60AndLast(const NamedDay& d) {
  return d.fields.dayOfYear == 1 || d.fields.dayOfYear == 60 || d.lastOfYear;
}
constexpr int kIcuMonday = 2;  // ICU's numbering, Sunday 1
constexpr int kThursday = 5;
constexpr int kMarch = 2;  // ICU's numbering, January 0

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Before1753, GregorianRule,
    ::testing::Values(
        // 1700 is no leap year: 28 February is followed by 1 March.
        GregorianCase{"DailyAcrossFebruary1700", "FREQ=DAILY", {"", false},
                      {1700, 2, 27}, {1700, 2, 20}, {1700, 3, 10}, {}, 0, anyDay},
        GregorianCase{"DailyUntilMarch1", "FREQ=DAILY;UNTIL=17000301T090000Z", {"", false},
                      {1700, 2, 27}, {1700, 2, 20}, {1700, 3, 10}, {1700, 3, 1}, 0, anyDay},
        GregorianCase{"DailyCounted", "FREQ=DAILY;COUNT=4", {"", false},
                      {1700, 2, 26}, {1700, 2, 20}, {1700, 3, 10}, {}, 4, anyDay},
        GregorianCase{"DailyInBerlin", "FREQ=DAILY", {"Europe/Berlin", false},
                      {1700, 2, 27}, {1700, 2, 20}, {1700, 3, 10}, {}, 0, anyDay},
        GregorianCase{"DailyInMarchInNewYork", "FREQ=DAILY;BYMONTH=3", {"America/New_York", false},
                      {1699, 12, 1}, {1700, 2, 20}, {1700, 4, 10}, {}, 0,
                      [](const NamedDay& d) { return d.fields.month == kMarch; }},
        GregorianCase{"MonthlyFirstInBerlin", "FREQ=MONTHLY;BYMONTHDAY=1", {"Europe/Berlin", false},
                      {1699, 12, 1}, {1699, 1, 1}, {1701, 12, 31}, {}, 0, firstOfMonth},
        GregorianCase{"MonthlyLastInBerlin", "FREQ=MONTHLY;BYMONTHDAY=-1", {"Europe/Berlin", false},
                      {1699, 12, 1}, {1699, 1, 1}, {1701, 12, 31}, {}, 0, lastOfMonth},
        GregorianCase{"YearDaysInUtc", "FREQ=YEARLY;BYYEARDAY=1,60,-1", {"", false},
                      {1699, 1, 1}, {1699, 1, 1}, {1701, 12, 31}, {}, 0, yearDays1And60AndLast},
        GregorianCase{"WeeklyInBerlin", "FREQ=WEEKLY;BYDAY=MO,TH", {"Europe/Berlin", false},
                      {1700, 2, 1}, {1700, 2, 1}, {1700, 4, 30}, {}, 0,
                      [](const NamedDay& d) { return d.fields.weekday == kIcuMonday || d.fields.weekday == kThursday; }},
        // The count runs out in August 1701, inside the window.
        GregorianCase{"CountedMonthlyLastFrom1600", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=1220", {"", false},
                      {1600, 1, 1}, {1699, 11, 1}, {1701, 12, 31}, {}, 1220, lastOfMonth},
        // All-day series in Berlin, whose midnight is the evening before in UTC.
        GregorianCase{"AllDayDaily", "FREQ=DAILY", {"Europe/Berlin", true},
                      {1700, 2, 26}, {1700, 2, 20}, {1700, 3, 10}, {}, 0, anyDay},
        GregorianCase{"AllDayMonthlyLastUntilADate", "FREQ=MONTHLY;BYMONTHDAY=-1;UNTIL=17001130",
                      {"Europe/Berlin", true},
                      {1699, 12, 1}, {1699, 12, 1}, {1701, 12, 31}, {1700, 11, 30}, 0, lastOfMonth},
        GregorianCase{"AllDayYearDays", "FREQ=YEARLY;BYYEARDAY=1,60,-1", {"", true},
                      {1699, 1, 1}, {1699, 1, 1}, {1701, 12, 31}, {}, 0, yearDays1And60AndLast},
        // The years 100 and 1500.
        GregorianCase{"MonthlyFirstAndLastIn100", "FREQ=MONTHLY;BYMONTHDAY=1,-1", {"Europe/Berlin", false},
                      {99, 12, 1}, {99, 12, 1}, {101, 1, 31}, {}, 0,
                      [](const NamedDay& d) { return firstOfMonth(d) || lastOfMonth(d); }},
        GregorianCase{"YearDaysIn1500", "FREQ=YEARLY;BYYEARDAY=1,60,-1", {"", false},
                      {1499, 12, 1}, {1499, 12, 1}, {1501, 1, 31}, {}, 0, yearDays1And60AndLast},
        GregorianCase{"AllDayDailyIn1500", "FREQ=DAILY", {"", true},
                      {1500, 2, 25}, {1500, 2, 20}, {1500, 3, 5}, {}, 0, anyDay}),
    caseName);
// clang-format on

// ---------------------------------------------------------------------------------------------
// Every scale libical knows.

std::vector<std::string> librarysScales() {
  std::vector<std::string> names;
  icalarray* supported = icalrecurrencetype_rscale_supported_calendars();
  for (std::size_t i = 0; supported != nullptr && i < supported->num_elements; ++i) {
    names.emplace_back(*static_cast<const char**>(icalarray_element_at(supported, i)));
  }
  if (supported != nullptr) icalarray_free(supported);
  return names;
}

struct ScaleRule {
  const char* parts;  // after "RSCALE=...;"
  Clock clock;
  DayTest names;
};

// Month starts and ends, and the first, 60th and last days of the year: by the step walk (the days
// alone) and by the period walk (BYSETPOS keeps it from the step walk), on three clocks.
const ScaleRule kScaleRules[] = {
    {"FREQ=MONTHLY;BYMONTHDAY=1", {"", false}, firstOfMonth},
    {"FREQ=MONTHLY;BYMONTHDAY=-1", {"Europe/Berlin", false}, lastOfMonth},
    {"FREQ=YEARLY;BYYEARDAY=1,60,-1", {"", true}, yearDays1And60AndLast},
    {"FREQ=MONTHLY;BYMONTHDAY=1,-1;BYSETPOS=1,-1",
     {"", false},
     [](const NamedDay& d) { return firstOfMonth(d) || lastOfMonth(d); }},
    {"FREQ=YEARLY;BYYEARDAY=1,-1;BYSETPOS=1,-1",
     {"Europe/Berlin", false},
     [](const NamedDay& d) { return d.fields.dayOfYear == 1 || d.lastOfYear; }},
};

struct DayRange {
  Date first, last;
};
const DayRange kScaleRanges[] = {
    {{1699, 1, 1}, {1701, 12, 31}}, {{99, 12, 1}, {101, 1, 31}}, {{1499, 12, 1}, {1501, 1, 31}}};

// The rules of one scale, each in each range, against the reference.
std::string scaleReport(const std::string& scale) {
  icuref::Days days(scale);
  icuref::Days gregorian("gregorian");
  if (!days.valid()) return scale + ": ICU has no such calendar";
  std::ostringstream report;
  for (const DayRange& range : kScaleRanges) {
    const std::int64_t first = gregorian.dayOf(range.first.year, range.first.month, range.first.day);
    const std::int64_t last = gregorian.dayOf(range.last.year, range.last.month, range.last.day);
    const std::vector<NamedDay> named = daysOf(days, first, last);
    for (const ScaleRule& rule : kScaleRules) {
      const std::int64_t windowStart = first * kDay;
      const std::int64_t windowEnd = last * kDay + kDay - 1;
      std::vector<std::int64_t> expected;
      for (std::size_t i = 0; i < named.size(); ++i) {
        const std::int64_t instant = instanceOn(first + static_cast<std::int64_t>(i), rule.clock);
        if (rule.names(named[i]) && instant >= windowStart && instant <= windowEnd) expected.push_back(instant);
      }
      const std::string rrule = "RSCALE=" + scale + ";" + rule.parts;
      bool accepted = false;
      const std::vector<std::int64_t> listed =
          productStarts(rrule, instanceOn(first, rule.clock), rule.clock, windowStart, windowEnd, &accepted);
      const std::string where = rrule + (rule.clock.allDay ? " all-day" : "") + " in " +
                                (rule.clock.zone[0] != '\0' ? rule.clock.zone : "UTC") + " from " +
                                icuref::utcText(first * kDay);
      if (!accepted) report << where << ": refused\n";
      if (expected.empty()) report << where << ": the reference names no day\n";
      const std::string differs = difference(listed, expected);
      if (!differs.empty()) report << where << ": " << differs << "\n";
    }
  }
  return report.str();
}

class EveryScale : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

// ICU 72 shares one cache of years between its Chinese and Korean calendars: each scale is read in
// a process of its own, so that no other scale's readings of these years are in it.
TEST_P(EveryScale, MonthAndYearStartsAndEndsAreTheScales) {
  const std::string scale = GetParam();
  EXPECT_EQ(caltest::reportOfChild([&scale] { return scaleReport(scale); }), "") << scale;
}

INSTANTIATE_TEST_SUITE_P(Before1753, EveryScale, ::testing::ValuesIn(librarysScales()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (const char c : info.param)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The list above is libical's: it must hold the scales at all.
TEST(ScaleList, HoldsTheScalesOfTheLunarAndSolarFamilies) {
  const std::vector<std::string> scales = librarysScales();
  for (const char* name : {"buddhist", "hebrew", "persian", "chinese", "gregorian"}) {
    EXPECT_NE(std::find(scales.begin(), scales.end(), name), scales.end()) << name;
  }
}

}  // namespace

}  // namespace proleptic_rules_test
