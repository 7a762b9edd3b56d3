#include "calendar/RecurrenceScale.h"

#include <strings.h>
#include <unicode/ucal.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "calendar/RecurrenceParts.h"

namespace calendar {

namespace {

constexpr double kMillisPerDay = 86400000.0;
// The days a month of the scales libical knows has, but for the short epagomenal month of the
// Coptic and Ethiopic scales (which BYMONTH cannot name) and a Gregorian February, which has the
// 29th every fourth year.
constexpr int kShortestMonth = 29;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const std::vector<std::string>& knownScales() {
  static const std::vector<std::string> scales = [] {
    std::vector<std::string> names;
    icalarray* supported = icalrecurrencetype_rscale_supported_calendars();
    if (supported == nullptr) return names;
    for (size_t i = 0; i < supported->num_elements; ++i) {
      names.push_back(lower(*static_cast<const char**>(icalarray_element_at(supported, i))));
    }
    icalarray_free(supported);
    return names;
  }();
  return scales;
}

bool hasMonthParts(const struct icalrecurrencetype& rule) {
  return hasAny(rule.by_month) || hasAny(rule.by_month_day) || hasAny(rule.by_year_day) || hasAny(rule.by_week_no);
}

bool isScale(const char* rscale, const char* name) { return rscale != nullptr && ::strcasecmp(rscale, name) == 0; }

// Leap months: the Chinese and Korean scales may have one after any month, the Hebrew one has only
// Adar I (5L); the other scales have none.
bool leapMonthExists(const char* rscale, int month) {
  if (isScale(rscale, "HEBREW")) return month == 5;
  return isScale(rscale, "CHINESE") || isScale(rscale, "DANGI");
}

// libical looks for a leap month year by year inside one call: the Chinese and Korean leap months
// after the ninth to the first month come less often than once a century (a leap twelfth month not
// for millennia).
bool leapMonthFrequent(const char* rscale, int month) {
  if (isScale(rscale, "HEBREW")) return true;
  return month >= 2 && month <= 8;
}

}  // namespace

bool isGregorianScale(const char* rscale) { return rscale == nullptr || ::strcasecmp(rscale, "GREGORIAN") == 0; }

bool isKnownScale(const std::string& rscale) {
  const std::vector<std::string>& scales = knownScales();
  return std::find(scales.begin(), scales.end(), lower(rscale)) != scales.end();
}

bool daysOnly(const struct icalrecurrencetype& rule) {
  if (isGregorianScale(rule.rscale) || rule.interval != 1 || rule.skip != ICAL_SKIP_OMIT || hasAny(rule.by_day) ||
      hasAny(rule.by_set_pos) || hasAny(rule.by_week_no)) {
    return false;
  }
  const bool month = hasAny(rule.by_month);
  const bool monthDay = hasAny(rule.by_month_day);
  const bool yearDay = hasAny(rule.by_year_day);
  if (rule.freq == ICAL_MONTHLY_RECURRENCE) return monthDay;
  if (rule.freq == ICAL_YEARLY_RECURRENCE) return yearDay ? !month && !monthDay : month && monthDay;
  return false;
}

RuleWalk walkOf(const struct icalrecurrencetype& rule) {
  if (daysOnly(rule)) return RuleWalk::kSteps;
  switch (rule.freq) {
    case ICAL_WEEKLY_RECURRENCE:
      return isGregorianScale(rule.rscale) || !hasMonthParts(rule) ? RuleWalk::kPeriods : RuleWalk::kLibical;
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE:
      return isGregorianScale(rule.rscale) ? RuleWalk::kPeriods : RuleWalk::kLibical;
    default:
      return RuleWalk::kSteps;
  }
}

std::string scaleShapeFault(const struct icalrecurrencetype& rule) {
  if (rule.rscale == nullptr) return {};
  const std::string scale = rule.rscale;
  for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (!icalrecurrencetype_month_is_leap(rule.by_month[i])) continue;
    const int month = icalrecurrencetype_month_month(rule.by_month[i]);
    const std::string named = "BYMONTH " + std::to_string(month) + "L";
    if (!leapMonthExists(rule.rscale, month)) return named + ": the " + scale + " scale has no such leap month";
    if (rule.freq == ICAL_WEEKLY_RECURRENCE || rule.freq == ICAL_MONTHLY_RECURRENCE) {
      return named + " in a weekly or monthly rule of another scale (libical searches week by week or month by "
                     "month for the leap month)";
    }
    if (!leapMonthFrequent(rule.rscale, month)) {
      return named + ": that leap month of the " + scale + " scale comes too seldom for libical to search for it";
    }
  }
  if (isGregorianScale(rule.rscale)) return {};
  if (hasAny(rule.by_week_no)) return "BYWEEKNO in a rule of another scale than the Gregorian";
  if (walkOf(rule) != RuleWalk::kLibical) return {};
  const bool monthly = rule.freq == ICAL_MONTHLY_RECURRENCE;
  const bool inMonths = monthly || (rule.freq == ICAL_YEARLY_RECURRENCE && hasAny(rule.by_month));
  for (std::size_t i = 0; inMonths && i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int position = icalrecurrencetype_day_position(rule.by_day[i]);
    if (position > 5 || position < -5) {
      return "BYDAY " + std::to_string(position) + ": a month of another scale has at most five of a weekday "
             "(libical searches for it month by month)";
    }
  }
  if (hasAny(rule.by_month_day) && rule.skip == ICAL_SKIP_OMIT) {
    bool everyMonth = false;  // some day named comes in every month of every scale
    for (std::size_t i = 0; i < ICAL_BY_MONTHDAY_SIZE && rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      everyMonth = everyMonth || (rule.by_month_day[i] >= -kShortestMonth && rule.by_month_day[i] <= kShortestMonth);
    }
    if (!everyMonth) {
      return "BYMONTHDAY beyond 29 without SKIP in a monthly or yearly rule of another scale (many months of these "
             "scales lack the day, some always, and libical searches for one month by month)";
    }
  }
  if (monthly && hasAny(rule.by_month) && rule.interval > 1) {
    return "BYMONTH with an INTERVAL above 1 in a monthly rule of another scale (libical searches for a month the "
           "interval may never meet)";
  }
  return {};
}

