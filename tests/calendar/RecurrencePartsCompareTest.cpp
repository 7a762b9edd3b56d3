// Seeded random rules of every frequency, timed and all-day, drawing every BY part, against a plain
// loop over their steps or periods in which each part is computed from libical's own calendar
// fields. Each case runs under
// a bound of CPU time that a search lasting seconds fails, and under a wall-clock bound for a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RandomRuleDraws.h"
#include "support/TestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace recurrence_parts_compare_test {

namespace {

using rfctest::chance;

// Far more than a bounded expansion takes (a few milliseconds, more under the sanitizers), far less
// than a search that runs on for seconds.
constexpr double kPartsCaseCpuSeconds = 0.4;
constexpr auto kPartsHangBound = std::chrono::seconds(30);

const char* const kPartsZones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Pacific/Apia",
                              "Asia/Tehran",   "America/Santiago", "Pacific/Chatham",     "UTC"};
const char* const kDayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
const char* const kFreqNames[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
constexpr std::int64_t kUnits[] = {1, 60, 3600, 86400};

struct Rule {
  int freq = 0;  // index into kFreqNames
  int interval = 1;
  std::vector<int> bySecond, byMinute, byHour, byMonthDay, byYearDay, byWeekNo, byMonth, bySetPos;
  std::vector<std::pair<int, int>> byDay;  // (position, weekday 0 Sunday); position 0: every one
  long count = 0;
  std::int64_t until = 0;  // 0: none; UTC
  bool allDay = false;

  bool fine() const { return freq <= 2; }
  int weekStart = 1;  // WKST, 0 Sunday
  // Weekly, monthly and yearly rules are expanded period by period.
  bool periodic() const { return freq >= 4; }
  std::string text() const {
    std::ostringstream out;
    out << "FREQ=" << kFreqNames[freq];
    if (interval != 1) out << ";INTERVAL=" << interval;
    if (count != 0) out << ";COUNT=" << count;
    if (until != 0) {
      const struct icaltimetype t = calendar::secondsToIcalTime(until, nullptr, allDay);
      out << ";UNTIL=" << icaltime_as_ical_string(t);
    }
    caltest::appendRuleValues(out, "BYSECOND", bySecond);
    caltest::appendRuleValues(out, "BYMINUTE", byMinute);
    caltest::appendRuleValues(out, "BYHOUR", byHour);
    caltest::appendRuleValues(out, "BYMONTHDAY", byMonthDay);
    caltest::appendRuleValues(out, "BYYEARDAY", byYearDay);
    caltest::appendRuleValues(out, "BYWEEKNO", byWeekNo);
    caltest::appendRuleValues(out, "BYMONTH", byMonth);
    caltest::appendRuleDays(out, byDay);
    caltest::appendRuleValues(out, "BYSETPOS", bySetPos);
    if (weekStart != 1) out << ";WKST=" << kDayNames[weekStart];
    return out.str();
  }
};

bool holds(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool named(const std::vector<int>& values, int value) { return values.empty() || holds(values, value); }

// The wall-clock fields of a time, from libical.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int weekday = 0;  // 0 Sunday
  int yearDay = 0;
  int monthLength = 0;
  int yearLength = 0;
};

Fields fieldsOf(const struct icaltimetype& t) {
  Fields f;
  f.year = t.year;
  f.month = t.month;
  f.day = t.day;
  f.hour = t.hour;
  f.minute = t.minute;
  f.second = t.second;
  f.weekday = icaltime_day_of_week(t) - 1;
  f.yearDay = icaltime_day_of_year(t);
  f.monthLength = icaltime_days_in_month(t.month, t.year);
  f.yearLength = icaltime_days_in_year(t.year);
  return f;
}

// Whether the date parts keep a date (the reading of a daily or finer rule: each part a limit).
bool datePartsKeep(const Rule& rule, const Fields& f) {
  if (!named(rule.byMonth, f.month)) return false;
  if (!rule.byMonthDay.empty() && !holds(rule.byMonthDay, f.day) &&
      !holds(rule.byMonthDay, f.day - f.monthLength - 1)) {
    return false;
  }
  if (!rule.byYearDay.empty() && !holds(rule.byYearDay, f.yearDay) &&
      !holds(rule.byYearDay, f.yearDay - f.yearLength - 1)) {
    return false;
  }
  if (rule.byDay.empty()) return true;
  for (const auto& day : rule.byDay) {
    if (day.second == f.weekday) return true;
  }
  return false;
}

// The times one step expands to, as offsets from the step, in time order: a daily rule into the
// hours, minutes and seconds of its day, an hourly one into those of its hour, a minutely one into
// the seconds of its minute; the other time parts limit. Empty when a limit fails.
std::vector<std::int64_t> stepOffsets(const Rule& rule, const Fields& f) {
  const int freq = rule.freq;  // 0 secondly .. 3 daily
  if (freq <= 2 && !named(rule.byHour, f.hour)) return {};
  if (freq <= 1 && !named(rule.byMinute, f.minute)) return {};
  if (freq == 0 && !named(rule.bySecond, f.second)) return {};
  const std::vector<int> hours = freq == 3 && !rule.byHour.empty() ? rule.byHour : std::vector<int>{f.hour};
  const std::vector<int> minutes = freq >= 2 && !rule.byMinute.empty() ? rule.byMinute : std::vector<int>{f.minute};
  const std::vector<int> seconds = freq >= 1 && !rule.bySecond.empty() ? rule.bySecond : std::vector<int>{f.second};
  std::vector<std::int64_t> offsets;
  const std::int64_t own = f.hour * 3600 + f.minute * 60 + f.second;
  for (int h : hours)
    for (int m : minutes)
      for (int s : seconds) offsets.push_back(h * 3600 + m * 60 + s - own);
  std::sort(offsets.begin(), offsets.end());
  if (rule.bySetPos.empty()) return offsets;
  std::vector<std::int64_t> kept;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const long fromStart = static_cast<long>(i) + 1;
    const long fromEnd = fromStart - static_cast<long>(offsets.size()) - 1;
    if (holds(rule.bySetPos, static_cast<int>(fromStart)) || holds(rule.bySetPos, static_cast<int>(fromEnd))) {
      kept.push_back(offsets[i]);
    }
  }
  return kept;
}

