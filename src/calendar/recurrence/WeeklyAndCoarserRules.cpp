#include "calendar/recurrence/WeeklyAndCoarserRules.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "calendar/recurrence/CalendarScales.h"
#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/GregorianPeriods.h"
#include "calendar/recurrence/MemoAndBound.h"
#include "calendar/recurrence/OfferOccurrence.h"
#include "calendar/recurrence/PartLists.h"
#include "calendar/recurrence/PeriodsOfOtherScales.h"
#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WallClock.h"

namespace calendar {

namespace {

using dates::floorDiv;
using dates::saturatingSub;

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
      shift_ = first - day * 86400;
      // One shift holds for the day's times when the offset holds from a day before its first
      // instant (no gap or repeated hour of the zone's clock reaches into the day) to a day after.
      const std::int64_t before = first - 86400;
      steady_ = nextOffsetChange(zone_, before, utcOffsetAt(zone_, before), first + 86400, 2 * 86400) == first + 86400;
    }
    return steady_ ? wall + shift_ : convert(wall);
  }

 private:
  std::int64_t convert(std::int64_t wall) const { return zone_ == nullptr ? wall : instantOfWall(wall, zone_); }

  const icaltimezone* zone_;
  bool allDay_;
  std::int64_t timeOfDay_;
  std::int64_t day_ = std::numeric_limits<std::int64_t>::min();
  bool steady_ = false;
  std::int64_t shift_ = 0;
};

std::unique_ptr<PeriodSource> periodSource(const struct icalrecurrencetype& rule, const dates::WallFields& start,
                                          bool allDay) {
  if (isGregorianScale(rule.rscale)) return std::make_unique<PeriodRule>(rule, start, allDay);
  return std::make_unique<ScalePeriodRule>(rule, start, allDay);
}

class PeriodExpansion {
 public:
  PeriodExpansion(const PeriodWalkRule& walkRule, std::int64_t dtStart, RecurrenceClock clock)
      : walkRule_(walkRule),
        allDay_(clock.allDay),
        count_(walkRule.rule->count > 0 ? static_cast<std::uint64_t>(walkRule.rule->count) : 0),
        startWall_(startWall(dtStart, clock)),
        rule_(periodSource(*walkRule.rule, dates::wallFields(startWall_), clock.allDay)),
        instants_(clock.zone, clock.allDay, timeOfDay_),
        zone_(clock.zone) {}

  RecurrenceResult run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                       const ExcludedDates& excluded, RecurrenceLimits limits,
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
  // Counts the instances of the periods from `at` up to `target` (a period before the window), from
  // one count of a cycle of periods, and moves `at` there, or to the period in which the count runs
  // out. The periods read and counted over are added to `result`.
  void countCycles(WalkPoint& at, std::int64_t target, RecurrenceResult& result);
  // The same for periods whose instances follow no cycle, from the instances of each kind of period
  // (PeriodSource::countKey), counted once; at most `maxIdle` periods in a row without one are
  // passed, the step bound being the walk's.
  void countByKinds(WalkPoint& at, std::int64_t target, std::size_t maxIdle, RecurrenceResult& result);
  // Loads period `k`'s dates and the indexes BYSETPOS keeps of its instances. Where SKIP moves dates
  // into a neighbouring month, the instances the period before already has are left to it
  // (`firstIndex_`): a date is one instance, however many periods name it.
  void load(std::int64_t k) {
    firstIndex_ = 0;
    std::int64_t previousLast = std::numeric_limits<std::int64_t>::min();
    if (rule_->movesAcrossPeriods() && k > 0) {
      loadDates(k - 1);
      if (instances_ != 0) previousLast = wallOf(instances_ - 1);
    }
    loadDates(k);
    if (previousLast >= startWall_) firstIndex_ = firstFrom(previousLast + 1);
  }
  // The first of the loaded period's instances that is the rule's own: not one the period before
  // holds, and none before DTSTART (they lie in its first period, or a date SKIP moved back lies
  // just before the next).
  std::int64_t firstOwn() const { return std::max(firstIndex_, firstFrom(startWall_)); }
  // Whether the periods before `k` hold only instances before the wall time `wall`: a date SKIP
  // moves forward lies in the month after its period's.
  bool periodsBeforeEndBy(std::int64_t k, std::int64_t wall) const {
    return rule_->firstDay(k + (rule_->movesAcrossPeriods() ? 1 : 0)) * 86400 <= wall;
  }
  void loadDates(std::int64_t k) {
    rule_->datesOf(k, dates_);
    const std::int64_t size = static_cast<std::int64_t>(dates_.size()) * rule_->timesPerDate();
    picked_ = rule_->keptIndexes(size, kept_);
    instances_ = picked_ ? static_cast<std::int64_t>(kept_.size()) : size;
  }
  // The wall-clock time of the loaded period's `n`-th instance (counting only those BYSETPOS keeps).
  std::int64_t wallOf(std::int64_t n) const {
    assert(n >= 0 && n < instances_);
    const std::int64_t index = picked_ ? kept_[static_cast<std::size_t>(n)] : n;
    const std::int64_t perDate = rule_->timesPerDate();
    return dates_[static_cast<std::size_t>(index / perDate)] * 86400 + rule_->timeAt(index % perDate);
  }
  // The first of the loaded period's instances at `wall` or later.
  std::int64_t firstFrom(std::int64_t wall) const {
    return firstAtOrAfter(instances_, [this](std::int64_t n) { return wallOf(n); }, wall);
  }