ScaleCalendar::ScaleCalendar(const std::string& rscale) : hebrew_(::strcasecmp(rscale.c_str(), "HEBREW") == 0) {
  UErrorCode status = U_ZERO_ERROR;
  const UChar utc[] = {'U', 'T', 'C', 0};
  const std::string locale = "@calendar=" + lower(rscale);
  UCalendar* calendar = ucal_open(utc, -1, locale.c_str(), UCAL_DEFAULT, &status);
  if (U_FAILURE(status)) {
    if (calendar != nullptr) ucal_close(calendar);
    return;
  }
  calendar_ = calendar;
}

ScaleCalendar::~ScaleCalendar() {
  if (calendar_ != nullptr) ucal_close(static_cast<UCalendar*>(calendar_));
}

const ScaleDate& ScaleCalendar::dateOf(std::int64_t day) {
  if (cached_ && day == cachedDay_) return date_;
  // Without ICU's calendar no day has fields that a part names.
  if (calendar_ == nullptr) return date_;
  // Within the month and year last read, a day's fields follow from its distance to their first
  // days: a walk day by day asks ICU once a month.
  if (cached_ && day >= monthStart_ && day <= monthEnd_ && day >= yearStart_ && day <= yearEnd_) {
    date_.day = static_cast<int>(day - monthStart_ + 1);
    date_.yearDay = static_cast<int>(day - yearStart_ + 1);
    cachedDay_ = day;
    return date_;
  }
  auto* calendar = static_cast<UCalendar*>(calendar_);
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(calendar, static_cast<double>(day) * kMillisPerDay, &status);
  const int month = ucal_get(calendar, UCAL_MONTH, &status);
  date_.day = ucal_get(calendar, UCAL_DATE, &status);
  date_.yearDay = ucal_get(calendar, UCAL_DAY_OF_YEAR, &status);
  if (hebrew_) {
    // ICU counts Adar I (a leap month) as the sixth month of every year.
    date_.leapMonth = month == 5;
    date_.month = month < 5 ? month + 1 : month;
  } else {
    date_.leapMonth = ucal_get(calendar, UCAL_IS_LEAP_MONTH, &status) != 0;
    date_.month = month + 1;
  }
  if (day < monthStart_ || day > monthEnd_) {
    monthDays_ = ucal_getLimit(calendar, UCAL_DATE, UCAL_ACTUAL_MAXIMUM, &status);
    monthStart_ = day - (date_.day - 1);
    monthEnd_ = monthStart_ + monthDays_ - 1;
  }
  if (day < yearStart_ || day > yearEnd_) {
    yearDays_ = ucal_getLimit(calendar, UCAL_DAY_OF_YEAR, UCAL_ACTUAL_MAXIMUM, &status);
    yearStart_ = day - (date_.yearDay - 1);
    yearEnd_ = yearStart_ + yearDays_ - 1;
  }
  date_.daysInMonth = monthDays_;
  date_.daysInYear = yearDays_;
  if (U_FAILURE(status)) {
    date_ = ScaleDate{};
    monthStart_ = yearStart_ = 0;
    monthEnd_ = yearEnd_ = -1;
  }
  cachedDay_ = day;
  cached_ = true;
  return date_;
}

}  // namespace calendar
