#include "calendar/zoneinfo/RuleOnsets.h"

#include <algorithm>
#include <mutex>

#include "calendar/zoneinfo/CivilTime.h"

namespace zoneinfo {

namespace {

constexpr std::int64_t kOneDay = kSecondsPerDay;

std::uint32_t bitOf(int n) { return std::uint32_t{1} << n; }

// The parts of a rule that pick days, as sets of bits.
struct DayFilter {
  bool byMonth = false;
  std::uint32_t months = 0;       // bit m for a month m it names (every month without BYMONTH)
  bool byMonthDay = false;
  std::uint32_t fromStart = 0;    // bit d for BYMONTHDAY=d
  std::uint32_t fromEnd = 0;      // bit d for BYMONTHDAY=-d
  bool byDay = false;
  std::uint32_t everyOne = 0;     // bit w for a weekday w named without a position
  std::uint32_t nthFromStart[7] = {};  // bit n for the n-th weekday w of the month, at [w]
  std::uint32_t nthFromEnd[7] = {};    // bit n for the n-th from its end

  explicit DayFilter(const OnsetRule& rule) {
    byMonth = !rule.months.empty();
    for (const int month : rule.months) months |= bitOf(month);
    if (!byMonth) months = 0x1FFE;
    byMonthDay = !rule.monthDays.empty();
    for (const int day : rule.monthDays) {
      if (day >= 1 && day <= 31) fromStart |= bitOf(day);
      if (day <= -1 && day >= -31) fromEnd |= bitOf(-day);
    }
    byDay = !rule.weekdays.empty();
    for (const auto& [position, weekday] : rule.weekdays) {
      // A month holds no sixth one of a weekday: such a position names no day.
      if (position == 0) everyOne |= bitOf(weekday);
      if (position >= 1 && position <= 5) nthFromStart[weekday] |= bitOf(position);
      if (position <= -1 && position >= -5) nthFromEnd[weekday] |= bitOf(-position);
    }
  }

  bool namesMonth(int month) const { return (months & bitOf(month)) != 0; }

  // Whether day `day` of a month of `length` days, a `weekday`, passes BYMONTHDAY and BYDAY (a
  // numbered BYDAY counts in the month).
  bool passes(int day, int length, int weekday) const {
    if (byMonthDay && ((fromStart & bitOf(day)) | (fromEnd & bitOf(length - day + 1))) == 0) return false;
    if (!byDay) return true;
    return (everyOne & bitOf(weekday)) != 0 || (nthFromStart[weekday] & bitOf((day - 1) / 7 + 1)) != 0 ||
           (nthFromEnd[weekday] & bitOf((length - day) / 7 + 1)) != 0;
  }
};

// How many periods of a step a block of the counts holds: a block is about as many days as the
// walk back over one costs, whatever the step.
std::int64_t blockPeriodsOf(OnsetRule::Step step) {
  switch (step) {
    case OnsetRule::Step::kYear: return 1;
    case OnsetRule::Step::kMonth: return 8;
    case OnsetRule::Step::kWeek: return 32;
    case OnsetRule::Step::kDay: return 256;
  }
  return 1;
}

}  // namespace

// A rule's periods (a year, month, week or day of its interval), numbered from DTSTART's, and the
// days of each that the rule names.
class RulePeriods {
 public:
  RulePeriods(const OnsetRule& rule, std::int64_t startWall)
      : step_(rule.step),
        interval_(rule.interval),
        filter_(rule),
        plainDays_(rule.monthDays.empty() && rule.weekdays.empty()),
        startDay_(floorDiv(startWall, kOneDay)),
        start_(civilFromSeconds(startDay_ * kOneDay)),
        startWeekday_(weekdayOfDays(startDay_)),
        firstWeek_(startDay_ - modulo(startWeekday_ - rule.weekStart, 7)) {}

  std::int64_t startDay() const { return startDay_; }

  // The periods of a Gregorian cycle: those of any interval shift by whole cycles (400 years,
  // 146097 days and so whole weeks) after as many periods.
  std::int64_t perCycle() const {
    switch (step_) {
      case OnsetRule::Step::kYear: return 400;
      case OnsetRule::Step::kMonth: return 4800;
      case OnsetRule::Step::kWeek: return 146097 / 7;
      case OnsetRule::Step::kDay: return 146097;
    }
    return 1;
  }