// The last instant UNTIL lets in: its instant, or the end of its date in the zone.
std::int64_t untilInstant(const Rule& rule, const icaltimezone* zone) {
  if (rule.until == 0) return std::numeric_limits<std::int64_t>::max();
  if (!rule.allDay) return rule.until;
  struct icaltimetype date = calendar::secondsToIcalTime(rule.until, nullptr, true);
  date.is_date = 0;
  date.hour = 23;
  date.minute = 59;
  date.second = 59;
  return calendar::wallClockSeconds(date, zone);
}

struct Draw {
  Rule rule;
  const char* zone = nullptr;
  std::int64_t dtStart = 0;
  std::int64_t duration = 0;
  calendar::RecurrenceWindow window;
};

// The plain reading of a daily or finer rule (see expandRecurrence): steps k = 0, 1, ... through
// elapsed time (timed hourly and finer), the zone's wall-clock days (timed daily) or the floating
// wall clock from the start date's midnight (all-day, each date once); COUNT counts from DTSTART.
std::vector<std::int64_t> reference(const Draw& d, const icaltimezone* zone) {
  // An all-day rule reads no time parts.
  Rule rule = d.rule;
  if (rule.allDay) rule.byHour = rule.byMinute = rule.bySecond = {};
  std::vector<std::int64_t> starts;
  if (!rule.byWeekNo.empty() || (rule.freq == 3 && !rule.byYearDay.empty())) return starts;  // refused
  for (const auto& day : rule.byDay) {
    if (day.first != 0) return starts;  // names no day
  }
  const std::int64_t step = kUnits[rule.freq] * rule.interval;
  const bool elapsed = rule.fine() && !rule.allDay;
  // The start on its time line: an instant, or wall-clock seconds (fields read as UTC).
  struct icaltimetype first = calendar::secondsToIcalTime(d.dtStart, zone, rule.allDay);
  const std::int64_t timeOfDay = rule.allDay ? d.dtStart - calendar::wallClockSeconds(first, zone) : 0;
  const std::int64_t origin = elapsed ? d.dtStart : calendar::wallClockSeconds(first, nullptr);
  const auto fieldsAt = [&](std::int64_t position) {
    return fieldsOf(elapsed ? icaltime_from_timet_with_zone(static_cast<time_t>(position), 0,
                                                            const_cast<icaltimezone*>(zone))
                            : icaltime_from_timet_with_zone(static_cast<time_t>(position), 0, nullptr));
  };
  const auto instantOf = [&](std::int64_t position) {
    if (elapsed) return position;
    struct icaltimetype wall = icaltime_from_timet_with_zone(static_cast<time_t>(position), rule.allDay, nullptr);
    return calendar::wallClockSeconds(wall, zone) + timeOfDay;
  };
  const std::int64_t untilAt = untilInstant(rule, zone);
  // How far a step's occurrences can lie from it on the time line, and its time line from instants.
  const std::int64_t reach = elapsed ? 3600 : 4 * 86400;
  std::int64_t k = 0;
  if (rule.count == 0 && d.window.start - d.duration - reach > origin) {
    k = (d.window.start - d.duration - reach - origin) / step;  // nothing before counts
  }
  long counted = 0;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (;; ++k) {
    const std::int64_t position = origin + k * step;
    if (position - reach > d.window.end || position - reach > untilAt) break;
    const Fields f = fieldsAt(position);
    const std::int64_t nextDay = (position - (f.hour * 3600 + f.minute * 60 + f.second)) + 86400;
    const bool dayKept = datePartsKeep(rule, f);
    std::vector<std::int64_t> offsets = dayKept ? stepOffsets(rule, f) : std::vector<std::int64_t>{};
    bool over = false;
    bool dateTaken = false;
    for (const std::int64_t offset : offsets) {
      std::int64_t start = position + offset;
      if (start < origin) continue;
      if (rule.allDay) start -= ((start % 86400) + 86400) % 86400;
      if (rule.allDay && start <= last) {
        dateTaken = true;
        continue;
      }
      if (rule.count != 0 && counted >= rule.count) {
        over = true;
        break;
      }
      ++counted;
      if (start <= last) continue;
      last = start;
      dateTaken = true;
      const std::int64_t occurrence = instantOf(start);
      if (occurrence > untilAt || occurrence > d.window.end) {
        over = true;
        break;
      }
      if (occurrence + d.duration < d.window.start) continue;
      starts.push_back(occurrence);
    }
    if (over) break;
    // On the floating wall clock a date that failed or was taken needs no more of its steps, nor
    // does one whose step holds no instance: every step of an all-day date holds the same set.
    if (!elapsed && (!dayKept || dateTaken || offsets.empty()) && rule.allDay) {
      k = std::max(k, (nextDay - origin + step - 1) / step - 1);
    }
  }
  return starts;
}

