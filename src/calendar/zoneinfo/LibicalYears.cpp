#include "calendar/zoneinfo/LibicalYears.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "calendar/zoneinfo/CivilTime.h"

namespace zoneinfo {

namespace {

// The last cycle libical covers begins with this year; an onset is a wall-clock time of the zone,
// hence the year to spare before it.
constexpr int kFirstRepeatedYear = kLibicalLastYear + 1 - 400;

bool beforeRepeatedYears(const struct icaltimetype& time) { return time.year < kFirstRepeatedYear - 1; }

// How many steps of a rule of `frequency` a Gregorian cycle holds (0 for none it knows).
std::int64_t stepsPerCycle(icalrecurrencetype_frequency frequency) {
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

bool ruleRepeats(const struct icalrecurrencetype& rule) {
  if (!icaltime_is_null_time(rule.until)) return beforeRepeatedYears(rule.until);
  if (rule.count != 0) return false;
  if (rule.rscale != nullptr && strcasecmp(rule.rscale, "GREGORIAN") != 0) return false;
  const std::int64_t steps = stepsPerCycle(rule.freq);
  const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
  return steps != 0 && steps % interval == 0;
}

bool observanceRepeats(icalcomponent* observance) {
  for (icalproperty* property = icalcomponent_get_first_property(observance, ICAL_ANY_PROPERTY);
       property != nullptr; property = icalcomponent_get_next_property(observance, ICAL_ANY_PROPERTY)) {
    switch (icalproperty_isa(property)) {
      case ICAL_DTSTART_PROPERTY:
        if (!beforeRepeatedYears(icalproperty_get_dtstart(property))) return false;
        break;
      case ICAL_RDATE_PROPERTY: {
        const struct icaldatetimeperiodtype onset = icalproperty_get_rdate(property);
        if (!beforeRepeatedYears(icaltime_is_null_time(onset.time) ? onset.period.start : onset.time)) return false;
        break;
      }
      case ICAL_RRULE_PROPERTY:
        if (!ruleRepeats(icalproperty_get_rrule(property))) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::int64_t libicalEnd() {
  static const std::int64_t end = daysFromCivil(kLibicalLastYear + 1, 1, 1) * kSecondsPerDay;
  return end;
}

bool repeatsEachGregorianCycle(icaltimezone* zone) {
  icalcomponent* definition = icaltimezone_get_component(zone);
  if (definition == nullptr) return false;
  // libical walks a component's parts with a cursor kept in the component: two threads reading one
  // zone here at once would move each other's.
  static std::mutex cursor;
  const std::lock_guard<std::mutex> lock(cursor);
  for (icalcomponent* part = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT); part != nullptr;
       part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(part);
    if ((kind == ICAL_XSTANDARD_COMPONENT || kind == ICAL_XDAYLIGHT_COMPONENT) && !observanceRepeats(part)) {
      return false;
    }
  }
  return true;
}

std::int64_t coveredInstant(icaltimezone* zone, std::int64_t instant) {
  const std::int64_t end = libicalEnd();
  if (instant < end || !repeatsEachGregorianCycle(zone)) return instant;
  const std::int64_t cycles = (instant - end) / kGregorianCycle + 1;
  return instant - cycles * kGregorianCycle;
}

std::vector<CoveredSpan> coveredSpans(icaltimezone* zone, std::int64_t from, std::int64_t to) {
  std::vector<CoveredSpan> spans;
  const std::int64_t end = libicalEnd();
  if (from < std::min(to, end)) spans.push_back({from, std::min(to, end), 0});
  if (to <= end) return spans;
  if (!repeatsEachGregorianCycle(zone)) {
    spans.push_back({std::max(from, end), to, 0});
    return spans;
  }
  // Each cycle after libical's years, moved onto the last one it covers.
  for (std::int64_t first = std::max(from, end); first < to;) {
    const std::int64_t cycles = (first - end) / kGregorianCycle + 1;
    const std::int64_t cycleEnd = end + cycles * kGregorianCycle;
    const std::int64_t spanEnd = std::min(to, cycleEnd);
    spans.push_back({first, spanEnd, cycles * kGregorianCycle});
    first = spanEnd;
  }
  return spans;
}

}  // namespace zoneinfo
