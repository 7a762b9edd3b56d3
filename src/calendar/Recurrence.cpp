#include "calendar/Recurrence.h"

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

// libical moves an iterator to a later start correctly for rules that step by days or more; for
// hourly and finer rules it loses the rule's alignment, so those are walked from their first
// occurrence.
bool canMoveStart(const struct icalrecurrencetype& rule) {
  return rule.count == 0 && (rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
                             rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE);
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
  const IteratorPtr iterator(icalrecur_iterator_new(rule, first));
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
