#pragma once
// The calendar's plain records and their JSON form, the form in which the front end sends and
// receives calendars, events and alerts. Records are values: an event is copied whole, with its
// reminder and attendees.
//
// Times are seconds since 1970 (UTC), 0 meaning not set. 64-bit fields are exactly std::int64_t:
// the JSON library refuses a boolean for its own integer type only, and these fields must refuse
// one while the int fields accept it.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct AlarmRecord {
  int Id = 0;
  int EventId = 0;
  std::int64_t Timestamp = 0;
  std::string ActionType;
  std::string Trigger;
  std::string Method;
  std::string Uid;
  // Seconds from the event's start (negative before it); absolute in listed single events.
  std::int64_t AlarmTime = 0;
  std::string Summary;
  std::string Description;
  int Status = 0;
};

struct AttendeeRecord {
  int Id = 0;
  int EventId = 0;
  std::string Name;
  std::string Email;  // the ATTENDEE value with its mailto: prefix
  std::string Partstat;  // "PARTSTAT=..." with the parameter name, as ROLE= and RSVP= below
  int Relationship = 0;
  std::string Role;
  std::string Rsvp;
};

struct EventRecord {
  int Id = 0;
  std::string Summary;
  std::string Uid;
  int CalendarId = 0;
  std::string Method;  // a whole "METHOD:..." line, or empty
  std::string Location;
  std::string Description;
  std::string Status;  // a whole "STATUS:..." line, or empty
  std::int64_t DTStart = 0;
  std::int64_t DTEnd = 0;
  std::int64_t TimeStamp = 0;
  std::int64_t LastModified = 0;
  int Sequence = 0;
  bool AllDay = false;
  std::string TimeZone;
  std::string RRule;
  std::string ExDate;  // eight-digit dates joined by ","
  int HasAlarm = 0;
  int HasAttendee = 0;
  std::string Organizer;  // a whole "ORGANIZER..." line, or empty
  AlarmRecord Alarm;
  std::vector<AttendeeRecord> Atts;
  std::string Raw;
};

struct AlertRecord {
  int Id = 0;
  std::int64_t AlarmTime = 0;
  std::int64_t StartTime = 0;
  int ReminderId = 0;
  std::string ActionType;
  std::string Summary;
  std::string Description;
  int NotifyType = 0;
  int Status = 0;
};

struct CalendarRecord {
  int ID = 0;
  std::string Name;
  std::string Account;
  std::string Data_url;
  std::string RRuleString;
  std::string Front_data;
  int Status = 0;
};

void to_json(nlohmann::json& json, const AlarmRecord& alarm);
void to_json(nlohmann::json& json, const AttendeeRecord& attendee);
void to_json(nlohmann::json& json, const EventRecord& event);
void to_json(nlohmann::json& json, const AlertRecord& alert);
void to_json(nlohmann::json& json, const CalendarRecord& calendar);

// Every key is required (an event's "Alarm" and "Atts" only matter when their flag is set); a
// missing key or a value of the wrong type throws the library's exception, leaving the fields read
// before it set.
void from_json(const nlohmann::json& json, AlarmRecord& alarm);
void from_json(const nlohmann::json& json, AttendeeRecord& attendee);
void from_json(const nlohmann::json& json, EventRecord& event);
void from_json(const nlohmann::json& json, CalendarRecord& calendar);

namespace calendar {
// The compact text of a JSON value: no spaces, keys sorted, bytes that are not UTF-8 left out.
std::string dumpJson(const nlohmann::json& json);
// dumpJson of the array of the events, made record by record: a listing of a hundred thousand
// occurrences never becomes one JSON tree, which costs several times the time and memory.
std::string dumpEventList(const std::vector<EventRecord>& events);
}  // namespace calendar
