/*
 * Finds a zone's UTC offset at an instant by splitting the instant into UTC calendar fields itself
 * and handing them, marked as UTC, to libical's look-up.
 */
#include "calendar/zoneinfo/IcalOffset.h"

#include "calendar/zoneinfo/CivilTime.h"

namespace zoneinfo {

int libicalOffsetAt(icaltimezone* zone, std::int64_t instant) {
  const CivilTime civil = civilFromSeconds(instant);
  struct icaltimetype utc = icaltime_null_time();
  utc.year = civil.year;
  utc.month = civil.month;
  utc.day = civil.day;
  utc.hour = civil.hour;
  utc.minute = civil.minute;
  utc.second = civil.second;
  utc.zone = icaltimezone_get_utc_timezone();
  int daylight = 0;
  // The daylight flag libical fills is discarded.
  return icaltimezone_get_utc_offset_of_utc_time(zone, &utc, &daylight);
}

}  // namespace zoneinfo
