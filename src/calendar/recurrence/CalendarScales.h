#pragma once
// Calendar scales (RSCALE, RFC 7529) of recurrence rules: which scales are known, which shapes of
// another scale are refused, and the fields of a date in a scale. Which walk lists a rule of each
// scale is decided in WalkChoice.h.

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
