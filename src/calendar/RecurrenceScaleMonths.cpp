/*
 * Keeps, per calendar scale, that scale's months as ICU reads them, for the walks of non-Gregorian
 * rules. of() hands out one shared instance per lowercased scale name, each owning an ICU calendar
 * opened in UTC. read() turns a day number into a ScaleMonth, and lockedMonthAt caches each month
 * by its first day and by its ordinal. monthNumbered and firstMonthOf search outward from the
 * month holding day 0. The public lookups take mutex_; lockedMonthAt expects it already held.
 */
#include "calendar/RecurrenceScaleMonths.h"

#include <strings.h>
#include <unicode/ucal.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "calendar/RecurrenceDates.h"

namespace calendar {

namespace {

constexpr double kMillisPerDay = 86400000.0;
// The mean lunation: the months of a lunar scale begin within a few days of a multiple of it after
// any other month's beginning, so that the count of months between two beginnings is their
// distance in lunations, rounded.
constexpr double kLunation = 29.530588853;
// A search for a month or a year moves by estimates and then month by month; it never needs more.
constexpr int kMostEstimates = 16;
constexpr int kMostSteps = 64;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool named(const std::string& rscale, const char* name) { return ::strcasecmp(rscale.c_str(), name) == 0; }

UCalendar* icuCalendar(void* calendar) { return static_cast<UCalendar*>(calendar); }

}  // namespace

// The key is lowercased, so differently cased names share one instance. A failed ICU open is
// stored as a null pointer too, so later calls for that name return null without opening ICU
// again.
std::shared_ptr<ScaleMonths> ScaleMonths::of(const std::string& rscale) {
  static std::mutex registryMutex;
  static std::map<std::string, std::shared_ptr<ScaleMonths>> registry;
  const std::string key = lower(rscale);
  const std::lock_guard<std::mutex> lock(registryMutex);
  const auto found = registry.find(key);
  if (found != registry.end()) return found->second;
  UErrorCode status = U_ZERO_ERROR;
  const UChar utc[] = {'U', 'T', 'C', 0};
  const std::string locale = "@calendar=" + key;
  UCalendar* calendar = ucal_open(utc, -1, locale.c_str(), UCAL_DEFAULT, &status);
  std::shared_ptr<ScaleMonths> months;
  if (U_SUCCESS(status) && calendar != nullptr) {
    months.reset(new ScaleMonths(calendar, key));
  } else if (calendar != nullptr) {
    ucal_close(calendar);
  }
  registry.emplace(key, months);
  return months;
}

ScaleMonths::ScaleMonths(void* calendar, const std::string& rscale)
    : calendar_(calendar),
      hebrew_(named(rscale, "hebrew")),
      leapMonths_(named(rscale, "chinese") || named(rscale, "dangi")) {
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* icu = icuCalendar(calendar_);
  // UCAL_MONTH counts from 0, so a largest index of 11 gives 12 months a year.
  monthsPerYear_ = ucal_getLimit(icu, UCAL_MONTH, UCAL_MAXIMUM, &status) + 1;
  longestMonth_ = ucal_getLimit(icu, UCAL_DATE, UCAL_MAXIMUM, &status);
  if (rscale.compare(0, 7, "islamic") == 0) meanYear_ = 354.36667;
  // lunarAnchor_ becomes the day number of the first day of the month holding 1970-01-01: if that
  // day is the 23rd of its month, the anchor is -22.
  ucal_setMillis(icu, 0, &status);
  lunarAnchor_ = 1 - ucal_get(icu, UCAL_DATE, &status);
  if (U_FAILURE(status)) {
    monthsPerYear_ = 12;
    longestMonth_ = 31;
    lunarAnchor_ = 0;
  }
}

ScaleMonths::~ScaleMonths() { ucal_close(icuCalendar(calendar_)); }

// A Hebrew leap month is only 5L. The Chinese and Korean scales accept a leap flag on any month
// from 1 to 12. Other scales take no leap month and months up to their count.
bool ScaleMonths::hasMonth(int month, bool leap) const {
  if (hebrew_) return leap ? month == 5 : month >= 1 && month <= 12;
  if (leapMonths_) return month >= 1 && month <= 12;
  return !leap && month >= 1 && month <= monthsPerYear_;
}

ScaleMonth ScaleMonths::read(std::int64_t day) {
  UCalendar* icu = icuCalendar(calendar_);
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(icu, static_cast<double>(day) * kMillisPerDay, &status);
  const int month = ucal_get(icu, UCAL_MONTH, &status);
  const int date = ucal_get(icu, UCAL_DATE, &status);
  const int yearDay = ucal_get(icu, UCAL_DAY_OF_YEAR, &status);
  ScaleMonth found;
  found.year = ucal_get(icu, UCAL_EXTENDED_YEAR, &status);
  found.length = ucal_getLimit(icu, UCAL_DATE, UCAL_ACTUAL_MAXIMUM, &status);
  found.yearLength = ucal_getLimit(icu, UCAL_DAY_OF_YEAR, UCAL_ACTUAL_MAXIMUM, &status);
  if (hebrew_) {
    // ICU counts Adar I (a leap month) as the sixth month of every year.
    found.leap = month == 5;
    found.month = month < 5 ? month + 1 : month;
  } else {
    found.leap = ucal_get(icu, UCAL_IS_LEAP_MONTH, &status) != 0;
    found.month = month + 1;
  }
  found.firstDay = day - (date - 1);
  found.yearFirstDay = day - (yearDay - 1);
  if (U_FAILURE(status) || found.length <= 0 || date < 1 || date > found.length) {
    // A day ICU cannot read belongs to no month a rule names, and walks go on past it.
    found = ScaleMonth{};
    found.firstDay = found.yearFirstDay = day;
    found.length = found.yearLength = 1;
  }
  if (hebrew_ || leapMonths_) {
    // Lunar ordinals count mean lunations from the anchor, rounded: a first day 59 days after it
    // gives 59 / 29.53 ≈ 1.998, so ordinal 2. Other scales number year * months + zero-based
    // month, so year 1440 with 12 months and index 3 gives 17283.
    found.ordinal = std::llround(static_cast<double>(found.firstDay - lunarAnchor_) / kLunation);
  } else {
    found.ordinal = static_cast<std::int64_t>(found.year) * monthsPerYear_ + month;
  }
  return found;
}

ScaleMonth ScaleMonths::lockedMonthAt(std::int64_t day) {
  // upper_bound finds the first cached month starting after `day`, so the one before it is the
  // latest starting on or before `day`. It is reused when `day` falls before its exclusive
  // endDay(); otherwise ICU reads the month and both maps record it.
  auto after = byFirstDay_.upper_bound(day);
  if (after != byFirstDay_.begin()) {
    const ScaleMonth& before = std::prev(after)->second;
    if (day < before.endDay()) return before;
  }
  const ScaleMonth month = read(day);
  byFirstDay_.emplace(month.firstDay, month);
  firstDayByOrdinal_.emplace(month.ordinal, month.firstDay);
  return month;
}

ScaleMonth ScaleMonths::monthAt(std::int64_t day) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lockedMonthAt(day);
}

