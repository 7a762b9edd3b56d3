/*
 * Reads a VTIMEZONE's STANDARD and DAYLIGHT parts into ZoneFacts. These say whether every onset
 * and rule end comes before libical's repeated cycle, give the earliest DTSTART, and hold the
 * observances as ZoneOnsets when the zone does not repeat. Facts are kept in a process-wide map
 * from zone address, guarded by a shared mutex. zoneFacts first looks in the map under a shared
 * lock. On a miss it reads a clone of the zone's component, and it stores the result only for
 * libical's built-in zones.
 */
#include "calendar/zoneinfo/ZoneFacts.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/LibicalYears.h"

namespace zoneinfo {

namespace {

// The last cycle libical covers begins with this year; an onset is a wall-clock time of the zone,
// hence the year to spare before it.
constexpr int kFirstRepeatedYear = kLibicalLastYear + 1 - 400;

// A time passes only when its year is at most kFirstRepeatedYear - 2. The spare year covers a
// wall-clock time whose UTC instant falls in the next year.
bool beforeRepeatedYears(const struct icaltimetype& time) { return time.year < kFirstRepeatedYear - 1; }

// How many steps of a rule of `frequency` a Gregorian cycle holds (0 for none it knows).
std::int64_t stepsPerCycle(icalrecurrencetype_frequency frequency) {
  // Seconds of one 400-year cycle divided by seconds per day gives 146097 days. 146097 / 7 = 20871
  // exactly, which is why weeks fit a whole number of times.
  constexpr std::int64_t kDays = kGregorianCycle / 86400;
  switch (frequency) {
    case ICAL_YEARLY_RECURRENCE: return 400;
    case ICAL_MONTHLY_RECURRENCE: return 400 * 12;
    case ICAL_WEEKLY_RECURRENCE: return kDays / 7;
    case ICAL_DAILY_RECURRENCE: return kDays;
    case ICAL_HOURLY_RECURRENCE: return kDays * 24;
    case ICAL_MINUTELY_RECURRENCE: return kDays * 24 * 60;
    case ICAL_SECONDLY_RECURRENCE: return kGregorianCycle;
    default: return 0;
  }
}

// A rule with UNTIL repeats only if it ends before the repeated years. A rule with COUNT never
// counts as repeating. Otherwise the interval must divide the cycle's steps: YEARLY with
// INTERVAL=3 gives 400 % 3 = 1, so instances shift from cycle to cycle, while INTERVAL=2 repeats.
// An unset interval of 0 is taken as 1.
bool ruleRepeats(const struct icalrecurrencetype& rule) {
  if (!icaltime_is_null_time(rule.until)) return beforeRepeatedYears(rule.until);
  if (rule.count != 0) return false;
  if (rule.rscale != nullptr && strcasecmp(rule.rscale, "GREGORIAN") != 0) return false;
  const std::int64_t steps = stepsPerCycle(rule.freq);
  const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
  return steps != 0 && steps % interval == 0;
}

// The time's fields are read as UTC and its zone is ignored; a DATE counts from its midnight.
std::int64_t wallOf(const struct icaltimetype& time) {
  CivilTime civil{time.year, time.month, time.day, 0, 0, 0};
  if (!time.is_date) {
    civil.hour = time.hour;
    civil.minute = time.minute;
    civil.second = time.second;
  }
  return secondsFromCivil(civil);
}

// One STANDARD or DAYLIGHT part: whether it repeats, and what its onsets are.
struct ObservanceRead {
  // Both flags start true and are cleared by any property that breaks them. `started` records that
  // a DTSTART was seen.
  bool repeats = true;
  bool readable = true;
  bool started = false;
  ZoneObservance observance;
};

ObservanceRead readObservance(icalcomponent* part) {
  ObservanceRead read;
  std::vector<struct icaltimetype> rdates;
  std::vector<struct icalrecurrencetype> rules;
  for (icalproperty* property = icalcomponent_get_first_property(part, ICAL_ANY_PROPERTY); property != nullptr;
       property = icalcomponent_get_next_property(part, ICAL_ANY_PROPERTY)) {
    switch (icalproperty_isa(property)) {
      case ICAL_DTSTART_PROPERTY: {
        const struct icaltimetype start = icalproperty_get_dtstart(property);
        if (!beforeRepeatedYears(start)) read.repeats = false;
        read.observance.startWall = wallOf(start);
        read.started = true;
        break;
      }
      case ICAL_TZOFFSETFROM_PROPERTY: read.observance.offsetFrom = icalproperty_get_tzoffsetfrom(property); break;
      case ICAL_TZOFFSETTO_PROPERTY: read.observance.offsetTo = icalproperty_get_tzoffsetto(property); break;
      case ICAL_RDATE_PROPERTY: {
        const struct icaldatetimeperiodtype onset = icalproperty_get_rdate(property);
        // An RDATE given as a PERIOD uses the period's start as its onset.
        rdates.push_back(icaltime_is_null_time(onset.time) ? onset.period.start : onset.time);
        if (!beforeRepeatedYears(rdates.back())) read.repeats = false;
        break;
      }
      case ICAL_RRULE_PROPERTY:
        rules.push_back(icalproperty_get_rrule(property));
        if (!ruleRepeats(rules.back())) read.repeats = false;
        break;
      default:
        break;
    }
  }
  // The offsets are known only once every property is read.
  for (const struct icaltimetype& rdate : rdates) {
    // A local RDATE is a wall-clock time in the offset before it, so 02:00 with TZOFFSETFROM 3600
    // becomes 01:00 UTC. A UTC RDATE is already an instant.
    read.observance.rdates.push_back(wallOf(rdate) - (icaltime_is_utc(rdate) ? 0 : read.observance.offsetFrom));
  }
  for (const struct icalrecurrencetype& rule : rules) {
    OnsetRule onsetRule;
    // One unreadable rule makes the whole observance unreadable.
    if (!readOnsetRule(rule, read.observance.offsetFrom, onsetRule)) read.readable = false;
    read.observance.rules.push_back(std::move(onsetRule));
  }
  return read;
}

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

// Never destroyed: calendar threads may still read zones while the process ends.
std::shared_mutex& keptGuard = *new std::shared_mutex();
// The shared_ptr values let a reader keep its facts after forgetZoneFacts erases them.
auto& kept = *new std::unordered_map<const icaltimezone*, std::shared_ptr<const ZoneFacts>>();  // under keptGuard

}  // namespace

// For a null definition it returns the default facts, with repeats and readable both false.
std::shared_ptr<const ZoneFacts> readZoneFacts(icalcomponent* definition) {
  auto facts = std::make_shared<ZoneFacts>();
  if (definition == nullptr) return facts;
  facts->repeats = true;
  facts->readable = true;
  std::vector<ZoneObservance> observances;
  std::int64_t first = INT64_MAX;
  for (icalcomponent* part = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT); part != nullptr;
       part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(part);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    ObservanceRead read = readObservance(part);
    facts->repeats = facts->repeats && read.repeats;
    facts->readable = facts->readable && read.readable && read.started;
    // An observance without a DTSTART pulls `first` down to INT64_MIN.
    first = std::min(first, read.started ? read.observance.startWall : INT64_MIN);
    observances.push_back(std::move(read.observance));
  }
  // With no observance at all, `first` stays INT64_MAX and becomes INT64_MIN.
  facts->firstOnsetWall = first == INT64_MAX ? INT64_MIN : first;
  facts->readable = facts->readable && !observances.empty();
  // Onsets are built only for zones that do not repeat; repeating zones need no onsets of their
  // own.
  if (facts->readable && !facts->repeats) facts->onsets = ZoneOnsets(std::move(observances));
  return facts;
}

