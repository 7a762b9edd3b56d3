#include "calendar/recurrence/TimeLine.h"

#include <limits>

#include "calendar/recurrence/WallClock.h"

namespace calendar {

std::int64_t untilSeconds(struct icaltimetype until, const icaltimezone* zone) {
  if (icaltime_is_null_time(until)) return std::numeric_limits<std::int64_t>::max();
  if (until.is_date) {
    // An UNTIL date includes its own day.
    until.is_date = 0;
    until.hour = 23;
    until.minute = 59;
    until.second = 59;
  }
  return wallClockSeconds(until, icaltime_is_utc(until) ? nullptr : zone);
}

}  // namespace calendar
