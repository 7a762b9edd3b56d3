#pragma once
// Proleptic Gregorian calendar arithmetic on wall-clock seconds (a wall time's fields read as UTC),
// shared by the computed expansion of recurrence rules and its checks of coarse rules.

#include <cstdint>
#include <limits>

#include "calendar/zoneinfo/CivilTime.h"

namespace calendar {
namespace dates {

using zoneinfo::floorDiv;
using zoneinfo::modulo;

inline std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

inline std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

inline bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

inline int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a date (the zone tools' arithmetic, zoneinfo/CivilTime.h).
std::int64_t daysFromCivil(int year, int month, int day);

struct WallFields {
  int year = 0;
  int month = 0;
  int day = 0;
  int yearDay = 0;  // 1 for 1 January
  int weekday = 0;  // 0 Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The fields of a wall-clock time given as seconds.
WallFields wallFields(std::int64_t wall);

// The weekday (0 Sunday) of a day (days since 1970-01-01; the zone tools' arithmetic).
int weekdayOf(std::int64_t day);

// The first day (days since 1970-01-01) of week 1 of `year`, weeks starting on `weekStart` (0
// Sunday): the first week with at least four days of the year. It may lie in the December before.
std::int64_t weekOneStart(int year, int weekStart);

// Week numbers of a year as RFC 5545 counts them: weeks start on WKST (`weekStart`, 0 Sunday) and
// week 1 is the first week with at least four days of the year. A date of a week counted in the
// year before or after has no number in this year.
class WeekNumbering {
 public:
  WeekNumbering(int year, int weekStart);
  // 1 .. weeks(), or 0 for a day (0-based day of the year) of a week counted in another year.
  int of(int yearDayIndex) const;
  int weeks() const { return weeks_; }

 private:
  int firstWeekStart_ = 0;  // day of the year (0-based, may be negative) where week 1 starts
  int weeks_ = 0;
};

}  // namespace dates
}  // namespace calendar
