// A zone's offsets after the years libical works its changes out for (to 2582): the zone's rules go
// on, so that listings, their starts, UNTIL and excluded dates, and reminders after 2582 keep
// summer time. The reference is each zone's published rule worked out by hand (the days of the
// changes from the Gregorian calendar, their instants from the rule's wall times).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/Recurrence.h"
#include "calendar/ZoneRuleReference.h"
#include "calendar/recurrence/TimeLine.h"
#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/IcalOffset.h"
#include "calendar/zoneinfo/LibicalYears.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace zone_after_libical_years_test {

namespace {

using zone_rule_reference::dayOf;
using zone_rule_reference::kDay;
using zone_rule_reference::kHour;
using zone_rule_reference::kRules;
using zone_rule_reference::ruleOffset;
using zone_rule_reference::utc;
using zone_rule_reference::ZoneRule;

class ZoneAfterLibicalYears : public ::testing::Test {
 protected:
  void SetUp() override { caltest::useStagedZoneData(); }
};

// libical's own reading, what the mend stands on: the rule up to the end of 2582, standard time all
// year after it.
TEST_F(ZoneAfterLibicalYears, LibicalWorksTheRulesOutUpTo2582) {
  icaltimezone* berlin = calendar::builtinZone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  EXPECT_EQ(zoneinfo::libicalOffsetAt(berlin, utc(2582, 7, 1, 12)), 7200);
  EXPECT_EQ(zoneinfo::libicalOffsetAt(berlin, utc(2582, 12, 31, 23)), 3600);
  EXPECT_EQ(zoneinfo::libicalOffsetAt(berlin, utc(2583, 7, 1, 12)), 3600);
  EXPECT_EQ(zoneinfo::libicalEnd(), utc(zoneinfo::kLibicalLastYear + 1, 1, 1));
  EXPECT_EQ(zoneinfo::kGregorianCycle, (dayOf(2583, 1, 1) - dayOf(2183, 1, 1)) * kDay);
}

// Every three hours of the years on both sides of libical's last one and of some far years, and every
// hour around each change.
TEST_F(ZoneAfterLibicalYears, AZoneKeepsItsRuleInEveryYear) {
  for (const ZoneRule& rule : kRules) {
    const icaltimezone* zone = calendar::builtinZone(rule.name);
    ASSERT_NE(zone, nullptr) << rule.name;
    for (const int year : {2581, 2582, 2583, 2584, 2590, 2982, 2983, 5000, 9999}) {
      int wrong = 0;
      for (std::int64_t at = utc(year, 1, 1); at < utc(year + 1, 1, 1) && wrong < 3; at += 3 * kHour) {
        if (calendar::utcOffsetAt(zone, at) == ruleOffset(rule, at)) continue;
        ++wrong;
        ADD_FAILURE() << rule.name << " at " << at << " (" << year << "): " << calendar::utcOffsetAt(zone, at)
                      << ", the rule gives " << ruleOffset(rule, at);
      }
      for (const std::int64_t change : {rule.firstChange(year), rule.secondChange(year)}) {
        EXPECT_EQ(calendar::utcOffsetAt(zone, change - 1), ruleOffset(rule, change - 1)) << rule.name << " " << year;
        EXPECT_EQ(calendar::utcOffsetAt(zone, change), ruleOffset(rule, change)) << rule.name << " " << year;
      }
    }
  }
}

// The changes the time line finds (kept for the process) and the gaps it reads are the rule's, and
// agree with the offsets on both sides.
TEST_F(ZoneAfterLibicalYears, TheTimeLineFindsTheRulesChanges) {
  for (const ZoneRule& rule : kRules) {
    const icaltimezone* zone = calendar::builtinZone(rule.name);
    for (const int first : {2580, 2583, 9990}) {
      std::vector<std::int64_t> expected;
      for (int year = first; year < first + 8 && year <= 9999; ++year) {
        expected.push_back(rule.firstChange(year));
        expected.push_back(rule.secondChange(year));
      }
      const std::int64_t from = utc(first, 1, 1);
      const std::int64_t to = std::min(utc(first + 8, 1, 1), calendar::kLastSecond);
      std::vector<std::int64_t> found;
      for (const calendar::OffsetChange& change : calendar::offsetChanges(zone, from, to)) {
        found.push_back(change.at);
        EXPECT_EQ(change.before, calendar::utcOffsetAt(zone, change.at - 1)) << rule.name << " " << change.at;
        EXPECT_EQ(change.after, calendar::utcOffsetAt(zone, change.at)) << rule.name << " " << change.at;
      }
      EXPECT_EQ(found, expected) << rule.name << " from " << first;
      for (const calendar::SkippedWalls& gap : calendar::skippedWalls(zone, from, to)) {
        EXPECT_EQ(gap.offsetAfter - gap.offsetBefore, rule.between > rule.outside ? rule.between - rule.outside
                                                                                  : rule.outside - rule.between);
        EXPECT_EQ(calendar::utcOffsetAt(zone, gap.first - gap.offsetBefore), gap.offsetAfter) << rule.name;
      }
    }
  }
}

// A calendar's own zone whose rules repeat takes them on as a built-in one does; one that names an
// onset of its own after 2182 keeps libical's reading (the onset's offset from then on).
const char kRuledZone[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Eastern Standard Time\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Moving\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:STANDARD\r\nDTSTART:23000101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";

TEST_F(ZoneAfterLibicalYears, ACalendarsOwnZoneIsReadAsLibicalWouldGoOn) {
  const calendar::ComponentPtr text(icalparser_parse_string(kRuledZone));
  ASSERT_NE(text, nullptr);
  const calendar::ZoneScope zones(text.get(), nullptr);
  icaltimezone* ruled = zones.zoneOf("Eastern Standard Time");
  icaltimezone* moving = zones.zoneOf("Moving");
  ASSERT_NE(ruled, nullptr);
  ASSERT_NE(moving, nullptr);
  EXPECT_TRUE(zoneinfo::repeatsEachGregorianCycle(ruled));
  EXPECT_FALSE(zoneinfo::repeatsEachGregorianCycle(moving));
  const ZoneRule& us = kRules[1];
  for (const int year : {2582, 2583, 2700}) {
    for (int month = 1; month <= 12; ++month) {
      const std::int64_t at = utc(year, month, 15, 12);
      EXPECT_EQ(calendar::utcOffsetAt(ruled, at), ruleOffset(us, at)) << year << "-" << month;
      EXPECT_EQ(calendar::utcOffsetAt(moving, at), 10800) << year << "-" << month;
    }
  }
  const std::vector<calendar::OffsetChange> changes =
      calendar::offsetChanges(ruled, utc(2583, 1, 1), utc(2584, 1, 1));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].at, us.firstChange(2583));
  EXPECT_EQ(changes[1].at, us.secondChange(2583));
}

