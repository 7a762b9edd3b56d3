// A calendar's own zone whose offsets do not repeat every Gregorian cycle, read after 2582 (the last
// year libical works a zone's changes out for) as RFC 5545 reads a VTIMEZONE: the offset of the
// observance whose onset is the latest. Each shape is one branch of the repeat check (a COUNT, an
// interval that does not fit the cycle, an UNTIL or an onset after 2182); the changes expected are
// those python-dateutil's rrule lists for the same rules (the onsets' wall times, less TZOFFSETFROM).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
  zoneinfo::CivilTime civil;
  civil.year = std::stoi(text.substr(0, 4));
  civil.month = std::stoi(text.substr(5, 2));
  civil.day = std::stoi(text.substr(8, 2));
  civil.hour = text.size() > 11 ? std::stoi(text.substr(11, 2)) : 0;
  civil.minute = text.size() > 14 ? std::stoi(text.substr(14, 2)) : 0;
  return zoneinfo::secondsFromCivil(civil);
}

std::string observance(const char* kind, const char* start, const char* from, const char* to, const char* rule) {
  std::string text = std::string("BEGIN:") + kind + "\r\nDTSTART:" + start + "\r\nTZOFFSETFROM:" + from +
                     "\r\nTZOFFSETTO:" + to + "\r\n";
  if (*rule != '\0') text += std::string(rule) + "\r\n";
  return text + "END:" + kind + "\r\n";
}

// Standard time from 1970 on, with summer time by `daylight` and back by `standard`.
std::string summerZone(const char* daylightStart, const char* daylight, const char* standardStart,
                       const char* standard) {
  return observance("STANDARD", "19700101T000000", "+0100", "+0100", "") +
         observance("DAYLIGHT", daylightStart, "+0100", "+0200", daylight) +
         observance("STANDARD", standardStart, "+0200", "+0100", standard);
}

struct Shape {
  const char* what;
  std::string observances;
  bool repeats;
  const char* from;  // the window looked at
  const char* to;
  int offsetAtFrom;
  std::vector<std::pair<const char*, int>> changes;  // instant, offset from it on
};

std::vector<Shape> shapes() {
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
  };
}

class OwnZoneOnsets : public ::testing::Test {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

TEST_F(OwnZoneOnsets, AZoneThatDoesNotRepeatFollowsItsObservancesAfter2582) {
  for (const Shape& shape : shapes()) {
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\n"
                             "BEGIN:VTIMEZONE\r\nTZID:Own\r\n" +
                             shape.observances + "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
    const calendar::ComponentPtr root(icalparser_parse_string(text.c_str()));
    const calendar::ZoneScope zones(root.get(), nullptr);
    icaltimezone* zone = zones.zoneOf("Own");
    ASSERT_NE(zone, nullptr) << shape.what;
    EXPECT_EQ(zoneinfo::repeatsEachGregorianCycle(zone), shape.repeats) << shape.what;
    int before = shape.offsetAtFrom;
    EXPECT_EQ(calendar::utcOffsetAt(zone, at(shape.from)), before) << shape.what;
    std::vector<std::pair<std::int64_t, int>> expected;
    for (const auto& change : shape.changes) {
      const std::int64_t instant = at(change.first);
      EXPECT_EQ(calendar::utcOffsetAt(zone, instant - 1), before) << shape.what << ", before " << change.first;
      EXPECT_EQ(calendar::utcOffsetAt(zone, instant), change.second) << shape.what << ", at " << change.first;
      expected.emplace_back(instant, change.second);
      before = change.second;
    }
    EXPECT_EQ(calendar::utcOffsetAt(zone, at(shape.to) - 1), before) << shape.what;
    // The time line finds the same changes.
    std::vector<std::pair<std::int64_t, int>> found;
    for (const calendar::OffsetChange& change : calendar::offsetChanges(zone, at(shape.from), at(shape.to))) {
      found.emplace_back(change.at, change.after);
    }
    EXPECT_EQ(found, expected) << shape.what;
  }
}

// A rule whose shape the onsets are not worked out for keeps libical's reading after 2582 (its last
// change in 2582 all year), as the README says.
TEST_F(OwnZoneOnsets, AnotherShapeOfRuleKeepsLibicalsReading) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Own\r\n" +
      summerZone("19710328T020000", "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=3;BYDAY=-1SU;BYSETPOS=1",
                 "19711031T030000", "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=10;BYDAY=-1SU") +
      "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  const calendar::ComponentPtr root(icalparser_parse_string(text.c_str()));
  const calendar::ZoneScope zones(root.get(), nullptr);
  icaltimezone* zone = zones.zoneOf("Own");
  ASSERT_NE(zone, nullptr);
  EXPECT_FALSE(zoneinfo::repeatsEachGregorianCycle(zone));
  EXPECT_EQ(calendar::utcOffsetAt(zone, at("2601-07-01")), 3600);
}

}  // namespace

}  // namespace own_zone_onsets_test
