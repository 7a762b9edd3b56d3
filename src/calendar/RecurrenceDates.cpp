/*
 * Splits a wall-clock time, given in seconds since 1970 read as UTC, into its calendar fields,
 * with the date arithmetic done by the zone tools.
 */
#include "calendar/RecurrenceDates.h"

#include "calendar/zoneinfo/CivilTime.h"

namespace calendar {
namespace dates {

std::int64_t daysFromCivil(int year, int month, int day) { return zoneinfo::daysFromCivil(year, month, day); }

WallFields wallFields(std::int64_t wall) {
  const zoneinfo::CivilTime civil = zoneinfo::civilFromSeconds(wall);
  // floorDiv puts times before 1970 on the day before, so -1 gives day -1 and not day 0.
  const std::int64_t days = floorDiv(wall, 86400);
  WallFields fields;
  fields.year = civil.year;
  fields.month = civil.month;
  fields.day = civil.day;
  // Counts from 1 at 1 January: 1 February gives 31 + 1 = 32.
  fields.yearDay = static_cast<int>(days - zoneinfo::daysFromCivil(civil.year, 1, 1) + 1);
  fields.weekday = zoneinfo::weekdayOfDays(days);
  fields.hour = civil.hour;
  fields.minute = civil.minute;
  fields.second = civil.second;
  return fields;
}

}  // namespace dates
}  // namespace calendar
