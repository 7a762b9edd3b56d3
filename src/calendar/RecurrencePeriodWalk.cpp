#include "calendar/RecurrencePeriodWalk.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "calendar/IcalSupport.h"
#include "calendar/RecurrenceDates.h"
#include "calendar/RecurrenceOffer.h"
#include "calendar/RecurrencePeriods.h"

namespace calendar {

namespace {

using dates::floorDiv;
using dates::saturatingSub;

// How far a wall-clock time lies from its instant at most (the largest offsets from UTC, and an
// all-day occurrence's time of day), with room to spare.
constexpr std::int64_t kWallReach = 3 * 86400;

// The instants of wall-clock times of a zone. The times of a date whose offset holds all day are
// moved by that one offset; the others are each read with the zone's data.
class WallInstants {
 public:
  WallInstants(const icaltimezone* zone, bool allDay, std::int64_t timeOfDay)
      : zone_(zone == icaltimezone_get_utc_timezone() ? nullptr : zone), allDay_(allDay), timeOfDay_(timeOfDay) {}

  std::int64_t at(std::int64_t wall) {
    if (allDay_) return saturatingSub(convert(floorDiv(wall, 86400) * 86400), -timeOfDay_);
    if (zone_ == nullptr) return wall;
    const std::int64_t day = floorDiv(wall, 86400);
    if (day != day_) {
      day_ = day;
      const std::int64_t first = convert(day * 86400);
      steady_ = convert(day * 86400 + 86399) - first == 86399;
      shift_ = first - day * 86400;
    }
    return steady_ ? wall + shift_ : convert(wall);
  }

 private:
  std::int64_t convert(std::int64_t wall) const {
    if (zone_ == nullptr) return wall;
    const dates::WallFields f = dates::wallFields(wall);
    struct icaltimetype time = icaltime_null_time();
    time.year = f.year;
    time.month = f.month;
    time.day = f.day;
    time.hour = f.hour;
    time.minute = f.minute;
    time.second = f.second;
    return wallClockSeconds(time, zone_);
  }

  const icaltimezone* zone_;
  bool allDay_;
  std::int64_t timeOfDay_;
  std::int64_t day_ = std::numeric_limits<std::int64_t>::min();
  bool steady_ = false;
  std::int64_t shift_ = 0;
};

// Records that the rule lists nothing at all, so that later expansions need not find it out again.
void rememberNothingComes(RecurrenceMemo* memo) {
  if (memo == nullptr) return;
  memo->ended = true;
  memo->capped = false;
  memo->endAt = std::numeric_limits<std::int64_t>::min();
}

class PeriodExpansion {
 public:
  PeriodExpansion(const PeriodWalkRule& walkRule, std::int64_t dtStart, RecurrenceClock clock)
      : walkRule_(walkRule),
        allDay_(clock.allDay),
        count_(walkRule.rule->count > 0 ? static_cast<std::uint64_t>(walkRule.rule->count) : 0),
        startWall_(startWall(dtStart, clock)),
        rule_(*walkRule.rule, walkRule.interval, dates::wallFields(startWall_), clock.allDay),
        instants_(clock.zone, clock.allDay, timeOfDay_),
        zone_(clock.zone) {}

  RecurrenceResult run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                       const std::set<std::string>& excluded, RecurrenceLimits limits,
                       const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo);

