/*
 * Maps the calendar's records to and from JSON for nlohmann's get<> and json(...) conversions, and
 * writes event lists as compact JSON text. Keys follow the wire names, which do not always match
 * the fields (EvtID, DTStamp, NotifyTime). An event's nested alarm and attendees are written and
 * read only when its HasAlarm or HasAttendee flag is nonzero. dumpEventList dumps the first of a
 * run of occurrences of one event, then writes the rest by replacing only its three time values.
 */
#include "calendar/CalendarRecords.h"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

using nlohmann::json;

void to_json(json& out, const AlarmRecord& alarm) {
  out = json{{"ID", alarm.Id},
             {"EvtID", alarm.EventId},
             {"TimeStamp", alarm.Timestamp},
             {"ActionType", alarm.ActionType},
             {"Trigger", alarm.Trigger},
             {"Method", alarm.Method},
             {"Uid", alarm.Uid},
             {"AlarmTime", alarm.AlarmTime},
             {"Summary", alarm.Summary},
             {"Description", alarm.Description},
             {"Status", alarm.Status}};
}

void to_json(json& out, const AttendeeRecord& attendee) {
  out = json{{"Id", attendee.Id},
             {"EventId", attendee.EventId},
             {"Name", attendee.Name},
             {"Email", attendee.Email},
             {"Partstat", attendee.Partstat},
             {"Relationship", attendee.Relationship},
             {"Role", attendee.Role},
             {"Rsvp", attendee.Rsvp}};
}

void to_json(json& out, const EventRecord& event) {
  out = json{{"ID", event.Id},
             {"Summary", event.Summary},
             {"Uid", event.Uid},
             {"CalendarId", event.CalendarId},
             {"Method", event.Method},
             {"Location", event.Location},
             {"Description", event.Description},
             {"Status", event.Status},
             {"DTStart", event.DTStart},
             {"DTEnd", event.DTEnd},
             {"DTStamp", event.TimeStamp},
             {"LastModified", event.LastModified},
             {"Sequence", event.Sequence},
             {"AllDay", event.AllDay},
             {"TimeZone", event.TimeZone},
             {"RRule", event.RRule},
             {"ExDate", event.ExDate},
             {"HasAlarm", event.HasAlarm},
             {"HasAttendee", event.HasAttendee},
             {"Organizer", event.Organizer},
             {"Raw", event.Raw}};
  // With a flag of 0 the key is left out entirely, so readers must not expect Alarm or Atts.
  if (event.HasAlarm != 0) out["Alarm"] = event.Alarm;
  if (event.HasAttendee != 0) out["Atts"] = event.Atts;
}

// Alerts are only written; there is no matching from_json for AlertRecord.
void to_json(json& out, const AlertRecord& alert) {
  out = json{{"Id", alert.Id},
             {"NotifyTime", alert.AlarmTime},
             {"StartTime", alert.StartTime},
             {"ReminderId", alert.ReminderId},
             {"ActionType", alert.ActionType},
             {"Summary", alert.Summary},
             {"Description", alert.Description},
             {"NotifyType", alert.NotifyType},
             {"Status", alert.Status}};
}

void to_json(json& out, const CalendarRecord& calendar) {
  out = json{{"ID", calendar.ID},
             {"Name", calendar.Name},
             {"Account", calendar.Account},
             {"Data_url", calendar.Data_url},
             {"RRuleString", calendar.RRuleString},
             {"Front_data", calendar.Front_data},
             {"Status", calendar.Status}};
}

void from_json(const json& in, AlarmRecord& alarm) {
  // at() throws on a missing key, so every listed key must be present; get_to throws when a
  // value's type does not convert.
  in.at("ID").get_to(alarm.Id);
  in.at("EvtID").get_to(alarm.EventId);
  in.at("TimeStamp").get_to(alarm.Timestamp);
  in.at("ActionType").get_to(alarm.ActionType);
  in.at("Trigger").get_to(alarm.Trigger);
  in.at("Method").get_to(alarm.Method);
  in.at("Uid").get_to(alarm.Uid);
  in.at("AlarmTime").get_to(alarm.AlarmTime);
  in.at("Summary").get_to(alarm.Summary);
  in.at("Description").get_to(alarm.Description);
  in.at("Status").get_to(alarm.Status);
}

