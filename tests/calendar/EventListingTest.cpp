/*
 * Checks how the calendar manager turns stored series into the occurrences of a listing window,
 * and how the bounds on that expansion behave. Helpers turn a zone's wall-clock text into seconds
 * through libical and back, so cases are written and compared as the local times a person sees. A
 * parameter table covers weekday rules across UTC dates, summer-time changes, COUNT and UNTIL,
 * excluded dates, rejected rules and long fine-grained series. Further tests cover the per-event
 * and total caps, AddExDate, reminder times, inactive invitations, sequence bumps and the single
 * log line of a series stopped by the step bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/CalendarRecords.h"
#include "calendar/IcalSupport.h"
#include "runtime/Logger.h"

namespace {

using caltest::kWorkCalendar;

// "20260302T090000" on the wall clock of `zone`, as seconds.
std::int64_t libicalAt(const std::string& local, const icaltimezone* zone) {
  // The text carries no zone of its own, so the offset comes only from `zone` in the next call;
  // the const_cast is needed because the libical function takes a non-const zone.
  struct icaltimetype value = icaltime_from_string(local.c_str());
  return icaltime_as_timet_with_zone(value, const_cast<icaltimezone*>(zone));
}

// Every minute from `first` to `last` ("YYYYMMDDTHHMMSS" of a clock without changes of offset). Built
// with the C library's calendar, not libical's: the table is made before the tests set up libical's zones.
std::vector<std::string> everyMinute(const std::string& first, const std::string& last) {
  // timegm reads the fields as UTC, so the process's own time zone never shifts the result;
  // tm_year counts from 1900 and tm_mon from zero, hence the two corrections.
  const auto seconds = [](const std::string& text) {
    struct tm fields {};
    std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                &fields.tm_hour, &fields.tm_min, &fields.tm_sec);
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&fields));
  };
  std::vector<std::string> minutes;
  // Both ends are included and the step is 60 s, so the seconds field is written as 00 whatever
  // `first` holds.
  for (std::int64_t t = seconds(first); t <= seconds(last); t += 60) {
    const time_t instant = static_cast<time_t>(t);
    struct tm fields {};
    ::gmtime_r(&instant, &fields);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d00", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min);
    minutes.emplace_back(text);
  }
  return minutes;
}

// The inverse of libicalAt: seconds become the zone's wall-clock text in the same
// "YYYYMMDDTHHMMSS" form as the expected lists.
std::string wallClock(std::int64_t seconds, const icaltimezone* zone) {
  const struct icaltimetype value = calendar::secondsToIcalTime(seconds, zone, false);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", value.year, value.month, value.day, value.hour,
                value.minute, value.second);
  return text;
}

// Keeps the listing's order, so comparing with an expected list checks order as well as content.
std::vector<std::string> startsOf(const std::vector<EventRecord>& events, const icaltimezone* zone) {
  std::vector<std::string> starts;
  for (const EventRecord& event : events) starts.push_back(wallClock(event.DTStart, zone));
  return starts;
}

// Every call uses the same Uid; tests that store more than one event overwrite Uid afterwards. The
// end is derived from the start, so DTEnd - DTStart equals `duration`.
EventRecord seriesEvent(const std::string& rrule, std::int64_t start, std::int64_t duration) {
  EventRecord event;
  event.Uid = "series@test";
  event.Summary = "series";
  event.CalendarId = kWorkCalendar;
  event.RRule = rrule;
  event.DTStart = start;
  event.DTEnd = start + duration;
  return event;
}

// start, windowStart and windowEnd are wall-clock text in `zone`; exDate is a local "YYYYMMDD"
// date or empty; expected lists the occurrence starts in listing order.
struct ExpansionCase {
  const char* name;
  const char* zone;
  const char* rrule;
  const char* start;  // wall clock of the zone
  std::int64_t duration;
  bool allDay;
  const char* exDate;
  const char* windowStart;
  const char* windowEnd;
  std::vector<std::string> expected;  // wall-clock starts
};

// The boundary cases pin the window rule: a 09:00 occurrence lasting an hour is listed for a
// window from 10:00 but not from 10:00:01, and one starting exactly at the window end is listed,
// so an occurrence counts when its end reaches the window start and its start does not pass the
// window end.
class Expansion : public ::testing::TestWithParam<ExpansionCase> {};

// Besides the starts, every occurrence must keep the series' duration, including the ones that
// fall after a summer-time change.
TEST_P(Expansion, ListsTheOccurrencesOfTheWindow) {
  const ExpansionCase& c = GetParam();
  caltest::CalendarFolders folders;
  const auto manager = folders.manager(c.zone);
  const icaltimezone* zone = manager->localTimeZone();
  ASSERT_NE(zone, nullptr);
  EventRecord event = seriesEvent(c.rrule, libicalAt(c.start, zone), c.duration);
  event.AllDay = c.allDay;
  event.ExDate = c.exDate;
  // Stored as a received event is: CreateVEvent refuses a rule libical rejects.
  ASSERT_EQ(manager->store().CreateVEvent(event), 0);
  const std::vector<EventRecord> listed = manager->GetEventList(0, libicalAt(c.windowStart, zone), libicalAt(c.windowEnd, zone));
  EXPECT_EQ(startsOf(listed, zone), c.expected);
  for (const EventRecord& occurrence : listed) EXPECT_EQ(occurrence.DTEnd - occurrence.DTStart, c.duration);
}

// Each case's name becomes its test name, so names must stay valid identifiers. Worked examples:
// Monday 07:00 at +08:00 is Sunday 23:00 UTC, so BYDAY is matched on the local date; an UNTIL of
// 13:00Z equals 09:00 in New York under summer time (-04:00), so the last day is kept; and on the
// day summer time ends, an hourly series yields 01:00 twice because it steps by elapsed hours.
INSTANTIATE_TEST_SUITE_P(
    Rules, Expansion,
    ::testing::Values(
        ExpansionCase{"MondayInShanghaiIsSundayInUtc", "Asia/Shanghai", "FREQ=WEEKLY;BYDAY=MO", "20260302T070000",
                      3600, false, "", "20260301T000000", "20260322T235959",
                      {"20260302T070000", "20260309T070000", "20260316T070000"}},
        ExpansionCase{"BerlinKeepsNineAcrossSummerTime", "Europe/Berlin", "FREQ=WEEKLY", "20260316T090000", 3600,
                      false, "", "20260316T000000", "20260406T120000",
                      {"20260316T090000", "20260323T090000", "20260330T090000", "20260406T090000"}},
        ExpansionCase{"NewYorkDailyAcrossSummerTime", "America/New_York", "FREQ=DAILY", "20260306T090000", 1800,
                      false, "", "20260306T000000", "20260309T235959",
                      {"20260306T090000", "20260307T090000", "20260308T090000", "20260309T090000"}},
        ExpansionCase{"StartedYearsAgoStillLastingAtWindowStart", "Asia/Shanghai", "FREQ=WEEKLY", "20200106T090000",
                      3600, false, "", "20260302T100000", "20260302T235959", {"20260302T090000"}},
        ExpansionCase{"EndedJustBeforeWindowStart", "Asia/Shanghai", "FREQ=WEEKLY", "20200106T090000", 3600, false,
                      "", "20260302T100001", "20260308T235959", {}},
        ExpansionCase{"StartAtWindowEndCounts", "Europe/Berlin", "FREQ=DAILY", "20260601T090000", 3600, false, "",
                      "20260601T000000", "20260603T090000",
                      {"20260601T090000", "20260602T090000", "20260603T090000"}},
        ExpansionCase{"SecondAfterWindowEndEnds", "Europe/Berlin", "FREQ=DAILY", "20260601T090000", 3600, false,
                      "", "20260601T000000", "20260603T085959", {"20260601T090000", "20260602T090000"}},
        ExpansionCase{"CountBeforeTheWindow", "Asia/Shanghai", "FREQ=DAILY;COUNT=3", "20260301T090000", 3600, false,
                      "", "20260305T000000", "20260310T000000", {}},
        ExpansionCase{"CountInsideTheWindow", "Asia/Shanghai", "FREQ=DAILY;COUNT=3", "20260301T090000", 3600, false,
                      "", "20260228T000000", "20260310T000000",
                      {"20260301T090000", "20260302T090000", "20260303T090000"}},
        ExpansionCase{"UntilInUtcIsInclusive", "America/New_York", "FREQ=DAILY;UNTIL=20260310T130000Z",
                      "20260306T090000", 3600, false, "", "20260301T000000", "20260331T000000",
                      {"20260306T090000", "20260307T090000", "20260308T090000", "20260309T090000",
                       "20260310T090000"}},
        ExpansionCase{"FridayNearMidnightInNewYork", "America/New_York", "FREQ=WEEKLY;BYDAY=FR", "20260306T233000",
                      1800, false, "", "20260301T000000", "20260321T000000",
                      {"20260306T233000", "20260313T233000", "20260320T233000"}},
        ExpansionCase{"ExcludedLocalDateOfATimedEvent", "Asia/Shanghai", "FREQ=WEEKLY;BYDAY=MO", "20260302T070000",
                      3600, false, "20260309", "20260301T000000", "20260322T235959",
                      {"20260302T070000", "20260316T070000"}},
        ExpansionCase{"ExcludedLocalDateOfAnAllDayEvent", "Asia/Shanghai", "FREQ=DAILY", "20260302T000000", 86400,
                      true, "20260303", "20260302T000000", "20260304T235959",
                      {"20260302T000000", "20260304T000000"}},
        ExpansionCase{"RuleLibicalRejectsYieldsNothing", "Europe/Berlin", "FREQ=SOMETIMES", "20260302T090000", 3600,
                      false, "", "20260301T000000", "20260331T000000", {}},
        // A count without a limiting part is counted, not walked: 50,000,000 minutes run to 2115.
        ExpansionCase{"HugeCountIsCounted", "Asia/Shanghai", "FREQ=MINUTELY;COUNT=50000000", "20200101T000000",
                      60, false, "", "20260301T000000", "20260301T000200",
                      {"20260228T235900", "20260301T000000", "20260301T000100", "20260301T000200"}},
        // With a limiting part that keeps every step the count is still counted, not cut by the step bound:
        // the whole day is listed (with the minute still lasting at its start).
        ExpansionCase{"HugeCountWithALimitIsCounted", "Asia/Shanghai",
                      "FREQ=MINUTELY;COUNT=50000000;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23",
                      "20200101T000000", 60, false, "", "20260301T000000", "20260302T000000",
                      everyMinute("20260228T235900", "20260302T000000")},
        // Fine-grained series without COUNT go on however long ago they began.
        ExpansionCase{"SecondlyAfterTwentyEightHours", "Asia/Shanghai", "FREQ=SECONDLY", "20260301T000000", 1, false,
                      "", "20260302T050000", "20260302T050002",
                      {"20260302T045959", "20260302T050000", "20260302T050001", "20260302T050002"}},
        ExpansionCase{"SecondlyAWeekOn", "Europe/Berlin", "FREQ=SECONDLY;INTERVAL=3", "20260601T000001", 1, false, "",
                      "20260608T000000", "20260608T000008",
                      {"20260608T000001", "20260608T000004", "20260608T000007"}},
        ExpansionCase{"MinutelyAfterSixtyNineDays", "Asia/Shanghai", "FREQ=MINUTELY", "20260101T000000", 30, false,
                      "", "20260401T120000", "20260401T120200",
                      {"20260401T120000", "20260401T120100", "20260401T120200"}},
        // Every elapsed hour: the hour 01:00 that the clock shows twice is two occurrences.
        ExpansionCase{"HourlyAfterElevenYearsOnTheDaySummerTimeEnds", "America/New_York", "FREQ=HOURLY",
                      "20100101T000000", 1800, false, "", "20261101T000000", "20261101T030000",
                      {"20261101T000000", "20261101T010000", "20261101T010000", "20261101T020000", "20261101T030000"}},
        ExpansionCase{"HourlyWithUntilTwentyYearsOn", "Asia/Shanghai",
                      "FREQ=HOURLY;BYMINUTE=15,45;UNTIL=20300301T020000Z", "20100101T001500", 600, false, "",
                      "20300301T080000", "20300301T120000",
                      {"20300301T081500", "20300301T084500", "20300301T091500", "20300301T094500"}}),
    [](const ::testing::TestParamInfo<ExpansionCase>& info) { return std::string(info.param.name); });

// A daily series with no end, listed over the whole int64 range, must yield exactly the cap rather
// than overflowing or running without end.
TEST(EventListing, WholeRangeOfSecondsStopsAtTheCap) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Europe/Berlin");
  EventRecord event = seriesEvent("FREQ=DAILY", libicalAt("20260302T090000", manager->localTimeZone()), 3600);
  ASSERT_EQ(manager->CreateVEvent(event), 0);
  const std::vector<EventRecord> listed = manager->GetEventList(0, std::numeric_limits<std::int64_t>::min(),
                                                                std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(listed.size(), CCalendarMgr::kMaxOccurrencesPerEvent);
}

// Invitations whose rule asks for an occurrence every second, a hundred million times: one listing
// keeps at most 10,000 occurrences of each and 100,000 records of at most 64 MB in all, the
// earliest of each series; the events within the bounds are listed exactly.
TEST(EventListing, FloodOfOccurrencesStaysWithinTheBounds) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  const std::string invitation = caltest::fixture("secondly_invitation.ics");
  // The UIDs are made distinct by replacing the "every-second@" prefix with an indexed one, so the
  // twelve invitations are twelve separate series.
  constexpr int kFloods = 12;
  for (int i = 0; i < kFloods; ++i) {
    std::string text = invitation;
    const std::string uid = "every-second@";
    text.replace(text.find(uid), uid.size(), "every-second-" + std::to_string(i) + "@");
    ASSERT_EQ(manager->CreateVEventByICalString(kWorkCalendar, text), 0);
  }
  const std::int64_t from = 1898812800;  // 2030-03-04T00:00:00Z, the floods' start
  // A three-hour window holds 10,800 seconds, so each flood alone has more starts than the 10,000
  // per-event cap, and twelve floods at 10,000 would give 120,000, more than the 100,000 total, so
  // both caps come into play.
  const std::int64_t to = from + 3 * 3600;
  // Starting three days earlier plus one hour, the daily series has exactly one start in the
  // window, at from + 3600; with 30 minutes' length the previous day's occurrence ends long before
  // `from`.
  EventRecord daily = seriesEvent("FREQ=DAILY", from - 3 * 86400 + 3600, 1800);
  daily.Uid = "daily@test";
  ASSERT_EQ(manager->CreateVEvent(daily), 0);
  EventRecord single = seriesEvent("", from + 7200, 600);
  single.Uid = "single@test";
  ASSERT_EQ(manager->CreateVEvent(single), 0);

  const std::vector<EventRecord> listed = manager->GetEventList(0, from, to);
  // Both bounds from the comment above: the record count and the size of the dumped listing.
  EXPECT_LE(listed.size(), 100000u);
  EXPECT_LE(calendar::dumpEventList(listed).size(), 64u * 1024 * 1024);
  std::map<std::string, std::vector<std::int64_t>> starts;
  for (const EventRecord& event : listed) starts[event.Uid].push_back(event.DTStart);
  // The ordinary events are listed exactly even though the floods alone could fill the caps.
  EXPECT_EQ(starts["daily@test"], std::vector<std::int64_t>{from + 3600});
  EXPECT_EQ(starts["single@test"], std::vector<std::int64_t>{from + 7200});
  for (int i = 0; i < kFloods; ++i) {
    const std::vector<std::int64_t>& flood = starts["every-second-" + std::to_string(i) + "@invite.example.net"];
    EXPECT_LE(flood.size(), 10000u) << i;
    // Together with the cap check this shows the total is shared across the floods instead of
    // being used up by the first series listed.
    EXPECT_GE(flood.size(), 1000u) << i << ": every series keeps its share";
    // The kept starts are consecutive seconds from `from`, so each flood keeps its earliest
    // occurrences with no gaps.
    for (std::size_t n = 0; n < flood.size(); ++n) ASSERT_EQ(flood[n], from + static_cast<std::int64_t>(n)) << i;
  }
}

// Exclusions written by other programs: a zone's wall time and a UTC instant on another UTC date.
TEST(EventListing, ExcludedDatesFromReceivedText) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:exdates@test\r\n"
      "DTSTART;TZID=Asia/Shanghai:20260302T070000\r\nDTEND;TZID=Asia/Shanghai:20260302T080000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE:20260308T230000Z\r\n"
      "EXDATE;TZID=Asia/Shanghai:20260323T070000\r\nSUMMARY:stand-up\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The first EXDATE, 23:00Z, is 07:00 of the next day in Shanghai (+08:00), so it removes the
  // second weekly occurrence even though its UTC date is a day earlier; the TZID one removes the
  // fourth.
  ASSERT_EQ(manager->CreateVEventByICalString(kWorkCalendar, text), 0);
  const icaltimezone* zone = manager->localTimeZone();
  const std::vector<EventRecord> listed =
      manager->GetEventList(0, libicalAt("20260301T000000", zone), libicalAt("20260331T000000", zone));
  // Of the four occurrences allowed by COUNT=4, only the first and third remain.
  EXPECT_EQ(startsOf(listed, zone), (std::vector<std::string>{"20260302T070000", "20260316T070000"}));
}

// One timed and one all-day series, since an exclusion must hit the right local date in both
// forms.
struct ExclusionCase {
  const char* name;
  bool allDay;
  const char* start;
  std::int64_t duration;
};

class Exclusion : public ::testing::TestWithParam<ExclusionCase> {};

// A weekly event over five weeks lists five occurrences, four once one of them is left out; the
// series keeps one more date, the local date of that occurrence.
TEST_P(Exclusion, AddExDateLeavesOutOneOccurrence) {
  const ExclusionCase& c = GetParam();
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  const icaltimezone* zone = manager->localTimeZone();
  EventRecord event = seriesEvent("FREQ=WEEKLY", libicalAt(c.start, zone), c.duration);
  event.AllDay = c.allDay;
  ASSERT_EQ(manager->CreateVEvent(event), 0);
  const std::int64_t from = libicalAt("20260301T000000", zone);
  const std::int64_t to = libicalAt("20260404T000000", zone);
  // The window spans five weekly starts, so before[1] is the second week's occurrence.
  const std::vector<EventRecord> before = manager->GetEventList(0, from, to);
  ASSERT_EQ(before.size(), 5u);

  EventRecord blank;
  // Only the Id is filled in, so the test relies on AddExDate finding the stored series by that Id
  // alone.
  blank.Id = event.Id;
  EXPECT_EQ(manager->AddExDate(blank, before[1].DTStart), 0);
  const std::vector<EventRecord> after = manager->GetEventList(0, from, to);
  ASSERT_EQ(after.size(), 4u);
  for (const EventRecord& occurrence : after) EXPECT_NE(occurrence.DTStart, before[1].DTStart);
  std::vector<EventRecord> stored;
  manager->store().GetEventByID(event.Id, stored);
  ASSERT_EQ(stored.size(), 1u);
  // The stored date is the local date of before[1]; for the timed case its 07:00 start at +08:00
  // falls on the previous UTC date, so a UTC-based date would be one day off.
  EXPECT_EQ(stored[0].ExDate, "20260309");
  EXPECT_EQ(stored[0].Sequence, 1) << "an own event's change is bumped";
}

INSTANTIATE_TEST_SUITE_P(Events, Exclusion,
                         ::testing::Values(ExclusionCase{"Timed", false, "20260302T070000", 3600},
                                           ExclusionCase{"AllDay", true, "20260302T000000", 86400}),
                         [](const ::testing::TestParamInfo<ExclusionCase>& info) {
                           return std::string(info.param.name);
                         });

// An Id with no stored event makes AddExDate return 1 instead of 0.
TEST(EventListing, AddExDateOfAnUnknownEventChangesNothing) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager();
  EventRecord blank;
  blank.Id = 4711;
  EXPECT_EQ(manager->AddExDate(blank, caltest::CalendarFolders::kDefaultNow), 1);
}

// The reminder is stored relative to the series and must be turned into an absolute time for each
// occurrence that is listed.
TEST(EventListing, OccurrencesCarryTheAbsoluteReminderTime) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Europe/Berlin");
  const icaltimezone* zone = manager->localTimeZone();
  EventRecord event = seriesEvent("FREQ=DAILY;COUNT=2", libicalAt("20260601T090000", zone), 3600);
  event.HasAlarm = 1;
  event.Alarm.Trigger = "TRIGGER:-PT15M";
  event.Alarm.ActionType = "ACTION:DISPLAY";
  ASSERT_EQ(manager->CreateVEvent(event), 0);
  // CreateVEvent writes the parsed trigger back into `event`: fifteen minutes before the start is
  // 15 × 60 = 900 seconds, hence -900.
  EXPECT_EQ(event.Alarm.AlarmTime, -900) << "the stored reminder is an offset from the start";
  const std::vector<EventRecord> listed =
      manager->GetEventList(0, libicalAt("20260601T000000", zone), libicalAt("20260603T000000", zone));
  ASSERT_EQ(listed.size(), 2u);
  // Each occurrence's reminder is its own start minus 900 seconds, so the second day's reminder
  // moves by a day.
  for (const EventRecord& occurrence : listed) EXPECT_EQ(occurrence.Alarm.AlarmTime, occurrence.DTStart - 900);
}

// An event is listed only when it is active for the calendar's owner: the attendee's address
// matches the calendar account, and the owner's answer decides invitations.
TEST(EventListing, InactiveEventsAreNotListed) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager();
  CalendarRecord owned;
  owned.Name = "mine";
  owned.Account = "owner@example.com";
  owned.Status = 1;
  ASSERT_EQ(manager->store().CreateCalendar(owned), 0);
  const std::int64_t start = caltest::CalendarFolders::kDefaultNow;

  // Read with the table: a cancelled status, a CANCEL, a declined reply or an unanswered REQUEST
  // hides the event, while an acceptance or a confirmed status lists it.
  struct Case {
    const char* method;
    const char* status;
    const char* partstat;
    bool listed;
  } cases[] = {
      {"", "STATUS:CANCELLED", "", false},
      {"METHOD:CANCEL", "", "", false},
      {"METHOD:REPLY", "", "PARTSTAT=DECLINED", false},
      {"METHOD:REPLY", "", "PARTSTAT=ACCEPTED", true},
      {"METHOD:REQUEST", "", "", false},
      {"METHOD:REQUEST", "", "PARTSTAT=ACCEPTED", true},
      {"", "STATUS:CONFIRMED", "", true},
  };
  for (const Case& c : cases) {
    EventRecord event = seriesEvent("", start, 3600);
    event.CalendarId = owned.ID;
    event.Method = c.method;
    event.Status = c.status;
    AttendeeRecord attendee;
    attendee.Email = "mailto:owner@example.com";
    attendee.Partstat = c.partstat;
    event.Atts = {attendee};
    event.HasAttendee = 1;
    ASSERT_EQ(manager->CreateVEvent(event), 0);
    // The ±10 s window around the start only needs to reach this single event.
    const std::vector<EventRecord> listed = manager->GetEventList(owned.ID, start - 10, start + 10);
    EXPECT_EQ(listed.size(), c.listed ? 1u : 0u) << c.method << c.status << c.partstat;
    // Deleting before the next case is needed because all cases share one Uid, start and window,
    // so a leftover event would be counted again.
    ASSERT_EQ(manager->store().DeleteVEvent(event.Id), 0);
  }
}

// After a modification the sequence rises from 2 to 3, except for a REQUEST, which keeps 2.
TEST(EventChanges, BumpFollowsTheMethod) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager();
  for (const char* method : {"", "METHOD:PUBLISH", "METHOD:REQUEST"}) {
    EventRecord event = seriesEvent("", caltest::CalendarFolders::kDefaultNow, 3600);
    event.Method = method;
    event.Sequence = 2;
    ASSERT_EQ(manager->CreateVEvent(event), 0);
    ASSERT_EQ(manager->ModifyVEvent(event, true), 0);
    std::vector<EventRecord> stored;
    manager->store().GetEventByID(event.Id, stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Sequence, std::string(method) == "METHOD:REQUEST" ? 2 : 3) << method;
  }
}

}  // namespace

namespace {

// Counts the lines of `text` that contain both substrings. A final line without '\n' is still
// checked, and a trailing '\n' ends the loop without testing an empty line.
std::size_t linesWith(const std::string& text, const std::string& first, const std::string& second) {
  std::size_t found = 0;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) ++found;
    // Steps past the '\n'; at the last line this makes lineStart exceed the size and ends the
    // loop.
    lineStart = lineEnd + 1;
  }
  return found;
}

// A series that the step bound stops (a count whose every second passes BYSECOND but whose BYSETPOS
// keeps none of a step's one instant, from a week ago, lasting two days so that a day's listing
// walks three days of steps) is reported once, however often the calendar is listed or changed: the
// point where its walk stopped is kept.
TEST(StepBound, AStoppedSeriesIsReportedOnce) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager("Asia/Shanghai");
  const std::int64_t now = caltest::CalendarFolders::kDefaultNow;
  std::string rrule = "FREQ=SECONDLY;COUNT=100000000;BYSETPOS=2;BYSECOND=0";
  // Appends 1 to 59 after the 0 already in the rule, so BYSECOND lists every second of a minute.
  for (int second = 1; second < 60; ++second) rrule += "," + std::to_string(second);
  // Starting seven days back (7 × 86400 s) and lasting two days (2 × 86400 s), so listings near
  // `now` still have to walk to occurrences that began days earlier.
  EventRecord series = seriesEvent(rrule, now - 7 * 86400, 2 * 86400);
  series.Uid = "stopped-once@test";
  series.HasAlarm = 1;
  series.Alarm.Trigger = "TRIGGER:-PT15M";
  series.Alarm.ActionType = "ACTION:DISPLAY";
  ASSERT_EQ(manager->CreateVEvent(series), 0);
  // Three rounds: each lists from a later start, adds an alarmed event under a new Uid and builds
  // alerts, so both listing and alert building run the series' walk again on a changed calendar.
  for (int n = 0; n < 3; ++n) {
    for (const EventRecord& listed : manager->GetEventList(0, now + n * 3600, now + 86400)) {
      EXPECT_NE(listed.Uid, series.Uid);  // it names no instance
    }
    EventRecord plain = seriesEvent("", now + 3600, 1800);
    plain.Uid = "plain-" + std::to_string(n) + "@test";
    plain.HasAlarm = 1;
    plain.Alarm.Trigger = "TRIGGER:-PT15M";
    plain.Alarm.ActionType = "ACTION:DISPLAY";
    ASSERT_EQ(manager->CreateVEvent(plain), 0);
    std::vector<AlertRecord> future;
    std::vector<AlertRecord> due;
    ASSERT_EQ(manager->MakeAlerts(future, due), 0);
  }
  // Flushes the logger so that the log text read next holds every line written during the rounds.
  Logger::getInstance()->flush();
  const std::string log = testsupport::logText();
  // The walk ran in several listings and alert builds, yet only one line may name the series
  // together with "stopped after".
  EXPECT_EQ(linesWith(log, "stopped-once@test", "stopped after"), 1u);
}

}  // namespace
