#include "calendar/recurrence/WeeklyAndCoarserRules.h"

#include <algorithm>
#include <array>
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
        zone_(clock.zone),
        dtStart_(dtStart),
        firstWall_(clock.allDay ? startWall_ : firstWallFrom(dtStart, clock.zone)) {}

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
  // The wall-clock point from which on instances can start at `instant` or later; an all-day
  // instance starts at its date's midnight plus the start's time of day.
  std::int64_t wallFrom(std::int64_t instant) const {
    return firstWallFrom(allDay_ ? saturatingSub(instant, timeOfDay_) : instant, zone_);
  }
  // Counts the instances of the periods from `at` up to `target` (a period before the window), from
  // one count of a cycle of periods, and moves `at` there, or to the period in which the count runs
  // out. The periods read and counted over are added to `result`.
  void countCycles(WalkPoint& at, std::int64_t target, RecurrenceResult& result);
  // The same for periods whose instances follow no cycle, from the instances of each kind of period
  // (PeriodSource::countKey), counted once; at most `maxIdle` periods in a row without one are
  // passed, the step bound being the walk's.
  void countByKinds(WalkPoint& at, std::int64_t target, std::size_t maxIdle, RecurrenceResult& result);
  // How many fewer instances the periods from `from` up to `to` (after DTSTART's) hold than a count
  // of each period's times gives (COUNT counts instants): where the zone's clock jumped forward, a
  // time it skipped names the instant of a time after the jump, which the rule may name too.
  // Raises `last` to the latest time shown by such a period's instances.
  std::int64_t lostToGaps(std::int64_t from, std::int64_t to, std::int64_t& last);
  // Loads what the walk lists at period `k`: the instances from its first day up to the next
  // period's (the span of period `k`). Where SKIP moves dates into a neighbouring period, a date
  // moved into the span of the period before or after is listed there, in its place in time, and a
  // date named by two periods is one instance (RFC 7529 keeps every moved date): the span gathers
  // the instances of period `k` and its two neighbours that lie in it.
  void load(std::int64_t k) {
    if (rule_->movesAcrossPeriods()) {
      loadSpan(k);
    } else {
      loadDates(k);
    }
  }
  void loadSpan(std::int64_t k);
  // The dates of period `k`. A span reads each period three times, as its own and as each
  // neighbour's: the dates of the last three periods read are kept.
  const std::vector<std::int64_t>& periodDates(std::int64_t k) {
    RecentPeriod& recent = recent_[static_cast<std::size_t>(k - floorDiv(k, 3) * 3)];
    if (recent.period != k) {
      rule_->datesOf(k, recent.dates);
      recent.period = k;
    }
    return recent.dates;
  }
  // Whether the span of period `k` may hold an instance, found without looking at days.
  bool mayList(std::int64_t k) const {
    if (rule_->mayHoldDates(k)) return true;
    if (!rule_->movesAcrossPeriods()) return false;
    return (k > 0 && rule_->mayHoldDates(k - 1)) || (k < rule_->lastPeriod() && rule_->mayHoldDates(k + 1));
  }
  // The first of the loaded span's instances that is the rule's own: none before DTSTART.
  std::int64_t firstOwn() const { return firstFrom(startWall_); }
  // Whether the spans of the periods before `k` hold only instances before the wall time `wall`.
  bool periodsBeforeEndBy(std::int64_t k, std::int64_t wall) const { return rule_->firstDay(k) * 86400 <= wall; }
  void loadDates(std::int64_t k) {
    walled_ = false;
    rule_->datesOf(k, dates_);
    const std::int64_t size = static_cast<std::int64_t>(dates_.size()) * rule_->timesPerDate();
    picked_ = rule_->keptIndexes(size, kept_);
    instances_ = picked_ ? static_cast<std::int64_t>(kept_.size()) : size;
  }
  // The wall-clock time of the loaded period's `n`-th instance (counting only those BYSETPOS keeps).
  std::int64_t wallOf(std::int64_t n) const {
    assert(n >= 0 && n < instances_);
    if (walled_) return walls_[static_cast<std::size_t>(n)];
    const std::int64_t index = picked_ ? kept_[static_cast<std::size_t>(n)] : n;
    const std::int64_t perDate = rule_->timesPerDate();
    return dates_[static_cast<std::size_t>(index / perDate)] * 86400 + rule_->timeAt(index % perDate);
  }
  // The first of the loaded period's instances at `wall` or later.
  std::int64_t firstFrom(std::int64_t wall) const {
    return firstAtOrAfter(instances_, [this](std::int64_t n) { return wallOf(n); }, wall);
  }

  // The spans of the loaded period's times from the `n`-th on, and not after the wall time `until`,
  // whose instants may come out of their order or meet, where the zone's clock jumped forward (none
  // for an all-day rule). A walk looks no further than its window: a period of a rule with a large
  // INTERVAL spans centuries, whose offsets libical would work out year by year.
  std::vector<SkippedWalls> disorderedFrom(std::int64_t n, std::int64_t until = kLastWall) const {
    if (allDay_ || n >= instances_ || wallOf(n) > until) return {};
    return disorderedWalls(zone_, wallOf(n), std::min(wallOf(instances_ - 1), until));
  }
  // The distinct instances of the loaded period from its `n`-th on that a walk counts, none before
  // DTSTART's instant and none showing `shownBefore` or earlier; raises `shownBefore` to the latest
  // time they show.
  std::int64_t heldFrom(std::int64_t n, std::int64_t& shownBefore);

  PeriodWalkRule walkRule_;
  bool allDay_;
  std::uint64_t count_;
  std::int64_t timeOfDay_ = 0;
  std::int64_t startWall_;
  std::unique_ptr<PeriodSource> rule_;
  WallInstants instants_;
  const icaltimezone* zone_;
  // DTSTART's instant, before which nothing is an instance, and the first wall time that names it or
  // a later instant (a time the clock skipped just before DTSTART names one after it; the first
  // showing of a repeated hour, an earlier one).
  std::int64_t dtStart_;
  std::int64_t firstWall_;
  std::vector<std::int64_t> dates_;
  std::vector<std::int64_t> kept_;
  bool picked_ = false;
  // A span whose instances BYSETPOS picked, from up to three periods: their wall times, ascending.
  bool walled_ = false;
  std::vector<std::int64_t> walls_;
  std::vector<std::int64_t> spanDates_;
  struct RecentPeriod {
    std::int64_t period = -1;
    std::vector<std::int64_t> dates;
  };
  std::array<RecentPeriod, 3> recent_;
  std::int64_t instances_ = 0;
};

