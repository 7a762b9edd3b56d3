#pragma once
// Reading iCalendar text into event records, and writing records as iCalendar components.
//
// Every reader takes the local zone of the calendar (the manager's zone): floating times, DATE
// values and TZIDs that name no zone are read in it. Times with a TZID are read in that zone (the
// calendar's own VTIMEZONE, the zone data, or a Windows zone name).

#include <libical/ical.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/CalendarRecords.h"
#include "calendar/IcalSupport.h"

namespace calendar {

// Appends one event per VEVENT of the text, in document order. A text that does not parse, is cut
// short or is not UTF-8 gives no event; so does a VEVENT whose start or end could not be read.
// Always 0.
int ParseIcalString(const std::string& text, std::vector<EventRecord>& events, const icaltimezone* localZone);

// The rule stored for an RRULE written `written`: libical's writing of it, the spelling of the rules
// made here, where the rule is accepted as written and libical's writing is accepted too (libical's
// reading of an accepted rule is the rule as written, so both name the same occurrences); the text
// as written otherwise, so that a refused rule stays refused. Two spellings of one accepted rule
// give one text, and that text gives itself.
std::string storedRule(const std::string& written);

// The reminder of the VEVENT: 0 read, 1 there is none, -1 its trigger time cannot be computed.
// AlarmTime is the absolute time of the reminder.
int ParseVAlarm(const ZoneScope& zones, icalcomponent* vevent, AlarmRecord& alarm);

// The attendees of the VEVENT, in order. Always 0.
int ParseAttendees(icalcomponent* vevent, std::vector<AttendeeRecord>& attendees);

// `json` becomes the array of the parsed events. Always 0.
int IcalStringToJson(const std::string& text, nlohmann::json& json, const icaltimezone* localZone);

// A VEVENT of the record. All-day dates are written as dates in `localZone`, other times in UTC.
ComponentPtr EventToVEvent(const EventRecord& event, const icaltimezone* localZone);

// A VCALENDAR (VERSION, PRODID, the METHOD line when not empty) holding a VEVENT per event, in
// libical's canonical order, which leaves out default values such as SEQUENCE:0.
ComponentPtr EventsToVCalendar(const std::vector<EventRecord>& events, const std::string& methodLine,
                               const icaltimezone* localZone);

// The property of a whole iCalendar line ("METHOD:CANCEL", "ORGANIZER;CN=A:mailto:a@x"), with or
// without its line end; null when libical does not accept it cleanly.
PropertyPtr propertyOfLine(const std::string& line);

// The zone of the DTSTART of a VEVENT text (an event's Raw): the zone its TZID names, UTC for a UTC
// time; `localZone` for a floating time or a date, a TZID that names no known zone, or a text
// without DTSTART.
const icaltimezone* startZoneOf(const std::string& veventText, const icaltimezone* localZone);

// The bare address of an ORGANIZER line; empty when there is none.
std::string organizerAddress(const std::string& organizerLine);

}  // namespace calendar
