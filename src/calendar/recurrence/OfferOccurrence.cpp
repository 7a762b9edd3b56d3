/*
 * Decides whether an expansion lists an occurrence, passes over it or stops, with checks made in a
 * fixed order and every offer and listing counted in `result`.
 */
#include "calendar/recurrence/OfferOccurrence.h"

#include "calendar/recurrence/DateArithmetic.h"

namespace calendar {

Offered offerOccurrence(std::int64_t occurrence, std::int64_t until, std::int64_t duration,
                        const icaltimezone* dateZone, RecurrenceWindow window, const ExcludedDates& excluded,
                        RecurrenceLimits limits, RecurrenceResult& result,
                        const std::function<void(std::int64_t)>& take, std::int64_t ownDate) {
  ++result.offered;
  // UNTIL is checked before the window, so the caller can tell the series' end from the window's.
  if (occurrence > until) return Offered::kPastUntil;
  if (occurrence > window.end) return Offered::kStop;
  // Subtracting the negated duration adds it without overflow: a start of 90 with duration 20
  // against a window starting at 100 reaches 110 and is listed.
  if (occurrence < window.start && dates::saturatingSub(occurrence, -duration) < window.start) return Offered::kPassed;
  if (ownDate == kDateOfStart ? excluded.holds(occurrence, dateZone) : excluded.holdsDate(ownDate)) {
    return Offered::kPassed;
  }
  // The limit is checked after exclusions, so excluded dates use none of it.
  if (result.taken >= limits.maxOccurrences) {
    result.overflowed = true;
    return Offered::kStop;
  }
  ++result.taken;
  take(occurrence);
  return Offered::kTaken;
}

}  // namespace calendar
