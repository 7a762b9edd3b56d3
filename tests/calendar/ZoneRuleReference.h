#pragma once
// Zones' published summer-time rules worked out by hand (the days of the changes from the
// Gregorian calendar, their instants from the rule's wall times): the reference the tests of a
// zone's offsets after libical's years (2582) are held to.

#include <cstdint>

#include "calendar/zoneinfo/CivilTime.h"

namespace zone_rule_reference {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

inline std::int64_t dayOf(int year, int month, int day) { return zoneinfo::daysFromCivil(year, month, day); }
inline std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  return dayOf(year, month, day) * kDay + hour * kHour + minute * 60;
}

// The n-th Sunday of a month (n = -1 for the last), as days since 1970.
inline std::int64_t sunday(int year, int month, int n) {
  if (n < 0) {
    const std::int64_t last = dayOf(year, month, zoneinfo::daysInMonth(year, month));
    return last - zoneinfo::weekdayOfDays(last);
  }
  const std::int64_t first = dayOf(year, month, 1);
  return first + (7 - zoneinfo::weekdayOfDays(first)) % 7 + 7 * (n - 1);
}

// A zone with summer time by its published rule: the instants (UTC) of a year's two changes and the
// offsets in between and outside.
struct ZoneRule {
  const char* name;
  std::int64_t (*firstChange)(int year);
  std::int64_t (*secondChange)(int year);
  int between;  // the offset from the first change to the second
  int outside;
};

inline const ZoneRule kRules[] = {
    // The European Union's: the last Sundays of March and October at 01:00 UTC.
    {"Europe/Berlin", [](int y) { return sunday(y, 3, -1) * kDay + kHour; },
     [](int y) { return sunday(y, 10, -1) * kDay + kHour; }, 7200, 3600},
    // The United States': 02:00 local on the second Sunday of March and the first of November.
    {"America/New_York", [](int y) { return sunday(y, 3, 2) * kDay + 7 * kHour; },
     [](int y) { return sunday(y, 11, 1) * kDay + 6 * kHour; }, -4 * 3600, -5 * 3600},
    // Lord Howe Island: half an hour of summer time, from 02:00 local on the first Sunday of October
    // to 02:00 on the first Sunday of April.
    {"Australia/Lord_Howe", [](int y) { return sunday(y, 4, 1) * kDay - 9 * kHour; },
     [](int y) { return sunday(y, 10, 1) * kDay - 8 * kHour - 1800; }, 37800, 39600},
    // New South Wales: 02:00 standard time on the first Sunday of October to 03:00 summer time on
    // the first Sunday of April.
    {"Australia/Sydney", [](int y) { return sunday(y, 4, 1) * kDay - 8 * kHour; },
     [](int y) { return sunday(y, 10, 1) * kDay - 8 * kHour; }, 36000, 39600},
};

inline int ruleOffset(const ZoneRule& rule, std::int64_t instant) {
  const int year = zoneinfo::civilFromSeconds(instant).year;
  const bool between = instant >= rule.firstChange(year) && instant < rule.secondChange(year);
  return between ? rule.between : rule.outside;
}

}  // namespace zone_rule_reference
