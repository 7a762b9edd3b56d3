/*
 * Converts iCalendar text into EventRecords and EventRecords back into libical components.
 * ParseIcalString refolds and checks the text, parses it with libical, gathers the VEVENTs (a bare
 * one, those of one calendar, or those of every calendar under an XROOT), skips any whose times
 * were dropped or are unreal, and fills one record per VEVENT through eventOf, which reads times
 * through the ZoneScope and calls ParseAttendees and ParseVAlarm. When the plain text search finds
 * exactly as many VEVENTs as libical, each record's rule and Raw text are then taken from the
 * producer's own slice, paired by index. EventToVEvent and EventsToVCalendar go the other way,
 * returning components owned by ComponentPtr.
 */
#include "calendar/IcalConvert.h"

#include <strings.h>

#include <cstring>

#include "calendar/RecurrenceRuleCheck.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

namespace calendar {

namespace {

// The length given to a date (all-day) event that has neither DTEND nor DURATION.
constexpr std::int64_t kSecondsPerDay = 86400;

std::string textOr(const char* text) { return text != nullptr ? text : std::string(); }

// The parameter as libical writes it, name included ("ROLE=CHAIR"), which is the form
// AttendeeRecord keeps and withoutName strips on the way back; empty when the property has no such
// parameter.
std::string parameterText(icalproperty* property, icalparameter_kind kind) {
  icalparameter* parameter = icalproperty_get_first_parameter(property, kind);
  return parameter != nullptr ? takeText(icalparameter_as_ical_string_r(parameter)) : std::string();
}

// The whole property line (name, parameters and value), the form in which Status, Organizer and an
// alarm's action are stored.
std::string firstPropertyLine(icalcomponent* component, icalproperty_kind kind) {
  return propertyText(icalcomponent_get_first_property(component, kind));
}

// A VEVENT whose start, end or duration libical had to drop would be stored at a wrong time.
bool lostItsTimes(icalcomponent* vevent) {
  // libical reports what it could not read as X-LIC-ERROR properties of the component; a VEVENT
  // counts as damaged when any such error text mentions one of the three time properties.
  for (icalproperty* error = icalcomponent_get_first_property(vevent, ICAL_XLICERROR_PROPERTY); error != nullptr;
       error = icalcomponent_get_next_property(vevent, ICAL_XLICERROR_PROPERTY)) {
    const std::string text = textOr(icalproperty_get_xlicerror(error));
    for (const char* name : {"DTSTART", "DTEND", "DURATION"}) {
      if (text.find(name) != std::string::npos) return true;
    }
  }
  return false;
}

// The first of the VEVENT's times whose fields name no real date or time (month 13, hour 99):
// libical keeps such fields as written and its conversions would carry them into another day.
// Empty when they are all real.
std::string unrealTime(icalcomponent* vevent) {
  // Only DTSTART and DTEND are checked; the offending property's line is returned so that the
  // caller can log it.
  for (const icalproperty_kind kind : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY}) {
    icalproperty* property = icalcomponent_get_first_property(vevent, kind);
    if (property == nullptr) continue;
    const struct icaltimetype value = icalvalue_get_datetime(icalproperty_get_value(property));
    if (!icaltime_is_null_time(value) && !isRealTime(value)) return propertyText(property);
  }
  return std::string();
}

std::int64_t timeOf(const ZoneScope& zones, icalcomponent* vevent, icalproperty_kind kind,
                    bool* isDate = nullptr) {
  icalproperty* property = icalcomponent_get_first_property(vevent, kind);
  // An absent property gives 0, the records' "not set"; isDate is then left untouched, so the
  // caller must initialise it.
  if (property == nullptr) return 0;
  const struct icaltimetype value = icalvalue_get_datetime(icalproperty_get_value(property));
  // is_date marks a DATE value without a time of day, which is what makes an event all-day.
  if (isDate != nullptr) *isDate = value.is_date != 0;
  return valueSeconds(zones, property, value);
}

// RFC 5545: without DTEND an event lasts its DURATION; a date event without either lasts one day.
std::int64_t endOf(const ZoneScope& zones, icalcomponent* vevent, std::int64_t start, bool allDay) {
  // A present DTEND always wins over DURATION, whatever it holds.
  if (icalcomponent_get_first_property(vevent, ICAL_DTEND_PROPERTY) != nullptr) {
    return timeOf(zones, vevent, ICAL_DTEND_PROPERTY);
  }
  // Without a start there is nothing to add a duration to, so the end is not set either.
  if (start == 0) return 0;
  if (icalproperty* duration = icalcomponent_get_first_property(vevent, ICAL_DURATION_PROPERTY)) {
    // For example a start of 1000 with DURATION:PT1H gives an end of 4600.
    return start + icaldurationtype_as_int(icalproperty_get_duration(duration));
  }
  // A date-time event with neither DTEND nor DURATION ends at the instant it starts.
  return allDay ? start + kSecondsPerDay : start;
}

// Each excluded instant as its date in the local zone, where the occurrences are matched.
std::string exDatesOf(const ZoneScope& zones, icalcomponent* vevent) {
  std::vector<std::string> dates;
  for (icalproperty* exdate = icalcomponent_get_first_property(vevent, ICAL_EXDATE_PROPERTY); exdate != nullptr;
       exdate = icalcomponent_get_next_property(vevent, ICAL_EXDATE_PROPERTY)) {
    const struct icaltimetype value = icalproperty_get_exdate(exdate);
    if (icaltime_is_null_time(value)) continue;
    // The conversion is to the local zone, so an instant late in the UTC day can become the next
    // date in a zone ahead of UTC.
    dates.push_back(localDateDigits(valueSeconds(zones, exdate, value), zones.local()));
  }
  return StrUtil::join(dates, ",");
}

std::string ruleOf(icalcomponent* vevent) {
  // Only the first RRULE is read, in libical's own writing; ParseIcalString replaces it with the
  // written rule when the VEVENT's text is at hand.
  icalproperty* rrule = icalcomponent_get_first_property(vevent, ICAL_RRULE_PROPERTY);
  if (rrule == nullptr) return std::string();
  struct icalrecurrencetype recurrence = icalproperty_get_rrule(rrule);
  return takeText(icalrecurrencetype_as_string_r(&recurrence));
}

// The logical lines of an iCalendar text: folded lines joined, line ends dropped.
std::vector<std::string> unfoldedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    // CRLF line ends lose their CR as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A continuation line starts with one space or tab, which is dropped; such a line at the very
    // start of the text stays a line of its own.
    if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      lines.back() += line.substr(1);
    } else {
      lines.push_back(std::move(line));
    }
    // After the last line, end equals the text's size, so from passes it and the loop ends.
    from = end + 1;
  }
  return lines;
}

