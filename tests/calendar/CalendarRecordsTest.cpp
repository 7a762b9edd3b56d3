// The JSON form of the calendar records: keys, the rules for reading each kind of field, and the
// flags that carry an event's reminder and attendees.
#include <gtest/gtest.h>

#include <string>

#include "calendar/CalendarRecords.h"

using nlohmann::json;

namespace {

// An event with Id, Summary, Uid and DTStart set and every other member at its default. The read
// cases change one key of it.
json eventJson() {
  EventRecord event;
  event.Id = 3;
  event.Summary = "Review";
  event.Uid = "u-1";
  event.DTStart = 1700000000;
  return event;
}

TEST(CalendarRecordsJson, KeysOfEveryRecord) {
  const json alarm = AlarmRecord{};
  const json attendee = AttendeeRecord{};
  const json alert = AlertRecord{};
  const json calendar = CalendarRecord{};
  const json event = EventRecord{};
  for (const char* key : {"ID", "EvtID", "TimeStamp", "AlarmTime"}) EXPECT_TRUE(alarm.contains(key)) << key;
  for (const char* key : {"Id", "EventId", "Partstat", "Relationship"}) EXPECT_TRUE(attendee.contains(key)) << key;
  for (const char* key : {"Id", "NotifyTime", "StartTime", "NotifyType"}) EXPECT_TRUE(alert.contains(key)) << key;
  for (const char* key : {"ID", "Data_url", "RRuleString", "Front_data"}) EXPECT_TRUE(calendar.contains(key)) << key;
  for (const char* key : {"ID", "DTStamp", "TimeZone", "Raw", "AllDay"}) EXPECT_TRUE(event.contains(key)) << key;
  // A default event has neither Alarm nor Atts. The flags test below shows that they follow
  // HasAlarm and HasAttendee.
  EXPECT_FALSE(event.contains("Alarm"));
  EXPECT_FALSE(event.contains("Atts"));
  // Exactly 21 keys, so a key added to or dropped from the event's JSON is caught.
  EXPECT_EQ(event.size(), 21u);
  EXPECT_TRUE(event["AllDay"].is_boolean());
  EXPECT_EQ(alert["NotifyType"], 0);
}

TEST(CalendarRecordsJson, CompactSortedAndInvalidUtf8LeftOut) {
  CalendarRecord calendar;
  calendar.Name = "生活\xff";
  calendar.ID = 2;
  // Output has no spaces and keys in sorted order. The invalid byte at the end of Name is dropped,
  // and the valid text before it is kept.
  EXPECT_EQ(calendar::dumpJson(calendar),
            "{\"Account\":\"\",\"Data_url\":\"\",\"Front_data\":\"\",\"ID\":2,\"Name\":\"生活\","
            "\"RRuleString\":\"\",\"Status\":0}");
}

// One row per reading rule: the member changed, its new JSON value, and the outcome.
struct ReadCase {
  const char* key;
  json value;
  bool accepted;
  const char* error;  // part of the library's message when refused
};

class EventReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EventReading, FollowsTheFieldRule) {
  const ReadCase& c = GetParam();
  json in = eventJson();
  // A discarded value marks a case that removes the key instead of setting it.
  if (c.value.is_discarded()) {
    in.erase(c.key);
  } else {
    in[c.key] = c.value;
  }
  EventRecord event;
  if (c.accepted) {
    EXPECT_NO_THROW(event = in.get<EventRecord>());
  } else {
    try {
      event = in.get<EventRecord>();
      ADD_FAILURE() << "accepted " << c.key;
    } catch (const json::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// AllDay must be a JSON boolean. Integer fields take booleans and cut floats. DTStart takes
// 1.5e10. Strings refuse null and numbers. Raw and TimeZone are required, while Alarm may be
// absent.
INSTANTIATE_TEST_SUITE_P(
    Rules, EventReading,
    ::testing::Values(ReadCase{"AllDay", 1, false, "type must be boolean, but is number"},
                      ReadCase{"AllDay", true, true, ""},
                      ReadCase{"HasAlarm", true, true, ""},
                      ReadCase{"Sequence", 2.9, true, ""},
                      ReadCase{"DTStart", true, false, "type must be number, but is boolean"},
                      ReadCase{"DTStart", 1.5e10, true, ""},
                      ReadCase{"Summary", nullptr, false, "type must be string, but is null"},
                      ReadCase{"Summary", 5, false, "type must be string, but is number"},
                      ReadCase{"Raw", json(json::value_t::discarded), false, "key 'Raw' not found"},
                      ReadCase{"TimeZone", json(json::value_t::discarded), false, "key 'TimeZone' not found"},
                      ReadCase{"Alarm", json(json::value_t::discarded), true, ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      // The index is added because one key appears in several rows.
      return std::string(info.param.key) + "_" + std::to_string(info.index);
    });

TEST(CalendarRecordsJson, NumbersAreCutAndBooleansCountForInts) {
  json in = eventJson();
  in["Sequence"] = 2.9;
  in["HasAlarm"] = true;
  in["DTStart"] = 4102444800;  // 2100-01-01, past 32 bits
  const EventRecord event = in.get<EventRecord>();
  EXPECT_EQ(event.Sequence, 2);
  EXPECT_EQ(event.HasAlarm, 1);
  EXPECT_EQ(event.DTStart, 4102444800);
  // HasAlarm alone leaves Alarm at its default.
  EXPECT_EQ(event.Alarm.Id, 0) << "HasAlarm without an Alarm key keeps the default reminder";
}

TEST(CalendarRecordsJson, FlagsDecideAlarmAndAttendees) {
  json in = eventJson();
  in["Alarm"] = AlarmRecord{7, 3, 0, "ACTION:DISPLAY", "TRIGGER:-PT15M", "", "", -900, "", "", 1};
  in["HasAlarm"] = 0;
  in["HasAttendee"] = 1;
  in["Atts"] = json::array();
  const EventRecord event = in.get<EventRecord>();
  // Alarm is read only when HasAlarm is nonzero. HasAttendee 1 writes Atts even when the array is
  // empty.
  EXPECT_EQ(event.Alarm.Id, 0) << "an Alarm with HasAlarm 0 is ignored";
  const json out = event;
  EXPECT_FALSE(out.contains("Alarm"));
  ASSERT_TRUE(out.contains("Atts"));
  EXPECT_TRUE(out["Atts"].is_array() && out["Atts"].empty());

  in["HasAlarm"] = 1;
  const EventRecord withAlarm = in.get<EventRecord>();
  EXPECT_EQ(withAlarm.Alarm.Id, 7);
  EXPECT_EQ(withAlarm.Alarm.AlarmTime, -900);
  // The second value in the AlarmRecord list, 3, comes out under EvtID.
  EXPECT_EQ(json(withAlarm)["Alarm"]["EvtID"], 3);
}

TEST(CalendarRecordsJson, EventListTextIsTheArraysText) {
  json in = eventJson();
  in["HasAlarm"] = 1;
  in["Alarm"] = AlarmRecord{7, 3, 0, "ACTION:DISPLAY", "TRIGGER:-PT15M", "", "", -900, "", "", 1};
  EventRecord second = in.get<EventRecord>();
  second.Summary = "Kaffee \xC3\xBC und \xFF kaputt";
  // Occurrences of one event differ in their times only, with numbers of other lengths and signs.
  std::vector<EventRecord> occurrences(4, second);
  occurrences[1].DTStart = -5;
  occurrences[1].Alarm.AlarmTime = 123456789012;
  occurrences[2].DTEnd = 0;
  occurrences[3].Summary = "another";
  const std::vector<std::vector<EventRecord>> lists = {
      {}, {eventJson().get<EventRecord>()}, {eventJson().get<EventRecord>(), second}, occurrences};
  for (const std::vector<EventRecord>& events : lists) {
    // dumpEventList must match the general dump byte for byte. The cases are an empty list, one
    // event, two events, and four occurrences that differ in times and signs and carry an invalid
    // byte in the summary.
    EXPECT_EQ(calendar::dumpEventList(events), calendar::dumpJson(json(events))) << events.size();
  }
}

TEST(CalendarRecordsJson, NotAnObjectIsATypeError) {
  EventRecord event;
  // Neither an array nor a string can be read as a record.
  EXPECT_THROW(json::array({1, 2}).get_to(event), json::type_error);
  CalendarRecord calendar;
  EXPECT_THROW(json("text").get_to(calendar), json::type_error);
}

TEST(CalendarRecordsJson, FailureKeepsTheFieldsReadBeforeIt) {
  json in = eventJson();
  in["Location"] = 1;
  EventRecord event;
  // Members are read in order, and reading stops at the first bad one. Location fails here, Id and
  // Uid are already set, and DTStart is left unread.
  EXPECT_THROW(from_json(in, event), json::type_error);
  EXPECT_EQ(event.Id, 3);
  EXPECT_EQ(event.Uid, "u-1");
  EXPECT_EQ(event.DTStart, 0) << "fields after the failing one stay unread";
}

}  // namespace
