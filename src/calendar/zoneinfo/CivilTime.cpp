/*
 * Converts between proleptic Gregorian dates and day or second counts from 1970-01-01, using floor
 * division so that instants before 1970 map the same way as later ones. It also gives weekdays,
 * month lengths and the iCalendar date-time text.
 */
#include "calendar/zoneinfo/CivilTime.h"

#include <cstdio>

namespace zoneinfo {

// The era-based method: 400-year eras of 146097 days, each year counted from March.
std::int64_t daysFromCivil(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yearOfEra = y - era * 400;
  // Months are counted from March, so March gives 0 and January (index 10) gives (1530+2)/5 = 306.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01: y is 1969, era is 4, yearOfEra is 369, dayOfYear is 306 and dayOfEra is
  // 135080. 4*146097+135080 = 719468, so the result is 0.
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t secondsFromCivil(const CivilTime& time) {
  const std::int64_t monthIndex = static_cast<std::int64_t>(time.month) - 1;
  // floorDiv sends month 0 to December of the year before (carry -1). The day is then added as a
  // count of days, so it overflows the same way.
  const std::int64_t yearCarry = floorDiv(monthIndex, 12);
  const std::int64_t days = daysFromCivil(static_cast<int>(time.year + yearCarry),
                                          static_cast<int>(monthIndex - yearCarry * 12) + 1, 1) +
                            time.day - 1;
  return days * kSecondsPerDay + static_cast<std::int64_t>(time.hour) * 3600 +
         static_cast<std::int64_t>(time.minute) * 60 + time.second;
}

CivilTime civilFromSeconds(std::int64_t seconds) {
  // Floor division keeps secondOfDay in 0..86399: -1 gives day -1 and 23:59:59 on 1969-12-31.
  const std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  const std::int64_t secondOfDay = seconds - days * kSecondsPerDay;
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floorDiv(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  CivilTime civil;
  civil.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  civil.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // January and February belong to the March-based year before, so one is added back.
  civil.year = static_cast<int>(yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0));
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  return civil;
}

// Day 0 (1970-01-01) is a Thursday (4). modulo keeps earlier days in 0..6, so day -1 gives 3.
int weekdayOfDays(std::int64_t days) { return static_cast<int>(modulo(days + 4, 7)); }

int daysInMonth(int year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 gives 28 and 2000 gives 29.
  if (month == 2) return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
  if (month >= 1 && month <= 12) return kLengths[month - 1];
  return static_cast<int>(daysFromCivil(year, month + 1, 1) - daysFromCivil(year, month, 1));
}

std::string icalDateTime(const CivilTime& time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", time.year, time.month, time.day, time.hour,
                time.minute, time.second);
  return text;
}

}  // namespace zoneinfo
