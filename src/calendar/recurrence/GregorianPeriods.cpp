/*
 * Expands weekly, monthly and yearly recurrence rules one period at a time. PeriodSource fixes at
 * construction the clamped INTERVAL, the kind, SKIP, the anchor week, the sorted time lists and
 * the raw BYSETPOS values. PeriodRule adds the filters on day parts. datesOf takes a period's
 * first day and then scans its days: seven days for a week, scanDays for months and plain years,
 * scanWeekYear for BYWEEKNO years. Each day passes dayKept, which checks month, fixed day,
 * BYMONTHDAY and then otherPartsKept. addMovedDays adds the dates SKIP moves, and sortDistinct
 * restores their order. namesNoInstance and countingCycle use cyclePeriod to map periods into the
 * 400-year cycle 2000–2399, where calendar fields and weekdays repeat.
 */
#include "calendar/recurrence/GregorianPeriods.h"

#include <algorithm>
#include <numeric>

#include "calendar/recurrence/PartLists.h"

namespace calendar {

namespace {

using dates::daysFromCivil;
using dates::daysInMonth;
using dates::floorDiv;
using dates::isLeapYear;

// One Gregorian cycle: 400 years of 146,097 days, a whole number of weeks.
constexpr std::int64_t kCycleYears = 400;
constexpr std::int64_t kCycleMonths = 4800;
constexpr std::int64_t kCycleDays = 146097;
// 146097 = 7 × 20871, so the division is exact and a cycle holds whole weeks.
constexpr std::int64_t kCycleWeeks = kCycleDays / 7;
// An interval this large reaches beyond the year 9999 from any start within one period; a larger
// one lists the same and keeps the arithmetic far from overflow.
constexpr std::int64_t kLargestInterval = 100000000;

// Reads a libical part array, stopping at Size or at the ICAL_RECURRENCE_ARRAY_MAX end marker. An
// empty part falls back to `own`, so the result is never empty. Example: {30, 0, 30, end} with own
// 15 gives {0, 30}. An ascending, duplicate-free list lets timeAt number times in order.
template <std::size_t Size>
std::vector<int> sortedValues(const short (&list)[Size], int own) {
  std::vector<int> values;
  for (std::size_t i = 0; i < Size && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) values.push_back(list[i]);
  if (values.empty()) values.push_back(own);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

using dates::modulo;

}  // namespace

PeriodSource::PeriodSource(const struct icalrecurrencetype& rule, const dates::WallFields& start, bool allDay)
    : interval_(std::min(std::max<std::int64_t>(rule.interval, 1), kLargestInterval)),
      kind_(rule.freq == ICAL_WEEKLY_RECURRENCE    ? PeriodKind::kWeek
            : rule.freq == ICAL_MONTHLY_RECURRENCE ? PeriodKind::kMonth
                                                   : PeriodKind::kYear) {
  // A weekly rule keeps OMIT whatever SKIP says, and so does any value other than BACKWARD or
  // FORWARD.
  if (kind_ != PeriodKind::kWeek && (rule.skip == ICAL_SKIP_BACKWARD || rule.skip == ICAL_SKIP_FORWARD)) {
    skip_ = rule.skip;
  }
  // Steps back from DTSTART to the week's first day. Example: if weekStartOf gives 1 and DTSTART's
  // weekday is 3, (3 - 1 + 7) % 7 = 2, so the week begins two days earlier. The +7 keeps the left
  // operand of % from going negative.
  firstWeekDay_ = daysFromCivil(start.year, start.month, start.day) - (start.weekday - weekStartOf(rule) + 7) % 7;
  if (allDay) {
    hours_ = {start.hour};
    minutes_ = {start.minute};
    seconds_ = {start.second};
  } else {
    hours_ = sortedValues(rule.by_hour, start.hour);
    minutes_ = sortedValues(rule.by_minute, start.minute);
    seconds_ = sortedValues(rule.by_second, start.second);
  }
  // Each list holds at least one value, so this is at least 1; an all-day rule gets exactly 1.
  timesPerDate_ = static_cast<std::int64_t>(hours_.size() * minutes_.size() * seconds_.size());
  // Positions are kept as written, negatives included, and are resolved against each period's size
  // in keptIndexes.
  for (std::size_t i = 0; i < ICAL_BY_SETPOS_SIZE && rule.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    setPositions_.push_back(rule.by_set_pos[i]);
  }
}

std::int64_t PeriodSource::weekAtOrBefore(std::int64_t day) const {
  // floorDiv sends days before the anchor to negative periods. Example with interval 2: anchor+13
  // → 0, anchor+14 → 1, anchor-1 → -1.
  return floorDiv(day - firstWeekDay_, 7 * interval_);
}

bool PeriodSource::holdsInstance(const std::vector<std::int64_t>& dates) const {
  if (dates.empty()) return false;
  std::vector<std::int64_t> kept;
  // A period has dates × timesPerDate_ instances. Without BYSETPOS any date suffices; with it, at
  // least one position must fall in range. Example: 2 dates × 3 times = 6; BYSETPOS=7 keeps
  // nothing, so the result is false.
  return !keptIndexes(static_cast<std::int64_t>(dates.size()) * timesPerDate_, kept) || !kept.empty();
}

// libical numbers weekdays from 1 (Sunday), hence the -1 to match weekday 0 Sunday. Several
// entries for one weekday are all tried. A positive number counts from the span's start: index 14
// gives 14/7 + 1 = 3, the third such weekday. A negative number counts from the end: length 31 and
// index 30 give 1, matching -1.
bool weekdayNamed(const struct icalrecurrencetype& rule, int weekday, int index, int length, bool counted) {
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1 != weekday) continue;
    const int position = icalrecurrencetype_day_position(rule.by_day[i]);
    if (position == 0 || !counted) return true;
    if (position > 0 ? index / 7 + 1 == position : (length - 1 - index) / 7 + 1 == -position) return true;
  }
  return false;
}

