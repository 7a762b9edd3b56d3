#pragma once
// Which walk lists a rule libical has read, and the rule as that walk reads it.
//
// Daily and finer rules are walked step by step (DailyAndFinerRules.h), weekly, monthly and yearly
// ones period by period (WeeklyAndCoarserRules.h), in every scale. Weeks are the same in every
// scale, so that a weekly rule of another scale whose parts name no month is the Gregorian rule.
// Daily and finer rules of another scale differ from the Gregorian ones only by their limiting parts
// BYMONTH, BYMONTHDAY and BYYEARDAY, which read the date's fields in the scale (ICU's calendars).
// Monthly and yearly rules of another scale, and weekly ones naming months, are walked period by
// period over the scale's months (ScalePeriodRule). Every walk is the project's own: libical only
// reads the rule.

#include <libical/ical.h>

namespace calendar {

// Whether a monthly or yearly rule of another scale names its days by BYMONTHDAY (with BYMONTH in a
// yearly rule) or BYYEARDAY alone, every period (INTERVAL 1) and without SKIP: it is the daily rule
// limited by those parts (the days of each period that it names, at the same times), and so counts
// and lists as the step expansion walks it.
bool daysOnly(const struct icalrecurrencetype& rule);

// The walk that lists a rule libical has read.
enum class RuleWalk {
  kSteps,    // daily and finer rules in any scale, and those of daysOnly (the step expansion)
  kPeriods,  // the other weekly, monthly and yearly rules (PeriodRule, ScalePeriodRule)
};
RuleWalk walkOf(const struct icalrecurrencetype& rule);

// The rule the step walk reads: a monthly or yearly rule naming only days (daysOnly) is the daily
// rule limited by its day parts.
struct icalrecurrencetype stepRule(const struct icalrecurrencetype& rule);

// The rule the period walk reads: a weekly rule of another scale naming no month is the Gregorian
// rule (and has no day of a month to skip). The copy shares the rule's RSCALE text.
struct icalrecurrencetype periodRule(const struct icalrecurrencetype& rule);

}  // namespace calendar