bool namedLine(const std::string& line, const char* name) {
  const std::size_t length = std::strlen(name);
  // The name is matched without regard to case and must be followed by ':' or ';', so a longer
  // name that merely starts the same does not match.
  return line.size() > length && ::strncasecmp(line.c_str(), name, length) == 0 &&
         (line[length] == ':' || line[length] == ';');
}

// The value of the VEVENT's own first RRULE as its producer wrote it. libical's reading would be
// another rule where it reads the text otherwise (BYDAY=0MO as every Monday, INTERVAL=86400 as
// 20864) and none where it refuses the text; the rule is judged on what was written. Empty without
// an RRULE.
std::string writtenRule(const std::string& veventText) {
  // BEGIN:VEVENT raises the depth to 1 and a nested BEGIN:VALARM to 2, so an RRULE inside a nested
  // component is ignored; END lines lower it again.
  int depth = 0;
  for (const std::string& line : unfoldedLines(veventText)) {
    if (namedLine(line, "BEGIN")) ++depth;
    if (namedLine(line, "END")) --depth;
    if (depth != 1 || !namedLine(line, "RRULE")) continue;
    // Parameters may hold a quoted ':'.
    bool quoted = false;
    // Scanning starts just after "RRULE"; the first ':' outside double quotes ends the parameters.
    // A line without one yields an empty rule.
    for (std::size_t i = 5; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == ':' && !quoted) return line.substr(i + 1);
    }
    return std::string();
  }
  return std::string();
}

