#include "calendar/RecurrenceGuard.h"

#include "calendar/RecurrenceParts.h"

namespace calendar {

namespace {

// What every occurrence's date must meet, as far as the rule's parts say for sure; with BYWEEKNO
// (RFC 5545's weeks, from WKST) the numbers of BYDAY are left out, so that a date that may come is
// never ruled out.
struct DateSuperset {
  const struct icalrecurrencetype& rule;
  int defaultMonth = 0;  // 0: any
  int defaultDay = 0;    // 0: any

  // `week` numbers the date's week in a year of `weeks` weeks (0: a week of another year).
  bool keeps(int year, int month, int day, int yearDay, int weekday, int week, int weeks) const {
    const int monthLength = dates::daysInMonth(year, month);
    const int yearLength = dates::isLeapYear(year) ? 366 : 365;
    if (hasAny(rule.by_month) && !listHolds(rule.by_month, month)) return false;
    if (defaultMonth != 0 && month != defaultMonth) return false;
    if (hasAny(rule.by_month_day) && !listHolds(rule.by_month_day, day) &&
        !listHolds(rule.by_month_day, day - monthLength - 1)) {
      return false;
    }
    if (defaultDay != 0 && day != defaultDay) return false;
    if (rule.freq == ICAL_YEARLY_RECURRENCE && hasAny(rule.by_year_day) && !listHolds(rule.by_year_day, yearDay) &&
        !listHolds(rule.by_year_day, yearDay - yearLength - 1)) {
      return false;
    }
    if (rule.freq == ICAL_YEARLY_RECURRENCE && hasAny(rule.by_week_no) &&
        (week == 0 || !namesPosition(rule.by_week_no, week, weeks))) {
      return false;
    }
    if (!hasAny(rule.by_day)) return true;
    for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      if (static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) - 1 != weekday) continue;
      const int position = icalrecurrencetype_day_position(rule.by_day[i]);
      // A number counts in the month (monthly rules, yearly ones with BYMONTH) or in the year.
      const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
      if (position == 0 || (!yearly && rule.freq != ICAL_MONTHLY_RECURRENCE) || hasAny(rule.by_week_no)) return true;
      const bool inMonth = !yearly || hasAny(rule.by_month);
      const int index = inMonth ? day - 1 : yearDay - 1;
      const int length = inMonth ? monthLength : yearLength;
      if (position > 0 ? index / 7 + 1 == position : (length - 1 - index) / 7 + 1 == -position) return true;
    }
    return false;
  }
};

// Whether any date at all meets the superset: years 2001 to 2028 hold every kind of year (its
// length and the weekday it starts on, which with WKST give its weeks).
bool anyDateKept(const DateSuperset& superset) {
  const int weekStart = weekStartOf(superset.rule);
  int weekday = 1;  // 2001-01-01 was a Monday
  for (int year = 2001; year <= 2028; ++year) {
    const dates::WeekNumbering weeks(year, weekStart);
    int yearDay = 0;
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= dates::daysInMonth(year, month); ++day) {
        ++yearDay;
        if (superset.keeps(year, month, day, yearDay, weekday, weeks.of(yearDay - 1), weeks.weeks())) return true;
        weekday = (weekday + 1) % 7;
      }
    }
  }
  return false;
}

// Whether a monthly interval from the start's month ever reaches a month the rule names.
bool intervalMissesMonths(const struct icalrecurrencetype& rule, int startMonth) {
  if (rule.freq != ICAL_MONTHLY_RECURRENCE || !hasAny(rule.by_month) || rule.interval < 1) return false;
  for (int k = 0; k < 12; ++k) {
    const int month = static_cast<int>((startMonth - 1 + static_cast<long>(k) * rule.interval) % 12) + 1;
    if (listHolds(rule.by_month, month)) return false;
  }
  return true;
}

}  // namespace

bool coarseRuleNamesNoDate(const struct icalrecurrencetype& rule, const dates::WallFields& start) {
  const bool dayParts = hasAny(rule.by_day) || hasAny(rule.by_month_day) || hasAny(rule.by_year_day) ||
                        hasAny(rule.by_week_no);
  const bool datesNamed = hasAny(rule.by_month) || dayParts;
  if (!datesNamed) return false;
  if (intervalMissesMonths(rule, start.month)) return true;
  DateSuperset superset{rule};
  // Without parts naming days a monthly or yearly rule keeps its start's day (and a yearly one
  // without BYMONTH its start's month).
  if ((rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE) && !dayParts) {
    superset.defaultDay = start.day;
  }
  if (rule.freq == ICAL_YEARLY_RECURRENCE && !dayParts && !hasAny(rule.by_month)) superset.defaultMonth = start.month;
  return !anyDateKept(superset);
}

}  // namespace calendar