// Week numbers (week 1 is the week, from WKST, holding 4 January): the number of a date's week in
// the year that counts it (the first days of January may lie in the last week of the year before,
// the last days of December in week 1 of the next), and the count of weeks of that year.
std::int64_t weekOneStart(int year, int weekStart) {
  struct icaltimetype fourth = icaltime_null_time();
  fourth.year = year;
  fourth.month = 1;
  fourth.day = 4;
  fourth.is_date = 1;
  const int fromWeekStart = (icaltime_day_of_week(fourth) - 1 - weekStart + 7) % 7;
  return static_cast<std::int64_t>(icaltime_as_timet(fourth)) / 86400 - fromWeekStart;
}

// `weekYear`, when given, receives the year that counts the week.
int weekNumber(const struct icaltimetype& date, int weekStart, int* weeks, int* weekYear = nullptr) {
  const std::int64_t day = static_cast<std::int64_t>(icaltime_as_timet(date)) / 86400;
  // The week holding the day is counted in the year whose week 1 starts last on or before it.
  int year = date.year + 1;
  while (weekOneStart(year, weekStart) > day) --year;
  const std::int64_t start = weekOneStart(year, weekStart);
  *weeks = static_cast<int>((weekOneStart(year + 1, weekStart) - start) / 7);
  if (weekYear != nullptr) *weekYear = year;
  return static_cast<int>((day - start) / 7) + 1;
}

