#pragma once
// Calendar scales (RSCALE, RFC 7529) of recurrence rules: which scales are known, which walk lists a
// rule of each, which shapes of another scale are refused, and the fields of a date in a scale.
//
// Weeks are the same in every scale, so that a weekly rule of another scale whose parts name no
// month is the Gregorian rule. Daily and finer rules of another scale differ from the Gregorian
// ones only by their limiting parts BYMONTH, BYMONTHDAY and BYYEARDAY, which read the date's fields
// in the scale (ICU's calendars). Monthly and yearly rules of another scale, and weekly ones naming
// months, are walked period by period over the scale's months (ScalePeriodRule). Every walk is the
// project's own: libical only reads the rule.

#include <libical/ical.h>

#include <cstdint>
#include <memory>
#include <string>

#include "calendar/recurrence/ScaleMonthCache.h"

namespace calendar {

// Whether `rscale` (null for none) names the Gregorian scale.
bool isGregorianScale(const char* rscale);

// Whether libical knows the scale (RSCALE value, in any case).
bool isKnownScale(const std::string& rscale);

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

// Why a rule, as libical read it, has a shape of its scale that is refused ("" when it has none):
// a month the scale lacks (13 but in the Coptic and Ethiopic scales, a leap month but 5L in the
// Hebrew one), a leap month that comes too seldom to search for, BYWEEKNO, and a numbered BYDAY no
// month of the scale has.
std::string scaleShapeFault(const struct icalrecurrencetype& rule);

// A date's fields in a scale, with months numbered as RFC 7529 numbers them (a leap month is the
// number of the month before it, marked as leap: the Hebrew Adar I is 5L).
struct ScaleDate {
  int month = 0;
  bool leapMonth = false;
  int day = 0;
  int daysInMonth = 0;
  int yearDay = 0;
  int daysInYear = 0;
};

// A scale's calendar, reading days one at a time (mostly in ascending order).
class ScaleCalendar {
 public:
  // A calendar of a known scale; valid() is false when ICU has none.
  explicit ScaleCalendar(const std::string& rscale);

  bool valid() const { return months_ != nullptr; }
  // The fields of the Gregorian day `day` (days since 1970-01-01).
  const ScaleDate& dateOf(std::int64_t day);

 private:
  std::shared_ptr<ScaleMonths> months_;
  ScaleMonth month_;  // the month last read
  bool read_ = false;
  ScaleDate date_;
};

}  // namespace calendar