 private:
  // DTSTART on the zone's wall clock; an all-day series starts at its date's midnight, and whatever
  // its start holds beyond that moves along (`timeOfDay_`).
  std::int64_t startWall(std::int64_t dtStart, RecurrenceClock clock) {
    if (!clock.allDay) return dtStart + utcOffsetAt(clock.zone, dtStart);
    const struct icaltimetype date = secondsToIcalTime(dtStart, clock.zone, true);
    timeOfDay_ = dtStart - wallClockSeconds(date, clock.zone);
    return dates::daysFromCivil(date.year, date.month, date.day) * 86400;
  }
  // The wall-clock point from which on instances can start at `instant` or later: where the
  // offset falls back within a day after it, wall times before its own wall time still come after.
  std::int64_t firstWallFrom(std::int64_t instant, const icaltimezone* zone) const {
    if (allDay_) return saturatingSub(instant, kWallReach);
    if (instant < -kLastReach || instant > kLastReach) return instant;
    const int offset = std::min({utcOffsetAt(zone, instant), utcOffsetAt(zone, instant + 43200),
                                 utcOffsetAt(zone, instant + 93600)});
    return instant + offset;
  }
  // Loads period `k`'s dates and the indexes BYSETPOS keeps of its instances.
  void load(std::int64_t k) {
    rule_.datesOf(k, dates_);
    const std::int64_t size = static_cast<std::int64_t>(dates_.size()) * rule_.timesPerDate();
    picked_ = rule_.keptIndexes(size, kept_);
    instances_ = picked_ ? static_cast<std::int64_t>(kept_.size()) : size;
  }
  // The wall-clock time of the loaded period's `n`-th instance (counting only those BYSETPOS keeps).
  std::int64_t wallOf(std::int64_t n) const {
    const std::int64_t index = picked_ ? kept_[static_cast<std::size_t>(n)] : n;
    const std::int64_t perDate = rule_.timesPerDate();
    return dates_[static_cast<std::size_t>(index / perDate)] * 86400 + rule_.timeAt(index % perDate);
  }
  // The first of the loaded period's instances at `wall` or later.
  std::int64_t firstFrom(std::int64_t wall) const {
    std::int64_t low = 0;
    std::int64_t high = instances_;
    while (low < high) {
      const std::int64_t middle = low + (high - low) / 2;
      if (wallOf(middle) < wall) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }

  static constexpr std::int64_t kLastReach = 253402300799 - 2 * 86400;  // instants the zone data can read
  static constexpr std::int64_t kFirstWall = -62135596800 - kWallReach;  // 0001-01-01, with room
  static constexpr std::int64_t kLastWall = 253402300799 + kWallReach;   // 9999-12-31, with room

  PeriodWalkRule walkRule_;
  bool allDay_;
  std::uint64_t count_;
  std::int64_t timeOfDay_ = 0;
  std::int64_t startWall_;
  PeriodRule rule_;
  WallInstants instants_;
  const icaltimezone* zone_;
  std::vector<std::int64_t> dates_;
  std::vector<std::int64_t> kept_;
  bool picked_ = false;
  std::int64_t instances_ = 0;
};

RecurrenceResult PeriodExpansion::run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                                      const std::set<std::string>& excluded, RecurrenceLimits limits,
                                      const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  result.ruleAccepted = true;
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  const std::int64_t wallFrom = firstWallFrom(firstWanted, zone_);
  if (memo != nullptr && memo->ended && wallFrom > memo->endAt) {
    result.capped = memo->capped;
    return result;
  }
  // Whether the rule names an instance at all is found out once for a series.
  if (memo == nullptr || !memo->namesDates) {
    // A rule that names no instance lists nothing without asking libical, which would look for its
    // first occurrence for centuries.
    if (rule_.namesNoInstance()) {
      rememberNothingComes(memo);
      return result;
    }
    if (memo != nullptr) memo->namesDates = true;
  }
  const std::int64_t untilWall = saturatingSub(walkRule_.until, -kWallReach);
  const std::int64_t endWall = saturatingSub(window.end, -kWallReach);
  const bool counted = count_ != 0;
  std::int64_t k = 0;
  std::uint64_t countedBefore = 0;  // instances counted before period k
  std::int64_t last = std::numeric_limits<std::int64_t>::min();  // the last instance counted
  std::size_t idle = 0;  // periods looked at since the last occurrence listed
  if (!counted) {
    const std::int64_t fromDay = floorDiv(std::min(std::max(wallFrom, kFirstWall), kLastWall), 86400);
    k = std::max<std::int64_t>(0, rule_.periodAtOrBefore(fromDay));
  } else if (memo != nullptr && memo->resumeStep > 0 && rule_.firstDay(memo->resumeStep) * 86400 <= wallFrom) {
    k = memo->resumeStep;
    countedBefore = memo->countedBefore;
    last = memo->lastBefore;
    idle = memo->stepsBefore;
  }
  const std::int64_t lastPeriod = rule_.lastPeriod();
  bool ended = false;  // by COUNT, UNTIL or the end of time
  std::int64_t endAt = 0;  // nothing after it is listed, when `ended` or capped
  bool more = true;
  RecurrenceMemo reached;
  for (; more; ++k) {
    if (k > lastPeriod) {
      ended = true;
      endAt = kLastWall;
      break;
    }
    const std::int64_t periodWall = rule_.firstDay(k) * 86400;
    if (periodWall > endWall) break;
    if (periodWall > untilWall) {
      ended = true;
      endAt = untilWall;
      break;
    }
    if (!rule_.mayHoldDates(k)) continue;
    if (idle >= limits.maxSteps) {
      result.capped = true;
      endAt = periodWall - 1;
      break;
    }
    ++idle;
    ++result.steps;
    load(k);
    // Instances before DTSTART are none of the rule's (they lie in its first period).
    const std::int64_t fromStart = periodWall <= startWall_ ? firstFrom(startWall_) : 0;
    std::int64_t n = std::max(fromStart, firstFrom(wallFrom));
    if (counted) {
      // The instances before the window are counted, not produced.
      const auto skipped = static_cast<std::uint64_t>(n - fromStart);
      if (countedBefore + skipped >= count_) {
        if (countedBefore < count_) last = wallOf(fromStart + static_cast<std::int64_t>(count_ - countedBefore) - 1);
        countedBefore = count_;
        ended = true;
        endAt = last;
        break;
      }
      countedBefore += skipped;
      if (n > fromStart) last = wallOf(n - 1);
    }
    for (; n < instances_; ++n) {
      if (counted && countedBefore >= count_) {
        ended = true;
        endAt = last;
        more = false;
        break;
      }
      const std::int64_t wall = wallOf(n);
      ++countedBefore;
      last = wall;
      const std::int64_t occurrence = instants_.at(wall);
      if (occurrence > walkRule_.until) {
        ended = true;
        endAt = wall;
        more = false;
        break;
      }
      const Offered offered = offerOccurrence(occurrence, duration, dateZone, window, excluded, limits, result, take);
      if (offered == Offered::kStop) {
        more = false;
        break;
      }
      if (offered == Offered::kTaken) idle = 0;
    }
    if (counted && more && rule_.firstDay(k + 1) * 86400 <= wallFrom) {
      reached.resumeStep = k + 1;
      reached.countedBefore = countedBefore;
      reached.lastBefore = last;
      reached.stepsBefore = idle;
    }
  }
  if (memo == nullptr) return result;
  if (counted && reached.resumeStep > memo->resumeStep) {
    memo->resumeStep = reached.resumeStep;
    memo->countedBefore = reached.countedBefore;
    memo->lastBefore = reached.lastBefore;
    memo->stepsBefore = reached.stepsBefore;
  }
  // Nothing comes after the end (and a counted walk stopped by the bound stops there every time).
  if (ended || (counted && result.capped)) {
    memo->ended = true;
    memo->capped = result.capped;
    memo->endAt = endAt;
  }
  return result;
}

}  // namespace

RecurrenceResult expandPeriods(const PeriodWalkRule& walkRule, std::int64_t dtStart, std::int64_t duration,
                               RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                               const std::set<std::string>& excluded, RecurrenceLimits limits,
                               const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  return PeriodExpansion(walkRule, dtStart, clock).run(duration, dateZone, window, excluded, limits, take, memo);
}

}  // namespace calendar