// The plain reading of a weekly, monthly or yearly rule: period k is the k x INTERVAL-th week (from
// WKST), month or year after DTSTART's (a year of weeks with BYWEEKNO: from its week 1 to the next
// year's); each period's dates from its parts (RFC 5545's table, a
// numbered BYDAY counted in the month where BYMONTH or a monthly rule says so, in the year
// otherwise, not at all with BYWEEKNO; a yearly BYMONTHDAY without BYMONTH, BYWEEKNO, BYYEARDAY or
// BYSETPOS in DTSTART's month), each at every time of the time parts (an all-day rule's dates
// once); BYSETPOS then keeps the named positions of that set of instances.
std::vector<std::int64_t> periodReference(const Draw& d, const icaltimezone* zone) {
  const Rule& rule = d.rule;
  std::vector<std::int64_t> starts;
  const bool weekly = rule.freq == 4;
  const bool yearly = rule.freq == 6;
  if (!yearly && (!rule.byWeekNo.empty() || !rule.byYearDay.empty())) return starts;  // refused
  if (weekly && !rule.byMonthDay.empty()) return starts;                            // refused
  for (const auto& day : rule.byDay) {
    if (weekly && day.first != 0) return starts;  // names no day
  }
  const struct icaltimetype first = calendar::secondsToIcalTime(d.dtStart, zone, rule.allDay);
  const std::int64_t timeOfDay = rule.allDay ? d.dtStart - calendar::wallClockSeconds(first, zone) : 0;
  const std::int64_t origin = calendar::wallClockSeconds(first, nullptr);
  const bool dayParts = !rule.byWeekNo.empty() || !rule.byYearDay.empty() || !rule.byMonthDay.empty() ||
                        !rule.byDay.empty();
  const bool startsMonth = yearly && rule.byMonth.empty() &&
                           (!dayParts || (rule.byWeekNo.empty() && rule.byYearDay.empty() &&
                                          !rule.byMonthDay.empty() && rule.bySetPos.empty()));
  const Fields firstFields = fieldsOf(first);
  const bool weekYears = yearly && !rule.byWeekNo.empty();
  int firstWeekYear = 0;
  if (weekYears) {
    int weeks = 0;
    struct icaltimetype date = first;
    date.is_date = 1;
    weekNumber(date, rule.weekStart, &weeks, &firstWeekYear);
  }
  long counted = 0;
  for (int k = 0;; ++k) {
    // The period's days: [day, end).
    struct icaltimetype day = icaltime_null_time();
    day.is_date = 1;
    int periodDays = 0;
    if (weekly) {
      day.year = first.year;
      day.month = first.month;
      day.day = first.day;
      icaltime_adjust(&day, -((firstFields.weekday - rule.weekStart + 7) % 7) + 7 * k * rule.interval, 0, 0, 0);
      periodDays = 7;
    } else if (weekYears) {
      const int year = firstWeekYear + k * rule.interval;
      const std::int64_t firstDay = weekOneStart(year, rule.weekStart);
      day = icaltime_from_timet_with_zone(static_cast<time_t>(firstDay * 86400), 1, nullptr);
      periodDays = static_cast<int>(weekOneStart(year + 1, rule.weekStart) - firstDay);
    } else {
      const int months = k * rule.interval * (yearly ? 12 : 1);
      day.year = first.year + (yearly ? months / 12 : (first.month - 1 + months) / 12);
      day.month = yearly ? 1 : (first.month - 1 + months) % 12 + 1;
      day.day = 1;
      periodDays = yearly ? icaltime_days_in_year(day.year) : icaltime_days_in_month(day.month, day.year);
    }
    const std::int64_t periodStart = static_cast<std::int64_t>(icaltime_as_timet(day));
    if (periodStart - 4 * 86400 > d.window.end || day.year > 2200) break;
    std::vector<std::int64_t> dates;
    for (int i = 0; i < periodDays; ++i, icaltime_adjust(&day, 1, 0, 0, 0)) {
      const Fields f = fieldsOf(day);
      if (!named(rule.byMonth, f.month)) continue;
      if (startsMonth && f.month != first.month) continue;
      if (!weekly && !dayParts && f.day != first.day) continue;
      if (weekly && rule.byDay.empty() && f.weekday != firstFields.weekday) continue;
      if (!rule.byMonthDay.empty() && !holds(rule.byMonthDay, f.day) &&
          !holds(rule.byMonthDay, f.day - f.monthLength - 1)) {
        continue;
      }
      if (!rule.byYearDay.empty() && !holds(rule.byYearDay, f.yearDay) &&
          !holds(rule.byYearDay, f.yearDay - f.yearLength - 1)) {
        continue;
      }
      if (!rule.byWeekNo.empty()) {
        int weeks = 0;
        const int week = weekNumber(day, rule.weekStart, &weeks);
        if (!holds(rule.byWeekNo, week) && !holds(rule.byWeekNo, week - weeks - 1)) continue;
      }
      if (!rule.byDay.empty()) {
        const bool inMonth = !yearly || (!rule.byMonth.empty() && rule.byWeekNo.empty());
        bool kept = false;
        for (const auto& byDay : rule.byDay) {
          if (byDay.second != f.weekday) continue;
          if (byDay.first == 0 || !rule.byWeekNo.empty()) {
            kept = true;
            continue;
          }
          const int nth = inMonth ? (f.day - 1) / 7 + 1 : (f.yearDay - 1) / 7 + 1;
          const int nthFromEnd = inMonth ? (f.monthLength - f.day) / 7 + 1 : (f.yearLength - f.yearDay) / 7 + 1;
          if (byDay.first == nth || byDay.first == -nthFromEnd) kept = true;
        }
        if (!kept) continue;
      }
      dates.push_back(static_cast<std::int64_t>(icaltime_as_timet(day)));
    }
    // An all-day rule's dates come once: its time parts are not read.
    const bool timed = !rule.allDay;
    const std::vector<int> hours = !timed || rule.byHour.empty() ? std::vector<int>{first.hour} : rule.byHour;
    const std::vector<int> minutes = !timed || rule.byMinute.empty() ? std::vector<int>{first.minute} : rule.byMinute;
    const std::vector<int> seconds = !timed || rule.bySecond.empty() ? std::vector<int>{first.second} : rule.bySecond;
    std::vector<std::int64_t> set;
    for (const std::int64_t date : dates)
      for (int h : hours)
        for (int m : minutes)
          for (int s : seconds) set.push_back(date + h * 3600 + m * 60 + s);
    std::sort(set.begin(), set.end());
    if (!rule.bySetPos.empty()) {
      std::vector<std::int64_t> kept;
      for (std::size_t i = 0; i < set.size(); ++i) {
        const long position = static_cast<long>(i) + 1;
        if (holds(rule.bySetPos, static_cast<int>(position)) ||
            holds(rule.bySetPos, static_cast<int>(position - static_cast<long>(set.size()) - 1))) {
          kept.push_back(set[i]);
        }
      }
      set.swap(kept);
    }
    bool over = false;
    for (const std::int64_t start : set) {
      if (start < origin) continue;
      if (rule.count != 0 && counted >= rule.count) {
        over = true;
        break;
      }
      ++counted;
      struct icaltimetype wall = icaltime_from_timet_with_zone(static_cast<time_t>(start), rule.allDay, nullptr);
      const std::int64_t occurrence = calendar::wallClockSeconds(wall, zone) + timeOfDay;
      if (occurrence > untilInstant(rule, zone) || occurrence > d.window.end) {
        over = true;
        break;
      }
      if (occurrence + d.duration < d.window.start) continue;
      starts.push_back(occurrence);
    }
    if (over) break;
  }
  return starts;
}