// A defaultDay of 0 never exceeds length. Example for February with 28 days: BYMONTHDAY=30 sets
// past, and -30 sets before since -30 < -28.
MissingDays missingDays(const struct icalrecurrencetype& rule, int defaultDay, int length) {
  MissingDays missing;
  missing.past = defaultDay > length;
  for (std::size_t i = 0; i < ICAL_BY_MONTHDAY_SIZE && rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    missing.past = missing.past || rule.by_month_day[i] > length;
    missing.before = missing.before || rule.by_month_day[i] < -length;
  }
  return missing;
}

void sortDistinct(std::vector<std::int64_t>& dates) {
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
}

PeriodRule::PeriodRule(const struct icalrecurrencetype& rule, const dates::WallFields& start, bool allDay)
    : PeriodSource(rule, start, allDay),
      rule_(rule),
      start_(start),
      weekStart_(weekStartOf(rule)) {
  const bool byDay = hasAny(rule.by_day);
  switch (kind_) {
    case PeriodKind::kWeek:
      // RFC 5545 numbers days only in monthly and yearly rules: a weekly rule with a numbered BYDAY
      // names no day.
      namesNoDay_ = hasNumberedDay(rule);
      // A weekly rule's only day part is BYDAY; without it otherPartsKept matches DTSTART's
      // weekday.
      dayParts_ = byDay;
      break;
    case PeriodKind::kMonth:
      dayParts_ = byDay || hasAny(rule.by_month_day);
      // A period with no named days keeps DTSTART's day of the month, which may be missing from
      // shorter months (see missingDays).
      if (!dayParts_) defaultDay_ = start.day;
      break;
    case PeriodKind::kYear:
      dayParts_ = byDay || hasAny(rule.by_month_day) || hasAny(rule.by_year_day) || hasAny(rule.by_week_no);
      if (!dayParts_) defaultDay_ = start.day;
      // Without BYMONTH a yearly rule keeps its start's month when it names no days, and also when
      // it names only days of the month (a yearly BYMONTHDAY=15 is the 15th of DTSTART's month, as
      // senders mean it and as such rules have always been listed here).
      if (!hasAny(rule.by_month) &&
          (!dayParts_ || (!hasAny(rule.by_year_day) && !hasAny(rule.by_week_no) && hasAny(rule.by_month_day)))) {
        defaultMonth_ = start.month;
      }
      // Years then run from one week-one start to the next, which changes firstDay,
      // periodAtOrBefore and the day scan.
      weekYears_ = hasAny(rule.by_week_no);
      break;
  }
  // A running month count. Example: March 2024 gives 2024 × 12 + 2 = 24290.
  firstMonth_ = static_cast<std::int64_t>(start.year) * 12 + start.month - 1;
  // A DTSTART in late December can belong to the next year of weeks, which is why weekYearOf is
  // used when weekYears_ is set.
  firstYear_ = weekYears_ ? weekYearOf(daysFromCivil(start.year, start.month, start.day)) : start.year;
}

