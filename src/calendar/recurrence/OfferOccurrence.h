#pragma once
// What an expansion does with an occurrence it reached: lists it, passes over it, or stops.

#include <libical/ical.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "calendar/recurrence/ExcludedDates.h"
#include "calendar/recurrence/ExpandRecurrence.h"

namespace calendar {

enum class Offered { kTaken, kPassed, kStop, kPastUntil };

// An all-day occurrence's own date (days since 1970) is its date also where the zone's clock skipped
// that date and its start shows the next one; a timed occurrence has none (its date is its start's).
constexpr std::int64_t kDateOfStart = std::numeric_limits<std::int64_t>::min();

// An occurrence after `until` (the last instant UNTIL lets in) ends the series; one still lasting at
// the window's start is listed; one on an excluded date (`ownDate`, or its start's date in
// `dateZone`) is passed over; one after the window's end, or beyond the caller's limit (then
// reported as overflowed), stops the listing.
Offered offerOccurrence(std::int64_t occurrence, std::int64_t until, std::int64_t duration,
                        const icaltimezone* dateZone, RecurrenceWindow window, const ExcludedDates& excluded,
                        RecurrenceLimits limits, RecurrenceResult& result,
                        const std::function<void(std::int64_t)>& take, std::int64_t ownDate = kDateOfStart);

}  // namespace calendar
