/*
 * Lists the dates of each period `k` of a weekly, monthly or yearly rule in another calendar
 * scale. The constructor reads DTSTART's month in the scale, and from it the start ordinal and
 * year, `defaultDay_`, `keepsStartMonth_` and `lastPeriod_`. `monthOf` and `yearOf` map `k` to a
 * month or year of the scale. `datesOf` hands weeks to `scanWeek`, months to `scanMonth`, and
 * years to `scanMonth` for each month `monthsTaken` returns. `scanMonth` filters BYMONTHDAY, then
 * checks the remaining parts with `otherPartsKept`, then lets `addMovedDays` add the dates SKIP
 * moves. `lastMonth_` is a mutable cache that const calls of `monthHolding` share.
 */
#include "calendar/recurrence/PeriodsOfOtherScales.h"

#include <algorithm>

#include "calendar/recurrence/PartLists.h"

namespace calendar {

namespace {

using dates::floorDiv;

// Periods as far as this from DTSTART lie beyond the year 9999 whatever the scale: a period asked
// for further away is read as that far, so that ICU is never asked for an absurd year.
constexpr std::int64_t kFarthestYears = 20000;
// Months are reckoned at 13 a year, so this bound reaches as far as the year bound.
constexpr std::int64_t kFarthestMonths = kFarthestYears * 13;
// The rule's own periods of this many years are looked at for an instance at all.
constexpr std::int64_t kSearchedYears = 400;
// A year of any scale has at most this many months.
constexpr int kMostMonths = 14;

// Gives 0 for Sunday: day 0 gives 0 - 0 + 4 = 4, Thursday, and day 3 gives 3 - 7 + 4 = 0, Sunday.
int weekdayOf(std::int64_t day) { return static_cast<int>(day - floorDiv(day + 4, 7) * 7 + 4); }

// Clamps `distance` into -farthest..farthest: 30000 against 20000 gives 20000.
std::int64_t clampedDistance(std::int64_t distance, std::int64_t farthest) {
  return std::min(std::max(distance, -farthest), farthest);
}

}  // namespace

ScalePeriodRule::ScalePeriodRule(const struct icalrecurrencetype& rule, const dates::WallFields& start,
                                 bool allDay)
    : PeriodSource(rule, start, allDay),
      rule_(rule),
      months_(ScaleMonths::of(rule.rscale != nullptr ? rule.rscale : "gregorian")),
      startWeekday_(start.weekday) {
  const std::int64_t startDay = dates::daysFromCivil(start.year, start.month, start.day);
  // Without ICU's calendar of the scale no day has the fields the rule names.
  namesNoDay_ = months_ == nullptr || (kind_ == PeriodKind::kWeek && hasNumberedDay(rule));
  // Without the scale's months every later field keeps its default, and `lastPeriod_` stays 0.
  if (months_ == nullptr) return;
  const ScaleMonth month = months_->monthAt(startDay);
  startOrdinal_ = month.ordinal;
  startYear_ = month.year;
  startMonth_ = month.month;
  startLeap_ = month.leap;
  const bool byDay = hasAny(rule.by_day);
  const bool monthDays = hasAny(rule.by_month_day);
  const bool yearDays = hasAny(rule.by_year_day);
  // The 1-based day of DTSTART in its scale month: a first day of 100 and a start day of 104 give
  // 5.
  const auto startDate = static_cast<int>(startDay - month.firstDay + 1);
  if (kind_ == PeriodKind::kMonth && !byDay && !monthDays) defaultDay_ = startDate;
  if (kind_ == PeriodKind::kYear) {
    const bool dayParts = byDay || monthDays || yearDays;
    if (!dayParts) defaultDay_ = startDate;
    keepsStartMonth_ = !hasAny(rule.by_month) && (!dayParts || (monthDays && !yearDays));
  }
  // The period holding 9999-12-31 is the last one looked at.
  lastPeriod_ = periodAtOrBefore(dates::daysFromCivil(9999, 12, 31));
}

ScaleMonth ScalePeriodRule::monthOf(std::int64_t k) const {
  return months_->monthNumbered(startOrdinal_ + clampedDistance(interval_ * k, kFarthestMonths));
}

std::int64_t ScalePeriodRule::yearOf(std::int64_t k) const {
  return startYear_ + clampedDistance(interval_ * k, kFarthestYears);
}

std::int64_t ScalePeriodRule::firstDay(std::int64_t k) const {
  switch (kind_) {
    case PeriodKind::kWeek:
      return weekFirstDay(k);
    case PeriodKind::kMonth:
      return months_ == nullptr ? weekFirstDay(0) : monthOf(k).firstDay;
    case PeriodKind::kYear:
      return months_ == nullptr ? weekFirstDay(0) : months_->firstMonthOf(static_cast<int>(yearOf(k))).yearFirstDay;
  }
  return 0;
}

std::int64_t ScalePeriodRule::periodAtOrBefore(std::int64_t day) const {
  if (kind_ == PeriodKind::kWeek) return weekAtOrBefore(day);
  if (months_ == nullptr) return 0;
  const ScaleMonth month = months_->monthAt(day);
  // floorDiv keeps the periods before DTSTART negative: with interval 3, a distance of -1 month
  // gives -1 and a distance of 5 gives 1.
  if (kind_ == PeriodKind::kMonth) return floorDiv(month.ordinal - startOrdinal_, interval_);
  return floorDiv(month.year - startYear_, interval_);
}

bool ScalePeriodRule::monthNamed(int month, bool leap) const {
  if (hasAny(rule_.by_month)) {
    // Both number and leap mark must match, so 5L does not name month 5.
    for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule_.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      if (icalrecurrencetype_month_month(rule_.by_month[i]) == month &&
          (icalrecurrencetype_month_is_leap(rule_.by_month[i]) != 0) == leap) {
        return true;
      }
    }
    return false;
  }
  // Without BYMONTH every month passes, unless the rule keeps DTSTART's month.
  return !keepsStartMonth_ || (month == startMonth_ && leap == startLeap_);
}

