/*
 * Gives the calendar functions declared in DateArithmetic.h their bodies, taking day counts and
 * weekdays from the zone tools' civil-time arithmetic and deriving day-of-year and RFC 5545 week
 * numbers from them.
 */
#include "calendar/recurrence/DateArithmetic.h"

#include "calendar/zoneinfo/CivilTime.h"

namespace calendar {
namespace dates {

std::int64_t daysFromCivil(int year, int month, int day) { return zoneinfo::daysFromCivil(year, month, day); }

int weekdayOf(std::int64_t day) { return zoneinfo::weekdayOfDays(day); }

WallFields wallFields(std::int64_t wall) {
  const zoneinfo::CivilTime civil = zoneinfo::civilFromSeconds(wall);
  // floorDiv keeps times before 1970 on their own day: -1 second falls on day -1, not day 0.
  const std::int64_t days = floorDiv(wall, 86400);
  WallFields fields;
  fields.year = civil.year;
  fields.month = civil.month;
  fields.day = civil.day;
  fields.yearDay = static_cast<int>(days - zoneinfo::daysFromCivil(civil.year, 1, 1) + 1);
  fields.weekday = zoneinfo::weekdayOfDays(days);
  fields.hour = civil.hour;
  fields.minute = civil.minute;
  fields.second = civil.second;
  return fields;
}

namespace {

int startOfWeekOne(int year, int weekStart) {
  const int jan1Weekday = zoneinfo::weekdayOfDays(daysFromCivil(year, 1, 1));
  const int intoWeek = (jan1Weekday - weekStart + 7) % 7;
  // With Thursday's 1 January and Monday weeks, intoWeek is 3 and week 1 starts three days before;
  // with Friday's, intoWeek is 4 and it starts three days after.
  return intoWeek <= 3 ? -intoWeek : 7 - intoWeek;
}

}  // namespace

std::int64_t weekOneStart(int year, int weekStart) {
  return daysFromCivil(year, 1, 1) + startOfWeekOne(year, weekStart);
}

WeekNumbering::WeekNumbering(int year, int weekStart) : firstWeekStart_(startOfWeekOne(year, weekStart)) {
  const int yearLength = isLeapYear(year) ? 366 : 365;
  // Days from this year's week 1 to next year's week 1, divided by 7.
  weeks_ = (yearLength + startOfWeekOne(year + 1, weekStart) - firstWeekStart_) / 7;
}

int WeekNumbering::of(int yearDayIndex) const {
  const int fromWeekOne = yearDayIndex - firstWeekStart_;
  // Days before week 1 belong to the year before's last week.
  if (fromWeekOne < 0) return 0;
  const int week = fromWeekOne / 7 + 1;
  return week <= weeks_ ? week : 0;
}

}  // namespace dates
}  // namespace calendar
