// Seeded random comparisons of the expansion of recurrence rules. Hourly, minutely and secondly
// rules against a plain loop over their steps DTSTART + k x INTERVAL x unit (and, for rules
// without BY parts, libical's walk from DTSTART given in UTC); daily and coarser rules against
// libical's walk of their wall clock from DTSTART, each time then read in their zone. Every case
// runs under a time bound: a rule that hangs fails the test instead of stalling it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

namespace {

using rfctest::chance;

constexpr auto kCaseBound = std::chrono::seconds(60);

void withinTimeBound(const std::string& what, std::function<void()> body) {
  caltest::runWithinBound(what, kCaseBound, std::move(body));
}

const char* const kCompareZones[] = {"Europe/Berlin",     "America/New_York", "Australia/Lord_Howe", "Pacific/Apia",
                              "America/Santiago",  "Asia/Tehran",      "Europe/London",       "Africa/Casablanca",
                              "America/Sao_Paulo", "Pacific/Chatham",  "Asia/Gaza",           "America/Mexico_City",
                              "UTC"};

struct WallTime {
  int month = 0;
  int day = 0;
  int daysInMonth = 0;
  int weekday = 0;  // 0 Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t intoHour = 0;
};

WallTime wallTimeAt(std::int64_t instant, const icaltimezone* zone) {
  const struct icaltimetype t =
      icaltime_from_timet_with_zone(static_cast<time_t>(instant), 0, const_cast<icaltimezone*>(zone));
  WallTime wall;
  wall.month = t.month;
  wall.day = t.day;
  wall.daysInMonth = icaltime_days_in_month(t.month, t.year);
  wall.weekday = icaltime_day_of_week(t) - 1;
  wall.hour = t.hour;
  wall.minute = t.minute;
  wall.second = t.second;
  wall.intoHour = t.minute * 60 + t.second;
  return wall;
}

// A fine-grained rule as the test builds it, and its RRULE text.
struct FineCase {
  icalrecurrencetype_frequency freq = ICAL_HOURLY_RECURRENCE;
  int interval = 1;
  std::vector<int> byMinute, bySecond, byHour, byDay, byMonthDay;  // byDay: 0 Sunday
  long count = 0;
  std::int64_t until = 0;  // 0: none

