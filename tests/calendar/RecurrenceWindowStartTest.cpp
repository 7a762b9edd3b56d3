// Where a walk on a zone's wall clock starts listing: at the window's start on that clock, the times
// before it counted rather than each turned into an instant. The listings near changes of offset
// (the hour a clock shows twice, a gap, a skipped day), in zones far east and west, at the window's
// edges and between excluded dates, held against the plain RFC 5545 reading; and what one expansion
// looks at for a one-minute window of rules naming every second of their days.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/IcuDayReference.h"
#include "calendar/Recurrence.h"
#include "calendar/RfcRecurrenceReference.h"
#include "calendar/RfcRecurrenceTestSupport.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace recurrence_window_start_test {

namespace {

using caltest::kDay;
constexpr std::int64_t kNow = caltest::CalendarFolders::kDefaultNow;  // 2026-06-15T12:00:00Z
constexpr auto kWindowHangBound = std::chrono::seconds(60);

const icaltimezone* zoneNamed(const std::string& name) {
  return name == "UTC" ? icaltimezone_get_utc_timezone() : calendar::builtinZone(name);
}

std::string numbers(int first, int last) {
  std::string list;
  for (int n = first; n <= last; ++n) list += (list.empty() ? "" : ",") + std::to_string(n);
  return list;
}

// Every time of a day: 86,400 starts a date.
std::string everySecond() {
  return ";BYHOUR=" + numbers(0, 23) + ";BYMINUTE=" + numbers(0, 59) + ";BYSECOND=" + numbers(0, 59);
}

// The local midnight (an instant) of the date `instant` falls on in `zone`, read with the plain
// reading's own arithmetic.
std::int64_t localMidnight(const icaltimezone* zone, std::int64_t instant) {
  const std::int64_t wall = rfcref::wallFromInstant(zone, instant);
  return rfcref::instantFromWall(zone, wall - ((wall % kDay) + kDay) % kDay);
}

struct Case {
  std::string rrule;
  std::string zone;
  bool allDay = false;
  std::int64_t dtStart = 0;
  std::int64_t duration = 0;
  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;
  std::set<std::int64_t> excludedDays;  // local dates, days since 1970
  // The plain reading's rule when the rule is of another scale (its Gregorian twin), and the
  // day of month (in the Hebrew scale) up to which a day is named; 0: every day.
  std::string referenceRule;
  int hebrewDaysUpTo = 0;
};

std::string describe(const Case& c) {
  const icaltimezone* zone = zoneNamed(c.zone);
  std::ostringstream out;
  out << "RRULE:" << c.rrule.substr(0, 160) << (c.allDay ? " all-day" : "") << " in " << c.zone << ", DTSTART "
      << rfcref::wallText(rfcref::wallFromInstant(zone, c.dtStart), c.allDay) << " (" << c.dtStart << "), window "
      << c.windowStart << ".." << c.windowEnd << " (wall "
      << rfcref::wallText(rfcref::wallFromInstant(zone, c.windowStart)) << " .. "
      << rfcref::wallText(rfcref::wallFromInstant(zone, c.windowEnd)) << "), lasting " << c.duration << ", "
      << c.excludedDays.size() << " dates excluded";
  return out.str();
}

// What the plain reading lists: the rule's own reading, or for a rule of another scale its
// Gregorian twin's, keeping the days ICU's Hebrew calendar numbers up to `hebrewDaysUpTo`.
std::vector<std::int64_t> referenceListing(const Case& c) {
  const icaltimezone* zone = zoneNamed(c.zone);
  rfcref::Request request;
  request.rrule = c.referenceRule.empty() ? c.rrule : c.referenceRule;
  request.dtStart = c.dtStart;
  request.duration = c.duration;
  request.zone = zone;
  request.allDay = c.allDay;
  request.windowStart = c.windowStart;
  request.windowEnd = c.windowEnd;
  request.excludedDays = c.excludedDays;
  const rfcref::Listing listing = rfcref::expand(request);
  EXPECT_TRUE(listing.accepted && !listing.tooCostly) << describe(c);
  if (c.hebrewDaysUpTo == 0) return listing.starts;
  icuref::Days hebrew("hebrew");
  std::vector<std::int64_t> kept;
  for (const std::int64_t start : listing.starts) {
    const std::int64_t day = rfcref::wallFromInstant(zone, start) / kDay;
    if (hebrew.of(day).date <= c.hebrewDaysUpTo) kept.push_back(start);
  }
  return kept;
}

// How many windows were held against the plain reading.
struct Tally {
  int cases = 0;
  void add() { ++cases; }
  std::string text() const { return std::to_string(cases) + " windows"; }
};

void compareWithReference(const Case& c) {
  const icaltimezone* zone = zoneNamed(c.zone);
  const std::vector<std::int64_t> expected = referenceListing(c);
  std::set<std::string> excluded;
  for (const std::int64_t day : c.excludedDays) excluded.insert(rfcref::wallText(day * kDay, true));
  const rfctest::ProductListing listed =
      rfctest::productListing(c.rrule, c.dtStart, c.duration, zone, c.allDay, c.windowStart, c.windowEnd, excluded);
  EXPECT_TRUE(listed.accepted && !listed.capped && !listed.overflowed) << describe(c);
  const std::vector<std::int64_t>& asListed = listed.starts;
  EXPECT_EQ(listed.starts, expected) << describe(c) << "\n  RFC 5545 lists "
                                     << rfctest::listingText(expected, asListed, zone, c.allDay)
                                     << "\n  expansion lists "
                                     << rfctest::listingText(asListed, expected, zone, c.allDay);
}

// ---- Fixed windows at the edges ----

// 2026-03-29T01:00Z: Berlin's clock jumps from 02:00 to 03:00; 2026-10-25T01:00Z: it goes back from
// 03:00 to 02:00 (the hour 02:00-03:00 is shown twice).
constexpr std::int64_t kBerlinSpring = 1774746000;
constexpr std::int64_t kBerlinAutumn = 1792890000;
// 2011-12-30T10:00Z: Apia's clock jumps from 29 December 24:00 (-10:00) to 31 December 00:00
// (+14:00); 30 December 2011 is no date of Apia.
constexpr std::int64_t kApiaSkip = 1325239200;
// 1994-12-31T10:00Z: Kiritimati's clock jumps from 30 December 24:00 (-10:00) to 1 January 1995
// 00:00 (+14:00).
constexpr std::int64_t kKiritimatiSkip = 788868000;

Case at(const std::string& rrule, const char* zone, bool allDay, std::int64_t dtStart, std::int64_t duration,
        std::int64_t windowStart, std::int64_t windowEnd) {
  Case c;
  c.rrule = rrule;
  c.zone = zone;
  c.allDay = allDay;
  c.dtStart = dtStart;
  c.duration = duration;
  c.windowStart = windowStart;
  c.windowEnd = windowEnd;
  return c;
}

TEST(WindowStart, ListsWhatThePlainReadingListsAtTheEdges) {
  caltest::useStagedZoneData();
  const std::string quarters = "FREQ=DAILY;BYHOUR=" + numbers(0, 23) + ";BYMINUTE=0,15,30,45";
  const std::string denseNight = "FREQ=DAILY;BYHOUR=0,1,2,3,4;BYMINUTE=" + numbers(0, 59) + ";BYSECOND=0,20,40";
  const std::vector<Case> cases = {
      // An occurrence lasting into the window (11:30Z for a minute), one starting at its end (11:45Z).
      at(quarters, "UTC", false, kNow - 7 * kDay, 60, kNow - 1800 + 30, kNow - 900),
      at(quarters, "Europe/Berlin", false, kNow - 7 * kDay, 60, kNow - 1800 + 30, kNow - 900),
      // Occurrences lasting a day into a window two days after them.
      at(quarters, "Pacific/Kiritimati", false, kNow - 7 * kDay, kDay + 1, kNow + kDay, kNow + kDay + 1),
      // Windows in and just after Berlin's gap: 02:15 and 02:30 are read with the offset before it
      // and name 01:15Z and 01:30Z, after the jump; 03:00 names 01:00Z.
      at(quarters, "Europe/Berlin", false, kBerlinSpring - 7 * kDay, 0, kBerlinSpring + 600, kBerlinSpring + 2000),
      at(quarters, "Europe/Berlin", false, kBerlinSpring - 7 * kDay, 0, kBerlinSpring + 1800, kBerlinSpring + 1800),
      at(quarters, "Europe/Berlin", false, kBerlinSpring - 7 * kDay, 0, kBerlinSpring + 3599, kBerlinSpring + 3700),
      // 02:30 every day, read at 01:30Z on the day of the jump: a window from 01:15Z lists it.
      at("FREQ=DAILY;BYHOUR=2;BYMINUTE=30", "Europe/Berlin", false, kBerlinSpring - 7 * kDay, 0, kBerlinSpring + 900,
         kBerlinSpring + 2700),
      at("FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=2;BYMINUTE=30", "Europe/Berlin", false,
         kBerlinSpring - 7 * kDay, 0, kBerlinSpring + 900, kBerlinSpring + 2700),
      // The hour shown twice: its times are listed once, at their first instant.
      at(quarters, "Europe/Berlin", false, kBerlinAutumn - 7 * kDay, 0, kBerlinAutumn - 1800, kBerlinAutumn + 1800),
      at(quarters, "Europe/Berlin", false, kBerlinAutumn - 7 * kDay, 0, kBerlinAutumn + 60, kBerlinAutumn + 3600),
      // Apia skipped 30 December 2011: windows just before, at and after the jump.
      at(quarters, "Pacific/Apia", false, kApiaSkip - 7 * kDay, 0, kApiaSkip - 900, kApiaSkip + 900),
      at(quarters, "Pacific/Apia", false, kApiaSkip - 7 * kDay, 1800, kApiaSkip, kApiaSkip),
      at(quarters, "Pacific/Apia", false, kApiaSkip - 7 * kDay, 0, kApiaSkip + 20 * 3600, kApiaSkip + 30 * 3600),
      at("FREQ=DAILY", "Pacific/Apia", true, localMidnight(zoneNamed("Pacific/Apia"), kApiaSkip - 5 * kDay), kDay,
       kApiaSkip - 3600, kApiaSkip + 3600),
      at(quarters, "Pacific/Kiritimati", false, kKiritimatiSkip - 5 * kDay, 0, kKiritimatiSkip - 900,
         kKiritimatiSkip + 900),
      at(quarters, "Pacific/Kiritimati", false, kKiritimatiSkip - 5 * kDay, 600, kKiritimatiSkip + 12 * 3600,
         kKiritimatiSkip + 13 * 3600),
      // Far west: the date is a day behind UTC's for most of it.
      at(quarters, "Pacific/Pago_Pago", false, kNow - 3 * kDay, 0, kNow + 11 * 3600 - 60, kNow + 11 * 3600 + 60),
      at("FREQ=DAILY", "Pacific/Pago_Pago", true, localMidnight(zoneNamed("Pacific/Pago_Pago"), kNow - 5 * kDay), kDay,
       kNow, kNow + 60),
      // Every 20 seconds of the night's first hours, a minute's window just after Berlin's jump
      // forward and across its change back.
      at(denseNight, "Europe/Berlin", false, kBerlinSpring - 3 * kDay, 1, kBerlinSpring + 60, kBerlinSpring + 120),
      at(denseNight, "Europe/Berlin", false, kBerlinAutumn - 3 * kDay, 1, kBerlinAutumn - 30, kBerlinAutumn + 30),
  };
  Tally tally;
  for (const Case& c : cases) {
    caltest::runWithinBound(describe(c), kWindowHangBound, [&] {
      compareWithReference(c);
      tally.add();
    });
  }
  std::cout << tally.text() << std::endl;
}

// ---- Random windows near changes of offset ----

struct Shape {
  std::string rrule;  // COUNT and UNTIL are added by the draw
  bool allDay;
  bool counted;
  bool until;
  int perDay;  // occurrences a day, to draw a COUNT that can end near the window
  std::string referenceRule;
  int hebrewDaysUpTo;
};

std::vector<Shape> shapes() {
  const std::string halfHours = ";BYHOUR=" + numbers(0, 23) + ";BYMINUTE=0,30";
  const std::string everyDay = ";BYDAY=MO,TU,WE,TH,FR,SA,SU";
  return {
      // The step walk on the wall clock, uncounted, counted from the first occurrence (BYDAY) and
      // counted by arithmetic (no limiting part), ended by UNTIL, with BYSETPOS.
      {"FREQ=DAILY;BYHOUR=" + numbers(0, 23) + ";BYMINUTE=0,15,30,45", false, false, false, 96, "", 0},
      {"FREQ=DAILY;BYHOUR=0,1,2,3,4,22,23;BYMINUTE=0,30;BYSECOND=0,59", false, false, false, 28, "", 0},
      {"FREQ=DAILY;INTERVAL=3;BYHOUR=1,2,3;BYMINUTE=0,30;BYSETPOS=1,2,-1", false, false, false, 1, "", 0},
      {"FREQ=DAILY" + everyDay + halfHours, false, true, false, 48, "", 0},
      {"FREQ=DAILY;BYHOUR=" + numbers(0, 23) + ";BYMINUTE=0,20,40", false, true, false, 72, "", 0},
      {"FREQ=DAILY" + halfHours, false, false, true, 48, "", 0},
      // Rules of another scale: every day of the Hebrew months (counted from the first), and the
      // first half of each.
      {"RSCALE=HEBREW;FREQ=DAILY;BYMONTHDAY=" + numbers(1, 30) + halfHours, false, true, false, 48,
       "FREQ=DAILY" + everyDay + halfHours, 0},
      {"RSCALE=HEBREW;FREQ=DAILY;BYMONTHDAY=" + numbers(1, 15) + halfHours, false, false, false, 48,
       "FREQ=DAILY" + halfHours, 15},
      // All-day series on the zone's dates.
      {"FREQ=DAILY", true, false, false, 1, "", 0},
      {"FREQ=HOURLY", true, true, false, 1, "", 0},
      {"FREQ=DAILY", true, false, true, 1, "", 0},
      {"FREQ=DAILY;BYDAY=MO,WE,FR,SA", true, true, false, 1, "", 0},
      // The period walk.
      {"FREQ=WEEKLY" + everyDay + halfHours, false, false, false, 48, "", 0},
      {"FREQ=MONTHLY;BYMONTHDAY=" + numbers(1, 31) + halfHours, false, true, false, 48, "", 0},
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR,SA", true, false, false, 1, "", 0},
  };
}

std::int64_t between(std::mt19937& random, std::int64_t lowest, std::int64_t highest) {
  return std::uniform_int_distribution<std::int64_t>(lowest, highest)(random);
}

Case drawCase(std::mt19937& random, const Shape& shape, const std::string& zoneName, std::int64_t anchor) {
  const icaltimezone* zone = zoneNamed(zoneName);
  Case c;
  c.zone = zoneName;
  c.allDay = shape.allDay;
  c.referenceRule = shape.referenceRule;
  c.hebrewDaysUpTo = shape.hebrewDaysUpTo;
  static const std::int64_t kLengths[] = {0, 1, 60, 3599, 3600, 7200};
  static const std::int64_t kDurations[] = {0, 1, 1800, 3600, 5400, kDay};
  c.windowStart = anchor + between(random, -36 * 3600, 36 * 3600);
  const std::size_t length = static_cast<std::size_t>(between(random, 0, 6));
  c.windowEnd = c.windowStart + (length < 6 ? kLengths[length] : between(random, 1, 30 * 3600));
  c.duration = shape.allDay ? kDay : kDurations[between(random, 0, 5)];
  const std::int64_t daysBack = between(random, 1, 9);
  c.dtStart = c.windowStart - daysBack * kDay + between(random, -kDay, kDay);
  if (shape.allDay) {
    c.dtStart = localMidnight(zone, c.dtStart);
  } else if (between(random, 0, 1) == 0) {
    c.dtStart -= c.dtStart % 1800;
  }
  std::string parts;
  if (shape.counted) {
    // Often a COUNT that runs out around the window.
    const std::int64_t reach = (daysBack + 2) * shape.perDay;
    parts = ";COUNT=" + std::to_string(between(random, 0, 2) == 0 ? 100000 : between(random, 1, reach));
  }
  if (shape.until) {
    const std::int64_t until = c.windowStart + between(random, -kDay, kDay);
    parts += ";UNTIL=" + (shape.allDay ? rfcref::wallText(rfcref::wallFromInstant(zone, until), true)
                                       : rfcref::wallText(until) + "Z");
  }
  const auto withParts = [&parts](const std::string& rule) {
    const std::size_t freqEnd = rule.find(';', rule.find("FREQ="));
    return freqEnd == std::string::npos ? rule + parts : rule.substr(0, freqEnd) + parts + rule.substr(freqEnd);
  };
  c.rrule = withParts(shape.rrule);
  if (!c.referenceRule.empty()) c.referenceRule = withParts(c.referenceRule);
  // Excluded dates around the window, also a date the zone's clock skipped (Apia's 30 December
  // 2011): the walk lists the pieces between them.
  if (between(random, 0, 3) == 0) {
    const std::int64_t day = rfcref::wallFromInstant(zone, c.windowStart) / kDay;
    for (std::int64_t d = day - 1; d <= day + 1; ++d) {
      if (between(random, 0, 1) == 0) c.excludedDays.insert(d);
    }
  }
  return c;
}

TEST(WindowStart, RandomWindowsNearChangesOfOffsetListWhatThePlainReadingLists) {
  caltest::useStagedZoneData();
  struct Span {
    const char* zone;
    std::int64_t from;
    std::int64_t to;
  };
  // The years whose changes are looked at: 2026, Apia's summer time of 2011 (from January to
  // November: its skipped day is in the table above); a zone without changes (Kiritimati at +14,
  // Pago Pago at -11, UTC) is looked at around the suite's "now".
  const Span spans[] = {
      {"Europe/Berlin", 1767225600, 1798761600},        {"America/New_York", 1767225600, 1798761600},
      {"Australia/Lord_Howe", 1767225600, 1798761600},  {"Pacific/Chatham", 1767225600, 1798761600},
      {"Pacific/Apia", 1293840000, 1322697600},         {"Pacific/Kiritimati", kNow - kDay, kNow + kDay},
      {"Pacific/Pago_Pago", kNow - kDay, kNow + kDay},  {"UTC", kNow - kDay, kNow + kDay},
  };
  std::mt19937 random(64);
  const std::vector<Shape> all = shapes();
  Tally tally;
  for (const Span& span : spans) {
    const icaltimezone* zone = zoneNamed(span.zone);
    ASSERT_NE(zone, nullptr) << span.zone;
    std::vector<std::int64_t> anchors = rfcref::offsetChanges(zone, span.from, span.to);
    if (span.to - span.from > 30 * kDay) {
      ASSERT_GE(anchors.size(), 2u) << span.zone;
    }
    if (anchors.empty()) anchors = {kNow, localMidnight(zone, kNow)};
    for (const std::int64_t anchor : anchors) {
      for (int round = 0; round < 2; ++round) {
        for (const Shape& shape : all) {
          const Case c = drawCase(random, shape, span.zone, anchor);
          caltest::runWithinBound(describe(c), kWindowHangBound, [&] {
            compareWithReference(c);
            tally.add();
          });
        }
      }
    }
  }
  std::cout << tally.text() << std::endl;
  EXPECT_GE(tally.cases, 400);
}

// ---- What a window costs ----

// A one-minute window of a rule naming every second of its days, begun a week ago: the walk turns
// into instants only the starts the window needs (its own, the one lasting into it, the first after
// it), however many times lie between its step and the window.
TEST(WindowStart, AOneMinuteWindowLooksAtWhatItLists) {
  caltest::useStagedZoneData();
  struct Row {
    const char* what;
    std::string rrule;
    const char* zone;
    bool allDay;
    std::int64_t windowStart;
    std::size_t listed;  // the window's starts: 61 and the one lasting into it
    std::set<std::string> excluded;
  };
  const std::string hebrewDays = ";BYMONTHDAY=" + numbers(1, 30);
  const std::int64_t atNoon = kNow;
  const icaltimezone* berlin = zoneNamed("Europe/Berlin");
  const std::int64_t berlinMidnight = localMidnight(berlin, kNow);
  const std::vector<Row> rows = {
      {"daily, UTC", "FREQ=DAILY" + everySecond(), "UTC", false, atNoon, 62, {}},
      {"daily, Berlin", "FREQ=DAILY" + everySecond(), "Europe/Berlin", false, atNoon, 62, {}},
      {"daily, Kiritimati (+14)", "FREQ=DAILY" + everySecond(), "Pacific/Kiritimati", false, atNoon, 62, {}},
      {"daily, Pago Pago (-11)", "FREQ=DAILY" + everySecond(), "Pacific/Pago_Pago", false, atNoon, 62, {}},
      {"daily, Berlin, a minute after the jump forward", "FREQ=DAILY" + everySecond(), "Europe/Berlin", false,
       kBerlinSpring + 60, 62, {}},
      // The second showing of 02:01 CET: a wall time names its first instant, an hour earlier.
      {"daily, Berlin, in the hour shown again", "FREQ=DAILY" + everySecond(), "Europe/Berlin", false,
       kBerlinAutumn + 60, 0, {}},
      {"daily, Apia, after the skipped day", "FREQ=DAILY" + everySecond(), "Pacific/Apia", false, kApiaSkip + 600,
       62, {}},
      {"daily with UNTIL ahead", "FREQ=DAILY;UNTIL=20260620T000000Z" + everySecond(), "Europe/Berlin", false, atNoon,
       62, {}},
      {"daily, counted by arithmetic", "FREQ=DAILY;COUNT=100000000" + everySecond(), "Europe/Berlin", false, atNoon,
       62, {}},
      {"daily, counted from the first (BYDAY)", "FREQ=DAILY;COUNT=100000000;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everySecond(),
       "Europe/Berlin", false, atNoon, 62, {}},
      {"Hebrew daily", "RSCALE=HEBREW;FREQ=DAILY" + everySecond(), "UTC", false, atNoon, 62, {}},
      {"Hebrew daily, counted day by day", "RSCALE=HEBREW;FREQ=DAILY;COUNT=100000000" + hebrewDays + everySecond(),
       "Europe/Berlin", false, atNoon, 62, {}},
      // Half a minute before local midnight on an excluded date, half a minute after it.
      {"daily, across midnight from an excluded date", "FREQ=DAILY" + everySecond(), "Europe/Berlin", false,
       berlinMidnight - 30, 31, {calendar::localDateDigits(berlinMidnight - 1, berlin)}},
      {"weekly, Berlin", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU" + everySecond(), "Europe/Berlin", false, atNoon, 62,
       {}},
      {"secondly all-day", "FREQ=SECONDLY", "Asia/Shanghai", true, atNoon, 1, {}},
      {"daily all-day, counted", "FREQ=DAILY;COUNT=100000", "Pacific/Kiritimati", true, atNoon, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const icaltimezone* zone = zoneNamed(row.zone);
    const std::int64_t dtStart =
        row.allDay ? localMidnight(zone, row.windowStart - 7 * kDay) : row.windowStart - 7 * kDay;
    const std::int64_t duration = row.allDay ? kDay : 1;
    const calendar::RecurrenceResult result = calendar::expandRecurrence(
        row.rrule, dtStart, duration, {zone, row.allDay}, zone, {row.windowStart, row.windowStart + 60}, row.excluded,
        {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent}, [](std::int64_t) {});
    ASSERT_TRUE(result.ruleAccepted);
    EXPECT_EQ(result.taken, row.listed);
    // Beyond the listed starts, the excluded ones and the first after each piece of the window.
    const std::size_t excludedStarts = row.excluded.empty() ? 0 : 31;
    EXPECT_LE(result.offered, result.taken + excludedStarts + 4) << "the walk looked at " << result.offered << " starts";
  }
}

}  // namespace

}  // namespace recurrence_window_start_test