ScaleMonth ScaleMonths::monthNumbered(std::int64_t ordinal) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto known = firstDayByOrdinal_.find(ordinal);
  if (known != firstDayByOrdinal_.end()) return lockedMonthAt(known->second);
  const double meanMonth = hebrew_ || leapMonths_ ? kLunation : meanYear_ / monthsPerYear_;
  ScaleMonth month = lockedMonthAt(0);
  // Jumps by the estimated distance while far, then steps month by month.
  for (int jump = 0; jump < kMostEstimates && std::llabs(ordinal - month.ordinal) > 1; ++jump) {
    const double distance = static_cast<double>(ordinal - month.ordinal) * meanMonth;
    // Each jump lands half the current month's length past the estimated first day, away from the
    // month's edges, and jumps stop once the ordinal is within 1. Steps then move to the next
    // month's first day or the previous month's last day. After kMostSteps the month reached is
    // returned, even if its ordinal differs.
    month = lockedMonthAt(month.firstDay + static_cast<std::int64_t>(std::floor(distance)) + month.length / 2);
  }
  for (int step = 0; step < kMostSteps && month.ordinal != ordinal; ++step) {
    month = lockedMonthAt(month.ordinal < ordinal ? month.endDay() : month.firstDay - 1);
  }
  return month;
}

ScaleMonth ScaleMonths::firstMonthOf(int year) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ScaleMonth month = lockedMonthAt(0);
  for (int jump = 0; jump < kMostEstimates && std::abs(year - month.year) > 1; ++jump) {
    const double distance = static_cast<double>(year - month.year) * meanYear_;
    // The same search by years, landing 30 days into the estimated year. The last call turns the
    // month reached into the first month of its year.
    month = lockedMonthAt(month.yearFirstDay + static_cast<std::int64_t>(std::floor(distance)) + 30);
  }
  for (int step = 0; step < kMostSteps && month.year != year; ++step) {
    month = lockedMonthAt(month.year < year ? month.yearEndDay() : month.yearFirstDay - 1);
  }
  return lockedMonthAt(month.yearFirstDay);
}

}  // namespace calendar
