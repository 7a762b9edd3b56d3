#include "calendar/recurrence/WallClock.h"

#include <algorithm>
#include <ctime>

#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/LibicalYears.h"

namespace calendar {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Instants whose year a broken-down time holds with room to spare (about a billion years either
// way); the C library's conversion gives up further out, and so does this.
constexpr std::int64_t kMostSeconds = std::int64_t{1} << 55;

// The wall clock's own seconds: the fields read as if they were UTC, on the proleptic Gregorian
// calendar. libical's own reading (icaltime_as_timet) takes every fourth year up to 1752 for a leap
// year, and so puts the days from March to December of 1700 (or 100, 1500) a day late.
std::int64_t wallSecondsOf(const struct icaltimetype& value) {
  zoneinfo::CivilTime civil;
  civil.year = value.year;
  civil.month = value.month;
  civil.day = value.day;
  if (!value.is_date) {
    civil.hour = value.hour;
    civil.minute = value.minute;
    civil.second = value.second;
  }
  return zoneinfo::secondsFromCivil(civil);
}

}  // namespace

int utcOffsetAt(const icaltimezone* zone, std::int64_t instant) {
  icaltimezone* utcZone = icaltimezone_get_utc_timezone();
  if (zone == nullptr || zone == utcZone) return 0;
  // After libical's years it answers one offset all year, working the zone out again at each call:
  // a zone that repeats with the calendar has there the offset of 400 years earlier, another the
  // one its observances give.
  return zoneinfo::zoneOffsetAt(const_cast<icaltimezone*>(zone), instant);
}

std::int64_t wallClockSeconds(struct icaltimetype value, const icaltimezone* zone) {
  const std::int64_t wall = wallSecondsOf(value);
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
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  const icaltimezone* target = zone != nullptr ? zone : utc;
  if (seconds < -kMostSeconds || seconds > kMostSeconds) return icaltime_null_time();
  // The zone's offset, then the proleptic Gregorian fields of its wall clock: libical's conversion
  // (icaltime_from_timet_with_zone) adds the offset with its own day arithmetic, which turns the
  // evening of 28 February 1700 in UTC into 29 February in Berlin.
  const zoneinfo::CivilTime civil = zoneinfo::civilFromSeconds(seconds + utcOffsetAt(target, seconds));
  struct icaltimetype value = icaltime_null_time();
  value.year = civil.year;
  value.month = civil.month;
  value.day = civil.day;
  if (isDate) {
    value.is_date = 1;
    value.zone = utc;  // as libical marks a date it converted
    return value;
  }
  value.hour = civil.hour;
  value.minute = civil.minute;
  value.second = civil.second;
  value.zone = target;
  return value;
}

}  // namespace calendar
