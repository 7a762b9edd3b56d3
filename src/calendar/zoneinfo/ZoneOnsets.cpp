/*
 * Turns libical recurrence rules into OnsetRule form, rejecting any parts the onset walk does not
 * handle. It also finds a zone's offset at an instant. For each observance it takes the latest
 * onset at or before the instant: its start, a sorted RDATE, or a rule's. The observance with the
 * latest such onset gives its TZOFFSETTO. Before every onset, the observance whose first onset is
 * earliest gives its TZOFFSETFROM.
 */
#include "calendar/zoneinfo/ZoneOnsets.h"

#include <strings.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "calendar/zoneinfo/CivilTime.h"

namespace zoneinfo {

namespace {

// libical ends each BY array with ICAL_RECURRENCE_ARRAY_MAX, so that mark in the first place means
// the part holds no values.
bool unset(const short* parts) { return parts[0] == ICAL_RECURRENCE_ARRAY_MAX; }

// The values of a BY part, up to its end mark.
template <std::size_t N>
std::vector<int> partValues(const short (&parts)[N]) {
  std::vector<int> values;
  for (std::size_t i = 0; i < N && parts[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) values.push_back(parts[i]);
  return values;
}

// libical numbers weekdays from 1 (Sunday), and 0 for none.
int weekdayOf(icalrecurrencetype_weekday weekday) { return static_cast<int>(weekday) - 1; }

}  // namespace

// False for a non-Gregorian RSCALE, any BY part for seconds, minutes, hours, year days, week
// numbers or set positions, and any frequency finer than daily. `into` may already be partly
// filled when it returns false.
bool readOnsetRule(const struct icalrecurrencetype& rule, int offsetFrom, OnsetRule& into) {
  if (rule.rscale != nullptr && strcasecmp(rule.rscale, "GREGORIAN") != 0) return false;
  if (!unset(rule.by_second) || !unset(rule.by_minute) || !unset(rule.by_hour) || !unset(rule.by_year_day) ||
      !unset(rule.by_week_no) || !unset(rule.by_set_pos)) {
    return false;
  }
  switch (rule.freq) {
    case ICAL_YEARLY_RECURRENCE: into.step = OnsetRule::Step::kYear; break;
    case ICAL_MONTHLY_RECURRENCE: into.step = OnsetRule::Step::kMonth; break;
    case ICAL_WEEKLY_RECURRENCE: into.step = OnsetRule::Step::kWeek; break;
    case ICAL_DAILY_RECURRENCE: into.step = OnsetRule::Step::kDay; break;
    default: return false;
  }
  into.interval = std::max<int>(rule.interval, 1);
  for (const int month : partValues(rule.by_month)) {
    if (icalrecurrencetype_month_is_leap(static_cast<short>(month)) || month < 1 || month > 12) return false;
    into.months.push_back(month);
  }
  std::sort(into.months.begin(), into.months.end());
  into.monthDays = partValues(rule.by_month_day);
  // RFC 5545 does not allow BYMONTHDAY together with FREQ=WEEKLY.
  if (!into.monthDays.empty() && into.step == OnsetRule::Step::kWeek) return false;
  for (const int day : partValues(rule.by_day)) {
    const int position = icalrecurrencetype_day_position(static_cast<short>(day));
    const int weekday = weekdayOf(icalrecurrencetype_day_day_of_week(static_cast<short>(day)));
    if (weekday < 0) return false;
    // A position such as -1SU counts a weekday within a month. It is accepted only for MONTHLY
    // rules, or YEARLY rules with BYMONTH.
    const bool counted = into.step == OnsetRule::Step::kMonth ||
                         (into.step == OnsetRule::Step::kYear && !into.months.empty());
    if (position != 0 && !counted) return false;
    into.weekdays.emplace_back(position, weekday);
  }
  // WKST defaults to Monday (1) when it is unset.
  into.weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 1 : weekdayOf(rule.week_start);
  into.count = std::max(rule.count, 0);
  if (!icaltime_is_null_time(rule.until)) {
    CivilTime civil{rule.until.year, rule.until.month, rule.until.day, 0, 0, 0};
    if (rule.until.is_date) {
      // For a DATE UNTIL, one second is taken off below so the bound is the last second of that
      // day.
      civil.hour = 24;  // its whole day
    } else {
      civil.hour = rule.until.hour;
      civil.minute = rule.until.minute;
      civil.second = rule.until.second;
    }
    const std::int64_t wall = secondsFromCivil(civil) - (rule.until.is_date ? 1 : 0);
    // A local UNTIL is wall-clock time in the offset before the onset. For example, 03:00 with
    // TZOFFSETFROM 7200 becomes 01:00 UTC.
    into.until = icaltime_is_utc(rule.until) ? wall : wall - offsetFrom;
  }
  return true;
}

ZoneOnsets::ZoneOnsets(std::vector<ZoneObservance> observances) {
  observances_.reserve(observances.size());
  for (ZoneObservance& read : observances) {
    Observance observance;
    observance.offsetFrom = read.offsetFrom;
    observance.offsetTo = read.offsetTo;
    observance.start = read.startWall - read.offsetFrom;
    observance.rdates = std::move(read.rdates);
    // Sorted so that latestOnset can search them with upper_bound.
    std::sort(observance.rdates.begin(), observance.rdates.end());
    for (OnsetRule& rule : read.rules) observance.rules.emplace_back(std::move(rule), read.startWall, read.offsetFrom);
    observances_.push_back(std::move(observance));
  }
}

std::optional<std::int64_t> ZoneOnsets::latestOnset(const Observance& observance, std::int64_t instant) {
  std::optional<std::int64_t> latest;
  const auto take = [&latest](std::int64_t onset) { latest = latest ? std::max(*latest, onset) : onset; };
  if (observance.start <= instant) take(observance.start);
  // upper_bound finds the first RDATE after the instant, so the one before it is the latest at or
  // before it.
  const auto after = std::upper_bound(observance.rdates.begin(), observance.rdates.end(), instant);
  if (after != observance.rdates.begin()) take(*(after - 1));
  for (const RuleOnsets& rule : observance.rules) {
    if (const auto onset = rule.latestAtOrBefore(instant)) take(*onset);
  }
  return latest;
}

int ZoneOnsets::offsetAt(std::int64_t instant) const {
  std::optional<std::int64_t> latest;
  int offset = 0;
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (const Observance& observance : observances_) {
    // Only a strictly later onset replaces the current one, so on a tie the earlier observance in
    // the list wins.
    if (const auto onset = latestOnset(observance, instant); onset && (!latest || *onset > *latest)) {
      latest = onset;
      offset = observance.offsetTo;
    }
    std::int64_t first = observance.start;
    if (!observance.rdates.empty()) first = std::min(first, observance.rdates.front());
    // Used only while no onset has been found at or before the instant. Any later found onset
    // overwrites `offset`, and with no observances the result is 0.
    if (!latest && first < earliest) {
      earliest = first;
      offset = observance.offsetFrom;
    }
  }
  return offset;
}

}  // namespace zoneinfo
