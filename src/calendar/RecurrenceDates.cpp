#include "calendar/RecurrenceDates.h"

namespace calendar {
namespace dates {

std::int64_t daysFromCivil(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

WallFields wallFields(std::int64_t wall) {
  const std::int64_t days = floorDiv(wall, 86400);
  const std::int64_t ofDay = wall - days * 86400;
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floorDiv(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  WallFields fields;
  fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  fields.year = static_cast<int>(yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0));
  fields.yearDay = static_cast<int>(days - daysFromCivil(fields.year, 1, 1) + 1);
  fields.weekday = static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4) % 7;  // 1970-01-01 was a Thursday
  fields.hour = static_cast<int>(ofDay / 3600);
  fields.minute = static_cast<int>(ofDay / 60 % 60);
  fields.second = static_cast<int>(ofDay % 60);
  return fields;
}

}  // namespace dates
}  // namespace calendar
