// Excluded dates (EXDATE) read once for a series: an occurrence is left out exactly when its date
// in the listing's zone is excluded, and a run of excluded dates is passed over as a whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"

namespace {

using caltest::kDay;
constexpr std::int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

const char* const kExclusionZones[] = {"UTC", "Europe/Berlin", "America/Sao_Paulo", "Asia/Tehran", "Pacific/Apia",
                              "Australia/Lord_Howe", "America/St_Johns"};

const icaltimezone* zoneNamed(const char* name) {
  return std::string(name) == "UTC" ? icaltimezone_get_utc_timezone() : calendar::builtinZone(name);
}

// Runs of excluded local dates from 2026 on, and single dates between them.
std::set<std::string> someDates(std::mt19937& random, const icaltimezone* zone) {
  // Each of the 12 runs begins 1 to 40 days after the previous one ends and lasts 1 to 30 days, so
  // runs never touch, and the last date lies at most 12 x 70 = 840 days after kStart, beyond the
  // two years scanned below.
  std::set<std::string> dates;
  std::int64_t day = kStart;
  for (int run = 0; run < 12; ++run) {
    day += std::uniform_int_distribution<int>(1, 40)(random) * kDay;
    const int length = std::uniform_int_distribution<int>(1, 30)(random);
    // Dates are taken at 12:00 UTC of each day, so consecutive days give consecutive local dates
    // in these zones rather than landing near a midnight.
    for (int i = 0; i < length; ++i) dates.insert(calendar::localDateDigits(day + i * kDay + 12 * 3600, zone));
    // Moving past the run makes the next gap start after its last date.
    day += length * kDay;
  }
  return dates;
}

TEST(ExcludedDates, AnInstantIsExcludedExactlyWhenItsLocalDateIs) {
  caltest::useStagedZoneData();
  std::mt19937 random(60);
  for (const char* name : kExclusionZones) {
    SCOPED_TRACE(name);
    const icaltimezone* zone = zoneNamed(name);
    ASSERT_NE(zone, nullptr);
    const std::set<std::string> dates = someDates(random, zone);
    // The excluded dates are read once, in the same zone the test later asks about.
    const calendar::ExcludedDates excluded(dates, zone);
    // Every quarter of an hour of two years, across each change of offset.
    for (std::int64_t instant = kStart; instant < kStart + 2 * 366 * kDay; instant += 900) {
      const bool expected = dates.count(calendar::localDateDigits(instant, zone)) != 0;
      ASSERT_EQ(excluded.holds(instant, zone), expected) << instant;
    }
    // Each span is an inclusive pair of instants; every sampled instant in it and its end must
    // fall on an excluded local date, so a span never reaches into a kept date.
    ASSERT_FALSE(excluded.spans().empty());
    for (const auto& span : excluded.spans()) {
      for (std::int64_t instant = span.first; instant <= span.second; instant += 600) {
        ASSERT_TRUE(dates.count(calendar::localDateDigits(instant, zone)) != 0) << instant;
      }
      ASSERT_TRUE(dates.count(calendar::localDateDigits(span.second, zone)) != 0) << span.second;
    }
  }
}

TEST(ExcludedDates, TheTextIsReadAsItsDates) {
  // The test expects the empty entry, the seven-digit entry and the entry with month 13 to yield
  // no date, and the repeated 20260302 to count once.
  const calendar::ExcludedDates excluded =
      calendar::ExcludedDates::fromText("20260302,,20260303,2026030,20261399,20260302", nullptr);
  EXPECT_TRUE(excluded.holds(1772409600, nullptr));           // 2026-03-02T00:00:00Z
  EXPECT_TRUE(excluded.holds(1772582399, nullptr));           // 2026-03-03T23:59:59Z
  EXPECT_FALSE(excluded.holds(1772582400, nullptr));          // 2026-03-04
  // Empty text excludes nothing.
  EXPECT_FALSE(calendar::ExcludedDates::fromText("", nullptr).holds(1772409600, nullptr));
  // 20260302 and 20260303 are adjacent, so they are expected to merge into one span.
  EXPECT_EQ(excluded.spans().size(), 1u);
}

// The listing with excluded dates is the listing without them less the occurrences on those dates,
// in every zone; a window whose dates are all excluded takes next to no steps, however fine the rule.
TEST(ExcludedDates, ListingLeavesOutExactlyTheExcludedDates) {
  caltest::useStagedZoneData();
  std::mt19937 random(20261216);
  const char* const kRules[] = {"FREQ=MINUTELY;INTERVAL=7", "FREQ=HOURLY;COUNT=100000", "FREQ=DAILY;BYHOUR=0,23",
                                "FREQ=WEEKLY;BYDAY=MO,SA", "FREQ=SECONDLY;BYSECOND=0;BYMINUTE=0,30"};
  for (const char* name : kExclusionZones) {
    const icaltimezone* zone = zoneNamed(name);
    ASSERT_NE(zone, nullptr);
    const std::set<std::string> dates = someDates(random, zone);
    const calendar::ExcludedDates excluded(dates, zone);
    for (const char* rule : kRules) {
      SCOPED_TRACE(std::string(name) + " " + rule);
      const calendar::RecurrenceWindow window{kStart + 20 * kDay, kStart + 300 * kDay};
      std::vector<std::int64_t> all;
      // The `{}` argument lists no excluded dates, so this is the full listing that the excluding
      // call is checked against.
      calendar::expandRecurrence(rule, kStart + 3600, 1800, {zone, false}, zone, window, {}, {100000, 1000000},
                                 [&](std::int64_t start) { all.push_back(start); });
      std::vector<std::int64_t> expected;
      for (const std::int64_t start : all) {
        // Filtering the full listing means excluded occurrences still use up COUNT, as in
        // FREQ=HOURLY;COUNT=100000.
        if (dates.count(calendar::localDateDigits(start, zone)) == 0) expected.push_back(start);
      }
      std::vector<std::int64_t> listed;
      // The same steps and occurrences bounds as the full listing keep the two listings
      // comparable.
      calendar::expandRecurrenceExcluding(rule, kStart + 3600, 1800, {zone, false}, zone, window, excluded,
                                          {100000, 1000000}, [&](std::int64_t start) { listed.push_back(start); });
      EXPECT_EQ(listed, expected);
    }
  }
}

TEST(ExcludedDates, ARunOfExcludedDatesIsPassedOverAsAWhole) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("Europe/Berlin");
  ASSERT_NE(zone, nullptr);
  std::set<std::string> dates;
  // 20000 consecutive local dates from kStart cover the whole window below, from day 100 to day
  // 19000.
  for (int i = 0; i < 20000; ++i) dates.insert(calendar::localDateDigits(kStart + i * kDay + 43200, zone));
  for (const char* rule : {"FREQ=SECONDLY", "FREQ=MINUTELY", "FREQ=HOURLY;COUNT=100000"}) {
    SCOPED_TRACE(rule);
    const calendar::RecurrenceWindow window{kStart + 100 * kDay, kStart + 19000 * kDay};
    std::vector<std::int64_t> listed;
    // Here the date set goes straight into expandRecurrence, with an occurrence bound of only 10.
    const calendar::RecurrenceResult result = calendar::expandRecurrence(
        rule, kStart, 0, {zone, false}, zone, window, dates, {100000, 10},
        [&](std::int64_t start) { listed.push_back(start); });
    EXPECT_TRUE(result.ruleAccepted);
    // With nothing listed, the bound of 10 occurrences is never reached.
    EXPECT_FALSE(result.capped);
    EXPECT_TRUE(listed.empty());
    // Stepping FREQ=SECONDLY through 18900 days would take about 1.6e9 steps, so fewer than 100
    // means each run of excluded dates is skipped in one jump.
    EXPECT_LT(result.steps, 100u);
  }
}

}  // namespace
