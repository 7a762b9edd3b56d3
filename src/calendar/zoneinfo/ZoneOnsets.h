#pragma once
// A zone's offsets read from its VTIMEZONE as RFC 5545 reads one: the offset at an instant is the
// TZOFFSETTO of the observance whose onset (its DTSTART, an instance of its RRULE or an RDATE) is
// the latest at or before the instant. Only the onsets near the instant are worked out, so that an
// offset of the year 9999 costs what one of this year does: the rules are read with the Gregorian
// calendar's own arithmetic, for the shapes zones use (yearly, monthly, weekly or daily steps of any
// interval, with BYMONTH, BYMONTHDAY and BYDAY, UNTIL or COUNT). A zone with another shape of rule is
// not readable so.

#include <libical/ical.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zoneinfo {

// An RRULE of an observance, in the terms its onsets are worked out in.
struct OnsetRule {
  enum class Step { kYear, kMonth, kWeek, kDay };
  Step step = Step::kYear;
  int interval = 1;
  std::vector<int> months;                     // BYMONTH, 1-12
  std::vector<int> monthDays;                  // BYMONTHDAY, -31 to 31 but 0
  std::vector<std::pair<int, int>> weekdays;   // BYDAY: (position, 0 Sunday .. 6); position 0 for every one
  int weekStart = 1;                           // WKST, 0 Sunday .. 6
  std::int64_t until = INT64_MAX;              // the last onset instant the rule lets in
  int count = 0;                               // COUNT, 0 for none (read into `until` by ZoneOnsets)
};

struct ZoneObservance {
  int offsetFrom = 0;
  int offsetTo = 0;
  std::int64_t startWall = 0;          // DTSTART as wall-clock seconds (the fields read as UTC)
  std::vector<std::int64_t> rdates;    // RDATE onsets as instants, ascending
  std::vector<OnsetRule> rules;
};

// Reads an RRULE of an observance starting at `startWall`; false for a shape it does not work out
// (another scale, BYSETPOS, BYYEARDAY, BYWEEKNO, times of day, a numbered BYDAY in a weekly or daily
// rule or in a yearly one without BYMONTH, steps finer than a day).
bool readOnsetRule(const struct icalrecurrencetype& rule, int offsetFrom, OnsetRule& into);

class ZoneOnsets {
 public:
  // Takes the zone's observances; a COUNT is worked out here once, into the rule's last onset.
  explicit ZoneOnsets(std::vector<ZoneObservance> observances);
  ZoneOnsets() = default;

  // The offset at `instant`; before every onset, the TZOFFSETFROM of the earliest one.
  int offsetAt(std::int64_t instant) const;
  bool empty() const { return observances_.empty(); }

 private:
  std::vector<ZoneObservance> observances_;
};

// The latest onset of `observance` at or before `instant`, none when every one is later.
std::optional<std::int64_t> latestOnset(const ZoneObservance& observance, std::int64_t instant);

}  // namespace zoneinfo