void PeriodExpansion::loadSpan(std::int64_t k) {
  const std::int64_t from = rule_->firstDay(k) * 86400;
  const std::int64_t to = rule_->firstDay(k + 1) * 86400;
  const std::int64_t perDate = rule_->timesPerDate();
  spanDates_.clear();
  walls_.clear();
  bool picked = false;
  for (std::int64_t j = std::max<std::int64_t>(0, k - 1); j <= std::min(k + 1, rule_->lastPeriod()); ++j) {
    if (!rule_->mayHoldDates(j)) continue;
    const std::vector<std::int64_t>& dates = periodDates(j);
    picked = rule_->keptIndexes(static_cast<std::int64_t>(dates.size()) * perDate, kept_);
    if (picked) {
      // BYSETPOS picked within period `j`: its picks are the instances, each at its own time.
      for (const std::int64_t index : kept_) {
        const std::int64_t date = dates[static_cast<std::size_t>(index / perDate)];
        const std::int64_t wall = date * 86400 + rule_->timeAt(index % perDate);
        if (wall >= from && wall < to) walls_.push_back(wall);
      }
    } else {
      // Every date comes at every time: the span's instances are its dates at each time.
      for (const std::int64_t date : dates) {
        if (date * 86400 >= from && date * 86400 < to) spanDates_.push_back(date);
      }
    }
  }
  if (picked) {
    sortDistinct(walls_);
    walled_ = true;
    instances_ = static_cast<std::int64_t>(walls_.size());
    return;
  }
  sortDistinct(spanDates_);
  dates_.swap(spanDates_);
  walled_ = false;
  picked_ = false;
  instances_ = static_cast<std::int64_t>(dates_.size()) * perDate;
}