std::int64_t PeriodRule::firstDay(std::int64_t k) const {
  switch (kind_) {
    case PeriodKind::kWeek:
      return weekFirstDay(k);
    case PeriodKind::kMonth: {
      // Example: firstMonth_ 24290 (March 2024), interval 11, k = 1 gives 24301. floorDiv then
      // yields year 2025 and remainder 1, so the result is 1 February 2025.
      const std::int64_t month = firstMonth_ + interval_ * k;
      const std::int64_t year = floorDiv(month, 12);
      return daysFromCivil(static_cast<int>(year), static_cast<int>(month - year * 12) + 1, 1);
    }
    case PeriodKind::kYear: {
      const auto year = static_cast<int>(firstYear_ + interval_ * k);
      // With BYWEEKNO a year's first day is its week one start, which may lie in the previous
      // December.
      return weekYears_ ? dates::weekOneStart(year, weekStart_) : daysFromCivil(year, 1, 1);
    }
  }
  return 0;
}

int PeriodRule::weekYearOf(std::int64_t day) const {
  // Takes the calendar year, then moves to year+1 if the day is at or after next year's week one
  // start, or to year-1 if it is before this year's.
  const int year = dates::wallFields(day * 86400).year;
  if (day >= dates::weekOneStart(year + 1, weekStart_)) return year + 1;
  return day < dates::weekOneStart(year, weekStart_) ? year - 1 : year;
}

std::int64_t PeriodRule::periodAtOrBefore(std::int64_t day) const {
  switch (kind_) {
    case PeriodKind::kWeek:
      return weekAtOrBefore(day);
    case PeriodKind::kMonth: {
      const dates::WallFields f = dates::wallFields(day * 86400);
      // Example: firstMonth_ March 2024, interval 3, a day in July 2024: the difference is 4
      // months, floor(4/3) = 1.
      return floorDiv(static_cast<std::int64_t>(f.year) * 12 + f.month - 1 - firstMonth_, interval_);
    }
    case PeriodKind::kYear: {
      const int year = weekYears_ ? weekYearOf(day) : dates::wallFields(day * 86400).year;
      return floorDiv(year - firstYear_, interval_);
    }
  }
  return 0;
}

std::int64_t PeriodRule::lastPeriod() const {
  switch (kind_) {
    case PeriodKind::kWeek:
      // The period holding 31 December 9999, found like any other day.
      return weekAtOrBefore(daysFromCivil(9999, 12, 31));
    case PeriodKind::kMonth:
      return floorDiv(9999 * 12 + 11 - firstMonth_, interval_);
    case PeriodKind::kYear:
      return floorDiv(9999 - firstYear_, interval_);
  }
  return 0;
}

bool PeriodRule::mayHoldDates(std::int64_t k) const {
  if (namesNoDay_) return false;
  // Only a monthly rule with BYMONTH can be ruled out without scanning. Yearly periods span
  // several months, and weekly ones have no single month to check.
  if (kind_ != PeriodKind::kMonth || !hasAny(rule_.by_month)) return true;
  // modulo keeps the month 1..12 even for negative k.
  return listHolds(rule_.by_month, static_cast<int>(modulo(firstMonth_ + interval_ * k, 12)) + 1);
}

bool PeriodRule::monthKept(int month) const {
  if (hasAny(rule_.by_month) && !listHolds(rule_.by_month, month)) return false;
  // defaultMonth_ is set only without BYMONTH, so in practice at most one of the two tests
  // restricts.
  return defaultMonth_ == 0 || month == defaultMonth_;
}