  std::int64_t unit() const {
    return freq == ICAL_HOURLY_RECURRENCE ? 3600 : freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1;
  }
  bool hasByParts() const {
    return !byMinute.empty() || !bySecond.empty() || !byHour.empty() || !byDay.empty() || !byMonthDay.empty();
  }
  std::string text() const {
    static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    std::ostringstream out;
    out << "FREQ="
        << (freq == ICAL_HOURLY_RECURRENCE ? "HOURLY" : freq == ICAL_MINUTELY_RECURRENCE ? "MINUTELY" : "SECONDLY");
    if (interval != 1) out << ";INTERVAL=" << interval;
    if (count != 0) out << ";COUNT=" << count;
    caltest::appendRuleValues(out, "BYMINUTE", byMinute);
    caltest::appendRuleValues(out, "BYSECOND", bySecond);
    caltest::appendRuleValues(out, "BYHOUR", byHour);
    caltest::appendRuleValues(out, "BYMONTHDAY", byMonthDay);
    if (!byDay.empty()) {
      out << ";BYDAY=";
      for (std::size_t i = 0; i < byDay.size(); ++i) out << (i ? "," : "") << kDays[byDay[i]];
    }
    return out.str();
  }
};

bool named(const std::vector<int>& values, int value) {
  return values.empty() || std::find(values.begin(), values.end(), value) != values.end();
}

// The plain reading: step k is DTSTART + k x INTERVAL x unit; BYMINUTE (hourly) and BYSECOND
// (hourly, minutely) expand it on the wall clock of its hour or minute; every other part keeps
// the steps whose wall time names it; COUNT counts the occurrences from DTSTART on. Occurrences are
// in time order, each once.
std::vector<std::int64_t> referenceStarts(const FineCase& rule, std::int64_t dtStart, std::int64_t duration,
                                          const icaltimezone* zone, calendar::RecurrenceWindow window) {
  std::vector<std::int64_t> starts;
  const std::int64_t step = rule.unit() * rule.interval;
  const bool hourly = rule.freq == ICAL_HOURLY_RECURRENCE;
  const bool secondly = rule.freq == ICAL_SECONDLY_RECURRENCE;
  const bool limits = !rule.byHour.empty() || !rule.byDay.empty() || !rule.byMonthDay.empty() ||
                      (!hourly && !rule.byMinute.empty()) || (secondly && !rule.bySecond.empty());
  const std::size_t perStep = (hourly && !rule.byMinute.empty() ? rule.byMinute.size() : 1) *
                              (!secondly && !rule.bySecond.empty() ? rule.bySecond.size() : 1);
  long counted = 0;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t k = 0;; ++k) {
    const std::int64_t instant = dtStart + k * step;
    if (instant - 3600 > window.end) break;
    if (rule.until != 0 && instant - 3600 > rule.until) break;
    // Far from the window only the count matters, and without a limit every step counts alike.
    if (k > 0 && (!limits || rule.count == 0) && instant + 3600 + duration < window.start) {
      counted += static_cast<long>(perStep);
      if (rule.count != 0 && counted >= rule.count) break;
      continue;
    }
    const WallTime wall = wallTimeAt(instant, zone);
    if (!named(rule.byHour, wall.hour) || !named(rule.byDay, wall.weekday)) continue;
    if (!rule.byMonthDay.empty() && !named(rule.byMonthDay, wall.day) &&
        !named(rule.byMonthDay, wall.day - wall.daysInMonth - 1)) {
      continue;
    }
    if (!hourly && !named(rule.byMinute, wall.minute)) continue;
    if (secondly && !named(rule.bySecond, wall.second)) continue;
    std::vector<std::int64_t> candidates;
    if (hourly) {
      const std::vector<int> minutes = rule.byMinute.empty() ? std::vector<int>{wall.minute} : rule.byMinute;
      const std::vector<int> seconds = rule.bySecond.empty() ? std::vector<int>{wall.second} : rule.bySecond;
      for (int m : minutes)
        for (int s : seconds) candidates.push_back(instant + m * 60 + s - wall.intoHour);
    } else if (!secondly) {
      const std::vector<int> seconds = rule.bySecond.empty() ? std::vector<int>{wall.second} : rule.bySecond;
      for (int s : seconds) candidates.push_back(instant + s - wall.second);
    } else {
      candidates.push_back(instant);
    }
    std::sort(candidates.begin(), candidates.end());
    bool over = false;
    for (const std::int64_t start : candidates) {
      if (start < dtStart) continue;
      if (rule.count != 0 && counted >= rule.count) {
        over = true;
        break;
      }
      ++counted;
      if (start <= last) continue;
      last = start;
      if (rule.until != 0 && start > rule.until) {
        over = true;
        break;
      }
      if (start > window.end) {
        over = true;
        break;
      }
      if (start + duration < window.start) continue;
      starts.push_back(start);
    }
    if (over) break;
  }
  return starts;
}

// libical's walk from DTSTART given in UTC.
std::vector<std::int64_t> utcWalk(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  calendar::RecurrenceWindow window) {
  std::vector<std::int64_t> starts;
  const struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, calendar::secondsToIcalTime(dtStart, nullptr, false));
  if (iterator == nullptr) return starts;
  for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
       next = icalrecur_iterator_next(iterator)) {
    const std::int64_t start = calendar::wallClockSeconds(next, nullptr);
    if (start > window.end) break;
    if (start + duration >= window.start) starts.push_back(start);
  }
  icalrecur_iterator_free(iterator);
  return starts;
}