// The text of each VEVENT as the producer wrote it, in document order: slicing the text costs a
// fraction of writing each component out again.
std::vector<std::string> veventTexts(const std::string& text) {
  // The search is exact and case-sensitive: a VEVENT spelled otherwise is not found, the counts
  // then differ from libical's, and the slices go unused.
  static const std::string kBegin = "BEGIN:VEVENT";
  static const std::string kEnd = "END:VEVENT";
  std::vector<std::string> texts;
  // Each search resumes after the previous slice, so VEVENTs are taken in order and none twice.
  for (std::size_t begin = text.find(kBegin); begin != std::string::npos; begin = text.find(kBegin, begin)) {
    std::size_t end = text.find(kEnd, begin);
    // A BEGIN without a matching END ends the slicing.
    if (end == std::string::npos) break;
    end += kEnd.size();
    while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) ++end;
    texts.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return texts;
}

EventRecord eventOf(const ZoneScope& zones, icalcomponent* vevent, const std::string& methodLine) {
  EventRecord event;
  event.Method = methodLine;
  event.Summary = textOr(icalcomponent_get_summary(vevent));
  event.Uid = textOr(icalcomponent_get_uid(vevent));
  event.Description = textOr(icalcomponent_get_description(vevent));
  event.Location = textOr(icalcomponent_get_location(vevent));
  // SEQUENCE is read only when present; otherwise the record keeps 0.
  if (icalcomponent_get_first_property(vevent, ICAL_SEQUENCE_PROPERTY) != nullptr) {
    event.Sequence = icalcomponent_get_sequence(vevent);
  }
  event.Status = firstPropertyLine(vevent, ICAL_STATUS_PROPERTY);
  event.Organizer = firstPropertyLine(vevent, ICAL_ORGANIZER_PROPERTY);
  // LAST-MODIFIED is read only when the calendar carries a METHOD line.
  if (!methodLine.empty()) event.LastModified = timeOf(zones, vevent, ICAL_LASTMODIFIED_PROPERTY);
  event.TimeStamp = timeOf(zones, vevent, ICAL_DTSTAMP_PROPERTY);
  bool allDay = false;
  event.DTStart = timeOf(zones, vevent, ICAL_DTSTART_PROPERTY, &allDay);
  event.AllDay = allDay;
  // The end depends on the start and on whether DTSTART was a date, so it is computed after both.
  event.DTEnd = endOf(zones, vevent, event.DTStart, allDay);
  event.RRule = ruleOf(vevent);
  event.ExDate = exDatesOf(zones, vevent);
  ParseAttendees(vevent, event.Atts);
  event.HasAttendee = static_cast<int>(event.Atts.size());
  AlarmRecord alarm;
  if (ParseVAlarm(zones, vevent, alarm) == 0) {
    // ParseVAlarm gives an absolute time; the record keeps an offset from the start, for example
    // an alarm at 9100 for a start at 10000 is stored as -900. On any other return the alarm stays
    // default and HasAlarm stays 0.
    alarm.AlarmTime -= event.DTStart;
    event.Alarm = alarm;
    event.HasAlarm = 1;
  }
  return event;
}

// The VEVENTs of a parsed text: those of its calendar, of every calendar of a multi-calendar text,
// or the text itself when it is a bare VEVENT.
std::vector<icalcomponent*> veventsOf(icalcomponent* root) {
  std::vector<icalcomponent*> vevents;
  // A text that is itself a VEVENT yields just that component.
  if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) {
    vevents.push_back(root);
    return vevents;
  }
  // Any other root is taken as the calendar itself, unless it is an XROOT holding several
  // VCALENDARs, whose VEVENTs are gathered calendar by calendar.
  std::vector<icalcomponent*> calendars{root};
  if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    calendars.clear();
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
      calendars.push_back(c);
    }
  }
  for (icalcomponent* calendar : calendars) {
    for (icalcomponent* v = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); v != nullptr;
         v = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
      vevents.push_back(v);
    }
  }
  return vevents;
}