void from_json(const json& in, AttendeeRecord& attendee) {
  in.at("Id").get_to(attendee.Id);
  in.at("EventId").get_to(attendee.EventId);
  in.at("Name").get_to(attendee.Name);
  in.at("Email").get_to(attendee.Email);
  in.at("Partstat").get_to(attendee.Partstat);
  in.at("Relationship").get_to(attendee.Relationship);
  in.at("Role").get_to(attendee.Role);
  in.at("Rsvp").get_to(attendee.Rsvp);
}

void from_json(const json& in, EventRecord& event) {
  in.at("ID").get_to(event.Id);
  in.at("Summary").get_to(event.Summary);
  in.at("Uid").get_to(event.Uid);
  in.at("CalendarId").get_to(event.CalendarId);
  in.at("Method").get_to(event.Method);
  in.at("Location").get_to(event.Location);
  in.at("Description").get_to(event.Description);
  in.at("Status").get_to(event.Status);
  in.at("DTStart").get_to(event.DTStart);
  in.at("DTEnd").get_to(event.DTEnd);
  in.at("DTStamp").get_to(event.TimeStamp);
  in.at("LastModified").get_to(event.LastModified);
  in.at("Sequence").get_to(event.Sequence);
  in.at("AllDay").get_to(event.AllDay);
  in.at("TimeZone").get_to(event.TimeZone);
  in.at("RRule").get_to(event.RRule);
  in.at("ExDate").get_to(event.ExDate);
  in.at("HasAlarm").get_to(event.HasAlarm);
  in.at("HasAttendee").get_to(event.HasAttendee);
  in.at("Organizer").get_to(event.Organizer);
  in.at("Raw").get_to(event.Raw);
  // With the flag set but the key absent the nested record keeps its default; with the flag 0 a
  // present Alarm is ignored.
  if (event.HasAlarm != 0 && in.contains("Alarm")) in.at("Alarm").get_to(event.Alarm);
  if (event.HasAttendee != 0 && in.contains("Atts")) in.at("Atts").get_to(event.Atts);
}

void from_json(const json& in, CalendarRecord& calendar) {
  in.at("ID").get_to(calendar.ID);
  in.at("Name").get_to(calendar.Name);
  in.at("Account").get_to(calendar.Account);
  in.at("Data_url").get_to(calendar.Data_url);
  in.at("RRuleString").get_to(calendar.RRuleString);
  in.at("Front_data").get_to(calendar.Front_data);
  in.at("Status").get_to(calendar.Status);
}

