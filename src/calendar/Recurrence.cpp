#include "calendar/Recurrence.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "calendar/IcalSupport.h"
#include "runtime/StrUtil.h"

namespace calendar {

namespace {

// libical reads broken-down times up to the year 9999; a window beyond that holds nothing it could
// produce, and converting such seconds would overflow its fields.
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z

struct IteratorFree {
  void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using IteratorPtr = std::unique_ptr<icalrecur_iterator, IteratorFree>;

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
  return a - b;
}

// libical moves an iterator to a later start correctly for rules that step by days or more.
bool canMoveStart(const struct icalrecurrencetype& rule) {
  return rule.count == 0 && (rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
                             rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE);
}

bool hasAny(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// For hourly and finer rules it loses their alignment to the first occurrence. Such a rule advances
// its wall clock by a fixed step, so its iterator is made anew from the last step before the window
// instead. That holds for a fixed step and for one that each step expands into the minutes or
// seconds of its period. A COUNT counts from the first occurrence, and libical made anew at a start
// that a limiting part (BYHOUR, BYDAY, ...) or BYSETPOS leaves out starts off the steps: those rules
// are walked from their first occurrence. The step in seconds of the wall clock; 0 when the rule
// must be walked.
std::int64_t wallClockStep(const struct icalrecurrencetype& rule, bool allDay) {
  if (rule.count != 0 || allDay || rule.interval < 1 || rule.rscale != nullptr) return 0;
  if (hasAny(rule.by_hour) || hasAny(rule.by_day) || hasAny(rule.by_month_day) || hasAny(rule.by_year_day) ||
      hasAny(rule.by_week_no) || hasAny(rule.by_month) || hasAny(rule.by_set_pos)) {
    return 0;
  }
  switch (rule.freq) {
    case ICAL_HOURLY_RECURRENCE:
      return 3600 * static_cast<std::int64_t>(rule.interval);
    case ICAL_MINUTELY_RECURRENCE:
      return hasAny(rule.by_minute) ? 0 : 60 * static_cast<std::int64_t>(rule.interval);
    case ICAL_SECONDLY_RECURRENCE:
      return hasAny(rule.by_minute) || hasAny(rule.by_second) ? 0 : rule.interval;
    default:
      return 0;
  }
}

// The earliest wall-clock time (its fields read as UTC seconds) at which an occurrence can start at
// or after `instant`: an occurrence's wall time less the offset in force there is its instant, and
// the offsets in force within a few days of `instant` are those the conversion can use.
std::int64_t earliestWallClockAt(std::int64_t instant, const icaltimezone* zone) {
  constexpr std::int64_t kHalfDay = 43200;
  int smallest = utcOffsetAt(zone, instant);
  for (int half = -6; half <= 6; ++half) smallest = std::min(smallest, utcOffsetAt(zone, instant + half * kHalfDay));
  return instant + smallest;
}

// An iterator over the rule from its last step before `firstWanted` (UTC seconds), or null when the
// rule is to be walked from its first occurrence.
IteratorPtr iteratorNearWindow(const struct icalrecurrencetype& rule, struct icaltimetype first,
                               const icaltimezone* zone, bool allDay, std::int64_t firstWanted) {
  const std::int64_t step = wallClockStep(rule, allDay);
  if (step == 0) return nullptr;
  const std::int64_t firstWall = wallClockSeconds(first, nullptr);
  const std::int64_t wantedWall = earliestWallClockAt(firstWanted, zone);
  if (wantedWall > kLastSecond || wantedWall - firstWall <= step) return nullptr;
  const std::int64_t steps = (wantedWall - 1 - firstWall) / step;
  struct icaltimetype moved = secondsToIcalTime(firstWall + steps * step, nullptr, false);
  moved = icaltime_set_timezone(&moved, const_cast<icaltimezone*>(zone));
  return IteratorPtr(icalrecur_iterator_new(rule, moved));
}

}  // namespace

std::set<std::string> excludedDates(const std::string& exDate) {
  std::set<std::string> dates;
  if (exDate.empty()) return dates;
  for (const std::string& item : StrUtil::split(exDate, ",")) {
    if (!item.empty()) dates.insert(item);
  }
  return dates;
}

bool startsNearWindow(const std::string& rrule, bool allDay) {
  icalerror_clear_errno();
  const struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  const bool accepted = rule.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
  icalerror_clear_errno();
  return accepted && (canMoveStart(rule) || wallClockStep(rule, allDay) != 0);
}

RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, RecurrenceLimits limits,
                                  const std::function<void(std::int64_t)>& take) {
  RecurrenceResult result;
  if (rrule.empty() || dtStart < kFirstSecond || dtStart > kLastSecond) return result;
  icalerror_clear_errno();
  struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  if (rule.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    icalerror_clear_errno();
    return result;
  }
  const icaltimezone* zone = clock.zone != nullptr ? clock.zone : icaltimezone_get_utc_timezone();
  const struct icaltimetype first = secondsToIcalTime(dtStart, zone, clock.allDay);
  // An all-day event's start is its date's midnight; whatever it holds beyond that moves along.
  const std::int64_t timeOfDay = clock.allDay ? dtStart - wallClockSeconds(first, zone) : 0;
  IteratorPtr iterator(icalrecur_iterator_new(rule, first));
  if (!iterator) {
    icalerror_clear_errno();
    return result;
  }
  result.ruleAccepted = true;
  if (duration < 0) duration = 0;

  // An occurrence that began before the window but still lasts at its start belongs to it.
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  if (firstWanted > kLastSecond) return result;
  if (firstWanted > dtStart && canMoveStart(rule)) {
    icalrecur_iterator_set_start(iterator.get(), secondsToIcalTime(firstWanted, zone, clock.allDay));
  } else if (firstWanted > dtStart) {
    if (IteratorPtr near = iteratorNearWindow(rule, first, zone, clock.allDay, firstWanted)) iterator = std::move(near);
  }

  for (;;) {
    if (result.steps >= limits.maxSteps) {
      result.capped = true;
      break;
    }
    const struct icaltimetype next = icalrecur_iterator_next(iterator.get());
    if (icaltime_is_null_time(next)) break;
    ++result.steps;
    const std::int64_t start = wallClockSeconds(next, zone) + timeOfDay;
    if (start > window.end) break;
    if (start < window.start && saturatingSub(start, -duration) < window.start) continue;
    if (!excluded.empty() && excluded.count(localDateDigits(start, dateZone)) != 0) continue;
    if (result.taken >= limits.maxOccurrences) {
      result.overflowed = true;
      break;
    }
    ++result.taken;
    take(start);
  }
  icalerror_clear_errno();
  return result;
}

}  // namespace calendar