bool ScalePeriodRule::mayHoldDates(std::int64_t k) const {
  if (namesNoDay_) return false;
  // Only a monthly rule with BYMONTH can be ruled out here without listing its dates.
  if (kind_ != PeriodKind::kMonth || !hasAny(rule_.by_month)) return true;
  const ScaleMonth month = monthOf(k);
  return monthNamed(month.month, month.leap);
}

const ScaleMonth& ScalePeriodRule::monthHolding(std::int64_t day) const {
  // The month is read again only when `day` lies outside the cached one.
  if (day < lastMonth_.firstDay || day >= lastMonth_.endDay()) lastMonth_ = months_->monthAt(day);
  return lastMonth_;
}

std::uint64_t ScalePeriodRule::countKey(std::int64_t k) const {
  // A key of 0 tells the caller the period's instances are not shared with any other period.
  if (namesNoDay_ || skip_ != ICAL_SKIP_OMIT || kind_ == PeriodKind::kYear) return 0;
  if (kind_ == PeriodKind::kWeek) {
    // A week's instances follow from which of its days lie in months BYMONTH names: its weekdays
    // are those of every week.
    const std::int64_t first = firstDay(k);
    std::uint64_t inNamed = 0;
    for (std::int64_t date = first; date < first + 7;) {
      const ScaleMonth& month = monthHolding(date);
      const std::int64_t end = std::min(month.endDay(), first + 7);
      if (monthNamed(month.month, month.leap)) {
        // Bit i is set when day `first` + i lies in a named month: days 0..2 named and 3..6 not
        // give mask 7, key 8.
        for (; date < end; ++date) inNamed |= std::uint64_t{1} << (date - first);
      }
      date = end;
    }
    return 1 + inNamed;
  }
  const ScaleMonth month = monthOf(k);
  // A month of length 0 gets no key.
  if (month.length == 0) return 0;
  // Packs number and leap mark, length times 64 and first weekday times 4096: leap month 5 with 30
  // days starting on weekday 2 gives 1 + 11 + 1920 + 8192 = 10124.
  const auto number = static_cast<std::uint64_t>(month.month * 2 + (month.leap ? 1 : 0));
  return 1 + number + 64 * static_cast<std::uint64_t>(month.length) +
         64 * 64 * static_cast<std::uint64_t>(weekdayOf(month.firstDay));
}

