// iCalendar texts as real producers write them: the seconds a person in each zone expects, the
// text the calendar writes and reads back, and broken files.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalConvert.h"

namespace {

using caltest::CalendarFolders;
using caltest::fixture;

// start and end are the expected UTC seconds; the zone matters for all-day dates and floating
// times, which are read as local.
struct Expected {
  const char* zone;  // the manager's local zone
  const char* file;
  const char* uid;
  std::int64_t start;
  std::int64_t end;
  bool allDay;
};

class FixtureTimes : public ::testing::TestWithParam<Expected> {};

// Returns a pointer into `events`, valid only while that vector is unchanged; nullptr when no
// event has the UID.
const EventRecord* findUid(const std::vector<EventRecord>& events, const std::string& uid) {
  for (const EventRecord& event : events) {
    if (event.Uid == uid) return &event;
  }
  return nullptr;
}

// ParseIcalString must return 0, and the event found by UID must carry exactly the expected
// instants and all-day flag.
TEST_P(FixtureTimes, StartAndEndAreTheInstantsMeant) {
  const Expected& c = GetParam();
  CalendarFolders folders;
  auto manager = folders.manager(c.zone);
  std::vector<EventRecord> events;
  ASSERT_EQ(manager->ParseIcalString(fixture(c.file), events), 0);
  const EventRecord* event = findUid(events, c.uid);
  ASSERT_NE(event, nullptr) << c.uid;
  EXPECT_EQ(event->DTStart, c.start);
  EXPECT_EQ(event->DTEnd, c.end);
  EXPECT_EQ(event->AllDay, c.allDay);
}

// Long UIDs like this are cut to forty characters in the test names by the naming lambda below.
constexpr const char* kGroupwareUid = "040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5";

// Worked differences: the same all-day date starts 43200 s (12 h) later in New York (-04:00) than
// in Shanghai (+08:00), the birthday differs by 46800 s (13 h) because of Shanghai's extra summer
// hour, and the floating 09:00 differs by 13 h between New York in winter (-05:00) and Shanghai.
INSTANTIATE_TEST_SUITE_P(
    Producers, FixtureTimes,
    ::testing::Values(
        // Windows-named zones defined by the invitation's own VTIMEZONEs.
        Expected{"Asia/Shanghai", "groupware_request.ics", kGroupwareUid, 1720598400, 1720603800, false},
        Expected{"America/New_York", "groupware_request.ics", "040000008200E00074C5B7101A82E00800000000FFEEDDCC",
                 1705280400, 1705282200, false},
        // IANA zones from the zone data: New York 09:00 is 14:00Z in winter, 13:00Z in summer.
        Expected{"Asia/Shanghai", "webcal_export.ics", "winter-ny@web.example", 1705327200, 1705330800, false},
        Expected{"Asia/Shanghai", "webcal_export.ics", "summer-ny@web.example", 1721048400, 1721052000, false},
        Expected{"UTC", "webcal_export.ics", "weekly-sh@web.example", 1704150000, 1704153600, false},
        // A Windows zone name without a VTIMEZONE.
        Expected{"Asia/Shanghai", "windows_zone.ics", "windows-zone@example.com", 1705327200, 1705330800, false},
        // DURATION instead of DTEND.
        Expected{"Asia/Shanghai", "server_export.ics", "duration@server.example", 1704459600, 1704465000, false},
        // All-day dates on their own date in the local zone; the birthday falls in China's 1990 DST.
        Expected{"America/New_York", "webcal_export.ics", "allday@web.example", 1710475200, 1710561600, true},
        Expected{"Asia/Shanghai", "webcal_export.ics", "allday@web.example", 1710432000, 1710518400, true},
        Expected{"America/New_York", "webcal_export.ics", "birthday@web.example", 645163200, 645163200 + 86400, true},
        Expected{"Asia/Shanghai", "webcal_export.ics", "birthday@web.example", 645116400, 645116400 + 86400, true},
        // Floating times are local.
        Expected{"America/New_York", "floating.ics", "floating@example.com", 1705327200, 1705330800, false},
        Expected{"Asia/Shanghai", "floating.ics", "floating@example.com", 1705280400, 1705284000, false}),
    [](const ::testing::TestParamInfo<Expected>& info) {
      // The index prefix keeps names unique where one UID appears in several zones, and anything
      // that is not a letter or digit becomes '_' because test names may hold only identifier
      // characters.
      std::string name = std::to_string(info.index) + "_" + info.param.uid;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name.substr(0, 40);
    });

// The raw-property fields (Method, Status, Organizer, ActionType) keep their property name and
// trailing CRLF, attendee fields keep "NAME=VALUE" form, and Summary, Location and Description
// hold bare values.
TEST(IcalExchange, GroupwareInvitationFields) {
  CalendarFolders folders;
  auto manager = folders.manager();
  std::vector<EventRecord> events;
  manager->ParseIcalString(fixture("groupware_request.ics"), events);
  ASSERT_EQ(events.size(), 2u);
  const EventRecord& event = events[0];
  EXPECT_EQ(event.Method, "METHOD:REQUEST\r\n");
  EXPECT_EQ(event.Summary, "季度评审");
  EXPECT_EQ(event.Location, "三号会议室");
  EXPECT_NE(event.Description.find("折叠之后的文字也要完整。"), std::string::npos) << "folded lines are joined";
  EXPECT_EQ(event.Status, "STATUS:CONFIRMED\r\n");
  EXPECT_EQ(event.Organizer, "ORGANIZER;CN=Alice Wang:mailto:alice@example.com\r\n");
  // DTSTAMP comes back as UTC seconds.
  EXPECT_EQ(event.TimeStamp, 1719822600);
  ASSERT_EQ(event.HasAttendee, 2);
  EXPECT_EQ(event.Atts[0].Name, "Bob Li");
  EXPECT_EQ(event.Atts[0].Email, "mailto:bob@example.com");
  EXPECT_EQ(event.Atts[0].Role, "ROLE=REQ-PARTICIPANT");
  EXPECT_EQ(event.Atts[0].Rsvp, "RSVP=TRUE");
  EXPECT_EQ(event.Atts[0].Partstat, "PARTSTAT=NEEDS-ACTION");
  ASSERT_EQ(event.HasAlarm, 1);
  // A reminder fifteen minutes before the start is stored as -900 seconds.
  EXPECT_EQ(event.Alarm.AlarmTime, -900);
  EXPECT_EQ(event.Alarm.ActionType, "ACTION:DISPLAY\r\n");
  EXPECT_EQ(event.Alarm.Description, "REMINDER");
  EXPECT_NE(event.Raw.find("BEGIN:VALARM"), std::string::npos);
  // The second event of the invitation keeps its own sequence number.
  EXPECT_EQ(events[1].Sequence, 2);
}

// The same excluded instant falls on different local dates in the two zones, so the stored ExDate
// follows the manager's zone; the rule is kept as text without its "RRULE:" name.
TEST(IcalExchange, RecurrenceAndExcludedDatesOnTheLocalDate) {
  struct ExCase {
    const char* zone;
    const char* exDate;
  };
  for (const ExCase& c : {ExCase{"Asia/Shanghai", "20240109"}, ExCase{"America/New_York", "20240108"}}) {
    CalendarFolders folders;
    auto manager = folders.manager(c.zone);
    std::vector<EventRecord> events;
    manager->ParseIcalString(fixture("webcal_export.ics"), events);
    const EventRecord* weekly = findUid(events, "weekly-sh@web.example");
    ASSERT_NE(weekly, nullptr);
    EXPECT_EQ(weekly->ExDate, c.exDate) << c.zone;
    EXPECT_EQ(weekly->RRule, "FREQ=WEEKLY;UNTIL=20240227T225959Z;BYDAY=TU");
    EXPECT_EQ(findUid(events, "birthday@web.example")->RRule, "FREQ=YEARLY");
  }
}

TEST(IcalExchange, WrittenTextReadsBackTheSame) {
  for (const char* zone : {"Asia/Shanghai", "America/New_York"}) {
    CalendarFolders folders;
    auto manager = folders.manager(zone);
    std::vector<EventRecord> events;
    manager->ParseIcalString(fixture("webcal_export.ics"), events);
    manager->ParseIcalString(fixture("groupware_request.ics"), events);
    // Seven events from two files in one vector show that ParseIcalString appends to the vector it
    // is given instead of clearing it.
    ASSERT_EQ(events.size(), 7u);
    for (const EventRecord& original : events) {
      const std::string text = manager->EventToIcalString(original);
      std::vector<EventRecord> back;
      manager->ParseIcalString(text, back);
      // Each written text must hold exactly one event so that back[0] is its counterpart.
      ASSERT_EQ(back.size(), 1u) << text;
      EXPECT_EQ(back[0].DTStart, original.DTStart) << zone << " " << original.Uid;
      EXPECT_EQ(back[0].DTEnd, original.DTEnd) << original.Uid;
      EXPECT_EQ(back[0].AllDay, original.AllDay) << original.Uid;
      EXPECT_EQ(back[0].Summary, original.Summary);
      EXPECT_EQ(back[0].Location, original.Location);
      EXPECT_EQ(back[0].Description, original.Description);
      EXPECT_EQ(back[0].ExDate, original.ExDate) << original.Uid;
      EXPECT_EQ(back[0].RRule, original.RRule);
      EXPECT_EQ(back[0].Sequence, original.Sequence);
      EXPECT_EQ(back[0].HasAttendee, original.HasAttendee);
      EXPECT_EQ(back[0].HasAlarm, original.HasAlarm);
      if (original.HasAlarm != 0) {
        EXPECT_EQ(back[0].Alarm.AlarmTime, original.Alarm.AlarmTime);
      }
      // The canonical order leaves out default parameters such as PARTSTAT=NEEDS-ACTION.
      if (original.HasAttendee != 0 && original.Atts[0].Partstat != "PARTSTAT=NEEDS-ACTION") {
        EXPECT_EQ(back[0].Atts[0].Partstat, original.Atts[0].Partstat);
      }
    }
  }
}

// All-day times are written as dates in the manager's zone, and timed ones as UTC instants.
TEST(IcalExchange, WrittenTextShape) {
  CalendarFolders folders;
  auto manager = folders.manager("America/New_York");
  EventRecord event;
  event.Uid = "shape@x";
  event.Summary = "Shape";
  event.DTStart = 1710475200;  // 2024-03-15 00:00 New York
  event.DTEnd = 1710561600;
  event.AllDay = true;
  event.TimeStamp = 1719822600;
  event.Method = "METHOD:REQUEST";
  const std::string text = manager->EventToIcalString(event);
  EXPECT_NE(text.find("PRODID:-//TUVO//PLIMO2//EN"), std::string::npos);
  EXPECT_NE(text.find("VERSION:2.0"), std::string::npos);
  EXPECT_NE(text.find("METHOD:REQUEST"), std::string::npos);
  EXPECT_NE(text.find("DTSTART;VALUE=DATE:20240315"), std::string::npos) << text;
  EXPECT_NE(text.find("DTEND;VALUE=DATE:20240316"), std::string::npos) << text;
  EXPECT_NE(text.find("DTSTAMP:20240701T083000Z"), std::string::npos) << text;
  // A sequence of 0 writes no SEQUENCE line at all.
  EXPECT_EQ(text.find("SEQUENCE"), std::string::npos) << "SEQUENCE:0 is left out";
  EXPECT_EQ(text.find("RRULE"), std::string::npos);
  event.Sequence = 3;
  event.AllDay = false;
  event.RRule = "not a rule";
  const std::string timed = manager->EventToIcalString(event);
  EXPECT_NE(timed.find("SEQUENCE:3"), std::string::npos);
  // Midnight in New York under summer time (-04:00) is 04:00Z, so 1710475200 is written as 04:00Z.
  EXPECT_NE(timed.find("DTSTART:20240315T040000Z"), std::string::npos) << timed;
  EXPECT_EQ(timed.find("RRULE"), std::string::npos) << "a malformed rule adds nothing";
}

// Each broken file must parse without throwing into no events, and CreateVEventByICalString still
// returns 0 with a count of 0; the count starts at -1 so that the test shows it was written.
TEST(IcalExchange, BrokenTextsGiveNoEvent) {
  CalendarFolders folders;
  auto manager = folders.manager();
  for (const char* file : {"broken_truncated.ics", "broken_no_end.ics", "broken_dtstart.ics",
                           "broken_non_utf8.ics"}) {
    std::vector<EventRecord> events;
    EXPECT_NO_THROW(manager->ParseIcalString(fixture(file), events));
    EXPECT_TRUE(events.empty()) << file;
    int count = -1;
    EXPECT_EQ(manager->CreateVEventByICalString(1, fixture(file), &count), 0);
    EXPECT_EQ(count, 0) << file;
  }
  for (const std::string& text : {std::string(), std::string("garbage"), std::string("BEGIN:VCALENDAR\r\n"),
                                 std::string("\0\0\0", 3)}) {
    std::vector<EventRecord> events;
    EXPECT_NO_THROW(manager->ParseIcalString(text, events));
    EXPECT_TRUE(events.empty());
  }
}

// IcalStringToJson yields an array. MakeMailIcal given one object writes no METHOD, while given
// the whole array it writes METHOD:PUBLISH.
TEST(IcalExchange, JsonAndMailParts) {
  CalendarFolders folders;
  auto manager = folders.manager();
  nlohmann::json events;
  manager->IcalStringToJson(fixture("server_export.ics"), events);
  ASSERT_TRUE(events.is_array());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["DTStart"], 1704459600);

