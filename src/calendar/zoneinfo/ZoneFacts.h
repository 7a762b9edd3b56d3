#pragma once
// What the calendar reads from a zone's VTIMEZONE beyond libical's own offsets: whether its offsets
// repeat every Gregorian cycle, its first onset, and its observances for the offsets after libical's
// years. libical walks a component's parts with cursors it keeps in the component, and moves them
// under a lock of its own whenever it works a zone's changes out: these facts are read once per
// zone from a component no other thread walks (a copy, or a zone's own before it is shared), and
// kept beside the zone.

#include <libical/ical.h>

#include <cstdint>
#include <memory>

#include "calendar/zoneinfo/ZoneOnsets.h"

namespace zoneinfo {

struct ZoneFacts {
  // Every onset its definition names on its own (a DTSTART or an RDATE) and every end (UNTIL) of a
  // rule lie before the last cycle libical covers, with a year to spare, and every rule that does
  // not end repeats with the cycle (a Gregorian rule whose step fits a whole number of times in
  // it). A rule a COUNT ends is taken not to: where it ends is not known without working it out.
  bool repeats = false;
  // The earliest DTSTART of its observances, as wall-clock seconds: its offset changes at none
  // before it. The least value when an observance has none, or there is no observance.
  std::int64_t firstOnsetWall = INT64_MIN;
  // Whether every rule of its observances is one `onsets` works out (ZoneOnsets.h).
  bool readable = false;
  ZoneOnsets onsets;
};

// The facts of the VTIMEZONE `definition`, a component no other thread walks (its cursors move).
std::shared_ptr<const ZoneFacts> readZoneFacts(icalcomponent* definition);

// Keeps the facts read from the definition a zone of ours was made of, before the zone is shared,
// until forgetZoneFacts, which runs before the zone is freed (its address may then be another's).
void keepZoneFacts(const icaltimezone* zone, std::shared_ptr<const ZoneFacts> facts);
void forgetZoneFacts(const icaltimezone* zone);

// The facts of `zone`: those kept for it; for one of libical's built-in zones (which live as long as
// the process) read once from a copy of its definition and kept; for another zone read from a copy
// each time.
std::shared_ptr<const ZoneFacts> zoneFacts(const icaltimezone* zone);

}  // namespace zoneinfo