  static constexpr std::int64_t kLastReach = kLastSecond - 2 * 86400;  // instants the zone data can read

  PeriodWalkRule walkRule_;
  bool allDay_;
  std::uint64_t count_;
  std::int64_t timeOfDay_ = 0;
  std::int64_t startWall_;
  std::unique_ptr<PeriodSource> rule_;
  WallInstants instants_;
  const icaltimezone* zone_;
  std::vector<std::int64_t> dates_;
  std::vector<std::int64_t> kept_;
  bool picked_ = false;
  std::int64_t instances_ = 0;
  std::int64_t firstIndex_ = 0;  // the loaded period's first instance of its own
};

RecurrenceResult PeriodExpansion::run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                                      const ExcludedDates& excluded, RecurrenceLimits limits,
                                      const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  result.ruleAccepted = true;
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  const std::int64_t wallFrom = firstWallFrom(firstWanted, zone_);
  const bool counted = count_ != 0;
  WalkMemo walkMemo(memo, counted);
  if (walkMemo.endedBefore(wallFrom, result)) return result;
  // Whether the rule names an instance at all is found out once for a series.
  if (memo == nullptr || !memo->namesDates) {
    // A rule that names no instance lists nothing without asking libical, which would look for its
    // first occurrence for centuries.
    if (rule_->namesNoInstance()) {
      rememberNothingComes(memo);
      return result;
    }
    if (memo != nullptr) memo->namesDates = true;
  }
  const std::int64_t untilWall = saturatingSub(walkRule_.until, -kWallReach);
  const std::int64_t endWall = saturatingSub(window.end, -kWallReach);
  const std::int64_t fromDay = floorDiv(std::min(std::max(wallFrom, kFirstWall), kLastWall), 86400);
  // The period of the window's start; a date SKIP moves forward lies in the month after its period's.
  const std::int64_t windowPeriod = rule_->periodAtOrBefore(fromDay) - (rule_->movesAcrossPeriods() ? 1 : 0);
  WalkPoint at;  // `last`: the wall time of the last instance counted
  if (!counted) {
    at.step = std::max<std::int64_t>(0, windowPeriod);
  } else {
    walkMemo.resume(at, [this, wallFrom](std::int64_t k) { return periodsBeforeEndBy(k, wallFrom); });
  }
  const std::int64_t lastPeriod = rule_->lastPeriod();
  bool ended = false;  // by COUNT, UNTIL or the end of time
  std::int64_t endAt = 0;  // nothing after it is listed, when `ended` or capped
  bool more = true;
  bool cyclesCounted = !counted;
  for (; more; ++at.step) {
    // The whole cycles of periods before the window are counted, not walked (DTSTART's own period
    // is walked: it holds no instance before DTSTART; with SKIP moving dates across periods so is
    // the next, which may share a date with it).
    if (!cyclesCounted && at.step > (rule_->movesAcrossPeriods() ? 1 : 0)) {
      cyclesCounted = true;
      if (rule_->countingCycle() != 0) {
        countCycles(at, std::min(windowPeriod, lastPeriod), result);
      } else {
        countByKinds(at, std::min(windowPeriod, lastPeriod), limits.maxSteps, result);
      }
      if (periodsBeforeEndBy(at.step, wallFrom)) walkMemo.pass(at);
    }
    const std::int64_t k = at.step;
    if (k > lastPeriod) {
      ended = true;
      endAt = kLastWall;
      break;
    }
    const std::int64_t periodWall = rule_->firstDay(k) * 86400;
    if (periodWall > endWall) break;
    if (periodWall > untilWall) {
      ended = true;
      endAt = untilWall;
      break;
    }
    if (!rule_->mayHoldDates(k)) continue;
    if (boundStops(at, limits, result)) {
      endAt = periodWall - 1;
      break;
    }
    load(k);
    const std::int64_t fromStart = firstOwn();
    std::int64_t n = std::max(fromStart, firstFrom(wallFrom));
    if (instances_ > fromStart) at.idle = 0;  // the period holds an instance
    // The instances before the window are counted, not produced.
    if (counted && !countPassedOver(at, fromStart, n, count_, [this, &at](std::int64_t j) { at.last = wallOf(j); })) {
      ended = true;
      endAt = at.last;
      break;
    }
    for (; n < instances_; ++n) {
      if (counted && at.counted >= count_) {
        ended = true;
        endAt = at.last;
        more = false;
        break;
      }
      const std::int64_t wall = wallOf(n);
      ++at.counted;
      at.last = wall;
      const Offered offered = offerOccurrence(instants_.at(wall), walkRule_.until, duration, dateZone, window,
                                              excluded, limits, result, take);
      if (offered == Offered::kPastUntil) {
        ended = true;
        endAt = wall;
      }
      if (offered == Offered::kStop || offered == Offered::kPastUntil) {
        more = false;
        break;
      }
    }
    if (more && periodsBeforeEndBy(k + 1, wallFrom)) {
      WalkPoint next = at;
      ++next.step;
      walkMemo.pass(next);
    }
  }
  walkMemo.finish(ended, result.capped, endAt);
  return result;
}