void addProperty(icalcomponent* component, icalproperty* property) {
  // propertyOfLine gives null for an empty or unparsable line; such a line is then simply left
  // out.
  if (property != nullptr) icalcomponent_add_property(component, property);
}

void addLine(icalcomponent* component, const std::string& line) {
  addProperty(component, propertyOfLine(line).release());
}

// "ROLE=CHAIR" -> "CHAIR"; a text without the name is taken as the value itself.
std::string withoutName(const std::string& text, const char* name) {
  const std::size_t length = std::strlen(name);
  // A text that does not start with the name, including a shorter one, is returned unchanged.
  return text.compare(0, length, name) == 0 ? text.substr(length) : text;
}

icalproperty* attendeeOf(const AttendeeRecord& attendee) {
  icalproperty* property = icalproperty_new_attendee(attendee.Email.c_str());
  if (!attendee.Name.empty()) icalproperty_add_parameter(property, icalparameter_new_cn(attendee.Name.c_str()));
  if (!attendee.Role.empty()) {
    // A name is mapped through libical's shared enum table; only a result strictly between
    // ICAL_ROLE_X and ICAL_ROLE_NONE is a real role, and any other text adds no ROLE parameter.
    const int role = icalparameter_string_to_enum(withoutName(attendee.Role, "ROLE=").c_str());
    if (role > ICAL_ROLE_X && role < ICAL_ROLE_NONE) {
      icalproperty_add_parameter(property, icalparameter_new_role(static_cast<icalparameter_role>(role)));
    }
  }
  if (!attendee.Rsvp.empty()) {
    // libical returns null for a value it refuses, and then no RSVP is added.
    if (icalparameter* rsvp =
            icalparameter_new_from_value_string(ICAL_RSVP_PARAMETER, withoutName(attendee.Rsvp, "RSVP=").c_str())) {
      icalproperty_add_parameter(property, rsvp);
    }
  }
  if (!attendee.Partstat.empty()) {
    const int partstat = icalparameter_string_to_enum(withoutName(attendee.Partstat, "PARTSTAT=").c_str());
    if (partstat > ICAL_PARTSTAT_X && partstat < ICAL_PARTSTAT_NONE) {
      icalproperty_add_parameter(property,
                                 icalparameter_new_partstat(static_cast<icalparameter_partstat>(partstat)));
    }
  }
  return property;
}

}  // namespace

PropertyPtr propertyOfLine(const std::string& line) {
  std::string trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  // Trailing line ends are stripped first; a line that is empty after that gives a null property.
  if (trimmed.empty()) return nullptr;
  // Folded: a line of megabytes (a Status, an Organizer) costs libical time quadratic in its length.
  return PropertyPtr(icalproperty_new_from_string(refoldLines(trimmed).c_str()));
}

namespace {

// The DTSTART line of a VEVENT text, its folds joined; empty when there is none.
std::string dtStartLine(const std::string& text) {
  static const std::string kName = "DTSTART";
  for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + kName.size())) {
    // Only an occurrence at the start of a line and followed by ':' or ';' is the DTSTART
    // property; text elsewhere that merely contains the name is skipped.
    const bool lineStart = at == 0 || text[at - 1] == '\n';
    const std::size_t after = at + kName.size();
    if (!lineStart || after >= text.size() || (text[after] != ':' && text[after] != ';')) continue;
    std::size_t end = text.find('\n', at);
    // Continuation lines starting with a space or tab belong to the property and are joined by
    // unfoldLines.
    while (end != std::string::npos && end + 1 < text.size() && (text[end + 1] == ' ' || text[end + 1] == '\t')) {
      end = text.find('\n', end + 1);
    }
    return unfoldLines(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return std::string();
}

}  // namespace

