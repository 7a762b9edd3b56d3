/*
 * Lists the dates of one period of a rule (one month, or a whole year for yearly rules) that its
 * parts allow, as ascending days since 1970. Each day of a kept month goes through BYMONTHDAY,
 * BYYEARDAY and BYWEEKNO, then BYDAY through dayNamed. Without parts naming days only the start's
 * day is kept, and a yearly rule without BYMONTH also keeps only the start's month.
 */
#include "calendar/RecurrencePeriods.h"

#include "calendar/RecurrenceParts.h"

#include <cstdlib>

namespace calendar {

namespace {

// Which parts say where a numbered BYDAY counts: in the month, in the year, or nowhere (then only
// its weekday counts).
enum class DayScope { kMonth, kYear, kWeekdayOnly };

// A numbered entry counts whole weeks from the scope's first or last day. For day 15 (index 14),
// 14 / 7 + 1 = 3 makes it the third such weekday; in a 31-day month, (30 - 14) / 7 + 1 = 3 makes
// it the third from the end (-3).
bool dayNamed(const struct icalrecurrencetype& rule, DayScope scope, int weekday, int day, int monthLength,
              int yearDayIndex, int yearLength) {
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1 != weekday) continue;
    const int position = icalrecurrencetype_day_position(rule.by_day[i]);
    if (position == 0 || scope == DayScope::kWeekdayOnly) return true;
    const int index = scope == DayScope::kMonth ? day - 1 : yearDayIndex;
    const int length = scope == DayScope::kMonth ? monthLength : yearLength;
    if (position > 0 ? index / 7 + 1 == position : (length - 1 - index) / 7 + 1 == -position) return true;
  }
  return false;
}

}  // namespace

std::vector<std::int64_t> periodDates(const struct icalrecurrencetype& rule, int year, int month,
                                      const dates::WallFields& start) {
  const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
  const bool dayParts = hasAny(rule.by_week_no) || hasAny(rule.by_year_day) || hasAny(rule.by_month_day) ||
                        hasAny(rule.by_day);
  // With BYWEEKNO a BYDAY number has no month or year to count in, so only its weekday is checked.
  const DayScope scope = !yearly || (hasAny(rule.by_month) && !hasAny(rule.by_week_no)) ? DayScope::kMonth
                         : hasAny(rule.by_week_no)                                      ? DayScope::kWeekdayOnly
                                                                                        : DayScope::kYear;
  const int yearLength = dates::isLeapYear(year) ? 366 : 365;
  const dates::WeekNumbering weeks(year, weekStartOf(rule));
  std::vector<std::int64_t> found;
  const int firstMonth = yearly ? 1 : month;
  const int lastMonth = yearly ? 12 : month;
  int yearDayIndex = 0;
  // yearDayIndex stays zero-based from 1 January even when the loop starts in a later month.
  for (int m = 1; m < firstMonth; ++m) yearDayIndex += dates::daysInMonth(year, m);
  for (int m = firstMonth; m <= lastMonth; ++m) {
    const int monthLength = dates::daysInMonth(year, m);
    const bool monthKept = hasAny(rule.by_month) ? listHolds(rule.by_month, m)
                                                 : !(yearly && !dayParts) || m == start.month;
    if (!monthKept) {
      // A skipped month still advances the year-day index, so later months keep their true year
      // days.
      yearDayIndex += monthLength;
      continue;
    }
    const std::int64_t first = dates::daysFromCivil(year, m, 1);
    for (int day = 1; day <= monthLength; ++day, ++yearDayIndex) {
      if (!dayParts && day != start.day) continue;
      if (hasAny(rule.by_month_day) && !namesPosition(rule.by_month_day, day, monthLength)) continue;
      if (yearly && hasAny(rule.by_year_day) && !namesPosition(rule.by_year_day, yearDayIndex + 1, yearLength)) {
        continue;
      }
      if (yearly && hasAny(rule.by_week_no)) {
        const int week = weeks.of(yearDayIndex);
        // Week 0 marks a date lying in a week of another year.
        if (week == 0 || !namesPosition(rule.by_week_no, week, weeks.weeks())) continue;
      }
      const std::int64_t date = first + day - 1;
      // Day 0 (1970-01-01) was a Thursday, so adding 4 gives 0 for Sunday; the second modulo keeps
      // earlier dates in range, so -1 gives 3, a Wednesday.
      const int weekday = static_cast<int>(((date + 4) % 7 + 7) % 7);
      if (hasAny(rule.by_day) && !dayNamed(rule, scope, weekday, day, monthLength, yearDayIndex, yearLength)) continue;
      found.push_back(date);
    }
  }
  return found;
}

}  // namespace calendar