std::vector<int> someOf(std::mt19937& random, int lowest, int highest, int most) {
  std::set<int> values;
  const int wanted = std::uniform_int_distribution<int>(1, most)(random);
  while (static_cast<int>(values.size()) < wanted) {
    values.insert(std::uniform_int_distribution<int>(lowest, highest)(random));
  }
  return {values.begin(), values.end()};
}

std::vector<int> signedSomeOf(std::mt19937& random, int highest, int most) {
  std::vector<int> values = someOf(random, 1, highest, most);
  for (int& value : values) {
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) value = -value;
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

Draw drawCase(std::mt19937& random) {
  Draw d;
  Rule& rule = d.rule;
  rule.freq = std::uniform_int_distribution<int>(0, 6)(random);
  rule.interval = chance(random, 0.6) ? 1 : std::uniform_int_distribution<int>(2, 9)(random);
  rule.allDay = chance(random, 0.3);
  d.zone = kPartsZones[std::uniform_int_distribution<int>(0, 7)(random)];
  if (chance(random, 0.3)) rule.byMonth = someOf(random, 1, 12, 3);
  if (chance(random, 0.3)) {
    rule.byMonthDay = signedSomeOf(random, 31, 4);
    if (chance(random, 0.3)) rule.byMonthDay = {30, 31};  // with February: a day that never comes
  }
  if (chance(random, 0.15)) rule.byYearDay = signedSomeOf(random, 366, 3);
  if (chance(random, 0.08)) rule.byWeekNo = signedSomeOf(random, 53, 2);
  if (chance(random, 0.2)) rule.weekStart = std::uniform_int_distribution<int>(0, 6)(random);
  if (chance(random, 0.35)) {
    for (const int day : someOf(random, 0, 6, 3)) {
      const int sign = chance(random, 0.5) ? 1 : -1;
      const int position = chance(random, 0.25) ? sign * std::uniform_int_distribution<int>(1, 5)(random) : 0;
      rule.byDay.emplace_back(position, day);
    }
  }
  if (chance(random, 0.3)) rule.byHour = someOf(random, 0, 23, 4);
  if (chance(random, 0.3)) rule.byMinute = someOf(random, 0, 59, rule.freq <= 1 ? 30 : 3);
  if (chance(random, 0.3)) rule.bySecond = someOf(random, 0, 59, rule.freq == 0 ? 30 : 3);
  if (chance(random, 0.25)) rule.bySetPos = signedSomeOf(random, chance(random, 0.8) ? 4 : 400, 2);
  // Up to ten years back, at a whole minute or any second.
  const std::int64_t now = caltest::CalendarFolders::kDefaultNow;
  const std::int64_t back = std::uniform_int_distribution<std::int64_t>(0, 10 * 366 * 86400)(random);
  d.dtStart = now - back - (chance(random, 0.5) ? now % 60 : 0);
  // A plain loop walks every elapsed step of a counted rule: it starts within a few hundred thousand.
  const bool counted = chance(random, 0.35);
  if (counted && rule.fine() && !rule.allDay) {
    d.dtStart = now - std::min<std::int64_t>(back, 300000 * kUnits[rule.freq] * rule.interval);
  }
  if (counted) rule.count = std::uniform_int_distribution<long>(1, chance(random, 0.5) ? 50 : 20000)(random);
  if (!counted && chance(random, 0.2)) {
    rule.until = now + std::uniform_int_distribution<std::int64_t>(-86400, 86400)(random);
  }
  const std::int64_t span = rule.freq <= 1 ? 3600 : rule.freq <= 3 ? 2 * 86400 : 40 * 86400;
  d.window.start = now + std::uniform_int_distribution<std::int64_t>(-86400, 86400)(random);
  d.window.end = d.window.start + std::uniform_int_distribution<std::int64_t>(1, span)(random);
  d.duration = chance(random, 0.5) ? 0 : std::uniform_int_distribution<std::int64_t>(0, span)(random);
  return d;
}

std::string describe(const Draw& d) {
  std::ostringstream out;
  out << d.rule.text() << (d.rule.allDay ? " all-day" : "") << " in " << d.zone << " from " << d.dtStart
      << ", window " << d.window.start << ".." << d.window.end << ", lasting " << d.duration;
  return out.str();
}

// The occurrences the plain reading lists for a draw.
std::vector<std::int64_t> expectedOf(const Draw& d, const icaltimezone* zone) {
  return d.rule.periodic() ? periodReference(d, zone) : reference(d, zone);
}

// Expands the draw, and then a later window with what the first expansion left in the memo, each
// under the CPU bound; counts the expansions that list other occurrences than the plain reading.
void compareWithPlainReading(const Draw& d, std::mt19937& random, int& differing) {
  Draw later = d;
  const std::int64_t shift = std::uniform_int_distribution<std::int64_t>(0, 3 * (d.window.end - d.window.start))(random);
  later.window = {d.window.start + shift, d.window.end + shift};
  const std::string what = describe(d);
  caltest::runWithinBound(what, kPartsHangBound, [&] {
    const icaltimezone* zone = calendar::builtinZone(d.zone);
    ASSERT_NE(zone, nullptr) << d.zone;
    calendar::RecurrenceMemo memo;
    for (const Draw* draw : {&d, static_cast<const Draw*>(&later)}) {
      std::vector<std::int64_t> listed;
      const double before = caltest::threadCpuSeconds();
      const calendar::RecurrenceResult result = calendar::expandRecurrence(
          draw->rule.text(), draw->dtStart, draw->duration, {zone, draw->rule.allDay}, zone, draw->window, {},
          {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
          [&](std::int64_t start) { listed.push_back(start); }, &memo);
      const double spent = caltest::threadCpuSeconds() - before;
      EXPECT_LT(spent, kPartsCaseCpuSeconds) << describe(*draw);
      if (result.capped) return;  // cut by the step bound: the plain loop would list more
      const std::vector<std::int64_t> expected = expectedOf(*draw, zone);
      if (listed != expected) ++differing;
      EXPECT_EQ(listed, expected) << describe(*draw);
    }
  });
}

class EveryPartComparison : public ::testing::TestWithParam<unsigned> {};

TEST_P(EveryPartComparison, ListsThePlainLoopsOccurrencesWithinBoundedWork) {
  caltest::useStagedZoneData();
  std::mt19937 random(GetParam());
  const int cases = testsupport::scaled(400);
  int differing = 0;
  for (int n = 0; n < cases; ++n) compareWithPlainReading(drawCase(random), random, differing);
  EXPECT_EQ(differing, 0);
}

// Yearly rules with weeks or days of the year, whose dates RFC 5545 defines and libical reads
// otherwise, over windows of up to a few years.
TEST_P(EveryPartComparison, YearlyWeeksAndYearDaysListThePlainLoopsDates) {
  caltest::useStagedZoneData();
  std::mt19937 random(GetParam());
  const int cases = testsupport::scaled(200);
  int differing = 0;
  for (int n = 0; n < cases; ++n) {
    Draw d = drawCase(random);
    d.rule.freq = 6;
    if (chance(random, 0.6)) {
      d.rule.byWeekNo = signedSomeOf(random, 53, 2);
    } else if (d.rule.byYearDay.empty()) {
      d.rule.byYearDay = signedSomeOf(random, 366, 3);
    }
    d.window.end = d.window.start + std::uniform_int_distribution<std::int64_t>(1, 3 * 366 * 86400)(random);
    compareWithPlainReading(d, random, differing);
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EveryPartComparison, ::testing::Values(20261216u, 977u));

}  // namespace

}  // namespace recurrence_parts_compare_test