std::vector<ScaleMonth> ScalePeriodRule::monthsTaken(int year) const {
  std::vector<ScaleMonth> all;
  ScaleMonth month = months_->firstMonthOf(year);
  // The next month is read at the day after this one ends, and the loop stops once that month
  // belongs to another year.
  for (int i = 0; i < kMostMonths && month.year == year; ++i) {
    all.push_back(month);
    month = months_->monthAt(month.endDay());
  }
  std::vector<ScaleMonth> taken;
  for (const ScaleMonth& m : all) {
    if (monthNamed(m.month, m.leap)) taken.push_back(m);
  }
  // Under OMIT, a named leap month the year lacks just yields nothing.
  if (skip_ == ICAL_SKIP_OMIT) return taken;
  // A leap month named that this year lacks: the month after it, or the one of its number.
  const auto standIn = [&](int named) {
    const auto has = [&](int number, bool leap) {
      return std::find_if(all.begin(), all.end(), [&](const ScaleMonth& m) {
        return m.month == number && m.leap == leap;
      });
    };
    if (has(named, true) != all.end()) return;
    // FORWARD looks for plain month named + 1, so 5L becomes 6; BACKWARD looks for plain month
    // named.
    const auto in = has(skip_ == ICAL_SKIP_FORWARD ? named + 1 : named, false);
    if (in == all.end()) return;
    const bool already = std::any_of(taken.begin(), taken.end(), [&](const ScaleMonth& m) {
      return m.ordinal == in->ordinal;
    });
    if (!already) taken.push_back(*in);
  };
  if (hasAny(rule_.by_month)) {
    for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule_.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      if (icalrecurrencetype_month_is_leap(rule_.by_month[i])) standIn(icalrecurrencetype_month_month(rule_.by_month[i]));
    }
  } else if (keepsStartMonth_ && startLeap_) {
    standIn(startMonth_);
  }
  std::sort(taken.begin(), taken.end(), [](const ScaleMonth& a, const ScaleMonth& b) { return a.firstDay < b.firstDay; });
  return taken;
}

bool ScalePeriodRule::otherPartsKept(const ScaleMonth& month, std::int64_t date) const {
  // A date SKIP moved out of its month keeps its own fields.
  const ScaleMonth own = date >= month.firstDay && date < month.endDay() ? month : months_->monthAt(date);
  const auto yearDay = static_cast<int>(date - own.yearFirstDay + 1);
  const bool yearly = kind_ == PeriodKind::kYear;
  // BYYEARDAY binds only yearly rules, with positions counted from either end of the scale's year.
  if (yearly && hasAny(rule_.by_year_day) && !namesPosition(rule_.by_year_day, yearDay, own.yearLength)) return false;
  const int weekday = weekdayOf(date);
  // Without BYDAY, a weekly rule keeps only DTSTART's weekday; other rules keep any weekday.
  if (!hasAny(rule_.by_day)) return kind_ != PeriodKind::kWeek || weekday == startWeekday_;
  // A number counts the weekday in the month (monthly rules, yearly ones with BYMONTH) or the year.
  const bool inMonth = !yearly || hasAny(rule_.by_month);
  return weekdayNamed(rule_, weekday, inMonth ? static_cast<int>(date - own.firstDay) : yearDay - 1,
                      inMonth ? own.length : own.yearLength, true);
}