bool PeriodRule::dayKept(int year, int month, int day, int yearDay, int weekday, int week, int weeks) const {
  if (!monthKept(month)) return false;
  if (defaultDay_ != 0 && day != defaultDay_) return false;
  // BYMONTHDAY is judged against this month's own length, so negative values count from its end.
  if (hasAny(rule_.by_month_day) && !namesPosition(rule_.by_month_day, day, daysInMonth(year, month))) return false;
  return otherPartsKept(year, month, day, yearDay, weekday, week, weeks);
}

bool PeriodRule::otherPartsKept(int year, int month, int day, int yearDay, int weekday, int week, int weeks) const {
  const int monthLength = daysInMonth(year, month);
  const int yearLength = isLeapYear(year) ? 366 : 365;
  const bool yearly = kind_ == PeriodKind::kYear;
  // BYYEARDAY and BYWEEKNO count only in yearly rules; otherwise they are ignored here.
  if (yearly && hasAny(rule_.by_year_day) && !namesPosition(rule_.by_year_day, yearDay, yearLength)) return false;
  if (yearly && hasAny(rule_.by_week_no) && !namesPosition(rule_.by_week_no, week, weeks)) return false;
  if (!hasAny(rule_.by_day)) return kind_ != PeriodKind::kWeek || weekday == start_.weekday;
  // A number counts the weekday in the month (monthly rules, yearly ones with BYMONTH), in the year,
  // or, with BYWEEKNO, not at all.
  const bool inMonth = !yearly || (hasAny(rule_.by_month) && !hasAny(rule_.by_week_no));
  return weekdayNamed(rule_, weekday, inMonth ? day - 1 : yearDay - 1, inMonth ? monthLength : yearLength,
                      !(yearly && hasAny(rule_.by_week_no)));
}

void PeriodRule::addMovedDays(int year, int month, std::int64_t weekOne, std::int64_t weekEnd,
                              std::vector<std::int64_t>& found) const {
  // Months BYMONTH or defaultMonth_ leaves out get no moved dates, even though scanDays calls this
  // for every month.
  if (skip_ == ICAL_SKIP_OMIT || !monthKept(month)) return;
  const int length = daysInMonth(year, month);
  const MissingDays missing = missingDays(rule_, defaultDay_, length);
  const std::int64_t first = daysFromCivil(year, month, 1);
  const bool forward = skip_ == ICAL_SKIP_FORWARD;
  // Moved dates skip dayKept: their real month and day would fail BYMONTH or BYMONTHDAY, since the
  // named month stands for them. Weekday and day of the year still come from the real date.
  const auto add = [&](std::int64_t date) {
    int week = 0;
    int weeks = 0;
    if (weekYears_) {
      // With BYWEEKNO a moved date outside this year of weeks is dropped, and its week is counted
      // from weekOne. Otherwise week and weeks stay 0.
      if (date < weekOne || date >= weekEnd) return;
      week = static_cast<int>((date - weekOne) / 7) + 1;
      weeks = static_cast<int>((weekEnd - weekOne) / 7);
    }
    const dates::WallFields f = dates::wallFields(date * 86400);
    if (otherPartsKept(f.year, f.month, f.day, f.yearDay, f.weekday, week, weeks)) found.push_back(date);
  };
  // Example with BYMONTHDAY=31 in April 2025: FORWARD adds 1 May, BACKWARD adds 30 April.
  if (missing.past) add(forward ? first + length : first + length - 1);
  // FORWARD moves to the month's own first day, BACKWARD to the previous month's last.
  if (missing.before) add(forward ? first : first - 1);
}

