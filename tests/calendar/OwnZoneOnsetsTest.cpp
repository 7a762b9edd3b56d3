// A calendar's own zone whose offsets do not repeat every Gregorian cycle, read after 2582 (the last
// year libical works a zone's changes out for) as RFC 5545 reads a VTIMEZONE: the offset of the
// observance whose onset is the latest. Each shape is one branch of the repeat check (a COUNT, an
// interval that does not fit the cycle, an UNTIL or an onset after 2182); the changes expected are
// those python-dateutil's rrule lists for the same rules (the onsets' wall times, less TZOFFSETFROM;
// a COUNT read as RFC 5545 reads it, DTSTART its first instance whether or not the rule names it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WallClock.h"
#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/LibicalYears.h"

// Its own namespace: the test files of this folder are compiled in batches.
namespace own_zone_onsets_test {

namespace {

// "2618-03-29T01:00Z" as seconds since 1970.
std::int64_t at(const std::string& text) {
  // Reads fixed positions as UTC. "2618-03-29T01:00Z" gives year 2618, month 3 and day 29, the
  // hour from characters 11-12 ("01") and the minute from 14-15 ("00"). A bare date such as
  // "2618-01-01" has 10 characters, so its hour and minute stay 0.
  zoneinfo::CivilTime civil;
  civil.year = std::stoi(text.substr(0, 4));
  civil.month = std::stoi(text.substr(5, 2));
  civil.day = std::stoi(text.substr(8, 2));
  civil.hour = text.size() > 11 ? std::stoi(text.substr(11, 2)) : 0;
  civil.minute = text.size() > 14 ? std::stoi(text.substr(14, 2)) : 0;
  return zoneinfo::secondsFromCivil(civil);
}

// Builds one VTIMEZONE observance. rule may hold several lines joined by CRLF; an empty rule
// leaves DTSTART as the observance's only onset.
std::string observance(const char* kind, const char* start, const char* from, const char* to, const char* rule) {
  std::string text = std::string("BEGIN:") + kind + "\r\nDTSTART:" + start + "\r\nTZOFFSETFROM:" + from +
                     "\r\nTZOFFSETTO:" + to + "\r\n";
  if (*rule != '\0') text += std::string(rule) + "\r\n";
  return text + "END:" + kind + "\r\n";
}

// Standard time from 1970 on, with summer time by `daylight` and back by `standard`.
std::string summerZone(const char* daylightStart, const char* daylight, const char* standardStart,
                       const char* standard) {
  // The first STANDARD goes from +0100 to +0100, so the offset is one hour from 1970 until the
  // first daylight onset; the other two observances give summer time and the return from it.
  return observance("STANDARD", "19700101T000000", "+0100", "+0100", "") +
         observance("DAYLIGHT", daylightStart, "+0100", "+0200", daylight) +
         observance("STANDARD", standardStart, "+0200", "+0100", standard);
}

// One zone and the window it is checked over. repeats is what repeatsEachGregorianCycle is
// expected to say, offsetAtFrom is the offset in seconds at from, and changes lists UTC instants,
// in rising order, from which a new offset holds.
struct Shape {
  const char* what;
  std::string observances;
  bool repeats;
  const char* from;  // the window looked at
  const char* to;
  int offsetAtFrom;
  std::vector<std::pair<const char*, int>> changes;  // instant, offset from it on
};

// Instants are wall-clock onsets less TZOFFSETFROM. A March onset at 02:00 with +0100 is 01:00Z.
// The United States' March onset at 02:00 with -0500 is 07:00Z, and its November onset at 02:00
// with -0400 is 06:00Z.
std::vector<Shape> shapes() {
  // Where the COUNTs end: a yearly COUNT=650 from 1970 ends in 1970 + 649 = 2619, COUNT=600 from
  // 2007 in 2606, and COUNT=700 from 1970 in 2669. A daily COUNT=800 on 29 February from 1972
  // takes eight 400-year cycles of 97 leap years (776) up to 5172, then 24 more, from 5172 to
  // 5264. Every third year from 1971 reaches 2601 (630 = 3 × 210) but not 2599 or 2603.
  return {
      {"a COUNT that ends in 2619",
       summerZone("19700329T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=650", "19701025T030000",
                  "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;COUNT=650"),
       false, "2618-01-01", "2622-01-01", 3600,
       {{"2618-03-29T01:00Z", 7200}, {"2618-10-25T01:00Z", 3600}, {"2619-03-28T01:00Z", 7200},
        {"2619-10-31T01:00Z", 3600}}},
      {"summer time every third year",
       summerZone("19710328T020000", "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=3;BYDAY=-1SU", "19711031T030000",
                  "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=10;BYDAY=-1SU"),
       false, "2599-01-01", "2604-01-01", 3600, {{"2601-03-29T01:00Z", 7200}, {"2601-10-25T01:00Z", 3600}}},
      {"an offset that changes every other week",
       observance("STANDARD", "19700105T000000", "+0000", "+0100", "RRULE:FREQ=WEEKLY;INTERVAL=2") +
           observance("STANDARD", "19700112T000000", "+0100", "+0000", "RRULE:FREQ=WEEKLY;INTERVAL=2"),
       false, "2600-01-01", "2600-03-01", 0,
       {{"2600-01-06T00:00Z", 3600}, {"2600-01-12T23:00Z", 0}, {"2600-01-20T00:00Z", 3600},
        {"2600-01-26T23:00Z", 0}, {"2600-02-03T00:00Z", 3600}, {"2600-02-09T23:00Z", 0},
        {"2600-02-17T00:00Z", 3600}, {"2600-02-23T23:00Z", 0}}},
      {"summer time UNTIL 2650",
       summerZone("19700329T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=26500401T000000Z",
                  "19701025T030000", "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
       false, "2649-01-01", "2653-01-01", 3600,
       {{"2649-03-25T01:00Z", 7200}, {"2649-10-28T01:00Z", 3600}, {"2650-03-31T01:00Z", 7200},
        {"2650-10-27T01:00Z", 3600}}},
      {"summer time from 2590",
       summerZone("25900326T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "25901029T030000",
                  "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
       false, "2589-01-01", "2593-01-01", 3600,
       {{"2590-03-26T01:00Z", 7200}, {"2590-10-29T01:00Z", 3600}, {"2591-03-27T01:00Z", 7200},
        {"2591-10-30T01:00Z", 3600}, {"2592-03-25T01:00Z", 7200}, {"2592-10-28T01:00Z", 3600}}},
      {"one summer of 2600 named by RDATE",
       summerZone("20000326T020000", "RDATE:26000326T020000", "20001029T030000", "RDATE:26001029T030000"), false,
       "2599-01-01", "2602-01-01", 3600, {{"2600-03-26T01:00Z", 7200}, {"2600-10-29T01:00Z", 3600}}},
      {"the European Union's rule, which repeats",
       summerZone("19810329T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "19961027T030000",
                  "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
       true, "2600-01-01", "2601-01-01", 3600, {{"2600-03-30T01:00Z", 7200}, {"2600-10-26T01:00Z", 3600}}},
      // Rules whose instances are rare, counted to an end on either side of the window's middle; a
      // rule that names no day (its observance's only onset is its DTSTART); the shapes of rule whose
      // parts are easiest to misread (the n-th weekday, BYMONTH in a monthly or weekly rule, a weekly
      // INTERVAL); a COUNT that the year 9999 does not reach, whose zone is made without counting it.
      {"a rare daily rule whose COUNT ends in 5264",
       observance("STANDARD", "19700301T030000", "+0200", "+0100", "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1") +
           observance("DAYLIGHT", "19720229T020000", "+0100", "+0200",
                      "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;COUNT=800"),
       false, "5255-01-01", "5275-01-01", 3600,
       {{"5256-02-29T01:00Z", 7200}, {"5256-03-01T01:00Z", 3600}, {"5260-02-29T01:00Z", 7200},
        {"5260-03-01T01:00Z", 3600}, {"5264-02-29T01:00Z", 7200}, {"5264-03-01T01:00Z", 3600}}},
      {"a rare daily rule of every third day whose COUNT ends in 3180",
       observance("STANDARD", "19700301T030000", "+0200", "+0100", "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1") +
           observance("DAYLIGHT", "19720229T020000", "+0100", "+0200",
                      "RRULE:FREQ=DAILY;INTERVAL=3;BYMONTH=2;BYMONTHDAY=29;COUNT=150"),
       false, "3165-01-01", "3200-01-01", 3600,
       {{"3168-02-29T01:00Z", 7200}, {"3168-03-01T01:00Z", 3600}, {"3172-02-29T01:00Z", 7200},
        {"3172-03-01T01:00Z", 3600}, {"3176-02-29T01:00Z", 7200}, {"3176-03-01T01:00Z", 3600},
        {"3180-02-29T01:00Z", 7200}, {"3180-03-01T01:00Z", 3600}}},
      {"a monthly rule of Fridays the 13th whose COUNT ends in 2841",
       observance("STANDARD", "19700214T020000", "+0200", "+0100", "RRULE:FREQ=MONTHLY;BYMONTHDAY=14;BYDAY=SA") +
           observance("DAYLIGHT", "19700213T020000", "+0100", "+0200",
                      "RRULE:FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=FR;COUNT=1500"),
       false, "2840-01-01", "2844-01-01", 3600,
       {{"2840-01-13T01:00Z", 7200}, {"2840-01-14T00:00Z", 3600}, {"2840-04-13T01:00Z", 7200},
        {"2840-04-14T00:00Z", 3600}, {"2840-07-13T01:00Z", 7200}, {"2840-07-14T00:00Z", 3600},
        {"2841-09-13T01:00Z", 7200}, {"2841-09-14T00:00Z", 3600}, {"2841-12-13T01:00Z", 7200},
        {"2841-12-14T00:00Z", 3600}}},
      {"a yearly rule of Sundays the 29th of February whose COUNT ends in 3784",
       observance("STANDARD", "19700301T030000", "+0200", "+0100", "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1") +
           observance("DAYLIGHT", "19760229T020000", "+0100", "+0200",
                      "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=SU;COUNT=60"),
       false, "3750-01-01", "3820-01-01", 3600,
       {{"3756-02-29T01:00Z", 7200}, {"3756-03-01T01:00Z", 3600}, {"3784-02-29T01:00Z", 7200},
        {"3784-03-01T01:00Z", 3600}}},
      {"two counted rules in each observance, ending in 2668 and 2669",
       observance("STANDARD", "19701025T030000", "+0200", "+0100",
                  "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;COUNT=700\r\n"
                  "RRULE:FREQ=MONTHLY;BYMONTHDAY=14;BYDAY=SA;COUNT=1200") +
           observance("DAYLIGHT", "19700329T020000", "+0100", "+0200",
                      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=700\r\n"
                      "RRULE:FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=FR;COUNT=1200"),
       false, "2664-01-01", "2674-01-01", 3600,
       {{"2664-03-27T01:00Z", 7200}, {"2664-05-14T01:00Z", 3600}, {"2665-01-13T01:00Z", 7200},
        {"2665-01-14T01:00Z", 3600}, {"2665-03-26T01:00Z", 7200}, {"2665-10-14T01:00Z", 3600},
        {"2666-03-25T01:00Z", 7200}, {"2666-04-14T01:00Z", 3600}, {"2666-07-13T01:00Z", 7200},
        {"2666-07-14T01:00Z", 3600}, {"2667-03-31T01:00Z", 7200}, {"2667-09-14T01:00Z", 3600},
        {"2668-03-29T01:00Z", 7200}, {"2668-10-25T01:00Z", 3600}, {"2669-03-28T01:00Z", 7200},
        {"2669-10-31T01:00Z", 3600}}},
      {"a daily rule of the 31st of April, which names no day",
       observance("STANDARD", "19700301T030000", "+0200", "+0100", "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1") +
           observance("DAYLIGHT", "19700430T020000", "+0100", "+0200",
                      "RRULE:FREQ=DAILY;BYMONTH=4;BYMONTHDAY=31;COUNT=5"),
       false, "2590-01-01", "2592-01-01", 3600,
       {}},
      {"a yearly rule of the 30th of February in a zone from 2590",
       observance("STANDARD", "25900101T000000", "+0100", "+0100", "") +
           observance("DAYLIGHT", "25900601T020000", "+0100", "+0200", "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30") +
           observance("STANDARD", "25901001T030000", "+0200", "+0100", "RRULE:FREQ=YEARLY;BYMONTH=10;BYMONTHDAY=1"),
       false, "2590-01-01", "2593-01-01", 3600,
       {{"2590-06-01T01:00Z", 7200}, {"2590-10-01T01:00Z", 3600}}},
      {"the United States' rules (2SU, 1SU) whose COUNT ends in 2606",
       observance("STANDARD", "20071104T020000", "-0400", "-0500", "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU;COUNT=600") +
           observance("DAYLIGHT", "20070311T020000", "-0500", "-0400",
                      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU;COUNT=600"),
       false, "2583-01-01", "2610-01-01", -18000,
       {{"2583-03-09T07:00Z", -14400}, {"2583-11-02T06:00Z", -18000}, {"2584-03-14T07:00Z", -14400},
        {"2584-11-07T06:00Z", -18000}, {"2585-03-13T07:00Z", -14400}, {"2585-11-06T06:00Z", -18000},
        {"2586-03-12T07:00Z", -14400}, {"2586-11-05T06:00Z", -18000}, {"2587-03-11T07:00Z", -14400},
        {"2587-11-04T06:00Z", -18000}, {"2588-03-09T07:00Z", -14400}, {"2588-11-02T06:00Z", -18000},
        {"2589-03-08T07:00Z", -14400}, {"2589-11-01T06:00Z", -18000}, {"2590-03-14T07:00Z", -14400},
        {"2590-11-07T06:00Z", -18000}, {"2591-03-13T07:00Z", -14400}, {"2591-11-06T06:00Z", -18000},
        {"2592-03-11T07:00Z", -14400}, {"2592-11-04T06:00Z", -18000}, {"2593-03-10T07:00Z", -14400},
        {"2593-11-03T06:00Z", -18000}, {"2594-03-09T07:00Z", -14400}, {"2594-11-02T06:00Z", -18000},
        {"2595-03-08T07:00Z", -14400}, {"2595-11-01T06:00Z", -18000}, {"2596-03-13T07:00Z", -14400},
        {"2596-11-06T06:00Z", -18000}, {"2597-03-12T07:00Z", -14400}, {"2597-11-05T06:00Z", -18000},
        {"2598-03-11T07:00Z", -14400}, {"2598-11-04T06:00Z", -18000}, {"2599-03-10T07:00Z", -14400},
        {"2599-11-03T06:00Z", -18000}, {"2600-03-09T07:00Z", -14400}, {"2600-11-02T06:00Z", -18000},
        {"2601-03-08T07:00Z", -14400}, {"2601-11-01T06:00Z", -18000}, {"2602-03-14T07:00Z", -14400},
        {"2602-11-07T06:00Z", -18000}, {"2603-03-13T07:00Z", -14400}, {"2603-11-06T06:00Z", -18000},
        {"2604-03-11T07:00Z", -14400}, {"2604-11-04T06:00Z", -18000}, {"2605-03-10T07:00Z", -14400},
        {"2605-11-03T06:00Z", -18000}, {"2606-03-09T07:00Z", -14400}, {"2606-11-02T06:00Z", -18000}}},
      {"monthly rules limited by BYMONTH whose COUNT ends in 2619",
       observance("DAYLIGHT", "19700405T020000", "+0000", "+0100",
                  "RRULE:FREQ=MONTHLY;BYMONTH=4,9;BYDAY=1SU;COUNT=1300") +
           observance("STANDARD", "19700628T020000", "+0100", "+0000",
                      "RRULE:FREQ=MONTHLY;BYMONTH=6,12;BYDAY=-1SU;COUNT=1300"),
       false, "2615-01-01", "2622-01-01", 0,
       {{"2615-04-02T02:00Z", 3600}, {"2615-06-25T01:00Z", 0}, {"2615-09-03T02:00Z", 3600}, {"2615-12-31T01:00Z", 0},
        {"2616-04-07T02:00Z", 3600}, {"2616-06-30T01:00Z", 0}, {"2616-09-01T02:00Z", 3600}, {"2616-12-29T01:00Z", 0},
        {"2617-04-06T02:00Z", 3600}, {"2617-06-29T01:00Z", 0}, {"2617-09-07T02:00Z", 3600}, {"2617-12-28T01:00Z", 0},
        {"2618-04-05T02:00Z", 3600}, {"2618-06-28T01:00Z", 0}, {"2618-09-06T02:00Z", 3600}, {"2618-12-27T01:00Z", 0},
        {"2619-04-04T02:00Z", 3600}, {"2619-06-27T01:00Z", 0}, {"2619-09-05T02:00Z", 3600}, {"2619-12-26T01:00Z", 0}}},
      {"weekly rules of every other week on two days, limited by BYMONTH",
       observance("DAYLIGHT", "19700601T000000", "+0000", "+0100",
                  "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;BYMONTH=6,7") +
           observance("STANDARD", "19700602T000000", "+0100", "+0000",
                      "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;BYMONTH=6,7"),
       false, "2600-05-15", "2600-08-15", 3600,
       {{"2600-06-02T23:00Z", 0}, {"2600-06-04T00:00Z", 3600}, {"2600-06-04T23:00Z", 0}, {"2600-06-16T00:00Z", 3600},
        {"2600-06-16T23:00Z", 0}, {"2600-06-18T00:00Z", 3600}, {"2600-06-18T23:00Z", 0}, {"2600-06-30T00:00Z", 3600},
        {"2600-06-30T23:00Z", 0}, {"2600-07-02T00:00Z", 3600}, {"2600-07-02T23:00Z", 0}, {"2600-07-14T00:00Z", 3600},
        {"2600-07-14T23:00Z", 0}, {"2600-07-16T00:00Z", 3600}, {"2600-07-16T23:00Z", 0}, {"2600-07-28T00:00Z", 3600},
        {"2600-07-28T23:00Z", 0}, {"2600-07-30T00:00Z", 3600}, {"2600-07-30T23:00Z", 0}}},
      {"a COUNT of 100000 of a rare daily rule, which 9999 does not reach",
       observance("STANDARD", "19700301T030000", "+0200", "+0100", "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1") +
           observance("DAYLIGHT", "19720229T020000", "+0100", "+0200",
                      "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;COUNT=100000"),
       false, "9988-01-01", "9999-06-01", 3600,
       {{"9988-02-29T01:00Z", 7200}, {"9988-03-01T01:00Z", 3600}, {"9992-02-29T01:00Z", 7200},
        {"9992-03-01T01:00Z", 3600}, {"9996-02-29T01:00Z", 7200}, {"9996-03-01T01:00Z", 3600}}},
  };
}

// Six hours is 21,600 s. The shortest offsets listed last 23 hours (2840-01-13T01:00Z to
// 2840-01-14T00:00Z, and 2600-06-04T00:00Z to 23:00Z), so the probe lands at least three times in
// each.
constexpr std::int64_t kProbe = 6 * 3600;  // shorter than any offset of the shapes lasts

// The last change at or before instant gives the offset, or offsetAtFrom when there is none; the
// break needs changes in rising order. With changes at 2618-03-29T01:00Z (7200) and
// 2618-10-25T01:00Z (3600), an instant in July gives 7200.
int expectedAt(const Shape& shape, const std::vector<std::pair<std::int64_t, int>>& changes, std::int64_t instant) {
  int offset = shape.offsetAtFrom;
  for (const auto& change : changes) {
    if (change.first > instant) break;
    offset = change.second;
  }
  return offset;
}

// True when each change lies at least `least` seconds after the one before; fewer than two changes
// always pass.
bool apart(const std::vector<std::pair<std::int64_t, int>>& changes, std::int64_t least) {
  for (std::size_t i = 1; i < changes.size(); ++i) {
    if (changes[i].first - changes[i - 1].first < least) return false;
  }
  return true;
}

class OwnZoneOnsets : public ::testing::Test {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

TEST_F(OwnZoneOnsets, AZoneThatDoesNotRepeatFollowsItsObservancesAfter2582) {
  for (const Shape& shape : shapes()) {
    // Each shape becomes a VTIMEZONE with TZID Own in an otherwise empty calendar.
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\n"
                             "BEGIN:VTIMEZONE\r\nTZID:Own\r\n" +
                             shape.observances + "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
    const calendar::ComponentPtr root(icalparser_parse_string(text.c_str()));
    const calendar::ZoneScope zones(root.get(), nullptr);
    // A null zone ends the whole test, not just this shape, since ASSERT returns from the test
    // body.
    icaltimezone* zone = zones.zoneOf("Own");
    ASSERT_NE(zone, nullptr) << shape.what;
    // Only the European Union's rule is expected to repeat.
    EXPECT_EQ(zoneinfo::repeatsEachGregorianCycle(zone), shape.repeats) << shape.what;
    // before carries the offset expected up to each change and then takes that change's offset;
    // offsets are seconds east of UTC, so +0100 is 3600.
    int before = shape.offsetAtFrom;
    EXPECT_EQ(calendar::utcOffsetAt(zone, at(shape.from)), before) << shape.what;
    std::vector<std::pair<std::int64_t, int>> expected;
    for (const auto& change : shape.changes) {
      const std::int64_t instant = at(change.first);
      // One second before each change the earlier offset still holds, and at the change the new
      // one does, so each change is checked to the second.
      EXPECT_EQ(calendar::utcOffsetAt(zone, instant - 1), before) << shape.what << ", before " << change.first;
      EXPECT_EQ(calendar::utcOffsetAt(zone, instant), change.second) << shape.what << ", at " << change.first;
      // expected gathers the changes as seconds for the probes and the time line below.
      expected.emplace_back(instant, change.second);
      before = change.second;
    }
    // The last offset must hold up to the window's final second.
    EXPECT_EQ(calendar::utcOffsetAt(zone, at(shape.to) - 1), before) << shape.what;
    // Between the changes too, every few hours: no other change, however short.
    int wrong = 0;
    // Stops after three mismatches, so a wrong shape reports a few instants, not thousands; each
    // report names the instant as a UTC date-time.
    for (std::int64_t instant = at(shape.from); instant < at(shape.to) && wrong < 3; instant += kProbe) {
      if (calendar::utcOffsetAt(zone, instant) != expectedAt(shape, expected, instant)) {
        ++wrong;
        ADD_FAILURE() << shape.what << ": another offset at "
                      << zoneinfo::icalDateTime(zoneinfo::civilFromSeconds(instant)) << "Z";
      }
    }
    // The time line finds the same changes, where they lie further apart than it looks (every 4
    // days: TimeLine.h).
    if (!apart(expected, 4 * 86400)) continue;
    std::vector<std::pair<std::int64_t, int>> found;
    // Each change gives its instant and the offset after it, compared with expected pair by pair:
    // the same instants, the same offsets and no extra change.
    for (const calendar::OffsetChange& change : calendar::offsetChanges(zone, at(shape.from), at(shape.to))) {
      found.emplace_back(change.at, change.after);
    }
    EXPECT_EQ(found, expected) << shape.what;
  }
}

// A rule whose shape the onsets are not worked out for keeps libical's reading after 2582 (its last
// change in 2582 all year), as the README says.
TEST_F(OwnZoneOnsets, AnotherShapeOfRuleKeepsLibicalsReading) {
  // Only BYSETPOS=1 differs from the every-third-year shape, which expects summer time (7200) from
  // 2601-03-29; here the offset on 2601-07-01 stays 3600.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Own\r\n" +
      summerZone("19710328T020000", "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=3;BYDAY=-1SU;BYSETPOS=1",
                 "19711031T030000", "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=10;BYDAY=-1SU") +
      "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  const calendar::ComponentPtr root(icalparser_parse_string(text.c_str()));
  const calendar::ZoneScope zones(root.get(), nullptr);
  icaltimezone* zone = zones.zoneOf("Own");
  ASSERT_NE(zone, nullptr);
  // The repeat check is false here as well, so the shape of the rule alone keeps this reading.
  EXPECT_FALSE(zoneinfo::repeatsEachGregorianCycle(zone));
  EXPECT_EQ(calendar::utcOffsetAt(zone, at("2601-07-01")), 3600);
}

// A zone's counted rules are counted when an offset after 2582 first needs them, by whichever
// thread asks: eight threads first asking at once find the offsets one thread alone finds in a zone
// of its own with the same rules.
TEST(OwnZoneThreads, EightThreadsFirstAskingFindWhatOneFinds) {
  // Both zones come from the same text apart from TZID and from separate scopes, so asking Alone
  // first does not count Shared's rules.
  caltest::useStagedZoneData();
  const auto textOf = [](const std::string& tzid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\nBEGIN:VTIMEZONE\r\nTZID:" + tzid +
           "\r\n" +
           observance("STANDARD", "19700301T030000", "+0200", "+0100",
                      "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=28;COUNT=9000") +
           observance("DAYLIGHT", "19720229T020000", "+0100", "+0200",
                      "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;COUNT=800\r\n"
                      "RRULE:FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=FR;COUNT=1500") +
           "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  };
  // Parsed once here, before the threads start, so the threads only ask for offsets.
  const calendar::ComponentPtr aloneText(icalparser_parse_string(textOf("Alone").c_str()));
  const calendar::ComponentPtr sharedText(icalparser_parse_string(textOf("Shared").c_str()));
  const calendar::ZoneScope alone(aloneText.get(), nullptr);
  const calendar::ZoneScope shared(sharedText.get(), nullptr);
  const icaltimezone* one = alone.zoneOf("Alone");
  const icaltimezone* many = shared.zoneOf("Shared");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(many, nullptr);
  std::vector<std::int64_t> instants;
  // Steps of 37 days and one hour (3,200,400 s) drift across weekdays and hours of the day; from
  // 2583 to 5400 that is about 27,800 instants.
  for (std::int64_t instant = at("2583-01-01"); instant < at("5400-01-01"); instant += 37 * 86400 + 3600) {
    instants.push_back(instant);
  }
  std::vector<int> expected;
  // The single-threaded answers come first, from the other zone, before any thread starts.
  for (const std::int64_t instant : instants) expected.push_back(calendar::utcOffsetAt(one, instant));
  constexpr int kThreads = 8;
  // ready is a start barrier: each thread adds one and spins until all eight have done so, so
  // their first queries overlap.
  std::atomic<int> ready{0};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Busy-wait with no sleep on the atomic until the last thread arrives.
      while (ready.load() < kThreads) {
      }
      // Each from its own place, so that they first reach the counts at different instants.
      for (std::size_t i = 0; i < instants.size(); ++i) {
        // Thread t starts at index size*t/8 and wraps around: with 8,000 instants, thread 3 starts
        // at 3,000, reaches 7,999, then goes on from 0 to 2,999. The local `at` hides the function
        // at() inside this loop.
        const std::size_t at = (i + instants.size() * static_cast<std::size_t>(t) / kThreads) % instants.size();
        // Each thread counts into its own slot of wrong, so the counts need no atomic; they are
        // read only after every join.
        if (calendar::utcOffsetAt(many, instants[at]) != expected[at]) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace

}  // namespace own_zone_onsets_test
