/*
 * Helpers for tests that hold the product's recurrence expansion against the plain RFC 5545
 * reading. productListing runs the product's expansion once, collects every start its callback
 * receives and copies the result's flags. wallTexts and instantOf turn UTC instants into wall
 * texts and back through rfcref's zone helpers. listingText writes a listing for a failure
 * message, starting just before the point where it first parts from the other listing.
 */
#include "calendar/RfcRecurrenceTestSupport.h"

#include <algorithm>
#include <sstream>

#include "calendar/CCalendarMgr.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceReference.h"

namespace rfctest {

ProductListing productListing(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                              const icaltimezone* zone, bool allDay, std::int64_t windowStart, std::int64_t windowEnd,
                              const std::set<std::string>& excluded) {
  ProductListing listing;
  // The zone goes in twice: with allDay as the series' clock, and again to read the dates in
  // `excluded`. The limits are the manager's step and per-event occurrence bounds, so capped and
  // overflowed report what the manager itself would meet.
  const calendar::RecurrenceResult result =
      calendar::expandRecurrence(rrule, dtStart, duration, {zone, allDay}, zone, {windowStart, windowEnd}, excluded,
                                 {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                                 [&listing](std::int64_t start) { listing.starts.push_back(start); });
  listing.accepted = result.ruleAccepted;
  listing.capped = result.capped;
  listing.overflowed = result.overflowed;
  return listing;
}

std::vector<std::string> wallTexts(const std::vector<std::int64_t>& instants, const icaltimezone* zone, bool dateOnly) {
  std::vector<std::string> texts;
  for (const std::int64_t instant : instants) {
    texts.push_back(rfcref::wallText(rfcref::wallFromInstant(zone, instant), dateOnly));
  }
  return texts;
}

std::int64_t instantOf(const std::string& wall, const icaltimezone* zone) {
  std::int64_t seconds = 0;
  // A text that is neither a date nor a date-time gives 0, which is also the instant of
  // 1970-01-01T00:00:00Z.
  if (!rfcref::parseWallText(wall, &seconds)) return 0;
  return rfcref::instantFromWall(zone, seconds);
}

std::string listingText(const std::vector<std::int64_t>& instants, const std::vector<std::int64_t>& other,
                        const icaltimezone* zone, bool dateOnly, std::size_t most) {
  // `differs` stops at the first index where the two lists disagree, or at the shorter list's
  // length when one is a prefix of the other.
  std::size_t differs = 0;
  while (differs < instants.size() && differs < other.size() && instants[differs] == other[differs]) ++differs;
  // Two matching entries are kept before the first difference for context. For example, differs 5
  // gives from 3, so entries 3 onward are written and entry 5 carries the "<" mark.
  const std::size_t from = differs > 2 ? differs - 2 : 0;
  std::ostringstream out;
  out << instants.size() << " starts";
  if (from > 0) out << ", the first " << from << " alike, then";
  out << ":";
  const std::vector<std::string> texts = wallTexts(instants, zone, dateOnly);
  for (std::size_t i = from; i < texts.size() && i < from + most; ++i) {
    out << " " << texts[i] << (i == differs ? "<" : "");
  }
  if (texts.size() > from + most) out << " ...";
  return out.str();
}

}  // namespace rfctest