void PeriodRule::scanWeekYear(int year, std::vector<std::int64_t>& found) const {
  const std::int64_t first = dates::weekOneStart(year, weekStart_);
  const std::int64_t end = dates::weekOneStart(year + 1, weekStart_);
  const auto weeks = static_cast<int>((end - first) / 7);
  // Fields come from wallFields once and are then advanced by hand for each day.
  dates::WallFields f = dates::wallFields(first * 86400);
  int monthLength = daysInMonth(f.year, f.month);
  for (std::int64_t date = first; date < end; ++date) {
    const auto week = static_cast<int>((date - first) / 7) + 1;
    if (dayKept(f.year, f.month, f.day, f.yearDay, f.weekday, week, weeks)) found.push_back(date);
    f.weekday = (f.weekday + 1) % 7;
    ++f.yearDay;
    if (++f.day > monthLength) {
      f.day = 1;
      if (++f.month > 12) {
        f.month = 1;
        ++f.year;
        // At the turn of the year the day of the year restarts at 1.
        f.yearDay = 1;
      }
      monthLength = daysInMonth(f.year, f.month);
    }
  }
  // With OMIT the walk already produced ascending dates with no repeats.
  if (skip_ == ICAL_SKIP_OMIT) return;
  const dates::WallFields from = dates::wallFields(first * 86400);
  const dates::WallFields to = dates::wallFields((end - 1) * 86400);
  // Month counts cover every calendar month the year of weeks touches, including a December before
  // or a January after.
  for (int month = from.year * 12 + from.month - 1; month <= to.year * 12 + to.month - 1; ++month) {
    addMovedDays(month / 12, month % 12 + 1, first, end, found);
  }
  sortDistinct(found);
}

void PeriodRule::scanDays(int year, int firstMonth, int lastMonth, std::vector<std::int64_t>& found) const {
  int yearDayIndex = 0;
  for (int m = 1; m < firstMonth; ++m) yearDayIndex += daysInMonth(year, m);
  std::int64_t date = daysFromCivil(year, firstMonth, 1);
  int weekday = static_cast<int>(modulo(date + 4, 7));  // 1970-01-01 was a Thursday
  for (int m = firstMonth; m <= lastMonth; ++m) {
    const int monthLength = daysInMonth(year, m);
    // A month the rule leaves out, or a day the rule fixes, needs no look at each day.
    const bool monthOut = (hasAny(rule_.by_month) && !listHolds(rule_.by_month, m)) ||
                          (defaultMonth_ != 0 && m != defaultMonth_);
    addMovedDays(year, m, 0, 0, found);
    if (monthOut) {
      yearDayIndex += monthLength;
      date += monthLength;
      weekday = (weekday + monthLength) % 7;
      continue;
    }
    for (int day = 1; day <= monthLength; ++day, ++yearDayIndex, ++date, weekday = (weekday + 1) % 7) {
      // yearDayIndex is 0-based; dayKept takes the 1-based day of the year.
      if (dayKept(year, m, day, yearDayIndex + 1, weekday, 0, 0)) found.push_back(date);
    }
  }
  if (skip_ != ICAL_SKIP_OMIT) sortDistinct(found);
}

void PeriodRule::datesOf(std::int64_t k, std::vector<std::int64_t>& found) const {
  found.clear();
  if (namesNoDay_) return;
  const std::int64_t first = firstDay(k);
  if (kind_ == PeriodKind::kWeek) {
    for (std::int64_t date = first; date < first + 7; ++date) {
      const dates::WallFields f = dates::wallFields(date * 86400);
      if (dayKept(f.year, f.month, f.day, f.yearDay, f.weekday, 0, 0)) found.push_back(date);
    }
    return;
  }
  const dates::WallFields f = dates::wallFields(first * 86400);
  if (kind_ == PeriodKind::kMonth) {
    scanDays(f.year, f.month, f.month, found);
  } else if (weekYears_) {
    // The year comes from the period number, not from f: firstDay is week one's start, whose
    // calendar year may be the one before.
    scanWeekYear(static_cast<int>(firstYear_ + interval_ * k), found);
  } else {
    scanDays(f.year, 1, 12, found);
  }
}

std::int64_t PeriodSource::timeAt(std::int64_t index) const {
  const auto secondCount = static_cast<std::int64_t>(seconds_.size());
  const auto minuteCount = static_cast<std::int64_t>(minutes_.size());
  // Mixed-radix decoding where seconds change fastest, then minutes, then hours. Example: hours
  // {9, 17}, minutes {0, 30}, seconds {0}, index 3 gives 17:30, 63000 s. index must be below
  // timesPerDate_.
  const int second = seconds_[static_cast<std::size_t>(index % secondCount)];
  const int minute = minutes_[static_cast<std::size_t>(index / secondCount % minuteCount)];
  const int hour = hours_[static_cast<std::size_t>(index / (secondCount * minuteCount))];
  return hour * 3600 + minute * 60 + second;
}

