#pragma once
// What the comparisons of the product's expansion with the plain RFC 5545 reading share: one call of
// the product's expansion, and listings written as wall times for a failure's message.

#include <libical/ical.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rfctest {

struct ProductListing {
  bool accepted = false;
  bool capped = false;
  bool overflowed = false;
  std::vector<std::int64_t> starts;
};

// calendar::expandRecurrence with the manager's bounds, the event's zone also reading the dates of
// `excluded` ("YYYYMMDD").
ProductListing productListing(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                              const icaltimezone* zone, bool allDay, std::int64_t windowStart, std::int64_t windowEnd,
                              const std::set<std::string>& excluded = {});

// The wall times ("YYYYMMDDTHHMMSS", a date alone for all-day series) of instants in the zone.
std::vector<std::string> wallTexts(const std::vector<std::int64_t>& instants, const icaltimezone* zone, bool dateOnly);

// The instant of a wall time text in the zone.
std::int64_t instantOf(const std::string& wall, const icaltimezone* zone);

// The listing written out, at most `most` entries from the first that differs from `other`.
std::string listingText(const std::vector<std::int64_t>& instants, const std::vector<std::int64_t>& other,
                        const icaltimezone* zone, bool dateOnly, std::size_t most = 24);

}  // namespace rfctest
