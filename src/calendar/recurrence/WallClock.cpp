#include "calendar/recurrence/WallClock.h"

#include <algorithm>
#include <ctime>

#include "calendar/zoneinfo/IcalOffset.h"

namespace calendar {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

int utcOffsetAt(const icaltimezone* zone, std::int64_t instant) {
  icaltimezone* utcZone = icaltimezone_get_utc_timezone();
  if (zone == nullptr || zone == utcZone) return 0;
  return zoneinfo::libicalOffsetAt(const_cast<icaltimezone*>(zone), instant);
}

std::int64_t wallClockSeconds(struct icaltimetype value, const icaltimezone* zone) {
  value.zone = nullptr;
  if (value.is_date) {
    value.is_date = 0;
    value.hour = value.minute = value.second = 0;
  }
  // The fields read as if they were UTC: the wall clock's own seconds.
  const std::int64_t wall = icaltime_as_timet_with_zone(value, icaltimezone_get_utc_timezone());
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  if (zone == nullptr || zone == utc) return wall;
  icaltimezone* target = const_cast<icaltimezone*>(zone);
  // The offsets that can apply: a day before, at and a day after the wall time cover a change
  // around it (no zone changes its offset twice within two days).
  const int before = utcOffsetAt(target, wall - kSecondsPerDay);
  const int after = utcOffsetAt(target, wall + kSecondsPerDay);
  if (before == after) return wall - before;  // no change of offset near this time
  const int offsets[] = {before, utcOffsetAt(target, wall), after};
  bool found = false;
  std::int64_t earliest = 0;
  int largest = offsets[0];
  for (const int offset : offsets) {
    largest = std::max(largest, offset);
    const std::int64_t candidate = wall - offset;
    if (utcOffsetAt(target, candidate) != offset) continue;
    if (!found || candidate < earliest) earliest = candidate;
    found = true;
  }
  if (found) return earliest;
  // In a gap the clock jumped forward: with the larger offset the time lies before the change, so
  // the offset there is the one in force before the gap.
  return wall - utcOffsetAt(target, wall - largest);
}

struct icaltimetype secondsToIcalTime(std::int64_t seconds, const icaltimezone* zone, bool isDate) {
  icaltimezone* target = zone != nullptr ? const_cast<icaltimezone*>(zone) : icaltimezone_get_utc_timezone();
  struct icaltimetype value = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), isDate ? 1 : 0, target);
  // The conversion leaves the value marked as UTC whatever zone it converted into.
  if (!isDate) value = icaltime_set_timezone(&value, target);
  return value;
}

}  // namespace calendar