RecurrenceResult PeriodExpansion::run(std::int64_t duration, const icaltimezone* dateZone, RecurrenceWindow window,
                                      const ExcludedDates& excluded, RecurrenceLimits limits,
                                      const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo) {
  RecurrenceResult result;
  result.ruleAccepted = true;
  const std::int64_t firstWanted = saturatingSub(window.start, duration);
  const std::int64_t wallFrom = this->wallFrom(firstWanted);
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
  // The period whose span holds the window's start.
  const std::int64_t windowPeriod = rule_->periodAtOrBefore(fromDay);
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
      const std::int64_t countedFrom = at.step;
      if (rule_->countingCycle() != 0) {
        countCycles(at, std::min(windowPeriod, lastPeriod), result);
      } else {
        countByKinds(at, std::min(windowPeriod, lastPeriod), limits.maxSteps, result);
      }
      at.counted -= static_cast<std::uint64_t>(lostToGaps(countedFrom, at.step, at.last));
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
    if (!mayList(k)) continue;
    if (boundStops(at, limits, result)) {
      endAt = periodWall - 1;
      break;
    }
    load(k);
    // Nothing before DTSTART's instant is an instance: DTSTART's period lists from the first wall
    // time that names it or a later instant.
    const std::int64_t fromStart = k == 0 ? firstFrom(firstWall_) : firstOwn();
    if (instances_ > fromStart) at.idle = 0;  // the period holds an instance
    // The instances from the `n`-th up to the `end`-th, whose instants follow their order.
    const auto takeInOrder = [&](std::int64_t n, std::int64_t end) {
      // A time a period before named already (the clock skipped a whole date, whose times name the
      // next date's instants) is no instance again.
      if (!allDay_) n = std::min(end, std::max(n, firstFrom(saturatingSub(at.last, -1))));
      // The instances before the window are counted, not produced.
      const std::int64_t skipTo = std::max(n, std::min(end, firstFrom(wallFrom)));
      if (counted && !countPassedOver(at, n, skipTo, count_, [this, &at](std::int64_t j) { at.last = wallOf(j); })) {
        ended = true;
        endAt = at.last;
        return false;
      }
      for (n = skipTo; n < end; ++n) {
        if (counted && at.counted >= count_) {
          ended = true;
          endAt = at.last;
          return false;
        }
        const std::int64_t wall = wallOf(n);
        ++at.counted;
        at.last = wall;
        const Offered offered =
            offerOccurrence(instants_.at(wall), walkRule_.until, duration, dateZone, window, excluded, limits, result,
                            take, allDay_ ? floorDiv(wall, 86400) : kDateOfStart);
        if (offered == Offered::kPastUntil) {
          ended = true;
          endAt = wall;
        }
        if (offered == Offered::kStop || offered == Offered::kPastUntil) return false;
      }
      return true;
    };
    // The instances around a gap: a time the clock skipped is read after the jump, where it may meet
    // a time the rule names there (one instance) or come after later ones.
    const auto takeInTimeOrder = [&](const SkippedWalls& gap, std::int64_t n, std::int64_t end) {
      bool going = true;
      inTimeOrder(
          n, end, [this](std::int64_t j) { return wallOf(j); }, [&gap](std::int64_t wall) { return gap.read(wall); },
          [&](std::int64_t shown, std::int64_t instant) {
            if (instant < dtStart_ || shown <= at.last) return true;
            if (counted && at.counted >= count_) {
              ended = true;
              endAt = at.last;
              going = false;
              return false;
            }
            ++at.counted;
            at.last = shown;
            if (instant < firstWanted && instant < walkRule_.until) return true;
            const Offered offered =
                offerOccurrence(instant, walkRule_.until, duration, dateZone, window, excluded, limits, result, take);
            if (offered == Offered::kPastUntil) {
              ended = true;
              endAt = shown;
            }
            if (offered == Offered::kStop || offered == Offered::kPastUntil) going = false;
            return going;
          });
      return going;
    };
    std::int64_t n = fromStart;
    for (const SkippedWalls& gap : disorderedFrom(n, std::min(endWall, untilWall))) {
      const std::int64_t from = std::max(n, firstFrom(gap.first));
      const std::int64_t to = std::max(from, firstFrom(gap.end + (gap.end - gap.first)));
      more = takeInOrder(n, from) && takeInTimeOrder(gap, from, to);
      if (!more) break;
      n = to;
    }
    if (!more || !takeInOrder(n, instances_)) break;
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
    if (mayList(at.step + j)) {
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

std::int64_t PeriodExpansion::lostToGaps(std::int64_t from, std::int64_t to, std::int64_t& last) {
  if (allDay_ || from >= to) return 0;
  const auto instantOfDay = [this](std::int64_t day) {
    return instants_.at(std::min(std::max(day * 86400, kFirstWall), kLastWall));
  };
  std::int64_t lost = 0;
  std::int64_t done = from;  // the periods before it are looked at
  std::int64_t shownBefore = std::numeric_limits<std::int64_t>::min();
  const std::vector<SkippedWalls> gaps = skippedWalls(
      zone_, saturatingSub(instantOfDay(rule_->firstDay(from)), 2 * 86400), instantOfDay(rule_->firstDay(to)));
  for (const SkippedWalls& gap : gaps) {
    // The periods whose spans hold the gap's days and those of the times after it the skipped ones
    // name.
    const std::int64_t lastWall = gap.end + (gap.end - gap.first) - 1;
    std::int64_t k = std::max({done, from, rule_->periodAtOrBefore(floorDiv(gap.first, 86400))});
    const std::int64_t end = std::min(to, rule_->periodAtOrBefore(floorDiv(lastWall, 86400)) + 1);
    // Instances of earlier periods show earlier times, but for the period just looked at.
    if (k > done) shownBefore = std::numeric_limits<std::int64_t>::min();
    for (; k < end; ++k) {
      if (!mayList(k)) continue;
      load(k);
      const std::int64_t own = firstOwn();
      lost += instances_ - own - heldFrom(own, shownBefore);
      last = std::max(last, shownBefore);
    }
    done = std::max(done, end);
  }
  return lost;
}

std::int64_t PeriodExpansion::heldFrom(std::int64_t n, std::int64_t& shownBefore) {
  return heldInOrder(
      n, instances_, disorderedFrom(n), dtStart_, [this](std::int64_t j) { return wallOf(j); },
      [this](std::int64_t wall) { return firstFrom(wall); }, shownBefore);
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
      if (mayList(reached.step)) {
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
