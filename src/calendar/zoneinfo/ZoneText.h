#pragma once
// The VTIMEZONE of a zone, written from its compiled tzdata so that it gives the zone's offset at
// every instant of the covered years: every transition as it is (an observance per kind of change,
// its dates as RDATEs), and the rule the data keeps to the end as yearly RRULEs when iCalendar can
// say it, else its transitions as RDATEs to the end of the covered years.

#include <cstdint>
#include <string>

#include "calendar/zoneinfo/TzifFile.h"

namespace zoneinfo {

// The years whose offsets the zone files give.
constexpr int kFirstCoveredYear = 1970;
constexpr int kLastCoveredYear = 2100;

// The VCALENDAR text (CRLF lines) holding the VTIMEZONE of `name`, whose TZID is `tzidPrefix` and
// the name. False, with `error`, when the zone's footer rule cannot be read.
bool zoneCalendarText(const std::string& name, const std::string& tzidPrefix, const TzifZone& zone,
                      std::string& text, std::string& error);

}  // namespace zoneinfo