  // The period holding the wall-clock day `day` (days since 1970).
  std::int64_t periodOf(std::int64_t day) const {
    switch (step_) {
      case OnsetRule::Step::kYear: return floorDiv(civilFromSeconds(day * kOneDay).year - start_.year, interval_);
      case OnsetRule::Step::kMonth: {
        const CivilTime civil = civilFromSeconds(day * kOneDay);
        return floorDiv((std::int64_t{civil.year} - start_.year) * 12 + civil.month - start_.month, interval_);
      }
      case OnsetRule::Step::kWeek: return floorDiv(day - firstWeek_, 7 * std::int64_t{interval_});
      case OnsetRule::Step::kDay: return floorDiv(day - startDay_, interval_);
    }
    return 0;
  }

  // Calls visit(day) for each day of period `k` the rule names, ascending, DTSTART not heeded.
  template <class Visit>
  void forEachDay(std::int64_t k, Visit&& visit) const {
    switch (step_) {
      case OnsetRule::Step::kYear: {
        const auto year = static_cast<int>(start_.year + k * interval_);
        if (!filter_.byMonth && plainDays_) {
          monthDays(year, start_.month, visit);
          break;
        }
        for (int month = 1; month <= 12; ++month) {
          if (filter_.namesMonth(month)) monthDays(year, month, visit);
        }
        break;
      }
      case OnsetRule::Step::kMonth: {
        const std::int64_t months = std::int64_t{start_.year} * 12 + start_.month - 1 + k * interval_;
        const std::int64_t year = floorDiv(months, 12);
        const auto month = static_cast<int>(months - year * 12) + 1;
        if (filter_.namesMonth(month)) monthDays(static_cast<int>(year), month, visit);
        break;
      }
      case OnsetRule::Step::kWeek: weekDays(firstWeek_ + k * 7 * interval_, visit); break;
      case OnsetRule::Step::kDay: {
        const std::int64_t day = startDay_ + k * interval_;
        const CivilTime civil = civilFromSeconds(day * kOneDay);
        if (filter_.namesMonth(civil.month) &&
            filter_.passes(civil.day, daysInMonth(civil.year, civil.month), weekdayOfDays(day))) {
          visit(day);
        }
        break;
      }
    }
  }

  // Calls visit(k, day) for each day of the periods [first, end) the rule names, ascending. A daily
  // rule's days are followed from one to the next rather than each worked out again.
  template <class Visit>
  void forEachDayOf(std::int64_t first, std::int64_t end, Visit&& visit) const {
    if (step_ != OnsetRule::Step::kDay || interval_ > 28) {
      for (std::int64_t k = first; k < end; ++k) forEachDay(k, [&](std::int64_t day) { visit(k, day); });
      return;
    }
    std::int64_t day = startDay_ + first * interval_;
    const CivilTime civil = civilFromSeconds(day * kOneDay);
    int year = civil.year;
    int month = civil.month;
    int monthDay = civil.day;
    int length = daysInMonth(year, month);
    int weekday = weekdayOfDays(day);
    const int weekdayStep = interval_ % 7;
    for (std::int64_t k = first; k < end; ++k) {
      if (filter_.namesMonth(month) && filter_.passes(monthDay, length, weekday)) visit(k, day);
      day += interval_;
      weekday += weekdayStep;
      if (weekday >= 7) weekday -= 7;
      monthDay += interval_;
      while (monthDay > length) {
        monthDay -= length;
        if (++month > 12) {
          month = 1;
          ++year;
        }
        length = daysInMonth(year, month);
      }
    }
  }

  std::int64_t countIn(std::int64_t k) const {
    std::int64_t count = 0;
    forEachDay(k, [&count](std::int64_t) { ++count; });
    return count;
  }

 private:
  template <class Visit>
  void monthDays(int year, int month, Visit& visit) const {
    const std::int64_t first = daysFromCivil(year, month, 1);
    const int length = daysInMonth(year, month);
    if (plainDays_) {
      if (start_.day <= length) visit(first + start_.day - 1);
      return;
    }
    int weekday = weekdayOfDays(first);
    for (int day = 1; day <= length; ++day) {
      if (filter_.passes(day, length, weekday)) visit(first + day - 1);
      weekday = weekday == 6 ? 0 : weekday + 1;
    }
  }