std::vector<std::int64_t> expanded(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                   const icaltimezone* zone, calendar::RecurrenceWindow window,
                                   calendar::RecurrenceResult& result) {
  std::vector<std::int64_t> starts;
  result = calendar::expandRecurrence(rrule, dtStart, duration, {zone, false}, zone, window, {},
                                      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
                                      [&](std::int64_t start) { starts.push_back(start); });
  return starts;
}

std::vector<int> someOf(std::mt19937& random, int lowest, int highest, int most) {
  std::set<int> values;
  const int wanted = std::uniform_int_distribution<int>(1, most)(random);
  while (static_cast<int>(values.size()) < wanted) values.insert(std::uniform_int_distribution<int>(lowest, highest)(random));
  return {values.begin(), values.end()};
}

struct FineDraw {
  FineCase rule;
  const char* zone = nullptr;
  std::int64_t dtStart = 0;
  std::int64_t duration = 0;
  calendar::RecurrenceWindow window;
};

FineDraw drawFineCase(std::mt19937& random) {
  FineDraw draw;
  FineCase& rule = draw.rule;
  static const icalrecurrencetype_frequency kFreqs[] = {ICAL_HOURLY_RECURRENCE, ICAL_MINUTELY_RECURRENCE,
                                                         ICAL_SECONDLY_RECURRENCE};
  rule.freq = kFreqs[std::uniform_int_distribution<int>(0, 2)(random)];
  rule.interval = std::uniform_int_distribution<int>(1, 13)(random);
  draw.zone = kCompareZones[std::uniform_int_distribution<int>(0, 12)(random)];
  if (chance(random, 0.5)) {
    if (chance(random, 0.35)) rule.byMinute = someOf(random, 0, 59, rule.freq == ICAL_HOURLY_RECURRENCE ? 4 : 40);
    if (chance(random, 0.35)) rule.bySecond = someOf(random, 0, 59, rule.freq == ICAL_SECONDLY_RECURRENCE ? 40 : 3);
    if (chance(random, 0.35)) rule.byHour = someOf(random, 0, 23, 20);
    if (chance(random, 0.3)) rule.byDay = someOf(random, 0, 6, 6);
    if (chance(random, 0.2)) {
      rule.byMonthDay = someOf(random, 1, 31, 25);
      if (chance(random, 0.5)) rule.byMonthDay.push_back(-std::uniform_int_distribution<int>(1, 3)(random));
    }
  }
  const std::int64_t step = rule.unit() * rule.interval;
  // 2000-01-01 to 2030-01-01, at any second.
  draw.dtStart = std::uniform_int_distribution<std::int64_t>(946684800, 1893456000)(random);
  const bool counted = chance(random, 0.4);
  std::int64_t stepsBefore = std::uniform_int_distribution<std::int64_t>(0, 40000)(random);
  if (!counted && chance(random, 0.25)) {
    // Older than the step bound, and still before 2100.
    const std::int64_t most = std::max<std::int64_t>(150000, (4102444800 - draw.dtStart) / step);
    stepsBefore = std::uniform_int_distribution<std::int64_t>(150000, std::min<std::int64_t>(most, 5000000))(random);
  }
  draw.window.start = draw.dtStart + stepsBefore * step + std::uniform_int_distribution<std::int64_t>(0, step)(random);
  draw.window.end = draw.window.start + std::uniform_int_distribution<std::int64_t>(2, 40)(random) * step;
  draw.duration = chance(random, 0.5) ? 0 : std::uniform_int_distribution<std::int64_t>(0, 2 * step)(random);
  if (counted) {
    // Ending before, inside or after the window.
    rule.count = std::uniform_int_distribution<long>(1, 2 * (stepsBefore + 40) * 3 + 1)(random);
  }
  return draw;
}

