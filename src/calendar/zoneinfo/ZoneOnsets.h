#pragma once
// A zone's offsets read from its VTIMEZONE as RFC 5545 reads one: the offset at an instant is the
// TZOFFSETTO of the observance whose onset (its DTSTART, an instance of its RRULE or an RDATE) is
// the latest at or before the instant. Only the onsets near the instant are worked out, so that an
// offset of the year 9999 costs what one of this year does: the rules are read with the Gregorian
// calendar's own arithmetic, for the shapes zones use (yearly, monthly, weekly or daily steps of any
// interval, with BYMONTH, BYMONTHDAY and BYDAY, UNTIL or COUNT of any size). A zone with another
// shape of rule is not readable so.

#include <libical/ical.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "calendar/zoneinfo/RuleOnsets.h"

namespace zoneinfo {

struct ZoneObservance {
  int offsetFrom = 0;
  int offsetTo = 0;
  std::int64_t startWall = 0;          // DTSTART as wall-clock seconds (the fields read as UTC)
  std::vector<std::int64_t> rdates;    // RDATE onsets as instants
  std::vector<OnsetRule> rules;
};

// Reads an RRULE of an observance starting at `startWall`; false for a shape it does not work out
// (another scale, BYSETPOS, BYYEARDAY, BYWEEKNO, times of day, a numbered BYDAY in a weekly or daily
// rule or in a yearly one without BYMONTH, steps finer than a day).
bool readOnsetRule(const struct icalrecurrencetype& rule, int offsetFrom, OnsetRule& into);

// Shared by the threads that read the zone's offsets once it is made: what is worked out on the
// way is kept, safely for them all (RuleOnsets.h).
class ZoneOnsets {
 public:
  // Takes the zone's observances; nothing of their rules is worked out yet.
  explicit ZoneOnsets(std::vector<ZoneObservance> observances);
  ZoneOnsets() = default;

  // The offset at `instant`; before every onset, the TZOFFSETFROM of the earliest one.
  int offsetAt(std::int64_t instant) const;

 private:
  struct Observance {
    int offsetFrom = 0;
    int offsetTo = 0;
    std::int64_t start = 0;            // DTSTART as an instant
    std::vector<std::int64_t> rdates;  // ascending
    std::vector<RuleOnsets> rules;
  };

  // The latest onset of `observance` at or before `instant`, none when every one is later.
  static std::optional<std::int64_t> latestOnset(const Observance& observance, std::int64_t instant);

  std::vector<Observance> observances_;
};

}  // namespace zoneinfo