  std::string single;
  ASSERT_EQ(manager->MakeMailIcal("me@x.com", events[0].dump(), single), 0);
  EXPECT_NE(single.find("UID:duration@server.example"), std::string::npos);
  EXPECT_EQ(single.find("METHOD"), std::string::npos);
  std::string published;
  ASSERT_EQ(manager->MakeMailIcal("me@x.com", events.dump(), published), 0);
  EXPECT_NE(published.find("METHOD:PUBLISH"), std::string::npos);
  std::string untouched = "kept";
  // Malformed JSON throws nlohmann::json::exception and leaves the output string as it was.
  EXPECT_THROW(manager->MakeMailIcal("me@x.com", "{not json", untouched), nlohmann::json::exception);
  EXPECT_EQ(untouched, "kept");
}

}  // namespace

namespace {

// The VTIMEZONE named "Custom Zone" has the same offset before and after its only change, so the
// zone is a fixed offset and the event starts at 09:00 in it.
std::string withOwnZone(const std::string& offset) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + offset + "\r\nTZOFFSETTO:" + offset +
         "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:own-zone\r\nDTSTAMP:20240101T000000Z\r\n"
         "DTSTART;TZID=Custom Zone:20240115T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Definitions are kept by their text: the same name with other rules is another zone.
TEST(IcalExchange, EachDefinitionOfAZoneNameKeepsItsOwnRules) {
  CalendarFolders folders;
  auto manager = folders.manager();
  struct OwnCase {
    const char* offset;
    std::int64_t start;
  };
  // A 09:00 start is 06:00Z at +0300 and 04:00Z at +0500, hence starts 7200 s apart; repeating
  // +0300 after +0500 shows the later definition did not replace the earlier one.
  for (const OwnCase& c : {OwnCase{"+0300", 1705298400}, OwnCase{"+0500", 1705291200}, OwnCase{"+0300", 1705298400}}) {
    std::vector<EventRecord> events;
    manager->ParseIcalString(withOwnZone(c.offset), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].DTStart, c.start) << c.offset;
    // rfind with position 0 is a prefix test: Raw must start at the VEVENT itself, without the
    // VCALENDAR or VTIMEZONE around it.
    EXPECT_EQ(events[0].Raw.rfind("BEGIN:VEVENT\r\nUID:own-zone", 0), 0u) << events[0].Raw;
    EXPECT_NE(events[0].Raw.find("END:VEVENT\r\n"), std::string::npos);
  }
}

}  // namespace