bool PeriodSource::keptIndexes(std::int64_t size, std::vector<std::int64_t>& kept) const {
  kept.clear();
  if (setPositions_.empty()) return false;
  for (const int position : setPositions_) {
    // Example with size 5: 2 → 1, -1 → 4, -5 → 0, and 6 falls outside and is dropped. 1 and -5
    // both give 0 and are merged below.
    const std::int64_t index = position > 0 ? position - 1 : size + position;
    if (index >= 0 && index < size) kept.push_back(index);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return true;
}

std::int64_t PeriodRule::cyclePeriod(std::int64_t step) const {
  switch (kind_) {
    case PeriodKind::kWeek: {
      const std::int64_t base = daysFromCivil(2000, 1, 1);
      // Reducing interval_ mod the cycle first keeps the product small. The result is a day in
      // [base, base + 146097) with the same position in the cycle.
      const std::int64_t weeks = modulo(interval_, kCycleWeeks) * step % kCycleWeeks;
      return base + modulo(weekFirstDay(0) - base + 7 * weeks, kCycleDays);
    }
    case PeriodKind::kMonth: {
      const std::int64_t month = 2000 * 12 + modulo(firstMonth_ + modulo(interval_, kCycleMonths) * step, kCycleMonths);
      return daysFromCivil(static_cast<int>(month / 12), static_cast<int>(month % 12) + 1, 1);
    }
    case PeriodKind::kYear:
      return 2000 + modulo(firstYear_ + modulo(interval_, kCycleYears) * step, kCycleYears);
  }
  return 0;
}

bool PeriodRule::namesNoInstance() const {
  if (namesNoDay_) return true;
  const std::int64_t cycle = kind_ == PeriodKind::kWeek    ? kCycleWeeks
                             : kind_ == PeriodKind::kMonth ? kCycleMonths
                                                           : kCycleYears;
  // Periods 1 .. cycle of the rule's sequence take every place the sequence ever takes in the cycle.
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> kept;
  for (std::int64_t step = 1; step <= cycle; ++step) {
    const std::int64_t first = cyclePeriod(step);
    found.clear();
    if (kind_ == PeriodKind::kWeek) {
      for (std::int64_t date = first; date < first + 7; ++date) {
        const dates::WallFields f = dates::wallFields(date * 86400);
        if (dayKept(f.year, f.month, f.day, f.yearDay, f.weekday, 0, 0)) found.push_back(date);
      }
    } else if (kind_ == PeriodKind::kYear) {
      // For years the cycle's place is the year itself.
      if (weekYears_) {
        scanWeekYear(static_cast<int>(first), found);
      } else {
        scanDays(static_cast<int>(first), 1, 12, found);
      }
    } else {
      const dates::WallFields f = dates::wallFields(first * 86400);
      // A month BYMONTH excludes holds nothing, so it is skipped without a scan.
      if (hasAny(rule_.by_month) && !listHolds(rule_.by_month, f.month)) continue;
      scanDays(f.year, f.month, f.month, found);
    }
    if (holdsInstance(found)) return false;
  }
  return true;
}

std::int64_t PeriodRule::countingCycle() const {
  // A week whose dates only its weekdays name holds as many instances as any other.
  if (kind_ == PeriodKind::kWeek && !hasAny(rule_.by_month) && !hasAny(rule_.by_month_day) &&
      !hasAny(rule_.by_year_day) && !hasAny(rule_.by_week_no)) {
    return 1;
  }
  // Gregorian periods repeat every 400 years: with INTERVAL, periods `cycle` apart lie a whole
  // number of such cycles apart and hold as many instances.
  const std::int64_t full = kind_ == PeriodKind::kWeek ? kCycleWeeks : kind_ == PeriodKind::kMonth ? kCycleMonths
                                                                                                  : kCycleYears;
  // Example: monthly with interval 18 gives gcd(4800, 18) = 6, so 800 periods; 800 × 18 = 14400
  // months, three whole cycles.
  return full / std::gcd(full, interval_);
}

}  // namespace calendar
