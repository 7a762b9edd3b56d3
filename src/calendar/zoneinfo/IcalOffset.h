#pragma once
// libical's offset of a zone at an instant, shared by the zone files' build check and the calendar.

#include <libical/ical.h>

#include <cstdint>

namespace zoneinfo {

// The offset of `zone` from UTC (seconds east) at `instant`. The UTC fields libical looks up are
// computed here: libical's own conversion from seconds costs ten times the look-up.
int libicalOffsetAt(icaltimezone* zone, std::int64_t instant);

}  // namespace zoneinfo
