#include "calendar/recurrence/TimeLine.h"

#include <algorithm>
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

std::int64_t nextOffsetChange(const icaltimezone* zone, std::int64_t from, int offset, std::int64_t limit,
                              std::int64_t probe) {
  std::int64_t same = from;  // the last instant known to have `offset`
  std::int64_t ahead = same;
  for (;;) {
    if (ahead >= limit) return limit;
    ahead = std::min(limit, ahead + probe);
    if (utcOffsetAt(zone, ahead) != offset) break;
    same = ahead;
  }
  while (ahead - same > 1) {
    const std::int64_t middle = same + (ahead - same) / 2;
    (utcOffsetAt(zone, middle) == offset ? same : ahead) = middle;
  }
  return ahead;
}

}  // namespace calendar
