#pragma once
// Proleptic Gregorian calendar arithmetic on wall-clock seconds (a wall time's fields read as UTC),
// shared by the computed expansion of recurrence rules and its checks of coarse rules.

#include <cstdint>

namespace calendar {
namespace dates {

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

inline std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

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

}  // namespace dates
}  // namespace calendar
