// The month tables of the lunisolar scales written at build time: their months against ICU's
// fields read day by day, and a table that is missing, cut short, damaged or of another ICU left
// aside for ICU's own months.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcuDayReference.h"
#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/ScaleMonthCache.h"
#include "calendar/recurrence/ScaleMonthTable.h"
#include "support/TestSupport.h"

namespace {

using calendar::ScaleMonth;
using calendar::ScaleMonths;

std::string stagedTables() { return testsupport::stageDir() + "/config/scalemonths"; }

// Days (since 1970-01-01) spread over the Gregorian years the staged tables cover.
std::vector<std::int64_t> daysOverTheTables(std::int64_t every) {
  std::vector<std::int64_t> days;
  const std::int64_t last = calendar::dates::daysFromCivil(2400, 12, 31);
  for (std::int64_t day = calendar::dates::daysFromCivil(1, 1, 1); day <= last; day += every) days.push_back(day);
  days.push_back(last);
  return days;
}

// The differences of the staged table of `scale` from ICU's fields read day by day, and from the
// table's promise that ICU is not asked for a month within it.
std::string stagedTableReport(const std::string& scale) {
  std::ostringstream report;
  const std::unique_ptr<ScaleMonths> months = ScaleMonths::withTablesIn(scale, stagedTables());
  icuref::Days reference(scale);
  if (months == nullptr || !reference.valid()) return scale + ": ICU has no such calendar";
  const std::string refusal = months->tableRefusal();  // reads the table, checking a few months with ICU
  if (!refusal.empty()) return scale + ": the table is refused: " + refusal;
  const std::size_t loadReadings = months->icuReadings();
  const auto expect = [&report](std::int64_t day, const char* what, std::int64_t got, std::int64_t want) {
    if (got != want) report << "day " << day << ": " << what << " " << got << ", ICU's " << want << "\n";
  };
  for (const std::int64_t day : daysOverTheTables(1499)) {
    const ScaleMonth month = months->monthAt(day);
    const icuref::DayFields fields = reference.of(day);
    expect(day, "month", month.month, fields.month + 1);
    expect(day, "leap", month.leap, fields.leapMonth);
    expect(day, "year", month.year, fields.extendedYear);
    expect(day, "month's first day", month.firstDay, day - (fields.date - 1));
    expect(day, "year's first day", month.yearFirstDay, day - (fields.dayOfYear - 1));
    expect(day, "month's length", month.length, reference.of(month.endDay() - 1).date);
    expect(day, "next month's first date", 1, reference.of(month.endDay()).date);
    expect(day, "year's length", month.yearLength, reference.of(month.yearEndDay() - 1).dayOfYear);
    expect(day, "next year's first day of the year", 1, reference.of(month.yearEndDay()).dayOfYear);
  }
  // Every month within the table came from it.
  if (months->icuReadings() != loadReadings) {
    report << "ICU was read " << months->icuReadings() - loadReadings << " times for months of the table\n";
  }
  return report.str();
}

class StagedScaleTable : public ::testing::TestWithParam<const char*> {};

// ICU 72 shares one cache of years between its Chinese and Korean calendars: each scale is read in
// a process of its own, so that no other scale's readings of these years are in it.
TEST_P(StagedScaleTable, ItsMonthsAreIcusDayFieldsAndIcuIsNotAskedForThem) {
  const std::string scale = GetParam();
  EXPECT_EQ(caltest::reportOfChild([&scale] { return stagedTableReport(scale); }), "") << scale;
}

INSTANTIATE_TEST_SUITE_P(Lunisolar, StagedScaleTable, ::testing::Values("chinese", "dangi"));

// ICU's shared cache of years holds, after one scale's table is checked, that scale's readings of
// the years the other's checks read: both tables are taken in one process, in either order.
TEST(ScaleMonthTable, BothLunisolarTablesAreTakenInOneProcess) {
  for (const std::vector<std::string>& order : {std::vector<std::string>{"chinese", "dangi"},
                                                 std::vector<std::string>{"dangi", "chinese"}}) {
    const std::string report = caltest::reportOfChild([&order] {
      std::string refusals;
      for (const std::string& scale : order) {
        const std::unique_ptr<ScaleMonths> months = ScaleMonths::withTablesIn(scale, stagedTables());
        refusals += months == nullptr ? scale + ": no ICU calendar\n" : months->tableRefusal();
      }
      return refusals;
    });
    EXPECT_EQ(report, "") << order.front() << " first";
  }
}

struct Damage {
  const char* name;
  const char* reason;  // a part of the refusal's reason
  // The table's text made from the staged one; none for a missing file.
  std::function<std::optional<std::string>(const std::string&)> make;
};

// The staged table with one month a day longer (and the check made again): every later month
// begins a day late, as a table of an ICU that reckons one new moon otherwise would.
std::string oneMonthLonger(const std::string& text) {
  std::vector<ScaleMonth> months;
  std::string reason;
  if (!calendar::decodeScaleMonths(text, "chinese", months, reason)) return text;
  ScaleMonth& changed = months[months.size() / 3];
  changed.length = changed.length == 29 ? 30 : 29;
  return calendar::encodeScaleMonths("chinese", months);
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> kDamages = {
      {"missing", "cannot be opened", [](const std::string&) { return std::nullopt; }},
      {"cut short", "truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
      {"a letter damaged", "a letter other than",
       [](const std::string& text) {
         std::string damaged = text;
         damaged[text.find_last_of("ab", text.size() - 100)] = 'z';
         return damaged;
       }},
      {"a month changed", "check",
       [](const std::string& text) {
         std::string damaged = text;
         char& letter = damaged[text.find_last_of("ab", text.size() - 100)];
         letter = letter == 'a' ? 'b' : 'a';
         return damaged;
       }},
      {"another scale's", "not of the scale",
       [](const std::string&) { return testsupport::readFile(stagedTables() + "/dangi.months"); }},
      {"empty", "first line", [](const std::string&) { return std::string(); }},
      {"of another ICU", "differs from the running ICU", oneMonthLonger},
  };
  return kDamages;
}

// How the months of a Chinese table damaged as `damage` says differ from ICU's own months, and
// whether the refusal names the file and the reason.
std::string damagedTableReport(const Damage& damage, const std::string& staged) {
  std::ostringstream report;
  const std::unique_ptr<ScaleMonths> icuOnly = ScaleMonths::withTablesIn("chinese", "");
  testsupport::TempDir folder;
  const std::optional<std::string> text = damage.make(staged);
  if (text) testsupport::writeFile(folder / "chinese.months", *text);
  const std::unique_ptr<ScaleMonths> months = ScaleMonths::withTablesIn("chinese", folder.path());
  if (icuOnly == nullptr || months == nullptr) return "ICU has no Chinese calendar";
  const std::string refusal = months->tableRefusal();
  if (refusal.find(folder / "chinese.months") == std::string::npos || refusal.find(damage.reason) == std::string::npos) {
    report << "the refusal \"" << refusal << "\" does not name the file and \"" << damage.reason << "\"\n";
  }
  const std::size_t loadReadings = months->icuReadings();
  for (const std::int64_t day : daysOverTheTables(20011)) {
    const ScaleMonth month = months->monthAt(day);
    const ScaleMonth expected = icuOnly->monthAt(day);
    if (month.firstDay != expected.firstDay || month.length != expected.length || month.month != expected.month ||
        month.leap != expected.leap || month.year != expected.year || month.yearFirstDay != expected.yearFirstDay ||
        month.yearLength != expected.yearLength || month.ordinal != expected.ordinal) {
      report << "day " << day << ": the month begun on day " << month.firstDay << " is not ICU's, begun on day "
             << expected.firstDay << "\n";
    }
  }
  if (months->icuReadings() == loadReadings) report << "ICU was not asked for the months\n";
  return report.str();
}

TEST(ScaleMonthTable, ADamagedOrMissingTableLeavesTheMonthsToIcu) {
  const std::string staged = testsupport::readFile(stagedTables() + "/chinese.months");
  ASSERT_FALSE(staged.empty());
  for (const Damage& damage : damages()) {
    // In a process of its own, as above.
    EXPECT_EQ(caltest::reportOfChild([&] { return damagedTableReport(damage, staged); }), "") << damage.name;
  }
}

}  // namespace
