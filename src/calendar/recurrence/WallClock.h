#pragma once
// The conversions between a zone's wall clock and instants (seconds since 1970, UTC) that the
// recurrence engine and the calendar's iCalendar readers and writers share; calendar/IcalSupport.h
// hands them on to its callers.

#include <libical/ical.h>

#include <cstdint>

namespace calendar {

// Seconds since 1970 of a wall-clock time (a date reads as its midnight) in `zone` (UTC when null).
// The fields are read on the proleptic Gregorian calendar in every year (fields past their range
// carry over, as zoneinfo::secondsFromCivil says). A time the zone's clock shows twice (the hour repeated when summer time ends) is the first of
// the two; a time it skips (the hour lost when summer time begins) is read with the offset in force
// before the gap.
std::int64_t wallClockSeconds(struct icaltimetype value, const icaltimezone* zone);

// The offset of `zone` from UTC (seconds east) at an instant; 0 for UTC or a null zone. After the
// years libical works a zone's changes out for (to 2582), a zone whose rules repeat with the
// calendar has the offset of the same instant 400 years earlier, another the offset its observances'
// onsets give (zoneinfo/LibicalYears.h).
int utcOffsetAt(const icaltimezone* zone, std::int64_t instant);

// Seconds in `zone` (UTC when null) as a date-time, or for `isDate` the date there, its fields those
// of the proleptic Gregorian calendar in every year. A date-time carries the zone, a date is marked
// UTC (as libical marks the dates it converts). The null time for an instant about a billion years
// or more away, whose year a broken-down time cannot hold.
struct icaltimetype secondsToIcalTime(std::int64_t seconds, const icaltimezone* zone, bool isDate);

}  // namespace calendar