namespace calendar {

// Compact output (indent -1), no ASCII escaping, and invalid UTF-8 bytes dropped instead of
// throwing.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::ignore); }

namespace {

// Whether two records differ at most in the times that set one occurrence of an event apart from
// another: its start, its end and its reminder's absolute time.
bool sameButTimes(const EventRecord& a, const EventRecord& b) {
  // DTStart and DTEnd are left out of this tuple and AlarmTime out of the alarm one; every other
  // field is compared.
  const auto event = [](const EventRecord& r) {
    return std::tie(r.Id, r.Summary, r.Uid, r.CalendarId, r.Method, r.Location, r.Description, r.Status, r.TimeStamp,
                    r.LastModified, r.Sequence, r.AllDay, r.TimeZone, r.RRule, r.ExDate, r.HasAlarm, r.HasAttendee,
                    r.Organizer, r.Raw);
  };
  const auto alarm = [](const AlarmRecord& r) {
    return std::tie(r.Id, r.EventId, r.Timestamp, r.ActionType, r.Trigger, r.Method, r.Uid, r.Summary,
                    r.Description, r.Status);
  };
  const auto attendee = [](const AttendeeRecord& r) {
    return std::tie(r.Id, r.EventId, r.Name, r.Email, r.Partstat, r.Relationship, r.Role, r.Rsvp);
  };
  if (event(a) != event(b)) return false;
  // HasAlarm is already known equal from the event tuple, so checking a's flag covers both
  // records.
  if (a.HasAlarm != 0 && alarm(a.Alarm) != alarm(b.Alarm)) return false;
  if (a.HasAttendee == 0) return true;
  // The four-iterator form of std::equal also requires both lists to have the same length.
  return std::equal(a.Atts.begin(), a.Atts.end(), b.Atts.begin(), b.Atts.end(),
                    [&](const AttendeeRecord& x, const AttendeeRecord& y) { return attendee(x) == attendee(y); });
}

// The text of one record, cut around its three times, so that the occurrences of one event are
// written by putting their numbers between the same pieces.
class OccurrenceText {
 public:
  explicit OccurrenceText(const EventRecord& event) : text_(calendar::dumpJson(json(event))) {
    // A key can only stand in the text as a key: a quote inside a string value is escaped.
    cut("\"DTStart\":", Time::kStart);
    cut("\"DTEnd\":", Time::kEnd);
    // AlarmTime is cut only when to_json wrote the alarm, which it does only with HasAlarm set.
    if (event.HasAlarm != 0) cut("\"AlarmTime\":", Time::kAlarm);
    // nlohmann::json's default object keeps keys sorted, so the numbers stand in the text as
    // Alarm's AlarmTime, then DTEnd, then DTStart, not in cut order; append needs them by
    // position.
    std::sort(numbers_.begin(), numbers_.end());
  }

  // Example: from text ..."DTEnd":200,"DTStart":100..., an event with DTStart 300 and DTEnd 400
  // yields ..."DTEnd":400,"DTStart":300..., every other byte copied unchanged.
  void append(const EventRecord& event, std::string& out) const {
    std::size_t at = 0;
    for (const Number& number : numbers_) {
      out.append(text_, at, number.begin - at);
      out += std::to_string(number.time == Time::kStart ? event.DTStart
                            : number.time == Time::kEnd ? event.DTEnd
                                                         : event.Alarm.AlarmTime);
      at = number.end;
    }
    out.append(text_, at, std::string::npos);
  }

 private:
  enum class Time { kStart, kEnd, kAlarm };
  struct Number {
    std::size_t begin;
    std::size_t end;
    Time time;
    bool operator<(const Number& other) const { return begin < other.begin; }
  };

  void cut(const char* key, Time time) {
    const std::size_t found = text_.find(key);
    // A missing key leaves no cut; whatever followed stays as first written.
    if (found == std::string::npos) return;
    const std::size_t begin = found + std::char_traits<char>::length(key);
    // Example: in "DTStart":1700, begin is just after the colon and end points at the comma, so
    // the replaced piece is 1700.
    const std::size_t end = text_.find_first_not_of("-0123456789", begin);
    numbers_.push_back({begin, end == std::string::npos ? text_.size() : end, time});
  }

  std::string text_;
  std::vector<Number> numbers_;
};

}  // namespace

std::string dumpEventList(const std::vector<EventRecord>& events) {
  std::string text = "[";
  std::unique_ptr<OccurrenceText> pieces;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) text += ',';
    // A new dump is made for the first event and whenever an event differs from the one before in
    // more than its times; example: A1, A2, B1 dump A1 and B1 and splice A2 into A1's pieces.
    if (!pieces || !sameButTimes(events[i], events[i - 1])) pieces = std::make_unique<OccurrenceText>(events[i]);
    pieces->append(events[i], text);
  }
  // An empty list gives "[]".
  text += ']';
  return text;
}

}  // namespace calendar