void ScalePeriodRule::scanMonth(const ScaleMonth& month, std::vector<std::int64_t>& found) const {
  // With a default day, only that day is scanned: in a 29-day month a default of 30 scans nothing,
  // and `addMovedDays` may then move it.
  const int firstDate = defaultDay_ != 0 ? defaultDay_ : 1;
  const int lastDate = defaultDay_ != 0 ? std::min(defaultDay_, month.length) : month.length;
  for (int day = firstDate; day <= lastDate; ++day) {
    // namesPosition reads negative values from the end: -1 names day 30 of a 30-day month.
    if (hasAny(rule_.by_month_day) && !namesPosition(rule_.by_month_day, day, month.length)) continue;
    const std::int64_t date = month.firstDay + day - 1;
    if (otherPartsKept(month, date)) found.push_back(date);
  }
  addMovedDays(month, found);
}

void ScalePeriodRule::addMovedDays(const ScaleMonth& month, std::vector<std::int64_t>& found) const {
  if (skip_ == ICAL_SKIP_OMIT) return;
  const MissingDays missing = missingDays(rule_, defaultDay_, month.length);
  const bool forward = skip_ == ICAL_SKIP_FORWARD;
  const auto add = [&](std::int64_t date) {
    if (otherPartsKept(month, date)) found.push_back(date);
  };
  // A day past the end moves to the day after the month (FORWARD) or to its last day; BYDAY and
  // BYYEARDAY still apply.
  if (missing.past) add(forward ? month.endDay() : month.endDay() - 1);
  if (missing.before) add(forward ? month.firstDay : month.firstDay - 1);
}

void ScalePeriodRule::scanWeek(std::int64_t first, std::vector<std::int64_t>& found) const {
  for (std::int64_t date = first; date < first + 7; ++date) {
    const ScaleMonth month = months_->monthAt(date);
    if (monthNamed(month.month, month.leap) && otherPartsKept(month, date)) found.push_back(date);
  }
}

void ScalePeriodRule::datesOf(std::int64_t k, std::vector<std::int64_t>& found) const {
  // Clearing lets the caller reuse one vector for every period.
  found.clear();
  if (namesNoDay_) return;
  switch (kind_) {
    case PeriodKind::kWeek:
      scanWeek(firstDay(k), found);
      return;
    case PeriodKind::kMonth: {
      const ScaleMonth month = monthOf(k);
      if (monthNamed(month.month, month.leap)) scanMonth(month, found);
      break;
    }
    case PeriodKind::kYear:
      for (const ScaleMonth& month : monthsTaken(static_cast<int>(yearOf(k)))) scanMonth(month, found);
      break;
  }
  // Moved dates can repeat a scanned date or come out of order, so only then are they sorted and
  // made distinct.
  if (skip_ != ICAL_SKIP_OMIT) sortDistinct(found);
}

bool ScalePeriodRule::namesNoInstance() const {
  if (namesNoDay_) return true;
  // Periods in 400 years at 53 weeks or 13 months a year, divided by the interval and rounded up:
  // monthly with interval 2 gives 5200 / 2 = 2600.
  const std::int64_t periods = kind_ == PeriodKind::kWeek    ? kSearchedYears * 53
                               : kind_ == PeriodKind::kMonth ? kSearchedYears * 13
                                                             : kSearchedYears;
  // Never looks past the period holding the year 9999's last day.
  const std::int64_t last = std::min(lastPeriod_, (periods + interval_ - 1) / interval_);
  std::vector<std::int64_t> found;
  for (std::int64_t k = 0; k <= last; ++k) {
    if (!mayHoldDates(k)) continue;
    datesOf(k, found);
    // Stops at the first period with an instance.
    if (holdsInstance(found)) return false;
  }
  return true;
}

}  // namespace calendar