// The zone the VEVENT's start is written in: UTC for a time ending in Z, the zone of its TZID when
// that name resolves, and localZone for every other case (no or unparsable DTSTART, a date, a
// floating time, an unknown TZID).
const icaltimezone* startZoneOf(const std::string& veventText, const icaltimezone* localZone) {
  const std::string line = dtStartLine(veventText);
  if (line.empty()) return localZone;
  const PropertyPtr start = propertyOfLine(line);
  if (!start || icalproperty_isa(start.get()) != ICAL_DTSTART_PROPERTY) return localZone;
  const struct icaltimetype value = icalproperty_get_dtstart(start.get());
  if (icaltime_is_null_time(value) || value.is_date) return localZone;
  if (icaltime_is_utc(value)) return icaltimezone_get_utc_timezone();
  icalparameter* tzid = icalproperty_get_first_parameter(start.get(), ICAL_TZID_PARAMETER);
  const char* name = tzid != nullptr ? icalparameter_get_tzid(tzid) : nullptr;
  if (name == nullptr) return localZone;
  // The scope here has no parsed root, only the local zone, to resolve the name with.
  const ZoneScope zones(nullptr, localZone);
  const icaltimezone* zone = zones.zoneOf(name);
  return zone != nullptr ? zone : localZone;
}

std::string organizerAddress(const std::string& organizerLine) {
  const PropertyPtr organizer = propertyOfLine(organizerLine);
  // An empty or non-ORGANIZER line gives an empty address.
  if (!organizer || icalproperty_isa(organizer.get()) != ICAL_ORGANIZER_PROPERTY) return std::string();
  return bareAddress(textOr(icalproperty_get_organizer(organizer.get())));
}

// Appends one record per ATTENDEE in the order of the properties, without clearing the vector
// first; always returns 0. The address keeps its mailto: prefix, and role, RSVP and PARTSTAT keep
// their parameter names.
int ParseAttendees(icalcomponent* vevent, std::vector<AttendeeRecord>& attendees) {
  for (icalproperty* property = icalcomponent_get_first_property(vevent, ICAL_ATTENDEE_PROPERTY);
       property != nullptr; property = icalcomponent_get_next_property(vevent, ICAL_ATTENDEE_PROPERTY)) {
    AttendeeRecord attendee;
    if (icalparameter* cn = icalproperty_get_first_parameter(property, ICAL_CN_PARAMETER)) {
      attendee.Name = textOr(icalparameter_get_cn(cn));
    }
    attendee.Email = textOr(icalproperty_get_attendee(property));
    attendee.Role = parameterText(property, ICAL_ROLE_PARAMETER);
    attendee.Rsvp = parameterText(property, ICAL_RSVP_PARAMETER);
    attendee.Partstat = parameterText(property, ICAL_PARTSTAT_PARAMETER);
    attendees.push_back(std::move(attendee));
  }
  return 0;
}

// Reads only the first VALARM. Returns 1 without one, -1 when it has no TRIGGER or its relative
// trigger has no start to count from, and 0 when read; alarm is written only on 0.
int ParseVAlarm(const ZoneScope& zones, icalcomponent* vevent, AlarmRecord& alarm) {
  icalcomponent* valarm = icalcomponent_get_first_component(vevent, ICAL_VALARM_COMPONENT);
  if (valarm == nullptr) return 1;
  icalproperty* trigger = icalcomponent_get_first_property(valarm, ICAL_TRIGGER_PROPERTY);
  if (trigger == nullptr) return -1;
  const struct icaltriggertype when = icalproperty_get_trigger(trigger);
  std::int64_t time = 0;
  // An absolute trigger (VALUE=DATE-TIME) gives the time directly.
  if (!icaltime_is_null_time(when.time)) {
    time = valueSeconds(zones, trigger, when.time);
  } else {
    icalparameter* related = icalproperty_get_first_parameter(trigger, ICAL_RELATED_PARAMETER);
    // A relative trigger counts from the start unless RELATED=END, which counts from the end as
    // endOf derives it.
    const bool fromEnd = related != nullptr && icalparameter_get_related(related) == ICAL_RELATED_END;
    bool allDay = false;
    const std::int64_t start = timeOf(zones, vevent, ICAL_DTSTART_PROPERTY, &allDay);
    if (start == 0) return -1;
    const std::int64_t anchor = fromEnd ? endOf(zones, vevent, start, allDay) : start;
    // For example a start of 36000 with TRIGGER:-PT15M gives 36000 - 900 = 35100.
    time = anchor + icaldurationtype_as_int(when.duration);
  }
  alarm.Uid = textOr(icalcomponent_get_uid(valarm));
  alarm.Summary = textOr(icalcomponent_get_summary(valarm));
  alarm.Description = textOr(icalcomponent_get_description(valarm));
  alarm.ActionType = firstPropertyLine(valarm, ICAL_ACTION_PROPERTY);
  alarm.Trigger = propertyText(trigger);
  alarm.AlarmTime = time;
  return 0;
}