// Listings after 2582: a daily, a weekly and a yearly rule, with starts, UNTIL and excluded dates
// after it, on the zones' summer and winter clocks.
struct Listing {
  const char* what;
  const char* zone;
  std::string rrule;
  std::int64_t dtStart;  // an instant
  std::int64_t windowStart, windowEnd;
  std::set<std::string> excluded;
  std::vector<std::int64_t> expected;
};

std::vector<Listing> listings() {
  return {
      {"a daily 09:00 in Berlin from 2000, two summer days of 2583", "Europe/Berlin", "FREQ=DAILY",
       utc(2000, 1, 1, 8), utc(2583, 7, 1), utc(2583, 7, 3), {}, {utc(2583, 7, 1, 7), utc(2583, 7, 2, 7)}},
      {"the same over Berlin's change to summer time in 2590", "Europe/Berlin", "FREQ=DAILY", utc(2000, 1, 1, 8),
       utc(2590, 3, 27), utc(2590, 3, 30), {},
       {utc(2590, 3, 27, 8), utc(2590, 3, 28, 7), utc(2590, 3, 29, 7)}},
      {"weekly on Saturdays 10:00 in New York from 2590, UNTIL and an excluded date", "America/New_York",
       "FREQ=WEEKLY;BYDAY=SA;UNTIL=25901201T000000Z", utc(2590, 10, 23, 14), utc(2590, 10, 1),
       utc(2591, 1, 1), {"25901113"},
       {utc(2590, 10, 23, 14), utc(2590, 10, 30, 14), utc(2590, 11, 6, 14), utc(2590, 11, 20, 15),
        utc(2590, 11, 27, 15)}},
      {"yearly on 15 January and 15 July 08:00 at Lord Howe from 2600", "Australia/Lord_Howe",
       "FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=15;UNTIL=26020101T000000Z", utc(2600, 1, 14, 21), utc(2599, 1, 1),
       utc(2603, 1, 1), {},
       {utc(2600, 1, 14, 21), utc(2600, 7, 14, 21, 30), utc(2601, 1, 14, 21), utc(2601, 7, 14, 21, 30)}},
      {"yearly in Sydney listed from 2000 to 9999", "Australia/Sydney", "FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=1",
       utc(1999, 12, 31, 23), utc(9998, 6, 1), utc(9999, 12, 31), {},
       {utc(9998, 7, 1), utc(9998, 12, 31, 23), utc(9999, 7, 1)}},
  };
}

TEST_F(ZoneAfterLibicalYears, RulesListTheZonesTimesAfter2582) {
  for (const Listing& c : listings()) {
    const icaltimezone* zone = calendar::builtinZone(c.zone);
    std::vector<std::int64_t> starts;
    const calendar::RecurrenceResult result = calendar::expandRecurrence(
        c.rrule, c.dtStart, kHour, {zone, false}, zone, {c.windowStart, c.windowEnd}, c.excluded,
        {CCalendarMgr::kMaxRecurrenceSteps, CCalendarMgr::kMaxOccurrencesPerEvent},
        [&starts](std::int64_t start) { starts.push_back(start); });
    EXPECT_TRUE(result.ruleAccepted) << c.what;
    EXPECT_EQ(starts, c.expected) << c.what;
  }
}

// A reminder of a series that starts in winter after 2582 comes at its time on the zone's summer
// clock.
TEST_F(ZoneAfterLibicalYears, AReminderComesAtTheZonesSummerTime) {
  caltest::CalendarFolders folders;
  const std::int64_t now = utc(2590, 7, 1, 5);
  const auto manager = folders.manager("Europe/Berlin", now);
  EventRecord event;
  event.Uid = "reminded@far";
  event.Summary = "stand-up";
  event.CalendarId = 1;
  event.DTStart = utc(2590, 1, 5, 8);  // 09:00 in Berlin
  event.DTEnd = event.DTStart + kHour;
  event.RRule = "FREQ=DAILY";
  event.HasAlarm = 1;
  event.Alarm.Trigger = "TRIGGER:-PT15M";
  event.Alarm.ActionType = "ACTION:DISPLAY";
  ASSERT_EQ(manager->CreateVEvent(event), 0);
  std::vector<AlertRecord> future;
  std::vector<AlertRecord> due;
  ASSERT_EQ(manager->MakeAlerts(future, due), 0);
  ASSERT_FALSE(future.empty());
  EXPECT_EQ(future.front().StartTime, utc(2590, 7, 1, 7));
  EXPECT_EQ(future.front().AlarmTime, utc(2590, 7, 1, 6, 45));
}

}  // namespace

}  // namespace zone_after_libical_years_test