void keepZoneFacts(const icaltimezone* zone, std::shared_ptr<const ZoneFacts> facts) {
  const std::unique_lock<std::shared_mutex> lock(keptGuard);
  kept[zone] = std::move(facts);
}

void forgetZoneFacts(const icaltimezone* zone) {
  const std::unique_lock<std::shared_mutex> lock(keptGuard);
  kept.erase(zone);
}

std::shared_ptr<const ZoneFacts> zoneFacts(const icaltimezone* zone) {
  {
    const std::shared_lock<std::shared_mutex> lock(keptGuard);
    if (const auto found = kept.find(zone); found != kept.end()) return found->second;
  }
  // The libical getters used here take a non-const zone.
  icaltimezone* writable = const_cast<icaltimezone*>(zone);
  // A copy reads the definition's lists as they are, without the cursors libical moves.
  const std::unique_ptr<icalcomponent, ComponentFree> copy(
      writable != nullptr && icaltimezone_get_component(writable) != nullptr
          ? icalcomponent_new_clone(icaltimezone_get_component(writable))
          : nullptr);
  std::shared_ptr<const ZoneFacts> facts = readZoneFacts(copy.get());
  const char* location = writable != nullptr ? icaltimezone_get_location(writable) : nullptr;
  // Facts are kept only when the zone is the built-in zone found again under its own location. Any
  // other zone's address could later belong to another zone.
  if (location == nullptr || icaltimezone_get_builtin_timezone(location) != writable) return facts;
  const std::unique_lock<std::shared_mutex> lock(keptGuard);
  // emplace keeps facts another thread stored between the two locks, so every caller gets the same
  // object.
  return kept.emplace(zone, std::move(facts)).first->second;
}

}  // namespace zoneinfo
