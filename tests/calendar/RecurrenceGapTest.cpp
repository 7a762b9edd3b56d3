// Wall times a zone's clock skips (a gap) or shows twice (a repeated hour), turned into instants by
// both walks: a skipped time is read with the offset before the gap, a repeated one is its first
// instant, and the set holds each instant once, in time order, nothing before DTSTART; COUNT counts
// the set as listed, also far from DTSTART; an excluded date leaves out what falls on it. Held
// against the plain RFC 5545 reading, fresh and going on from a series' memo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace recurrence_gap_test {

namespace {

using caltest::kDay;
constexpr auto kGapHangBound = std::chrono::seconds(60);

const icaltimezone* zoneNamed(const std::string& name) {
  return name == "UTC" ? icaltimezone_get_utc_timezone() : calendar::builtinZone(name);
}

// "20260329T020500" is a wall time of the zone, "20260329T010500Z" an instant.
std::int64_t instantOfText(const std::string& text, const icaltimezone* zone) {
  std::int64_t seconds = 0;
  EXPECT_TRUE(rfcref::parseWallText(text, &seconds)) << text;
  return text.back() == 'Z' ? seconds : rfcref::instantFromWall(zone, seconds);
}

struct Case {
  std::string what;
  std::string rrule;
  std::string zone;
  bool allDay = false;
  std::int64_t dtStart = 0;
  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;
  std::set<std::string> excluded;  // "YYYYMMDD", dates of the zone
};

std::string describe(const Case& c) {
  const icaltimezone* zone = zoneNamed(c.zone);
  std::ostringstream out;
  out << c.what << ": RRULE:" << c.rrule << (c.allDay ? " all-day" : "") << " in " << c.zone << ", DTSTART "
      << rfcref::wallText(rfcref::wallFromInstant(zone, c.dtStart), c.allDay) << " (" << c.dtStart << "), window "
      << rfcref::wallText(c.windowStart) << "Z .. " << rfcref::wallText(c.windowEnd) << "Z, " << c.excluded.size()
      << " dates excluded";
  return out.str();
}

std::vector<std::int64_t> referenceListing(const Case& c) {
  rfcref::Request request;
  request.rrule = c.rrule;
  request.dtStart = c.dtStart;
  request.duration = 0;
  request.zone = zoneNamed(c.zone);
  request.allDay = c.allDay;
  request.windowStart = c.windowStart;
  request.windowEnd = c.windowEnd;
  for (const std::string& date : c.excluded) {
    std::int64_t wall = 0;
    EXPECT_TRUE(rfcref::parseWallText(date, &wall)) << date;
    request.excludedDays.insert(wall / kDay);
  }
  const rfcref::Listing listing = rfcref::expand(request);
  EXPECT_TRUE(listing.accepted && !listing.tooCostly) << describe(c);
  return listing.starts;
}

std::vector<std::int64_t> productListing(const Case& c, calendar::RecurrenceMemo* memo, std::int64_t windowStart,
                                         std::int64_t windowEnd) {
  const icaltimezone* zone = zoneNamed(c.zone);
  std::vector<std::int64_t> starts;
  const calendar::RecurrenceResult result = calendar::expandRecurrence(
      c.rrule, c.dtStart, 0, {zone, c.allDay}, zone, {windowStart, windowEnd}, c.excluded,
      {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
      [&starts](std::int64_t start) { starts.push_back(start); }, memo);
  EXPECT_TRUE(result.ruleAccepted && !result.capped && !result.overflowed) << describe(c);
  return starts;
}

// The case's window listed fresh, and again by a series whose memo an earlier window (ending a
// little before it) brought up to date: both list what the plain reading lists.
void expectListedAsTheReading(const Case& c) {
  const icaltimezone* zone = zoneNamed(c.zone);
  const std::vector<std::int64_t> expected = referenceListing(c);
  const std::vector<std::int64_t> fresh = productListing(c, nullptr, c.windowStart, c.windowEnd);
  EXPECT_EQ(fresh, expected) << describe(c) << "\n  RFC 5545 lists "
                             << rfctest::listingText(expected, fresh, zone, c.allDay) << "\n  expansion lists "
                             << rfctest::listingText(fresh, expected, zone, c.allDay);
  calendar::RecurrenceMemo memo;
  const std::int64_t earlier = std::max(c.dtStart, c.windowStart - 3 * kDay);
  productListing(c, &memo, earlier, earlier + 3600);
  const std::vector<std::int64_t> resumed = productListing(c, &memo, c.windowStart, c.windowEnd);
  EXPECT_EQ(resumed, expected) << describe(c) << " (going on from the memo)\n  RFC 5545 lists "
                               << rfctest::listingText(expected, resumed, zone, c.allDay) << "\n  expansion lists "
                               << rfctest::listingText(resumed, expected, zone, c.allDay);
}

Case at(const std::string& what, const std::string& rrule, const std::string& zoneName, const std::string& dtStart,
        const std::string& from, const std::string& to, std::set<std::string> excluded = {}, bool allDay = false) {
  const icaltimezone* zone = zoneNamed(zoneName);
  Case c;
  c.what = what;
  c.rrule = rrule;
  c.zone = zoneName;
  c.allDay = allDay;
  c.dtStart = instantOfText(dtStart, zone);
  c.windowStart = instantOfText(from, zone);
  c.windowEnd = instantOfText(to, zone);
  c.excluded = std::move(excluded);
  return c;
}

// Berlin's clock jumps from 02:00 to 03:00 on 2026-03-29 (01:00Z) and goes back from 03:00 to 02:00
// on 2026-10-25 (01:00Z); New York's from 02:00 to 03:00 on 2026-03-08 (07:00Z) and back from 02:00
// to 01:00 on 2026-11-01 (06:00Z); Lord Howe's from 02:00 to 02:30 on 2026-10-04 and back from 02:00
// to 01:30 on 2026-04-05; Chatham's from 02:45 to 03:45 on 2026-09-27 and back from 03:45 to 02:45
// on 2026-04-05. Apia skipped 2011-12-30 (from 29 December 24:00 at -10 to 31 December 00:00 at
// +14) and jumped from 03:00 to 04:00 on 2011-09-24; Kiritimati skipped 1994-12-31. Caracas went
// back from 03:00 to 02:30 on 2007-12-09, Colombo from 00:00 to 23:30 on 1996-10-26; Pyongyang
// jumped from 23:30 to 00:00 on 2018-05-04, Kathmandu from 00:00 to 00:15 on 1986-01-01, and
// Monrovia from -00:44:30 to UTC on 1972-01-07.
TEST(ZoneGaps, ListedOnceInTimeOrderAndCountedAsListed) {
  caltest::useStagedZoneData();
  const std::vector<Case> cases = {
      // 02:05, 02:10, 03:05, 03:10 on the day of the jump: positions 2 and 3 are 02:10 (01:10Z) and
      // 03:05 (01:05Z), listed 01:05Z first.
      at("BYSETPOS over a gap, narrow", "FREQ=DAILY;BYHOUR=2,3;BYMINUTE=5,10;BYSETPOS=2,3", "Europe/Berlin",
         "20260320T020500", "20260329T000000Z", "20260329T010700Z"),
      at("BYSETPOS over a gap, wide", "FREQ=DAILY;BYHOUR=2,3;BYMINUTE=5,10;BYSETPOS=2,3", "Europe/Berlin",
         "20260320T020500", "20260328T000000Z", "20260330T030000Z"),
      // The skipped 02:29 is read as 03:29, which the rule names too: one instance.
      at("monthly, a skipped time meets a named one", "FREQ=MONTHLY;BYHOUR=2,3,14;BYMONTHDAY=1,15,29", "Europe/Berlin",
         "20260101T022900", "20260328T000000Z", "20260330T000000Z"),
      at("monthly, counted across the gap", "FREQ=MONTHLY;COUNT=150;BYHOUR=2,3,14;BYMONTHDAY=1,15,29", "Europe/Berlin",
         "20250101T022900", "20260401T000000Z", "20260701T000000Z"),
      at("daily, counted far from DTSTART", "FREQ=DAILY;COUNT=3280;BYHOUR=2,3;BYMINUTE=0,30", "Europe/Berlin",
         "20240101T020000", "20260301T000000Z", "20260501T000000Z"),
      at("daily with BYDAY, counted far from DTSTART",
         "FREQ=DAILY;COUNT=1500;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=2,3;BYMINUTE=0,30", "Europe/Berlin",
         "20250101T020000", "20251201T000000Z", "20270101T000000Z"),
      at("weekly, every day", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=2,3;BYMINUTE=0,30", "Europe/Berlin",
         "20260301T020000", "20260328T000000Z", "20260330T120000Z"),
      at("weekly, counted far", "FREQ=WEEKLY;COUNT=700;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=2,3;BYMINUTE=0,30",
         "Europe/Berlin", "20260101T020000", "20260601T000000Z", "20260715T000000Z"),
      at("yearly on the day of the jump, counted", "FREQ=YEARLY;COUNT=9;BYMONTH=3;BYDAY=-1SU;BYHOUR=2,3;BYMINUTE=30",
         "Europe/Berlin", "20200329T023000", "20240101T000000Z", "20300101T000000Z"),
      // DTSTART at the second showing of 02:30: the first showing, an hour before, is no instance.
      at("DTSTART at a repeated hour's second showing, daily", "FREQ=DAILY;COUNT=3", "Europe/Berlin",
         "20261025T013000Z", "20261024T000000Z", "20261030T000000Z"),
      at("DTSTART at a repeated hour's second showing, weekly", "FREQ=WEEKLY;COUNT=3", "Europe/Berlin",
         "20261025T013000Z", "20261024T000000Z", "20261110T000000Z"),
      at("DTSTART at a repeated hour's second showing, times", "FREQ=DAILY;BYHOUR=2,3;BYMINUTE=0,30", "Europe/Berlin",
         "20261025T013000Z", "20261024T000000Z", "20261026T000000Z"),
      at("DTSTART at a repeated hour's second showing, counted", "FREQ=DAILY;COUNT=40;BYHOUR=2;BYMINUTE=0,30,45",
         "Europe/Berlin", "20261025T013000Z", "20261105T000000Z", "20261110T000000Z"),
      at("DTSTART at a repeated hour's second showing, counted day by day",
         "FREQ=DAILY;COUNT=10;BYDAY=MO,TU,WE,TH,FR,SA,SU", "Europe/Berlin", "20261025T013000Z", "20261101T000000Z",
         "20261110T000000Z"),
      at("DTSTART at a repeated hour's second showing, monthly counted",
         "FREQ=MONTHLY;COUNT=30;BYMONTHDAY=25,26;BYHOUR=2;BYMINUTE=0,30,45", "Europe/Berlin", "20261025T013000Z",
         "20270201T000000Z", "20270501T000000Z"),
      at("New York, gap", "FREQ=DAILY;BYHOUR=1,2,3;BYMINUTE=15,45", "America/New_York", "20260301T011500",
         "20260308T050000Z", "20260308T090000Z"),
      at("New York, repeated hour and DTSTART at its second showing", "FREQ=DAILY;BYHOUR=1,2;BYMINUTE=15,45",
         "America/New_York", "20261101T061500Z", "20261101T040000Z", "20261102T090000Z"),
      at("Lord Howe, half-hour gap", "FREQ=DAILY;BYHOUR=1,2,3;BYMINUTE=0,15,30,45", "Australia/Lord_Howe",
         "20260920T010000", "20261002T000000Z", "20261005T000000Z"),
      at("Lord Howe, half-hour gap, counted", "FREQ=DAILY;COUNT=200;BYHOUR=2;BYMINUTE=0,15,30,45",
         "Australia/Lord_Howe", "20260920T020000", "20261001T000000Z", "20261020T000000Z"),
      at("Lord Howe, half hour shown twice", "FREQ=DAILY;BYHOUR=1,2;BYMINUTE=0,15,30,45", "Australia/Lord_Howe",
         "20260405T013000", "20260403T000000Z", "20260407T000000Z"),
      // An hourly step expands within its wall-clock hour; where the offset moves by half an hour,
      // the hours of two steps overlap, and the quarter hours of the overlap are one instant each.
      at("Lord Howe, hourly, hours overlapping after the half-hour gap, counted",
         "FREQ=HOURLY;COUNT=400;BYMINUTE=0,15,30,45", "Australia/Lord_Howe", "20261001T000000", "20261003T000000Z",
         "20261006T000000Z"),
      at("Lord Howe, hourly, hours overlapping at the half hour shown twice, counted",
         "FREQ=HOURLY;COUNT=400;BYMINUTE=0,15,30,45", "Australia/Lord_Howe", "20260402T000000", "20260404T000000Z",
         "20260407T000000Z"),
      at("Lord Howe, hourly, overlapping hours counted years before the window",
         "FREQ=HOURLY;COUNT=150000;BYMINUTE=0,15,30,45", "Australia/Lord_Howe", "20220101T000000",
         "20260410T000000Z", "20260415T000000Z"),
      at("Lord Howe, hourly by hour, overlapping hours counted years before the window",
         "FREQ=HOURLY;COUNT=16000;BYHOUR=0,1,2,3,4;BYMINUTE=0,30", "Australia/Lord_Howe", "20220101T000000",
         "20260519T000000Z", "20260521T000000Z"),
      at("Caracas, hourly, half an hour back, counted", "FREQ=HOURLY;COUNT=4000;BYMINUTE=0,15,30,45",
         "America/Caracas", "20071101T000000", "20071212T120000Z", "20071213T000000Z"),
      at("Colombo, hourly, half an hour back, counted", "FREQ=HOURLY;COUNT=3000;BYMINUTE=0,15,30,45", "Asia/Colombo",
         "19961001T000000", "19961031T180000Z", "19961101T060000Z"),
      at("Pyongyang, hourly, half-hour gap, counted", "FREQ=HOURLY;COUNT=3000;BYMINUTE=0,15,30,45", "Asia/Pyongyang",
         "20180501T000000", "20180531T120000Z", "20180601T000000Z"),
      at("Kathmandu, hourly, quarter-hour gap, counted", "FREQ=HOURLY;COUNT=3000;BYMINUTE=0,15,30,45",
         "Asia/Kathmandu", "19851201T000000", "19851231T120000Z", "19860101T060000Z"),
      // Monrovia's clock moved from -00:44:30 to UTC: minutes of two minutely steps overlap.
      at("Monrovia, minutely, half-minute gap, counted", "FREQ=MINUTELY;COUNT=20000;BYSECOND=0,15,30,45",
         "Africa/Monrovia", "19720105T000000", "19720108T110000Z", "19720108T130000Z"),
      // Where a clock goes back to a named hour from one BYHOUR leaves out, the walk takes the times
      // it shows again.
      at("Chatham, minutely by hour, the named hour shown again after one that fails", "FREQ=MINUTELY;BYHOUR=2",
         "Pacific/Chatham", "20260403T020000", "20260404T120000Z", "20260404T160000Z"),
      at("Chatham, secondly by hour, the named hour shown again, counted",
         "FREQ=SECONDLY;INTERVAL=600;COUNT=40;BYHOUR=2", "Pacific/Chatham", "20260401T020000", "20260404T120000Z",
         "20260406T000000Z"),
      at("Chatham, gap", "FREQ=DAILY;BYHOUR=2,3,4;BYMINUTE=0,45", "Pacific/Chatham", "20260920T020000",
         "20260925T000000Z", "20260929T000000Z"),
      at("Chatham, gap, counted far", "FREQ=DAILY;COUNT=1700;BYHOUR=2,3;BYMINUTE=0,45", "Pacific/Chatham",
         "20250101T020000", "20260201T000000Z", "20260401T000000Z"),
      // Apia's skipped day: its times are read at -10 and are the next day's; the count goes on.
      at("Apia, skipped day", "FREQ=DAILY;BYHOUR=9,21", "Pacific/Apia", "20111225T090000", "20111228T000000Z",
         "20120102T000000Z"),
      at("Apia, skipped day, counted", "FREQ=DAILY;COUNT=20;BYHOUR=9,21", "Pacific/Apia", "20111225T090000",
         "20111228T000000Z", "20120110T000000Z"),
      at("Apia, 2011, counted far", "FREQ=DAILY;COUNT=476;BYHOUR=3,4;BYMINUTE=0,30", "Pacific/Apia", "20110920T030000",
         "20120110T000000Z", "20120125T000000Z"),
      at("Apia, weekly on Fridays", "FREQ=WEEKLY;BYDAY=FR,SA;BYHOUR=9", "Pacific/Apia", "20111216T090000",
         "20111220T000000Z", "20120110T000000Z"),
      // An excluded date leaves out what falls on it: nothing timed falls on the skipped date.
      at("Apia, the skipped date excluded", "FREQ=DAILY;BYHOUR=9,21", "Pacific/Apia", "20111225T090000",
         "20111228T000000Z", "20120102T000000Z", {"20111230"}),
      at("Apia, the day after it excluded", "FREQ=DAILY;BYHOUR=9,21", "Pacific/Apia", "20111225T090000",
         "20111228T000000Z", "20120102T000000Z", {"20111231"}),
      at("Apia, all-day, the skipped date excluded", "FREQ=DAILY", "Pacific/Apia", "20111225T000000",
         "20111228T000000Z", "20120102T000000Z", {"20111230"}, true),
      at("Apia, all-day, the day after it excluded", "FREQ=DAILY", "Pacific/Apia", "20111225T000000",
         "20111228T000000Z", "20120102T000000Z", {"20111231"}, true),
      at("Kiritimati, skipped day", "FREQ=DAILY;BYHOUR=9,23;BYMINUTE=0,30", "Pacific/Kiritimati", "19941225T090000",
         "19941229T000000Z", "19950103T000000Z"),
      at("Kiritimati, skipped day, counted", "FREQ=DAILY;COUNT=30;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=9,23",
         "Pacific/Kiritimati", "19941220T090000", "19941229T000000Z", "19950110T000000Z"),
      at("Kiritimati, monthly", "FREQ=MONTHLY;BYMONTHDAY=30,31,1;BYHOUR=9", "Pacific/Kiritimati", "19941101T090000",
         "19941225T000000Z", "19950105T000000Z"),
  };
  for (const Case& c : cases) {
    caltest::runWithinBound(describe(c), kGapHangBound, [&] { expectListedAsTheReading(c); });
  }
}

// ---- Random rules with times in gaps and repeated hours ----

std::int64_t between(std::mt19937& random, std::int64_t lowest, std::int64_t highest) {
  return std::uniform_int_distribution<std::int64_t>(lowest, highest)(random);
}

// A few distinct values drawn from `choices`, as a list.
std::string someOf(std::mt19937& random, const std::vector<int>& choices, int most) {
  std::set<int> picked;
  const int count = static_cast<int>(between(random, 1, most));
  for (int i = 0; i < count; ++i)
    picked.insert(choices[static_cast<std::size_t>(between(random, 0, choices.size() - 1))]);
  std::string list;
  for (const int value : picked) list += (list.empty() ? "" : ",") + std::to_string(value);
  return list;
}

Case drawCase(std::mt19937& random, const std::string& zoneName, std::int64_t change) {
  const icaltimezone* zone = zoneNamed(zoneName);
  // The wall hour the change happens at, shown before it, and its neighbours.
  const std::int64_t wallBefore = rfcref::wallFromInstant(zone, change - 1);
  const int hour = static_cast<int>(((wallBefore % kDay) + kDay) % kDay / 3600);
  const std::vector<int> hours = {(hour + 23) % 24, hour, (hour + 1) % 24, (hour + 2) % 24};
  const std::string times =
      ";BYHOUR=" + someOf(random, hours, 3) + ";BYMINUTE=" + someOf(random, {0, 15, 30, 45, 59}, 3);
  const rfcref::Civil day = rfcref::civilFromSeconds(wallBefore);
  std::string rrule;
  switch (between(random, 0, 5)) {
    case 0:
      rrule = "FREQ=DAILY" + times;
      break;
    case 1:
      rrule = "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR,SA,SU" + times;
      break;
    case 2:
      rrule = "FREQ=DAILY" + times + ";BYSETPOS=" + someOf(random, {1, 2, 3, -1, -2}, 2);
      break;
    case 3:
      rrule = "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU" + times;
      break;
    case 4:
      rrule = "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(day.day) + "," + std::to_string(day.day % 28 + 1) + times;
      break;
    default:
      rrule =
          "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(day.day) + times + ";BYSETPOS=" + someOf(random, {1, 2, -1}, 2);
      break;
  }
  const std::int64_t daysBack = between(random, 0, 1) == 0 ? between(random, 1, 10) : between(random, 30, 400);
  if (between(random, 0, 1) == 0) {
    const std::size_t freqEnd = rrule.find(';');
    rrule.insert(freqEnd, ";COUNT=" + std::to_string(between(random, 1, 40 + daysBack * 3)));
  }
  Case c;
  c.what = "random";
  c.rrule = rrule;
  c.zone = zoneName;
  // DTSTART near the hour of the change, at either showing of a repeated hour, or in the gap.
  c.dtStart = change - (between(random, 0, 3) == 0 ? 0 : daysBack * kDay) + between(random, -8, 8) * 900;
  c.windowStart = std::max(c.dtStart, change + between(random, -12, 4) * 900);
  c.windowEnd = c.windowStart + between(random, 0, 24) * 900;
  if (between(random, 0, 3) == 0) {
    const std::int64_t wallDay = rfcref::wallFromInstant(zone, change) / kDay;
    c.excluded.insert(rfcref::wallText((wallDay + between(random, -1, 0)) * kDay, true));
  }
  return c;
}

TEST(ZoneGaps, RandomRulesAtGapsAndRepeatedHoursListWhatThePlainReadingLists) {
  caltest::useStagedZoneData();
  struct Span {
    const char* zone;
    std::int64_t from;
    std::int64_t to;
  };
  const Span spans[] = {
      {"Europe/Berlin", 1767225600, 1798761600},       {"America/New_York", 1767225600, 1798761600},
      {"Australia/Lord_Howe", 1767225600, 1798761600}, {"Pacific/Chatham", 1767225600, 1798761600},
      {"Pacific/Apia", 1293840000, 1325376000},        {"Pacific/Kiritimati", 788572800, 789004800},
  };
  std::mt19937 random(6402);
  int cases = 0;
  for (const Span& span : spans) {
    const icaltimezone* zone = zoneNamed(span.zone);
    ASSERT_NE(zone, nullptr) << span.zone;
    const std::vector<std::int64_t> changes = rfcref::offsetChanges(zone, span.from, span.to);
    ASSERT_FALSE(changes.empty()) << span.zone;
    for (const std::int64_t change : changes) {
      for (int round = 0; round < 30; ++round) {
        const Case c = drawCase(random, span.zone, change);
        caltest::runWithinBound(describe(c), kGapHangBound, [&] { expectListedAsTheReading(c); });
        ++cases;
      }
    }
  }
  EXPECT_GE(cases, 300);
}

}  // namespace

}  // namespace recurrence_gap_test
