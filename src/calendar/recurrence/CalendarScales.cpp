/*
 * Decides which RSCALE calendar scales a recurrence rule may use, and which month and day parts
 * fit a scale. It also maps day numbers to that scale's month and year fields. The known scales
 * come once from libical's list, normalized through scaleName, so names compare in one form.
 * `scaleShapeFault` returns an empty string for a usable rule and a message naming the first
 * offending part otherwise. `ScaleCalendar` caches the month last looked up, so walking
 * consecutive days needs a new month lookup only at month boundaries.
 */
#include "calendar/recurrence/CalendarScales.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "calendar/recurrence/PartLists.h"

namespace calendar {

namespace {

const std::vector<std::string>& knownScales() {
  // Built on first use; a function-local static is initialized once even with concurrent callers.
  static const std::vector<std::string> scales = [] {
    std::vector<std::string> names;
    icalarray* supported = icalrecurrencetype_rscale_supported_calendars();
    // When libical offers no list, no non-Gregorian scale counts as known.
    if (supported == nullptr) return names;
    for (size_t i = 0; i < supported->num_elements; ++i) {
      names.push_back(scaleName(*static_cast<const char**>(icalarray_element_at(supported, i))));
    }
    icalarray_free(supported);
    return names;
  }();
  return scales;
}

bool isScale(const char* rscale, const char* name) { return rscale != nullptr && ::strcasecmp(rscale, name) == 0; }

// The Chinese and Korean leap months after the ninth to the first month come less often than once
// a century (a leap twelfth month not for millennia).
bool leapMonthFrequent(const char* rscale, int month) {
  // Hebrew leap months are allowed whatever the month; for other scales only leap months 2 to 8
  // pass.
  if (isScale(rscale, "HEBREW")) return true;
  return month >= 2 && month <= 8;
}

}  // namespace

bool isGregorianScale(const char* rscale) { return rscale == nullptr || ::strcasecmp(rscale, "GREGORIAN") == 0; }

// The input goes through scaleName as the stored names did, so the comparison uses one form.
bool isKnownScale(const std::string& rscale) {
  const std::vector<std::string>& scales = knownScales();
  return std::find(scales.begin(), scales.end(), scaleName(rscale)) != scales.end();
}

std::string scaleShapeFault(const struct icalrecurrencetype& rule) {
  const bool gregorian = isGregorianScale(rule.rscale);
  const std::string scale = gregorian ? "Gregorian" : rule.rscale;
  const std::shared_ptr<ScaleMonths> months = gregorian ? nullptr : ScaleMonths::of(rule.rscale);
  // The BYMONTH array ends at the first sentinel or at its full size.
  for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const bool leap = icalrecurrencetype_month_is_leap(rule.by_month[i]) != 0;
    const int month = icalrecurrencetype_month_month(rule.by_month[i]);
    const std::string named = "BYMONTH " + std::to_string(month) + (leap ? "L" : "");
    // A Gregorian month exists only when it is not leap and is at most 12. Under another scale, no
    // month exists when ScaleMonths::of gave nothing.
    const bool exists = gregorian ? !leap && month <= 12 : months != nullptr && months->hasMonth(month, leap);
    if (!exists) return named + ": the " + scale + " scale has no such month";
    // Under the Chinese scale, "BYMONTH 5L" passes this check and "BYMONTH 11L" is rejected.
    if (leap && !leapMonthFrequent(rule.rscale, month)) {
      return named + ": that leap month of the " + scale + " scale comes less than once a century, and a walk "
                     "would search centuries for each of its dates";
    }
  }
  if (gregorian) return {};
  if (hasAny(rule.by_week_no)) return "BYWEEKNO in a rule of another scale than the Gregorian";
  // Positions are limited only when the rule walks months: monthly rules, or yearly rules with
  // BYMONTH.
  const bool inMonths = rule.freq == ICAL_MONTHLY_RECURRENCE || (rule.freq == ICAL_YEARLY_RECURRENCE && hasAny(rule.by_month));
  for (std::size_t i = 0; inMonths && i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int position = icalrecurrencetype_day_position(rule.by_day[i]);
    if (position > 5 || position < -5) {
      return "BYDAY " + std::to_string(position) + ": a month of another scale has at most five of a weekday";
    }
  }
  return {};
}

ScaleCalendar::ScaleCalendar(const std::string& rscale) : months_(ScaleMonths::of(rscale)) {}

const ScaleDate& ScaleCalendar::dateOf(std::int64_t day) {
  // Without ICU's calendar no day has fields that a part names.
  if (months_ == nullptr) return date_;
  // Within the month last read, a day's fields follow from its distance to the month's first day.
  if (!read_ || day < month_.firstDay || day >= month_.endDay()) {
    month_ = months_->monthAt(day);
    read_ = true;
    date_.month = month_.month;
    date_.leapMonth = month_.leap;
    date_.daysInMonth = month_.length;
    date_.daysInYear = month_.yearLength;
  }
  // With firstDay 100 and yearFirstDay 50, day 105 gives day 6 and yearDay 56.
  date_.day = static_cast<int>(day - month_.firstDay + 1);
  date_.yearDay = static_cast<int>(day - month_.yearFirstDay + 1);
  // The reference is to a member that the next call overwrites.
  return date_;
}

}  // namespace calendar
