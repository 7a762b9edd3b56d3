/*
 * Recomputes the stored instants of events after the zone data changed. `EarlierZoneData` reads a
 * zone's older VTIMEZONE from a file named by its location and caches it, a missing one included.
 * `recomputedInstants` parses an event's text twice: once as is, and once wrapped by
 * `withEarlierZones` in a calendar that carries the older definitions under the TZIDs the event
 * uses. Only an event whose stored start and end equal the older reading takes the new one.
 */
#include "calendar/ZoneRecompute.h"


#include <set>
#include <vector>

#include "calendar/IcalConvert.h"
#include "runtime/FileUtil.h"

namespace calendar {

icaltimezone* EarlierZoneData::earlierOf(const icaltimezone* present) {
  // The cast only suits libical's non-const API; the zone is not changed here.
  icaltimezone* zone = const_cast<icaltimezone*>(present);
  if (zone == nullptr || zone == icaltimezone_get_utc_timezone()) return nullptr;
  const char* location = icaltimezone_get_location(zone);
  if (location == nullptr || location[0] == '\0') return nullptr;
  // Earlier lookups are cached by location, failed ones as null, so each file is read at most
  // once.
  const auto found = zones_.find(location);
  if (found != zones_.end()) return found->second.get();
  ZonePtr earlier;
  std::string text;
  FileUtil::readFile(folder_ + "/" + location + ".ics", text);
  const ComponentPtr calendar(text.empty() ? nullptr : icalparser_parse_string(text.c_str()));
  icalcomponent* vtimezone =
      calendar ? icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT) : nullptr;
  if (vtimezone != nullptr) earlier = zoneOfComponent(vtimezone);
  // The map owns the zone, and map nodes do not move, so the returned pointer lasts as long as the
  // object.
  return zones_.emplace(location, std::move(earlier)).first->second.get();
}

namespace {

// Every TZID the text's properties name, those of its reminders included.
std::set<std::string> tzidsOf(icalcomponent* component) {
  // Recurses into subcomponents, so TZIDs of inner components such as reminders are found too.
  std::set<std::string> tzids;
  for (icalproperty* property = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
    if (icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
      if (const char* name = icalparameter_get_tzid(tzid)) tzids.insert(name);
    }
  }
  for (icalcomponent* inner = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); inner != nullptr;
       inner = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    const std::set<std::string> more = tzidsOf(inner);
    tzids.insert(more.begin(), more.end());
  }
  return tzids;
}

// The event text in a calendar that defines each zone it names as the earlier zone data did.
std::string withEarlierZones(const std::string& raw, const icaltimezone* localZone, EarlierZoneData& earlier) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  const ComponentPtr event(icalparser_parse_string(refoldLines(raw).c_str()));
  const ZoneScope present(nullptr, localZone);
  // When the text does not parse, no definitions are added and the raw text is wrapped alone.
  for (const std::string& tzid : event ? tzidsOf(event.get()) : std::set<std::string>()) {
    // Each TZID is first resolved with the present data, and that zone's earlier definition is
    // looked up by location.
    icaltimezone* zone = earlier.earlierOf(present.zoneOf(tzid));
    if (zone == nullptr) continue;
    const ComponentPtr definition(icalcomponent_new_clone(icaltimezone_get_component(zone)));
    icalproperty* name = icalcomponent_get_first_property(definition.get(), ICAL_TZID_PROPERTY);
    if (name == nullptr) continue;
    // The clone is renamed to the TZID the event uses, so the event's references resolve to the
    // earlier definition.
    icalproperty_set_tzid(name, tzid.c_str());
    text += componentText(definition.get());
  }
  text += raw;
  // Guarantees the closing line starts on its own line.
  if (!raw.empty() && raw.back() != '\n') text += "\r\n";
  return text + "END:VCALENDAR\r\n";
}

}  // namespace

bool recomputedInstants(const EventRecord& stored, const std::string& raw, const icaltimezone* localZone,
                        EarlierZoneData& earlier, EventRecord& updated) {
  const icaltimezone* earlierLocal = earlier.earlierOf(localZone);
  std::vector<EventRecord> present;
  std::vector<EventRecord> before;
  ParseIcalString(raw, present, localZone);
  ParseIcalString(withEarlierZones(raw, localZone, earlier), before,
                  earlierLocal != nullptr ? earlierLocal : localZone);
  // Anything other than exactly one event from each reading is treated as no change.
  if (present.size() != 1 || before.size() != 1) return false;
  const EventRecord& now = present.front();
  const EventRecord& then = before.front();
  // A stored start or end that differs from the earlier reading means the event was moved or read
  // another way, so it is left alone.
  if (stored.DTStart != then.DTStart || stored.DTEnd != then.DTEnd) return false;
  updated = stored;
  updated.DTStart = now.DTStart;
  updated.DTEnd = now.DTEnd;
  // Excluded dates change only when the stored ones match the earlier reading; otherwise they keep
  // their stored value even when the start and end move.
  if (stored.ExDate == then.ExDate) updated.ExDate = now.ExDate;
  return updated.DTStart != stored.DTStart || updated.DTEnd != stored.DTEnd || updated.ExDate != stored.ExDate;
}

}  // namespace calendar
