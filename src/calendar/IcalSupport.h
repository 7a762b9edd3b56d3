#pragma once
// libical set-up, ownership and the conversions between iCalendar times and seconds, shared by the
// calendar's readers and writers.
//
// libical's zone data comes from the installation's "config/zoneinfo" folder (generated at build
// time from the system's tzdata). It is switched on once per process, before any thread uses
// libical: the service's start-up calls ensureIcalReady before its worker pool exists, and every
// calendar entry point calls it again (a no-op after the first).

#include <libical/ical.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// wallClockSeconds, utcOffsetAt and secondsToIcalTime, shared with the recurrence engine.
#include "calendar/recurrence/WallClock.h"

namespace calendar {

// Switches libical to the zone folder of `installDir` ("config/zoneinfo" under it) and reads its
// table of zones, and the lunisolar scales' months to the tables of its "config/scalemonths"; only
// the first call in the process decides the folders.
void ensureIcalReady(const std::string& installDir);
// The same with the running executable's folder.
void ensureIcalReady();
// The zone folder the first ensureIcalReady chose; empty before it.
std::string zoneFolder();

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

struct PropertyFree {
  void operator()(icalproperty* property) const { icalproperty_free(property); }
};
using PropertyPtr = std::unique_ptr<icalproperty, PropertyFree>;

// Texts libical hands over with ownership (its *_r functions), as std::string; empty for null.
std::string takeText(char* text);
std::string componentText(icalcomponent* component);
std::string propertyText(icalproperty* property);

// The zone named by `tzid` in libical's zone data ("UTC" and "GMT" included), or null. A name
// listed in zones.tab whose file is missing gives a zone without a TZID: that is "not found" too.
icaltimezone* builtinZone(const std::string& tzid);

// Frees a zone of ours and what was kept beside it (zoneOfComponent).
struct ZoneFree {
  void operator()(icaltimezone* zone) const;
};
using ZonePtr = std::unique_ptr<icaltimezone, ZoneFree>;

// A zone of the VTIMEZONE `vtimezone` (a copy of it), with what the calendar reads of its definition
// beyond libical's offsets read before anyone else can reach it (zoneinfo/ZoneFacts.h); null when
// libical does not take it.
ZonePtr zoneOfComponent(icalcomponent* vtimezone);

// The zones the times of one calendar text are read in. A TZID names, in this order: the text's own
// VTIMEZONE of that name, the zone data, a Windows zone name ("China Standard Time") mapped to its
// IANA zone. Expanding a VTIMEZONE's rules costs more than reading thousands of events, and
// producers send the same definitions again and again: each distinct definition is expanded once
// per process and kept.
class ZoneScope {
 public:
  ZoneScope(icalcomponent* root, const icaltimezone* localZone);
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

  // Null when the TZID names no zone.
  icaltimezone* zoneOf(const std::string& tzid) const;
  const icaltimezone* local() const { return local_; }

 private:
  std::map<std::string, icaltimezone*> own_;
  std::vector<ZonePtr> unkept_;  // definitions past the process's bound, for this text only
  const icaltimezone* local_;
};

// Seconds since 1970 (UTC) of a DATE or DATE-TIME value of `property`: a UTC value as it is, a value
// with a TZID in that zone (the local zone when the TZID names none), a floating value in the local
// zone, a DATE as midnight of that date in the local zone. 0 for a null time. A null local zone
// reads as UTC.
std::int64_t valueSeconds(const ZoneScope& zones, icalproperty* property, struct icaltimetype value);

// Whether the fields of a date or date-time name a real calendar time (month 1-12, a day of that
// month on the proleptic Gregorian calendar, hour below 24, minute below 60, second up to a leap
// second).
bool isRealTime(const struct icaltimetype& value);

// The text with its folded lines joined: every line break followed by one blank or tab loses both,
// whatever octets stand around it (a fold may split a UTF-8 character).
std::string unfoldLines(const std::string& text);

// The text with its lines folded anew: joined first (unfoldLines), then every line longer than 75
// octets folded before a character, never inside one. What libical reads is the same; its parser
// takes time quadratic in the length of a physical line, and a fold inside a character leaves
// lines that are not UTF-8.
std::string refoldLines(const std::string& text);

// The eight-digit date ("20240315") of the instant in `zone` (UTC when null).
std::string localDateDigits(std::int64_t seconds, const icaltimezone* zone);

// Whether the text is valid UTF-8 (iCalendar is UTF-8 by definition).
bool isValidUtf8(const std::string& text);

// The bare address of a mail text: the part inside "<...>" when there is one, without a "mailto:"
// prefix (any case), trimmed and in lower case. Empty when there is no address.
std::string bareAddress(const std::string& text);

}  // namespace calendar