std::string describe(const FineDraw& draw) {
  std::ostringstream out;
  out << draw.rule.text() << " in " << draw.zone << " from " << draw.dtStart << ", window " << draw.window.start
      << ".." << draw.window.end << ", lasting " << draw.duration;
  return out.str();
}

class FineGrainedComparison : public ::testing::TestWithParam<unsigned> {};

TEST_P(FineGrainedComparison, ListsThePlainStepsInEveryZone) {
  caltest::useStagedZoneData();
  std::mt19937 random(GetParam());
  const int cases = testsupport::scaled(325);
  int differing = 0;
  for (int n = 0; n < cases; ++n) {
    const FineDraw draw = drawFineCase(random);
    const std::string what = describe(draw);
    withinTimeBound(what, [&] {
      const icaltimezone* zone = calendar::builtinZone(draw.zone);
      ASSERT_NE(zone, nullptr) << draw.zone;
      const std::string rrule = draw.rule.text();
      calendar::RecurrenceResult result;
      const std::vector<std::int64_t> listed = expanded(rrule, draw.dtStart, draw.duration, zone, draw.window, result);
      const std::vector<std::int64_t> reference =
          referenceStarts(draw.rule, draw.dtStart, draw.duration, zone, draw.window);
      EXPECT_TRUE(result.ruleAccepted) << what;
      EXPECT_FALSE(result.capped) << what;
      if (listed != reference) ++differing;
      EXPECT_EQ(listed, reference) << what;
      // libical's walk costs microseconds a step: it is asked where the window is near enough.
      const std::int64_t stepsBefore = (draw.window.start - draw.dtStart) / (draw.rule.unit() * draw.rule.interval);
      if (!draw.rule.hasByParts() && stepsBefore <= 12000) {
        EXPECT_EQ(listed, utcWalk(rrule, draw.dtStart, draw.duration, draw.window)) << what << " (libical in UTC)";
      }
    });
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FineGrainedComparison, ::testing::Values(20261215u, 4171u));

// Daily and coarser rules list what libical's own walk from DTSTART in their zone lists, for the
// shapes libical reads as RFC 5545 does.
struct CoarseDraw {
  std::string rrule;
  const char* zone = nullptr;
  std::int64_t dtStart = 0;
  std::int64_t duration = 0;
  calendar::RecurrenceWindow window;
};

CoarseDraw drawCoarseCase(std::mt19937& random) {
  static const char* const kFreqs[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static const std::int64_t kPeriods[] = {86400, 7 * 86400, 31 * 86400, 366 * 86400};
  static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  CoarseDraw draw;
  const int freq = std::uniform_int_distribution<int>(0, 3)(random);
  const int interval = std::uniform_int_distribution<int>(1, 5)(random);
  std::ostringstream rule;
  rule << "FREQ=" << kFreqs[freq] << ";INTERVAL=" << interval;
  const bool byDay = chance(random, 0.4);
  bool sunday = false;
  if (byDay) {
    rule << ";BYDAY=";
    const std::vector<int> days = someOf(random, 0, 6, 4);
    sunday = days.front() == 0;
    for (std::size_t i = 0; i < days.size(); ++i) rule << (i ? "," : "") << kDays[days[i]];
  }
  if (freq >= 2 && !byDay && chance(random, 0.4)) {
    rule << ";BYMONTHDAY=";
    const std::vector<int> days = someOf(random, 1, 28, 3);
    for (std::size_t i = 0; i < days.size(); ++i) rule << (i ? "," : "") << days[i];
  }
  std::size_t timesADay = 1;
  if (chance(random, 0.3)) {
    rule << ";BYHOUR=";
    const std::vector<int> hours = someOf(random, 0, 23, 3);
    timesADay = hours.size();
    for (std::size_t i = 0; i < hours.size(); ++i) rule << (i ? "," : "") << hours[i];
  }
  // libical's walk is the reference only where its reading is RFC 5545's: it ignored BYSETPOS in
  // weekly rules, counted dates rather than instances with it, and with INTERVAL counted a week's
  // Sunday in the week after (its weeks start on Sunday whatever WKST says).
  if (freq >= 2 && byDay && timesADay == 1 && chance(random, 0.3)) {
    rule << ";BYSETPOS=" << (chance(random, 0.5) ? "1" : "-1");
  }
  if (freq == 1 && sunday && interval >= 2) rule << ";WKST=SU";
  if (chance(random, 0.2)) rule << ";COUNT=" << std::uniform_int_distribution<int>(1, 400)(random);
  draw.rrule = rule.str();
  draw.zone = kCompareZones[std::uniform_int_distribution<int>(0, 12)(random)];
  // Whole minutes: the time of day a coarse rule keeps. Samoa skipped 30 December 2011: libical
  // moved to a later start counts weeks across it otherwise than its walk from DTSTART does (a
  // weekly rule with INTERVAL lands on another week), which no change here is about.
  const std::int64_t earliest = std::string(draw.zone) == "Pacific/Apia" ? 1325376000 : 946684800;
  draw.dtStart = std::uniform_int_distribution<std::int64_t>(earliest / 60, 1893456000 / 60)(random) * 60;
  const std::int64_t period = kPeriods[freq] * interval;
  // Before 2100, where libical's walk still answers.
  const std::int64_t periodsBefore = std::uniform_int_distribution<std::int64_t>(
      0, std::max<std::int64_t>(0, std::min<std::int64_t>(200, (4102444800 - draw.dtStart) / period - 6)))(random);
  draw.window.start = draw.dtStart + periodsBefore * period;
  draw.window.end = draw.window.start + std::uniform_int_distribution<std::int64_t>(1, 6)(random) * period;
  draw.duration = chance(random, 0.5) ? 0 : std::uniform_int_distribution<std::int64_t>(0, 2 * 86400)(random);
  return draw;
}

// libical's walk from DTSTART on the zone's wall clock: the walk runs on a floating start, and each
// time it gives is read with the zone's data (libical's own reading of a zone's far future can
// differ from the data's).
std::vector<std::int64_t> zoneWalk(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                   const icaltimezone* zone, calendar::RecurrenceWindow window) {
  std::vector<std::int64_t> starts;
  const struct icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  struct icaltimetype floating = calendar::secondsToIcalTime(dtStart, zone, false);
  floating.zone = nullptr;
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, floating);
  if (iterator == nullptr) return starts;
  for (struct icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
       next = icalrecur_iterator_next(iterator)) {
    const std::int64_t start = calendar::wallClockSeconds(next, zone);
    if (start > window.end) break;
    if (start + duration >= window.start) starts.push_back(start);
  }
  icalrecur_iterator_free(iterator);
  return starts;
}

class CoarseComparison : public ::testing::TestWithParam<unsigned> {};

TEST_P(CoarseComparison, KeepsLibicalsWalkInTheZone) {
  caltest::useStagedZoneData();
  std::mt19937 random(GetParam());
  const int cases = testsupport::scaled(300);
  for (int n = 0; n < cases; ++n) {
    const CoarseDraw draw = drawCoarseCase(random);
    std::ostringstream what;
    what << draw.rrule << " in " << draw.zone << " from " << draw.dtStart << ", window " << draw.window.start
         << ".." << draw.window.end << ", lasting " << draw.duration;
    withinTimeBound(what.str(), [&] {
      const icaltimezone* zone = calendar::builtinZone(draw.zone);
      ASSERT_NE(zone, nullptr) << draw.zone;
      calendar::RecurrenceResult result;
      const std::vector<std::int64_t> listed =
          expanded(draw.rrule, draw.dtStart, draw.duration, zone, draw.window, result);
      EXPECT_EQ(listed, zoneWalk(draw.rrule, draw.dtStart, draw.duration, zone, draw.window)) << what.str();
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CoarseComparison, ::testing::Values(20261215u, 4171u));

}  // namespace
