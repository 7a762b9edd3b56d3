// Seeded random rules of every frequency and part (negative values, BYSETPOS with times, week
// numbers, numbered and plain weekdays, days 29 to 31 with February, weeks starting midweek, large
// intervals), counted, ended or endless, timed in a few zones and all-day, from a start up to years
// back, over windows of varied size: the product's expansion against the plain RFC 5545 reference.
// A rule whose plain reading would cost too much is drawn anew (and counted), never left out. Each
// case runs under a bound for a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"
#include "calendar/RandomRuleDraws.h"
#include "support/TestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace rfc_recurrence_compare_test {

namespace {

using rfctest::chance;
using rfctest::between;

constexpr auto kRfcHangBound = std::chrono::seconds(60);
// Work the plain reading may do for one case (a few tenths of a second at most); a draw needing more
// is drawn anew.
constexpr std::size_t kReferenceEffort = 4000000;
// Far more than an expansion of these windows takes (milliseconds, more under the sanitizers), far
// less than a walk or search running on for seconds.
constexpr double kRfcCaseCpuSeconds = 2.0;
// Listings longer than this are drawn anew: far below the product's cap on one event's occurrences.
constexpr std::size_t kMostListed = 3000;
// libical keeps INTERVAL in 16 bits: a larger one cannot be held as written, and the rule is refused.
constexpr std::int64_t kLargestInterval = 32767;

const char* const kRfcZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo"};
const char* const kFreqNames[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
const char* const kDayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr std::int64_t kNow = caltest::CalendarFolders::kDefaultNow;
using caltest::kDay;

struct Draw {
  int freq = 0;  // rfcref::Freq
  std::int64_t interval = 1;
  std::int64_t count = 0;
  std::string until;  // UNTIL's value, empty for none
  std::vector<int> bySecond, byMinute, byHour, byMonthDay, byYearDay, byWeekNo, byMonth, bySetPos;
  std::vector<std::pair<int, int>> byDay;  // (ordinal, weekday 0 Sunday)
  int weekStart = 1;
  std::string skip;  // RFC 7529's SKIP (with RSCALE=GREGORIAN), empty for none
  bool allDay = false;
  const char* zoneName = "UTC";
  std::int64_t dtStart = 0;
  std::int64_t duration = 0;
  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;

  std::string text() const {
    std::ostringstream out;
    if (!skip.empty()) out << "RSCALE=GREGORIAN;";
    out << "FREQ=" << kFreqNames[freq];
    if (interval != 1) out << ";INTERVAL=" << interval;
    if (count != 0) out << ";COUNT=" << count;
    if (!until.empty()) out << ";UNTIL=" << until;
    caltest::appendRuleValues(out, "BYSECOND", bySecond);
    caltest::appendRuleValues(out, "BYMINUTE", byMinute);
    caltest::appendRuleValues(out, "BYHOUR", byHour);
    caltest::appendRuleDays(out, byDay);
    caltest::appendRuleValues(out, "BYMONTHDAY", byMonthDay);
    caltest::appendRuleValues(out, "BYYEARDAY", byYearDay);
    caltest::appendRuleValues(out, "BYWEEKNO", byWeekNo);
    caltest::appendRuleValues(out, "BYMONTH", byMonth);
    caltest::appendRuleValues(out, "BYSETPOS", bySetPos);
    if (weekStart != 1) out << ";WKST=" << kDayNames[weekStart];
    if (!skip.empty()) out << ";SKIP=" << skip;
    return out.str();
  }
};

std::int64_t between64(std::mt19937& random, std::int64_t lowest, std::int64_t highest) {
  return std::uniform_int_distribution<std::int64_t>(lowest, highest)(random);
}

std::vector<int> someOf(std::mt19937& random, int lowest, int highest, int most) {
  std::set<int> values;
  const int wanted = between(random, 1, std::min(most, highest - lowest + 1));
  while (static_cast<int>(values.size()) < wanted) values.insert(between(random, lowest, highest));
  return {values.begin(), values.end()};
}

// Values counted from the start or (negative) the end.
std::vector<int> signedSomeOf(std::mt19937& random, int highest, int most) {
  std::vector<int> values = someOf(random, 1, highest, most);
  for (int& value : values) {
    if (chance(random, 0.4)) value = -value;
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::int64_t drawInterval(std::mt19937& random, int freq) {
  const double roll = std::uniform_real_distribution<double>(0, 1)(random);
  if (roll < 0.55) return 1;
  if (roll < 0.85) return between(random, 2, 9);
  if (roll < 0.93) return between(random, 10, freq <= rfcref::kHourly ? 5000 : 60);
  // Near and beyond the largest INTERVAL libical holds; the finer rules' steps still reach a window.
  if (freq <= rfcref::kMinutely) return between64(random, 20000, 200000);
  return chance(random, 0.5) ? between64(random, 30000, kLargestInterval)
                             : between64(random, kLargestInterval + 1, 70000);
}

// The parts a rule of the frequency may carry (RFC 5545's table), each drawn at random.
void drawParts(std::mt19937& random, Draw& d) {
  const int freq = d.freq;
  if (chance(random, 0.25)) d.byMonth = someOf(random, 1, 12, 3);
  if (freq != rfcref::kWeekly && chance(random, 0.3)) {
    d.byMonthDay = signedSomeOf(random, 31, 4);
    if (chance(random, 0.3)) {  // days February lacks
      d.byMonth = {2};
      d.byMonthDay = someOf(random, 29, 31, 2);
      if (chance(random, 0.3)) d.byMonthDay.push_back(-between(random, 29, 31));
    }
  }
  if ((freq == rfcref::kYearly || freq <= rfcref::kHourly) && chance(random, 0.12)) {
    d.byYearDay = signedSomeOf(random, 366, 3);
  }
  if (freq == rfcref::kYearly && chance(random, 0.3)) d.byWeekNo = signedSomeOf(random, 53, 2);
  if (chance(random, 0.45)) {
    const bool numbered = freq >= rfcref::kMonthly ? chance(random, 0.4) : chance(random, 0.04);
    for (const int day : someOf(random, 0, 6, 3)) {
      const int highest = freq == rfcref::kYearly && d.byMonth.empty() && chance(random, 0.5) ? 53 : 5;
      const int ordinal =
          numbered && chance(random, 0.7) ? between(random, 1, highest) * (chance(random, 0.4) ? -1 : 1) : 0;
      d.byDay.emplace_back(ordinal, day);
    }
  }
  if (chance(random, 0.3)) d.byHour = someOf(random, 0, 23, freq <= rfcref::kHourly ? 8 : 3);
  if (chance(random, 0.3)) d.byMinute = someOf(random, 0, 59, freq <= rfcref::kMinutely ? 20 : 3);
  if (chance(random, 0.25)) d.bySecond = someOf(random, 0, 59, freq == rfcref::kSecondly ? 20 : 2);
  if (chance(random, 0.3)) d.bySetPos = signedSomeOf(random, chance(random, 0.8) ? 4 : 40, 2);
  if (chance(random, 0.3)) d.weekStart = between(random, 0, 6);
  // Weeks starting midweek, every few weeks.
  if (freq == rfcref::kWeekly && chance(random, 0.35)) {
    d.weekStart = between(random, 2, 6);
    d.interval = between(random, 2, 4);
  }
}

// How far back DTSTART may lie: years for rules that reach the window in one step, fewer periods for
// counted fine rules whose count the plain reading walks from DTSTART.
std::int64_t drawStartBack(std::mt19937& random, const Draw& d) {
  const std::int64_t years = between64(random, 0, 5 * 366 * kDay);
  if (d.count == 0) return years;
  static const std::int64_t kUnits[] = {1, 60, 3600, kDay, 7 * kDay, 31 * kDay, 366 * kDay};
  const std::int64_t periods = d.freq <= rfcref::kHourly ? 6000 : 2500;
  return std::min(years, periods * kUnits[d.freq] * std::min<std::int64_t>(d.interval, 1000000));
}

// Where a window begins: mostly near the suite's "now", else anywhere in the year around it, or
// just before a change of the zone's clock (2026: Berlin 29 March and 25 October 01:00Z, New York
// 8 March 07:00Z and 1 November 06:00Z).
std::int64_t windowStartNear(std::mt19937& random, const std::string& zoneName, std::int64_t span) {
  const double roll = std::uniform_real_distribution<double>(0, 1)(random);
  if (roll < 0.65) return kNow + between64(random, -20 * kDay, 20 * kDay);
  if (roll < 0.85) return kNow + between64(random, -200 * kDay, 200 * kDay);
  static const std::int64_t kBerlin[] = {1774746000, 1792890000};
  static const std::int64_t kNewYork[] = {1772953200, 1793512800};
  const std::int64_t* changes = zoneName == "America/New_York" ? kNewYork : kBerlin;
  return changes[between(random, 0, 1)] - between64(random, 0, span);
}

Draw drawCase(std::mt19937& random) {
  Draw d;
  d.freq = between(random, 0, 6);
  d.interval = drawInterval(random, d.freq);
  d.allDay = chance(random, 0.25);
  d.zoneName = kRfcZones[between(random, 0, 3)];
  drawParts(random, d);
  const double ending = std::uniform_real_distribution<double>(0, 1)(random);
  if (ending < 0.35) d.count = chance(random, 0.6) ? between(random, 1, 40) : between(random, 41, 2000);
  const icaltimezone* zone = calendar::builtinZone(d.zoneName);
  static const std::int64_t kSpans[] = {2 * 3600,   8 * 3600,   4 * kDay,      30 * kDay,
                                        120 * kDay, 400 * kDay, 3 * 366 * kDay};
  d.windowStart = windowStartNear(random, d.zoneName, kSpans[d.freq]);
  d.windowEnd = d.windowStart + between64(random, 1, kSpans[d.freq]);
  d.dtStart = (d.count != 0 ? d.windowStart : std::min(kNow, d.windowStart)) - drawStartBack(random, d);
  if (d.allDay) {
    d.dtStart = rfcref::instantFromWall(zone, rfcref::wallFromInstant(zone, d.dtStart) / kDay * kDay);
  } else if (chance(random, 0.5)) {
    d.dtStart -= d.dtStart % (chance(random, 0.5) ? 3600 : 60);
  }
  d.duration = chance(random, 0.5) ? 0 : between64(random, 0, kSpans[d.freq] / 4);
  if (ending >= 0.35 && ending < 0.6) {
    const std::int64_t until = between64(random, d.dtStart, std::max(d.dtStart, d.windowEnd) + kSpans[d.freq]);
    d.until = d.allDay ? rfcref::wallText(rfcref::wallFromInstant(zone, until), true) : rfcref::wallText(until) + "Z";
  }
  return d;
}

std::string describe(const Draw& d) {
  const icaltimezone* zone = calendar::builtinZone(d.zoneName);
  std::ostringstream out;
  out << "RRULE:" << d.text() << (d.allDay ? " all-day" : "") << " in " << d.zoneName << ", DTSTART "
      << rfcref::wallText(rfcref::wallFromInstant(zone, d.dtStart), d.allDay) << " (" << d.dtStart << "), window "
      << rfcref::wallText(rfcref::wallFromInstant(zone, d.windowStart)) << " .. "
      << rfcref::wallText(rfcref::wallFromInstant(zone, d.windowEnd)) << " (" << d.windowStart << ".." << d.windowEnd
      << "), lasting " << d.duration;
  return out.str();
}

// The shape a differing rule has, to count differences by kind.
std::string shapeOf(const Draw& d, const rfcref::Listing& expected, const rfctest::ProductListing& listed) {
  const bool times = d.byHour.size() > 1 || d.byMinute.size() > 1 || d.bySecond.size() > 1;
  if (d.interval > kLargestInterval) return "INTERVAL beyond 16 bits";
  if (listed.capped) return "cut by the step bound";
  if (d.allDay && (!d.byHour.empty() || !d.byMinute.empty() || !d.bySecond.empty())) {
    return "all-day with BYHOUR/BYMINUTE/BYSECOND";
  }
  if (!d.bySetPos.empty() && d.freq == rfcref::kWeekly) return "weekly BYSETPOS";
  if (!d.byWeekNo.empty()) return "BYWEEKNO";
  if (!d.bySetPos.empty() && d.freq >= rfcref::kMonthly && times && !d.allDay)
    return "monthly/yearly BYSETPOS with times";
  if (d.freq == rfcref::kWeekly && d.interval >= 2) {
    return d.weekStart >= 2 ? "weekly INTERVAL>=2 WKST TU..SA" : "weekly INTERVAL>=2 WKST SU/MO";
  }
  if (d.freq == rfcref::kYearly && !d.byMonthDay.empty() && d.byMonth.empty() && d.byWeekNo.empty() &&
      d.byYearDay.empty()) {
    return "yearly BYMONTHDAY without BYMONTH (DTSTART's month)";
  }
  if (!expected.startNamed) return "DTSTART outside the rule's pattern";
  return "other";
}

struct Tally {
  double mostCpu = 0;  // the most CPU time one expansion took
  int cases = 0;
  int redrawn = 0;
  int differing = 0;
  std::map<std::string, int> byShape;
};

// Lists one draw both ways; false when the plain reading would cost too much (the draw is redrawn).
bool compare(const Draw& d, Tally& tally) {
  const icaltimezone* zone = calendar::builtinZone(d.zoneName);
  rfcref::Request request;
  request.rrule = d.text();
  request.dtStart = d.dtStart;
  request.duration = d.duration;
  request.zone = zone;
  request.allDay = d.allDay;
  request.windowStart = d.windowStart;
  request.windowEnd = d.windowEnd;
  request.effortBound = kReferenceEffort;
  const rfcref::Listing expected = rfcref::expand(request);
  if (expected.tooCostly || expected.starts.size() > kMostListed) return false;
  EXPECT_TRUE(expected.accepted) << describe(d);
  const bool refused = d.interval > kLargestInterval;
  const std::vector<std::int64_t> wanted = refused ? std::vector<std::int64_t>{} : expected.starts;
  const double before = caltest::threadCpuSeconds();
  const rfctest::ProductListing listed =
      rfctest::productListing(request.rrule, d.dtStart, d.duration, zone, d.allDay, d.windowStart, d.windowEnd);
  const double spent = caltest::threadCpuSeconds() - before;
  tally.mostCpu = std::max(tally.mostCpu, spent);
  EXPECT_LT(spent, kRfcCaseCpuSeconds) << describe(d);
  ++tally.cases;
  if (listed.starts == wanted && listed.accepted == !refused) return true;
  // A rule refused for naming no date would list DTSTART at most; a refused rule yields nothing.
  const bool onlyStart = wanted.empty() || (wanted.size() == 1 && wanted.front() == d.dtStart);
  if (!refused && !listed.accepted && listed.starts.empty() && onlyStart) return true;
  ++tally.differing;
  const std::string shape = shapeOf(d, expected, listed);
  ++tally.byShape[shape];
  ADD_FAILURE() << "[" << shape << "] " << describe(d) << "\n  RFC 5545 lists "
                << (refused ? "nothing (a refused rule)" : "")
                << rfctest::listingText(wanted, listed.starts, zone, d.allDay) << "\n  expansion lists "
                << (listed.accepted ? "" : "(rule refused) ") << (listed.capped ? "(capped) " : "")
                << rfctest::listingText(listed.starts, wanted, zone, d.allDay);
  return true;
}

void report(const Tally& tally, unsigned seed) {
  std::ostringstream out;
  out << "seed " << seed << ": " << tally.cases << " rules, " << tally.redrawn
      << " redrawn as too costly for the plain reading, at most " << tally.mostCpu * 1000
      << " ms of CPU per expansion, " << tally.differing << " differ";
  for (const auto& [shape, count] : tally.byShape) out << "; " << shape << ": " << count;
  std::cout << out.str() << std::endl;
}

// A weekly, monthly or yearly rule with the parts whose periods matter most: BYSETPOS over dates and
// times, week numbers, weeks starting midweek every few weeks.
Draw drawPeriodCase(std::mt19937& random) {
  Draw d = drawCase(random);
  if (d.freq < rfcref::kWeekly) {
    Draw coarse;
    do {
      coarse = drawCase(random);
    } while (coarse.freq < rfcref::kWeekly);
    d = coarse;
  }
  switch (between(random, 0, 3)) {
    case 0:
      if (d.bySetPos.empty()) d.bySetPos = signedSomeOf(random, 6, 2);
      if (d.byHour.empty() && !d.allDay) d.byHour = someOf(random, 0, 23, 3);
      break;
    case 1:
      if (d.freq == rfcref::kYearly && d.byWeekNo.empty()) d.byWeekNo = signedSomeOf(random, 53, 3);
      break;
    case 2:
      if (d.freq == rfcref::kWeekly) {
        d.weekStart = between(random, 0, 6);
        d.interval = between(random, 2, 5);
      }
      break;
    default:
      break;
  }
  return d;
}

// A monthly or yearly rule with SKIP, naming days of the month that some months lack (or none, and
// DTSTART's day is one of them).
Draw drawSkipCase(std::mt19937& random) {
  Draw d;
  do {
    d = drawPeriodCase(random);
  } while (d.freq < rfcref::kMonthly);
  static const char* const kSkips[] = {"OMIT", "BACKWARD", "FORWARD"};
  d.skip = kSkips[between(random, 0, 2)];
  if (chance(random, 0.4)) {
    d.byMonthDay = someOf(random, 28, 31, 3);
    if (chance(random, 0.4)) d.byMonthDay.insert(d.byMonthDay.begin(), -between(random, 29, 31));
  } else if (d.byMonthDay.empty() && d.byDay.empty() && d.byYearDay.empty() && d.byWeekNo.empty()) {
    // DTSTART on a 29th to 31st of a month that has it.
    const icaltimezone* zone = calendar::builtinZone(d.zoneName);
    const rfcref::Civil civil = rfcref::civilFromSeconds(rfcref::wallFromInstant(zone, d.dtStart));
    const int day = std::min(between(random, 29, 31), rfcref::daysInMonth(civil.year, civil.month));
    d.dtStart += (day - civil.day) * kDay;
  }
  return d;
}

// A monthly (or yearly) rule moving the days some months lack (negative and positive days of the
// month) at several times a day, mostly with BYSETPOS: a moved date can then lie before the last
// instance of the period before it, or after the first of the period after it.
Draw drawMovedDateCase(std::mt19937& random) {
  Draw d;
  do {
    d = drawCase(random);
  } while (d.freq < rfcref::kMonthly || (d.freq == rfcref::kYearly && chance(random, 0.7)));
  d.skip = chance(random, 0.1) ? "OMIT" : chance(random, 0.5) ? "BACKWARD" : "FORWARD";
  d.byDay.clear();
  d.byYearDay.clear();
  d.byWeekNo.clear();
  d.bySecond.clear();
  if (chance(random, 0.8)) d.byMonth.clear();
  if (chance(random, 0.8)) d.byMinute.clear();
  // Dates move into the next month from days past a month's end (FORWARD), into the month before
  // from days counted from its end before its first (BACKWARD); periods next to each other meet.
  if (chance(random, 0.85)) d.interval = 1;
  const int across = d.skip == "FORWARD" ? 1 : -1;
  std::set<int> days;
  for (const int day : someOf(random, 29, 31, 2)) days.insert(chance(random, 0.8) ? across * day : -across * day);
  // Mostly the day next to where a moved date lands, in the month that has it: the first (FORWARD)
  // or the last (BACKWARD).
  if (chance(random, 0.7)) days.insert(d.skip == "FORWARD" ? 1 : -1);
  static const int kOthers[] = {1, 2, 15, 28, -1, -2, -15, -28};
  for (int i = between(random, 0, 1); i > 0; --i) days.insert(kOthers[between(random, 0, 7)]);
  d.byMonthDay.assign(days.begin(), days.end());
  // All-day rules have one instance a date: a moved date meets another or lies apart.
  d.allDay = d.allDay && chance(random, 0.3);
  d.byHour = rfctest::drawHours(random);
  // Positions from both ends, such as 1 and -1, pick instances on the days where dates meet.
  if (chance(random, 0.85)) {
    d.bySetPos = rfctest::drawSetPositions(random);
  }
  return d;
}

void compareDraws(unsigned seed, int cases, Draw (*draw)(std::mt19937&)) {
  caltest::useStagedZoneData();
  std::mt19937 random(seed);
  Tally tally;
  while (tally.cases < cases) {
    const Draw d = draw(random);
    caltest::runWithinBound(describe(d), kRfcHangBound, [&] {
      if (!compare(d, tally)) ++tally.redrawn;
    });
    ASSERT_LT(tally.redrawn, cases) << "the plain reading finds most draws too costly";
  }
  report(tally, seed);
  EXPECT_EQ(tally.differing, 0);
}

class RfcReferenceComparison : public ::testing::TestWithParam<unsigned> {};

TEST_P(RfcReferenceComparison, RandomRulesListWhatRfc5545Gives) {
  compareDraws(GetParam(), testsupport::scaled(300), drawCase);
}

TEST_P(RfcReferenceComparison, RandomPeriodRulesListWhatRfc5545Gives) {
  compareDraws(GetParam() + 1, testsupport::scaled(150), drawPeriodCase);
}

TEST_P(RfcReferenceComparison, RandomSkipRulesListWhatRfc7529Gives) {
  compareDraws(GetParam() + 2, testsupport::scaled(150), drawSkipCase);
}

TEST_P(RfcReferenceComparison, RandomMovedDatesListWhatRfc7529Gives) {
  compareDraws(GetParam() + 3, testsupport::scaled(150), drawMovedDateCase);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RfcReferenceComparison, ::testing::Values(5545u, 20261216u, 31u));

}  // namespace

}  // namespace rfc_recurrence_compare_test