std::string storedRule(const std::string& written) {
  // A rule that is not accepted as written is kept as written.
  if (!checkRecurrenceRule(written).accepted) return written;
  // libical's error state is cleared before and after the parse, so that a refusal here does not
  // linger into later calls.
  icalerror_clear_errno();
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(written.c_str());
  icalerror_clear_errno();
  std::string libicalText;
  if (rule.freq != ICAL_NO_RECURRENCE) libicalText = takeText(icalrecurrencetype_as_string_r(&rule));
  // The scale's name is libical's copy.
  if (rule.rscale != nullptr) icalmemory_free_buffer(rule.rscale);
  // libical's writing replaces the rule only when it found a frequency and its text is accepted
  // too; otherwise the written rule stays.
  return !libicalText.empty() && checkRecurrenceRule(libicalText).accepted ? libicalText : written;
}

// Appends to events and returns 0 in every case, including text that is empty, not UTF-8 or
// unparsable; each refusal is logged instead.
int ParseIcalString(const std::string& text, std::vector<EventRecord>& events, const icaltimezone* localZone) {
  ensureIcalReady();
  if (text.empty()) return 0;
  // Lines are folded at any octet, also inside a UTF-8 character: folded anew, the character is
  // whole again, and no line is long enough to slow the parser down.
  const std::string refolded = refoldLines(text);
  if (!isValidUtf8(refolded)) {
    LOG_ERROR("iCalendar text of %zu bytes is not UTF-8: no event read", text.size());
    return 0;
  }
  const ComponentPtr root(icalparser_parse_string(refolded.c_str()));
  if (!root) {
    LOG_ERROR("iCalendar text of %zu bytes does not parse (cut short or malformed): no event read", text.size());
    return 0;
  }
  // The calendar's METHOD line is given to every event it holds.
  const std::string methodLine = firstPropertyLine(root.get(), ICAL_METHOD_PROPERTY);
  const std::vector<icalcomponent*> vevents = veventsOf(root.get());
  const ZoneScope zones(root.get(), localZone);
  // Where the producer's spelling hides a VEVENT from the plain search, libical writes them out.
  std::vector<std::string> texts = veventTexts(refolded);
  // Slices and libical's VEVENTs are paired by index only when their counts match; otherwise each
  // event keeps libical's rule and text.
  const bool sliced = texts.size() == vevents.size();
  for (std::size_t i = 0; i < vevents.size(); ++i) {
    icalcomponent* vevent = vevents[i];
    // Skipped VEVENTs are logged by UID and add no record.
    if (lostItsTimes(vevent)) {
      LOG_ERROR("VEVENT %s skipped: its start or end cannot be read", textOr(icalcomponent_get_uid(vevent)).c_str());
      continue;
    }
    if (const std::string unreal = unrealTime(vevent); !unreal.empty()) {
      std::string line = unreal;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      LOG_ERROR("VEVENT %s skipped: %s is no real date-time", textOr(icalcomponent_get_uid(vevent)).c_str(),
                line.c_str());
      continue;
    }
    events.push_back(eventOf(zones, vevent, methodLine));
    // The rule is judged as written (a rule libical reads otherwise is refused, and lists nothing);
    // without the VEVENT's own text, libical's writing is all there is.
    if (sliced) {
      const std::string written = writtenRule(texts[i]);
      if (!written.empty()) events.back().RRule = storedRule(written);
    }
    // Raw is the producer's own VEVENT text when sliced, libical's writing of the component
    // otherwise.
    events.back().Raw = sliced ? std::move(texts[i]) : componentText(vevent);
  }
  return 0;
}