  // The days of the week starting on day `first`; without BYDAY, DTSTART's weekday.
  template <class Visit>
  void weekDays(std::int64_t first, Visit& visit) const {
    const CivilTime civil = civilFromSeconds(first * kOneDay);
    int month = civil.month;
    int monthDay = civil.day;
    int length = daysInMonth(civil.year, month);
    int weekday = weekdayOfDays(first);
    for (std::int64_t day = first; day < first + 7; ++day) {
      const bool named = filter_.byDay ? (filter_.everyOne & bitOf(weekday)) != 0 : weekday == startWeekday_;
      if (named && filter_.namesMonth(month)) visit(day);
      weekday = weekday == 6 ? 0 : weekday + 1;
      if (++monthDay > length) {
        monthDay = 1;
        month = month == 12 ? 1 : month + 1;
        length = daysInMonth(month == 1 ? civil.year + 1 : civil.year, month);
      }
    }
  }

  OnsetRule::Step step_;
  int interval_;
  DayFilter filter_;
  bool plainDays_;  // neither BYMONTHDAY nor BYDAY: DTSTART's day of the month
  std::int64_t startDay_;
  CivilTime start_;
  int startWeekday_;
  std::int64_t firstWeek_;
};

// The instances of one cycle of periods from DTSTART's, ignoring DTSTART: every later cycle has as
// many, moved by whole Gregorian cycles.
struct RuleCycle {
  std::int64_t instances = 0;
  std::int64_t blockPeriods = 1;
  // The instances of the cycle's periods before each block's first, and all of them last.
  std::vector<std::int64_t> before;
  // The instances of DTSTART's period at or before DTSTART, which its COUNT does not count again.
  std::int64_t notCounted = 0;
  // The wall-clock time of the instance its COUNT ends with; the most when it ends after the year
  // 10000, or has none.
  std::int64_t countEndWall = INT64_MAX;
};

struct RuleOnsets::Lazy {
  std::once_flag once;
  RuleCycle cycle;
};

namespace {

// The day of the rule's `n`-th instance (from 1) counted from DTSTART's period, DTSTART not heeded;
// none when its period begins after `lastPeriod`.
std::optional<std::int64_t> nthInstanceDay(const RulePeriods& periods, const RuleCycle& cycle, std::int64_t n,
                                           std::int64_t lastPeriod) {
  const std::int64_t perCycle = periods.perCycle();
  const std::int64_t cycles = (n - 1) / cycle.instances;
  const std::int64_t within = n - cycles * cycle.instances;  // 1 to the instances of a cycle
  const auto block = std::upper_bound(cycle.before.begin(), cycle.before.end(), within - 1) - cycle.before.begin() - 1;
  std::int64_t seen = cycle.before[static_cast<std::size_t>(block)];
  for (std::int64_t p = block * cycle.blockPeriods; p < perCycle; ++p) {
    const std::int64_t here = periods.countIn(p);
    if (seen + here < within) {
      seen += here;
      continue;
    }
    const std::int64_t k = cycles * perCycle + p;
    if (k > lastPeriod) return std::nullopt;
    std::optional<std::int64_t> found;
    periods.forEachDay(k, [&](std::int64_t day) {
      if (++seen == within) found = day;
    });
    return found;
  }
  return std::nullopt;
}

}  // namespace

RuleOnsets::RuleOnsets(OnsetRule rule, std::int64_t startWall, int offsetFrom)
    : rule_(std::move(rule)),
      startWall_(startWall),
      offsetFrom_(offsetFrom),
      periods_(std::make_unique<const RulePeriods>(rule_, startWall)),
      lazy_(std::make_unique<Lazy>()) {}

RuleOnsets::RuleOnsets(RuleOnsets&&) noexcept = default;
RuleOnsets& RuleOnsets::operator=(RuleOnsets&&) noexcept = default;
RuleOnsets::~RuleOnsets() = default;

RuleCycle RuleOnsets::countCycle() const {
  const RulePeriods& periods = *periods_;
  RuleCycle cycle;
  cycle.blockPeriods = blockPeriodsOf(rule_.step);
  const std::int64_t perCycle = periods.perCycle();
  // Each block's instances, then summed into the instances before each block.
  cycle.before.assign(static_cast<std::size_t>((perCycle + cycle.blockPeriods - 1) / cycle.blockPeriods + 1), 0);
  periods.forEachDayOf(0, perCycle, [&cycle](std::int64_t k, std::int64_t) {
    ++cycle.before[static_cast<std::size_t>(k / cycle.blockPeriods) + 1];
  });
  for (std::size_t block = 1; block < cycle.before.size(); ++block) cycle.before[block] += cycle.before[block - 1];
  cycle.instances = cycle.before.back();
  periods.forEachDay(0, [&](std::int64_t day) {
    if (day <= periods.startDay()) ++cycle.notCounted;
  });
  // DTSTART is the first instance a COUNT counts, whether or not the rule names its day.
  const std::int64_t dayTime = startWall_ - periods.startDay() * kOneDay;
  if (rule_.count == 1) {
    cycle.countEndWall = startWall_;
  } else if (rule_.count > 1 && cycle.instances != 0) {
    const std::int64_t lastPeriod = periods.periodOf(daysFromCivil(10000, 1, 1));
    if (const auto day = nthInstanceDay(periods, cycle, rule_.count - 1 + cycle.notCounted, lastPeriod)) {
      cycle.countEndWall = *day * kOneDay + dayTime;
    }
  }
  return cycle;
}

const RuleCycle& RuleOnsets::cycle() const {
  std::call_once(lazy_->once, [this] { lazy_->cycle = countCycle(); });
  return lazy_->cycle;
}

std::optional<std::int64_t> RuleOnsets::latestIn(std::int64_t k, std::int64_t wallBound) const {
  const std::int64_t dayTime = startWall_ - periods_->startDay() * kOneDay;
  std::optional<std::int64_t> latest;
  periods_->forEachDay(k, [&](std::int64_t day) {
    const std::int64_t wall = day * kOneDay + dayTime;
    if (wall <= wallBound && wall >= startWall_) latest = wall;
  });
  return latest;
}

std::optional<std::int64_t> RuleOnsets::latestOf(std::int64_t first, std::int64_t end) const {
  const std::int64_t dayTime = startWall_ - periods_->startDay() * kOneDay;
  std::optional<std::int64_t> latest;
  periods_->forEachDayOf(first, end, [&](std::int64_t, std::int64_t day) {
    if (day * kOneDay + dayTime >= startWall_) latest = day * kOneDay + dayTime;
  });
  return latest;
}

std::optional<std::int64_t> RuleOnsets::latestAtOrBefore(std::int64_t instant) const {
  const std::int64_t start = startWall_ - offsetFrom_;
  std::int64_t bound = std::min(instant, rule_.until);
  if (rule_.count != 0 && bound >= start) {
    const std::int64_t countEnd = cycle().countEndWall;
    if (countEnd != INT64_MAX) bound = std::min(bound, countEnd - offsetFrom_);
  }
  if (bound < start) return std::nullopt;
  const std::int64_t wallBound = bound + offsetFrom_;
  const RulePeriods& periods = *periods_;
  const std::int64_t perCycle = periods.perCycle();
  const std::int64_t blockPeriods = blockPeriodsOf(rule_.step);
  const std::int64_t own = periods.periodOf(floorDiv(wallBound, kOneDay));
  if (const auto wall = latestIn(own, wallBound)) return *wall - offsetFrom_;
  // Then the latest earlier period with an instance: first those of its own block, then the latest
  // earlier block that holds one, found by the counts.
  const RuleCycle& counts = cycle();
  if (counts.instances == 0) return std::nullopt;
  const auto blocks = static_cast<std::int64_t>(counts.before.size()) - 1;
  std::int64_t cycleIndex = own / perCycle;
  std::int64_t block = (own - cycleIndex * perCycle) / blockPeriods;
  const auto holds = [&counts](std::int64_t at) {
    return counts.before[static_cast<std::size_t>(at) + 1] != counts.before[static_cast<std::size_t>(at)];
  };
  if (holds(block)) {
    if (const auto wall = latestOf(cycleIndex * perCycle + block * blockPeriods, own)) return *wall - offsetFrom_;
  }
  for (;;) {
    if (--block < 0) {
      if (--cycleIndex < 0) return std::nullopt;
      block = blocks - 1;
    }
    if (!holds(block)) continue;
    const std::int64_t first = cycleIndex * perCycle + block * blockPeriods;
    const auto wall = latestOf(first, std::min(first + blockPeriods, (cycleIndex + 1) * perCycle));
    // Only DTSTART's period can hold instances none of which counts: there is nothing earlier.
    return wall ? std::optional<std::int64_t>(*wall - offsetFrom_) : std::nullopt;
  }
}

}  // namespace zoneinfo
