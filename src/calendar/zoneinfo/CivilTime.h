#pragma once
// Calendar arithmetic on seconds since 1970 (UTC) without the C library's zone state: the zone
// tools switch TZ while they work, and these stay exact for any year.

#include <cstdint>
#include <string>

namespace zoneinfo {

constexpr std::int64_t kSecondsPerDay = 86400;

// The quotient rounded down, and the remainder that takes the divisor's sign: a day, step or
// weekday before 1970 counts as one after it does. The calendar's one floor division.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}
inline std::int64_t modulo(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int year, int month, int day);
// Seconds since 1970 of a wall-clock time read as UTC. Fields past their range carry over as a
// clock does: month 13 is January of the next year, 30 February is a day after 29 February (or 28)
// and hour 24 the next day's midnight.
std::int64_t secondsFromCivil(const CivilTime& time);
// The date and time of `seconds` since 1970.
CivilTime civilFromSeconds(std::int64_t seconds);
// 0 (Sunday) to 6 (Saturday).
int weekdayOfDays(std::int64_t days);
int daysInMonth(int year, int month);
// "19700101T000000": the iCalendar form of a wall-clock time.
std::string icalDateTime(const CivilTime& time);

}  // namespace zoneinfo