// Always 0; json becomes an array of the events read, empty when none were.
int IcalStringToJson(const std::string& text, nlohmann::json& json, const icaltimezone* localZone) {
  std::vector<EventRecord> events;
  ParseIcalString(text, events, localZone);
  json = events;
  return 0;
}

ComponentPtr EventToVEvent(const EventRecord& event, const icaltimezone* localZone) {
  ensureIcalReady();
  ComponentPtr vevent(icalcomponent_new_vevent());
  icalcomponent* v = vevent.get();
  if (!event.Uid.empty()) addProperty(v, icalproperty_new_uid(event.Uid.c_str()));
  if (!event.Location.empty()) addProperty(v, icalproperty_new_location(event.Location.c_str()));
  if (!event.Summary.empty()) addProperty(v, icalproperty_new_summary(event.Summary.c_str()));
  if (!event.Description.empty()) addProperty(v, icalproperty_new_description(event.Description.c_str()));
  if (!event.Organizer.empty()) addLine(v, event.Organizer);
  // All-day times are written as dates in the local zone, all others as UTC date-times.
  const icaltimezone* zone = event.AllDay ? localZone : icaltimezone_get_utc_timezone();
  // A time of 0 means not set and adds no property.
  if (event.DTStart != 0) addProperty(v, icalproperty_new_dtstart(secondsToIcalTime(event.DTStart, zone, event.AllDay)));
  if (event.DTEnd != 0) addProperty(v, icalproperty_new_dtend(secondsToIcalTime(event.DTEnd, zone, event.AllDay)));
  const icaltimezone* utc = icaltimezone_get_utc_timezone();
  if (event.TimeStamp != 0) addProperty(v, icalproperty_new_dtstamp(secondsToIcalTime(event.TimeStamp, utc, false)));
  if (event.LastModified != 0) {
    addProperty(v, icalproperty_new_lastmodified(secondsToIcalTime(event.LastModified, utc, false)));
  }
  // SEQUENCE is always written, 0 included.
  addProperty(v, icalproperty_new_sequence(event.Sequence));
  // RRULE, Status and Organizer are parsed back from whole lines; a line libical refuses is
  // dropped.
  if (!event.RRule.empty()) addLine(v, "RRULE:" + event.RRule);
  if (!event.Status.empty()) addLine(v, event.Status);
  if (!event.ExDate.empty()) {
    // Each stored eight-digit date becomes its own EXDATE line; empty items from stray commas are
    // skipped.
    for (const std::string& item : StrUtil::split(event.ExDate, ",")) {
      if (!item.empty()) addLine(v, "EXDATE:" + item);
    }
  }
  // Attendees and the alarm are written only when their flags are set, whatever the lists hold.
  if (event.HasAttendee != 0) {
    for (const AttendeeRecord& attendee : event.Atts) addProperty(v, attendeeOf(attendee));
  }
  if (event.HasAlarm != 0) {
    icalcomponent* valarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
    // The alarm's time lives in its stored TRIGGER line; AlarmTime is not used here. DESCRIPTION
    // is added even when empty.
    addLine(valarm, event.Alarm.Trigger);
    addLine(valarm, event.Alarm.ActionType);
    addProperty(valarm, icalproperty_new_description(event.Alarm.Description.c_str()));
    icalcomponent_add_component(v, valarm);
  }
  return vevent;
}

ComponentPtr EventsToVCalendar(const std::vector<EventRecord>& events, const std::string& methodLine,
                               const icaltimezone* localZone) {
  ComponentPtr calendar(icalcomponent_new_vcalendar());
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid("-//TUVO//PLIMO2//EN"));
  if (!methodLine.empty()) addLine(calendar.get(), methodLine);
  for (const EventRecord& event : events) {
    // release() hands each VEVENT to the calendar, which owns it from then on.
    icalcomponent_add_component(calendar.get(), EventToVEvent(event, localZone).release());
  }
  // libical's normalisation reorders the calendar's properties and components before it is
  // returned.
  icalcomponent_normalize(calendar.get());
  return calendar;
}

}  // namespace calendar
