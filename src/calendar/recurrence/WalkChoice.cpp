/*
 * Sorts a rule that libical has read into the step walk or the period walk and shapes the copy
 * each walk reads. daysOnly picks out the one case where a monthly or yearly rule of a
 * non-Gregorian scale goes to the step walk. walkOf and stepRule both call it, so their choices
 * agree. periodRule changes only a weekly rule without BYMONTH.
 */
#include "calendar/recurrence/WalkChoice.h"

#include "calendar/recurrence/CalendarScales.h"
#include "calendar/recurrence/PartLists.h"

namespace calendar {

bool daysOnly(const struct icalrecurrencetype& rule) {
  if (isGregorianScale(rule.rscale) || rule.interval != 1 || rule.skip != ICAL_SKIP_OMIT || hasAny(rule.by_day) ||
      hasAny(rule.by_set_pos) || hasAny(rule.by_week_no)) {
    return false;
  }
  const bool month = hasAny(rule.by_month);
  const bool monthDay = hasAny(rule.by_month_day);
  const bool yearDay = hasAny(rule.by_year_day);
  if (rule.freq == ICAL_MONTHLY_RECURRENCE) return monthDay;
  // A yearly rule qualifies with BYYEARDAY alone, or with both BYMONTH and BYMONTHDAY; BYMONTH
  // alone, or BYMONTH with BYYEARDAY, goes to the period walk.
  if (rule.freq == ICAL_YEARLY_RECURRENCE) return yearDay ? !month && !monthDay : month && monthDay;
  return false;
}

RuleWalk walkOf(const struct icalrecurrencetype& rule) {
  if (daysOnly(rule)) return RuleWalk::kSteps;
  switch (rule.freq) {
    case ICAL_WEEKLY_RECURRENCE:
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE:
      return RuleWalk::kPeriods;
    default:
      return RuleWalk::kSteps;
  }
}

struct icalrecurrencetype stepRule(const struct icalrecurrencetype& rule) {
  struct icalrecurrencetype daily = rule;
  if (daysOnly(rule)) daily.freq = ICAL_DAILY_RECURRENCE;
  return daily;
}

struct icalrecurrencetype periodRule(const struct icalrecurrencetype& rule) {
  struct icalrecurrencetype walked = rule;
  if (rule.freq == ICAL_WEEKLY_RECURRENCE && !hasAny(rule.by_month)) {
    walked.rscale = nullptr;
    walked.skip = ICAL_SKIP_OMIT;
  }
  return walked;
}

}  // namespace calendar