void PeriodExpansion::countCycles(WalkPoint& at, std::int64_t target, RecurrenceResult& result) {
  const std::int64_t cycle = rule_->countingCycle();
  if (target - at.step < cycle || at.counted >= count_) return;
  result.countedOver += static_cast<std::size_t>(cycle);
  // The instances of the cycle's first periods, counted once.
  std::vector<std::uint64_t> before(static_cast<std::size_t>(cycle) + 1, 0);
  for (std::int64_t j = 0; j < cycle; ++j) {
    std::uint64_t instances = 0;
    if (rule_->mayHoldDates(at.step + j)) {
      load(at.step + j);
      instances = static_cast<std::uint64_t>(instances_ - firstOwn());
    }
    before[static_cast<std::size_t>(j) + 1] = before[static_cast<std::size_t>(j)] + instances;
  }
  const auto countedTo = [&](std::int64_t k) {
    const std::int64_t periods = k - at.step;
    return static_cast<std::uint64_t>(periods / cycle) * before.back() +
           before[static_cast<std::size_t>(periods % cycle)];
  };
  // The walk goes on from the window's period, or from the one in which the count runs out.
  std::int64_t reached = target;
  if (at.counted + countedTo(reached) >= count_) {
    std::int64_t low = at.step;
    while (reached - low > 1) {
      const std::int64_t middle = low + (reached - low) / 2;
      (at.counted + countedTo(middle) < count_ ? low : reached) = middle;
    }
    reached = low;
  }
  if (reached <= at.step) return;
  result.countedOver += static_cast<std::size_t>(reached - at.step);
  const std::uint64_t instances = countedTo(reached);
  at.step = reached;
  at.counted += instances;
  at.last = rule_->firstDay(at.step) * 86400 - 1;
  if (instances != 0) at.idle = 0;
}

void PeriodExpansion::countByKinds(WalkPoint& at, std::int64_t target, std::size_t maxIdle,
                                   RecurrenceResult& result) {
  std::unordered_map<std::uint64_t, std::uint64_t> held;  // the instances of a period of each kind
  WalkPoint reached = at;
  for (; reached.step < target; ++reached.step) {
    ++result.countedOver;
    const std::uint64_t kind = rule_->countKey(reached.step);
    if (kind == 0) break;
    auto found = held.find(kind);
    if (found == held.end()) {
      std::uint64_t instances = 0;
      if (rule_->mayHoldDates(reached.step)) {
        load(reached.step);
        instances = static_cast<std::uint64_t>(instances_ - firstOwn());
      }
      found = held.emplace(kind, instances).first;
    }
    // The period in which the count runs out, or the bound may stop the walk, is walked.
    if (reached.counted + found->second >= count_) break;
    if (found->second == 0 && reached.idle + 1 >= maxIdle) break;
    reached.counted += found->second;
    reached.idle = found->second == 0 ? reached.idle + 1 : 0;
  }
  if (reached.step == at.step) return;
  reached.last = rule_->firstDay(reached.step) * 86400 - 1;
  at = reached;
}

}  // namespace

RecurrenceResult expandPeriods(const PeriodWalkRule& walkRule, std::int64_t dtStart, std::int64_t duration,
                               RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                               const ExcludedDates& excluded, RecurrenceLimits limits,
                               const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  return PeriodExpansion(walkRule, dtStart, clock).run(duration, dateZone, window, excluded, limits, take, memo);
}

}  // namespace calendar
