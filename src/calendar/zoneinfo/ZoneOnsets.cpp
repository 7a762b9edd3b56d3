#include "calendar/zoneinfo/ZoneOnsets.h"

#include <strings.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "calendar/zoneinfo/CivilTime.h"

namespace zoneinfo {

namespace {

constexpr std::int64_t kDay = kSecondsPerDay;

std::int64_t divFloor(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t modFloor(std::int64_t a, std::int64_t b) { return a - divFloor(a, b) * b; }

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

// How a rule's instances are found: from its DTSTART, one period (a year, month, week or day of
// the rule's interval) at a time.
class RuleWalk {
 public:
  RuleWalk(const OnsetRule& rule, std::int64_t startWall)
      : rule_(rule),
        startWall_(startWall),
        startDay_(divFloor(startWall, kDay)),
        timeOfDay_(startWall - startDay_ * kDay),
        start_(civilFromSeconds(startDay_ * kDay)),
        firstWeek_(startDay_ - modFloor(weekdayOfDays(startDay_) - rule.weekStart, 7)) {}

  // The period holding the wall-clock day `day` (days since 1970).
  std::int64_t periodOf(std::int64_t day) const {
    switch (rule_.step) {
      case OnsetRule::Step::kYear: return divFloor(civilFromSeconds(day * kDay).year - start_.year, rule_.interval);
      case OnsetRule::Step::kMonth: {
        const CivilTime civil = civilFromSeconds(day * kDay);
        const std::int64_t months = (std::int64_t{civil.year} - start_.year) * 12 + civil.month - start_.month;
        return divFloor(months, rule_.interval);
      }
      case OnsetRule::Step::kWeek: return divFloor(day - firstWeek_, 7 * std::int64_t{rule_.interval});
      case OnsetRule::Step::kDay: return divFloor(day - startDay_, rule_.interval);
    }
    return 0;
  }

  // The wall-clock times of period `k`'s instances at or after DTSTART, ascending.
  std::vector<std::int64_t> instances(std::int64_t k) const {
    std::vector<std::int64_t> days;
    switch (rule_.step) {
      case OnsetRule::Step::kYear: {
        const auto year = static_cast<int>(start_.year + k * rule_.interval);
        if (!rule_.months.empty()) {
          for (const int month : rule_.months) monthDays(year, month, days);
        } else if (rule_.monthDays.empty() && rule_.weekdays.empty()) {
          monthDays(year, start_.month, days);
        } else {
          for (int month = 1; month <= 12; ++month) monthDays(year, month, days);
        }
        break;
      }
      case OnsetRule::Step::kMonth: {
        const std::int64_t months = std::int64_t{start_.year} * 12 + start_.month - 1 + k * rule_.interval;
        const auto year = static_cast<int>(divFloor(months, 12));
        const int month = static_cast<int>(months - std::int64_t{year} * 12) + 1;
        if (monthNamed(month)) monthDays(year, month, days);
        break;
      }
      case OnsetRule::Step::kWeek: {
        const std::int64_t first = firstWeek_ + k * 7 * rule_.interval;
        for (std::int64_t day = first; day < first + 7; ++day) {
          const CivilTime civil = civilFromSeconds(day * kDay);
          const int weekday = weekdayOfDays(day);
          const bool named = rule_.weekdays.empty()
                                 ? weekday == weekdayOfDays(startDay_)
                                 : std::any_of(rule_.weekdays.begin(), rule_.weekdays.end(),
                                               [weekday](const std::pair<int, int>& w) { return w.second == weekday; });
          if (named && monthNamed(civil.month)) days.push_back(day);
        }
        break;
      }
      case OnsetRule::Step::kDay: {
        const std::int64_t day = startDay_ + k * rule_.interval;
        const CivilTime civil = civilFromSeconds(day * kDay);
        if (monthNamed(civil.month) && dayPasses(civil.year, civil.month, civil.day, day)) days.push_back(day);
        break;
      }
    }
    std::sort(days.begin(), days.end());
    std::vector<std::int64_t> walls;
    for (const std::int64_t day : days) {
      if (day * kDay + timeOfDay_ >= startWall_) walls.push_back(day * kDay + timeOfDay_);
    }
    return walls;
  }

 private:
  bool monthNamed(int month) const {
    return rule_.months.empty() || std::find(rule_.months.begin(), rule_.months.end(), month) != rule_.months.end();
  }

  // Whether a day of a month passes BYMONTHDAY and BYDAY (a numbered BYDAY counts in the month).
  bool dayPasses(int year, int month, int day, std::int64_t days) const {
    const int length = daysInMonth(year, month);
    if (!rule_.monthDays.empty() &&
        std::none_of(rule_.monthDays.begin(), rule_.monthDays.end(),
                     [&](int named) { return named > 0 ? day == named : day == length + named + 1; })) {
      return false;
    }
    if (rule_.weekdays.empty()) return true;
    const int weekday = weekdayOfDays(days);
    return std::any_of(rule_.weekdays.begin(), rule_.weekdays.end(), [&](const std::pair<int, int>& w) {
      if (w.second != weekday) return false;
      if (w.first > 0) return (day - 1) / 7 + 1 == w.first;
      if (w.first < 0) return (length - day) / 7 + 1 == -w.first;
      return true;
    });
  }

  void monthDays(int year, int month, std::vector<std::int64_t>& days) const {
    const std::int64_t first = daysFromCivil(year, month, 1);
    if (rule_.monthDays.empty() && rule_.weekdays.empty()) {
      if (start_.day <= daysInMonth(year, month)) days.push_back(first + start_.day - 1);
      return;
    }
    for (int day = 1; day <= daysInMonth(year, month); ++day) {
      if (dayPasses(year, month, day, first + day - 1)) days.push_back(first + day - 1);
    }
  }

  const OnsetRule& rule_;
  std::int64_t startWall_;
  std::int64_t startDay_;
  std::int64_t timeOfDay_;
  CivilTime start_;
  std::int64_t firstWeek_;
};

// The periods of a Gregorian cycle (400 years): the instances of a rule with any interval repeat
// after as many periods, so a rule without one in them has none.
std::int64_t periodsPerCycle(OnsetRule::Step step) {
  switch (step) {
    case OnsetRule::Step::kYear: return 400;
    case OnsetRule::Step::kMonth: return 4800;
    case OnsetRule::Step::kWeek: return 146097 / 7;
    case OnsetRule::Step::kDay: return 146097;
  }
  return 0;
}

// The latest instance of `rule` at or before the instant `bound`.
std::optional<std::int64_t> latestInstance(const ZoneObservance& observance, const OnsetRule& rule, std::int64_t bound) {
  bound = std::min(bound, rule.until);
  if (bound < observance.startWall - observance.offsetFrom) return std::nullopt;
  const RuleWalk walk(rule, observance.startWall);
  for (std::int64_t k = walk.periodOf(divFloor(bound + observance.offsetFrom, kDay)); k >= 0; --k) {
    const std::vector<std::int64_t> walls = walk.instances(k);
    for (auto wall = walls.rbegin(); wall != walls.rend(); ++wall) {
      if (*wall - observance.offsetFrom <= bound) return *wall - observance.offsetFrom;
    }
  }
  return std::nullopt;
}

// Works a COUNT out into the rule's last onset (DTSTART counts as its first instance), and drops
// a rule that names no day at all; false for one to drop.
bool settleRule(const ZoneObservance& observance, OnsetRule& rule) {
  if (rule.count == 1) {
    rule.until = std::min(rule.until, observance.startWall - observance.offsetFrom);
    return true;
  }
  const RuleWalk walk(rule, observance.startWall);
  const std::int64_t lastPeriod = walk.periodOf(daysFromCivil(10000, 1, 1));
  const std::int64_t cycle = periodsPerCycle(rule.step);
  std::int64_t counted = 1;
  bool any = false;
  for (std::int64_t k = 0; k <= lastPeriod; ++k) {
    if (!any && k > cycle) return false;
    for (const std::int64_t wall : walk.instances(k)) {
      any = true;
      if (rule.count == 0) return true;
      if (wall > observance.startWall && ++counted >= rule.count) {
        rule.until = std::min(rule.until, wall - observance.offsetFrom);
        return true;
      }
    }
  }
  return any;
}

}  // namespace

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
  if (!into.monthDays.empty() && into.step == OnsetRule::Step::kWeek) return false;
  for (const int day : partValues(rule.by_day)) {
    const int position = icalrecurrencetype_day_position(static_cast<short>(day));
    const int weekday = weekdayOf(icalrecurrencetype_day_day_of_week(static_cast<short>(day)));
    if (weekday < 0) return false;
    const bool counted = into.step == OnsetRule::Step::kMonth ||
                         (into.step == OnsetRule::Step::kYear && !into.months.empty());
    if (position != 0 && !counted) return false;
    into.weekdays.emplace_back(position, weekday);
  }
  into.weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 1 : weekdayOf(rule.week_start);
  // A COUNT is worked out once, instance by instance: a larger one is left to libical.
  constexpr int kMostCounted = 100000;
  if (rule.count > kMostCounted) return false;
  into.count = rule.count;
  if (!icaltime_is_null_time(rule.until)) {
    CivilTime civil{rule.until.year, rule.until.month, rule.until.day, 0, 0, 0};
    if (rule.until.is_date) {
      civil.hour = 24;  // its whole day
    } else {
      civil.hour = rule.until.hour;
      civil.minute = rule.until.minute;
      civil.second = rule.until.second;
    }
    const std::int64_t wall = secondsFromCivil(civil) - (rule.until.is_date ? 1 : 0);
    into.until = icaltime_is_utc(rule.until) ? wall : wall - offsetFrom;
  }
  return true;
}

ZoneOnsets::ZoneOnsets(std::vector<ZoneObservance> observances) : observances_(std::move(observances)) {
  for (ZoneObservance& observance : observances_) {
    std::sort(observance.rdates.begin(), observance.rdates.end());
    std::vector<OnsetRule> kept;
    for (OnsetRule& rule : observance.rules) {
      if (settleRule(observance, rule)) kept.push_back(std::move(rule));
    }
    observance.rules = std::move(kept);
  }
}

std::optional<std::int64_t> latestOnset(const ZoneObservance& observance, std::int64_t instant) {
  std::optional<std::int64_t> latest;
  const auto take = [&latest](std::int64_t onset) { latest = latest ? std::max(*latest, onset) : onset; };
  if (observance.startWall - observance.offsetFrom <= instant) take(observance.startWall - observance.offsetFrom);
  const auto after = std::upper_bound(observance.rdates.begin(), observance.rdates.end(), instant);
  if (after != observance.rdates.begin()) take(*(after - 1));
  for (const OnsetRule& rule : observance.rules) {
    if (const auto onset = latestInstance(observance, rule, instant)) take(*onset);
  }
  return latest;
}

int ZoneOnsets::offsetAt(std::int64_t instant) const {
  std::optional<std::int64_t> latest;
  int offset = 0;
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (const ZoneObservance& observance : observances_) {
    if (const auto onset = latestOnset(observance, instant); onset && (!latest || *onset > *latest)) {
      latest = onset;
      offset = observance.offsetTo;
    }
    std::int64_t first = observance.startWall - observance.offsetFrom;
    if (!observance.rdates.empty()) first = std::min(first, observance.rdates.front());
    if (!latest && first < earliest) {
      earliest = first;
      offset = observance.offsetFrom;
    }
  }
  return offset;
}

}  // namespace zoneinfo
