// The manager's iCalendar exchange: conversion, imports, published calendars and the invitation
// rules for received and sent mail.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "calendar/CCalendarMgr.h"
#include "calendar/IcalConvert.h"
#include "database/CppSQLite3.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

using nlohmann::json;

namespace {

// A substring test, not a match on a whole token: "PUBLISH" is found in "METHOD:PUBLISH", and in
// any longer text that holds it.
bool mentions(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Data_url lists the mails a published calendar was imported from: "email://7|12".
bool dataUrlContains(const std::string& kind, const std::string& mailId, const std::string& dataUrl) {
  const std::string prefix = kind + "://";
  if (dataUrl.find(prefix) == std::string::npos || prefix.size() >= dataUrl.size()) return false;
  // The ids are read after the last "://" in the text, so only the list after the final prefix is
  // searched.
  const std::string ids = dataUrl.substr(dataUrl.rfind("://") + 3);
  for (const std::string& id : StrUtil::split(ids, "|")) {
    if (id == mailId) return true;
  }
  return false;
}

void dataUrlAppend(const std::string& kind, const std::string& mailId, std::string& dataUrl) {
  const std::string prefix = kind + "://";
  if (dataUrl.find(prefix) == std::string::npos) {
    dataUrl = prefix + mailId;
  } else {
    dataUrl += "|" + mailId;
  }
}

// Empties each attendee's participation answer, so the replies given to an earlier version of the
// event are not kept for the new one.
void clearAnswers(EventRecord& event) {
  for (AttendeeRecord& attendee : event.Atts) attendee.Partstat.clear();
}

// Whether a change that `from` sends may touch the stored event: only its organizer may, when it
// names one.
bool fromOrganizer(const EventRecord& stored, const std::string& fromAddress) {
  const std::string organizer = calendar::organizerAddress(stored.Organizer);
  return organizer.empty() || organizer == fromAddress;
}

// The mail's sequence: none when the header is missing or not a decimal number.
std::optional<int> sequenceOf(const std::map<std::string, std::string>& headers) {
  const auto found = headers.find("SEQ");
  if (found == headers.end() || found->second.empty()) return std::nullopt;
  char* end = nullptr;
  // errno is reset so that a range error from strtol can be told apart from a value left by an
  // earlier call.
  errno = 0;
  const long value = std::strtol(found->second.c_str(), &end, 10);
  // end must sit on the terminator: "12" gives 12, while "12x" or a value beyond int gives none;
  // leading blanks and a sign are still accepted by strtol.
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// A missing header reads as the empty string, which the callers treat as absent.
std::string headerOf(const std::map<std::string, std::string>& headers, const char* name) {
  const auto found = headers.find(name);
  return found != headers.end() ? found->second : std::string();
}

void setSeqStatus(json& events, int code) {
  // Only the first event of a non-empty array carries the code; an object or an empty array is
  // left as it is.
  if (events.is_array() && !events.empty()) events[0]["EventSeqStatus"] = code;
}

// Whether two texts name one rule: a row stored before received rules were kept as libical writes
// them holds the rule as written, while an event built from the received text holds libical's
// writing. Both are compared in the stored spelling; a rule that is refused, as written.
bool sameRule(const std::string& one, const std::string& other) {
  return one == other || calendar::storedRule(one) == calendar::storedRule(other);
}

}  // namespace

// ---- conversion ----

calendar::ComponentPtr CCalendarMgr::EventToVEvent(const EventRecord& event) {
  // ensureIcalReady runs with the install directory before each libical conversion; every
  // converter below makes the same call, directly or through EventsToVCalendar.
  calendar::ensureIcalReady(options_.installDir);
  return calendar::EventToVEvent(event, localZone_);
}

calendar::ComponentPtr CCalendarMgr::EventToVCalendar(const EventRecord& event) {
  // The one event is wrapped in a calendar under its own Method line.
  return EventsToVCalendar({event}, event.Method);
}

calendar::ComponentPtr CCalendarMgr::EventsToVCalendar(const std::vector<EventRecord>& events,
                                                       const std::string& methodLine) {
  calendar::ensureIcalReady(options_.installDir);
  return calendar::EventsToVCalendar(events, methodLine, localZone_);
}

std::string CCalendarMgr::EventToIcalString(const EventRecord& event) {
  // The component returned by EventToVCalendar lives until the end of this statement, so the
  // pointer handed to componentText stays valid while the text is built.
  return calendar::componentText(EventToVCalendar(event).get());
}

std::string CCalendarMgr::EventsToIcalString(const std::vector<EventRecord>& events, const std::string& methodLine) {
  return calendar::componentText(EventsToVCalendar(events, methodLine).get());
}

int CCalendarMgr::MakeMailIcal(const std::string& /*sender*/, const std::string& eventJson, std::string& icalText) {
  // The sender is not used. A JSON array is written as one calendar under METHOD:PUBLISH; a single
  // object keeps its own method. Malformed JSON throws from json::parse; the answer is 0 whenever
  // no exception is thrown.
  const json parsed = json::parse(eventJson);
  if (parsed.is_array()) {
    icalText = EventsToIcalString(parsed.get<std::vector<EventRecord>>(), "METHOD:PUBLISH");
  } else {
    icalText = EventToIcalString(parsed.get<EventRecord>());
  }
  return 0;
}

int CCalendarMgr::ParseIcalString(const std::string& text, std::vector<EventRecord>& events) {
  calendar::ensureIcalReady(options_.installDir);
  // Callers in this file ignore this result and judge by whether any event came back.
  return calendar::ParseIcalString(text, events, localZone_);
}

int CCalendarMgr::IcalStringToJson(const std::string& text, json& out) {
  calendar::ensureIcalReady(options_.installDir);
  return calendar::IcalStringToJson(text, out, localZone_);
}

// ---- imports ----

int CCalendarMgr::storeParsedEvents(int calendarId, const std::vector<EventRecord>& events) {
  // Each event is copied, so the ids written here reach the store but not the caller's vector. The
  // first failing write returns -1 and leaves the rest unwritten; the caller's transaction decides
  // what is kept.
  for (EventRecord event : events) {
    event.CalendarId = calendarId;
    if (store_->CreateVEvent(event) != 0) return -1;
    warnRefusedRule(event, "imported");
    if (event.HasAlarm != 0) {
      // The reminder and the attendees point at the id CreateVEvent has just set, so they are
      // written only after their event.
      event.Alarm.EventId = event.Id;
      if (store_->CreateVAlarm(event.Alarm) != 0) return -1;
    }
    for (AttendeeRecord& attendee : event.Atts) {
      attendee.EventId = event.Id;
      if (store_->CreateAttendees(attendee) != 0) return -1;
    }
    if (options_.afterImportedEventHook) options_.afterImportedEventHook();
  }
  return 0;
}

int CCalendarMgr::CreateVEventByICalString(int calendarId, const std::string& text, int* count) {
  std::vector<EventRecord> events;
  // A text with no events stores nothing and still answers 0 with a count of 0.
  ParseIcalString(text, events);
  // The count is cleared first and set only after the commit, so a failed import reports 0 events.
  if (count != nullptr) *count = 0;
  try {
    CStore::Transaction transaction(*store_);
    // An early return here leaves the transaction without commit().
    if (storeParsedEvents(calendarId, events) != 0) return -1;
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("import into calendar %d failed, errcode : %d  msg: %s", calendarId, e.errorCode(), e.errorMessage());
    return -1;
  }
  if (count != nullptr) *count = static_cast<int>(events.size());
  // An imported reminder may be due soon.
  FlushTimer();
  return 0;
}

int CCalendarMgr::ImportICalFile(CalendarRecord& calendarRecord, const std::string& path, int* count) {
  if (count != nullptr) *count = 0;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    LOG_ERROR("stat %s failed: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  // kMaxImportBytes bounds what is read into memory; directories, devices and pipes are refused by
  // the regular-file test.
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxImportBytes) {
    LOG_ERROR("%s is not a regular file of at most %lld bytes: not imported", path.c_str(),
              static_cast<long long>(kMaxImportBytes));
    return -1;
  }
  std::string text;
  if (!FileUtil::readWholeFile(path, text)) {
    LOG_ERROR("read %s failed: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  try {
    CStore::Transaction transaction(*store_);
    // A calendar with ID 0 is created first, in the same transaction as its events, and
    // CreateCalendar writes its new id back into calendarRecord.
    if (calendarRecord.ID == 0 && store_->CreateCalendar(calendarRecord) != 0) return -1;
    if (CreateVEventByICalString(calendarRecord.ID, text, count) != 0) return -1;
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("import of %s failed, errcode : %d  msg: %s", path.c_str(), e.errorCode(), e.errorMessage());
    return -1;
  }
  FlushTimer();
  return 0;
}

// ---- published calendars ----

int CCalendarMgr::ImportPublishCal(const std::string& sender, const std::string& kind, const std::string& mailId,
                                   const std::string& text) {
  // Answers 0 when imported, 1 when this mail is already listed, 2 when the text holds no events
  // and -1 on failure; the calendar is found through the sender's bare address.
  const std::string owner = calendar::bareAddress(sender);
  if (owner.empty()) {
    LOG_ERROR("published calendar of mail %s without a sender address: not imported", mailId.c_str());
    return -1;
  }
  // Parsed first: a text without events leaves the mail unmarked, so a later try can still import.
  std::vector<EventRecord> events;
  ParseIcalString(text, events);
  if (events.empty()) return 2;

  try {
    // The check and the mark are one step: two deliveries of one mail import it once.
    CStore::Transaction transaction(*store_);
    CalendarRecord target;
    // The first calendar the sender owns receives the events; with none, the id from
    // GetOwnerCalendarId is read, and an id of 0 or an unreadable row fails.
    const std::vector<CalendarRecord> owned = GetCalendarsByOwner(owner);
    if (!owned.empty()) {
      target = owned.front();
      if (dataUrlContains(kind, mailId, target.Data_url)) return 1;
    } else {
      const int id = GetOwnerCalendarId(owner);
      if (id == 0 || store_->GetCalendarById(id, target) != 0) return -1;
    }
    // The mail is marked before its events are written; both are inside the transaction, so a
    // failure below returns before commit().
    dataUrlAppend(kind, mailId, target.Data_url);
    if (store_->ModifyCalendar(target) != 0) return -1;
    for (EventRecord& event : events) {
      std::vector<EventRecord> stored;
      if (!storedEvents(event.Uid, owner, stored)) return -1;
      if (stored.empty()) {
        // A new event is stored without a row id or reminder, in the target calendar.
        event.Id = 0;
        event.HasAlarm = 0;
        event.CalendarId = target.ID;
        if (createEvent(event, "published") != 0) return -1;
        continue;
      }
      const EventRecord& existing = stored.front();
      // Example: with a stored sequence of 3, a published 4 or 3 replaces the stored content, and
      // a published 2 leaves the event as it is; equal sequences rewrite the same values.
      if (existing.Sequence < event.Sequence) {
        LOG_DEBUG("exist seq < import seq update.");
      } else if (existing.Sequence == event.Sequence) {
        LOG_DEBUG("exist seq == import seq update.");
      } else {
        LOG_DEBUG("exist seq > import seq just ignore this event!");
        continue;
      }
      // Only the published content is taken; the row id, method, reminder and attendees stay as
      // already stored.
      event.Id = existing.Id;
      event.Method = existing.Method;
      event.HasAlarm = existing.HasAlarm;
      event.Alarm = existing.Alarm;
      event.HasAttendee = existing.HasAttendee;
      event.Atts = existing.Atts;
      event.CalendarId = target.ID;
      if (changeEvent(event, false, "published") != 0) return -1;
    }
    transaction.commit();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("published calendar of mail %s not imported, errcode : %d  msg: %s", mailId.c_str(), e.errorCode(),
              e.errorMessage());
    return -1;
  }
  FlushTimer();
  return 0;
}

int CCalendarMgr::ExportPublishCal(std::vector<int>& ids, json& out) {
  // Events are looked up one by one; ids with no event, or whose read fails, are dropped from
  // `ids`, so on return `ids` and `out` are parallel. Each exported copy loses its reminder,
  // calendar and row id, and the answer is the number exported.
  std::vector<int> found;
  std::vector<EventRecord> answer;
  for (int id : ids) {
    std::vector<EventRecord> events;
    store_->GetEventByID(id, events);
    if (events.empty()) continue;
    EventRecord event = events.front();
    event.HasAlarm = 0;
    event.CalendarId = 0;
    event.Id = 0;
    answer.push_back(std::move(event));
    found.push_back(id);
  }
  ids = found;
  out = answer;
  return static_cast<int>(answer.size());
}

// ---- invitations ----

bool CCalendarMgr::storedEvents(const std::string& uid, const std::string& account, std::vector<EventRecord>& events) {
  // True when the store read succeeded, which may still find no event; false only on a read error.
  return store_->GetEventByUID(uid, account, events) == 0;
}

// Answers a code and writes it into the first event of `out` as EventSeqStatus: 0 when nothing
// parsed (`out` untouched) or the mail is newer than anything known; for PUBLISH 6 when the sender
// is the account, 5 when already imported, else 0; 4 without a UID; 3 when nothing is stored and
// nothing newer was announced; 2 when a newer version is known; 1 when the stored version stands
// or is replaced.
int CCalendarMgr::GetEventStatus(const std::string& account, const std::string& sender, const std::string& kind,
                                 const std::string& mailId, const std::string& text, json& out) {
  std::vector<EventRecord> parsed;
  ParseIcalString(text, parsed);
  if (parsed.empty()) return 0;
  out = parsed;
  EventRecord& invitation = parsed.front();
  const std::string senderAddress = calendar::bareAddress(sender);

  if (mentions(invitation.Method, "PUBLISH")) {
    int code = 0;
    if (!senderAddress.empty() && senderAddress == calendar::bareAddress(account)) {
      code = 6;
    } else if (!senderAddress.empty()) {
      const std::vector<CalendarRecord> owned = GetCalendarsByOwner(senderAddress);
      if (!owned.empty() && dataUrlContains(kind, mailId, owned.front().Data_url)) code = 5;
    }
    setSeqStatus(out, code);
    return code;
  }
  if (invitation.Uid.empty()) {
    setSeqStatus(out, 4);
    return 4;
  }
  const int ownCalendar = GetOwnerCalendarId(account);
  std::vector<EventRecord> stored;
  // A failed read looks the same here as no stored event.
  storedEvents(invitation.Uid, account, stored);
  const int recorded = GetEventSeq(account, invitation.Uid);
  if (stored.empty()) {
    // With nothing stored, a recorded sequence above the mail's means a later version was
    // announced: recorded 3 and mail 2 give 2; mail 3 gives 3.
    const int code = invitation.Sequence < recorded ? 2 : 3;
    setSeqStatus(out, code);
    return code;
  }
  const EventRecord& existing = stored.front();
  const int latest = std::max(existing.Sequence, recorded);
  const int sequence = invitation.Sequence;
  const bool authoritative = fromOrganizer(existing, senderAddress);
  // latest also counts a sequence a header recorded. Example: stored 2, recorded 3: a mail with 1
  // answers 2; with 3 from the organizer it is stored and answers 1; with 3 from anyone else it
  // answers 1 with the stored event; with 4 it answers 0 and `out` holds the parsed mail.
  if (sequence < latest || (sequence == latest && (sequence == existing.Sequence || !authoritative))) {
    // The stored version stands: shown as current, or as newer than this mail.
    out = json::array({existing});
    const int code = sequence < latest ? 2 : 1;
    setSeqStatus(out, code);
    return code;
  }
  if (sequence == latest) {
    // A header announced this version before the invitation itself was read: store it now.
    setSeqStatus(out, 1);
    // The invitation takes the stored row id and moves into the account's own calendar.
    invitation.Id = existing.Id;
    invitation.CalendarId = ownCalendar;
    changeEvent(invitation, true, "received");
    return 1;
  }
  return 0;
}

int CCalendarMgr::ApplyMailIcalHeaders(const std::string& account, const std::string& from,
                                       const std::map<std::string, std::string>& headers) {
  // Reads METHOD, UID, AttendeeStatus and SEQ; answers 1 only when an attendee's answer changed,
  // else 0. PUBLISH mails and mails without a UID are ignored.
  const std::string method = headerOf(headers, "METHOD");
  const std::string uid = headerOf(headers, "UID");
  const std::string status = headerOf(headers, "AttendeeStatus");
  const std::optional<int> sequence = sequenceOf(headers);
  if (mentions(method, "PUBLISH") || uid.empty()) return 0;

  GetOwnerCalendarId(account);
  std::vector<EventRecord> stored;
  storedEvents(uid, account, stored);
  if (stored.empty()) {
    // With nothing stored, the announced sequence is recorded so GetEventStatus can later tell an
    // older invitation from a current one.
    if (sequence) SetEventSeq(account, uid, *sequence);
    return 0;
  }
  EventRecord event = stored.front();
  const std::string fromAddress = calendar::bareAddress(from);
  const bool authoritative = fromOrganizer(event, fromAddress);
  // A newer REQUEST from the organizer records its sequence and clears the answers but leaves the
  // stored Sequence as it was; GetEventStatus stores the new version once the invitation text is
  // read.
  if (sequence && event.Sequence < *sequence && mentions(method, "REQUEST") && authoritative) {
    SetEventSeq(account, uid, *sequence);
    clearAnswers(event);
    ModifyVEvent(event, true);
  }
  // A CANCEL from the organizer keeps the event, without answers or reminder, under METHOD:CANCEL.
  if (mentions(method, "CANCEL") && authoritative) {
    clearAnswers(event);
    event.HasAlarm = 0;
    event.Method = "METHOD:CANCEL";
    ModifyVEvent(event, true);
  }
  // A reply counts only for the stored sequence. Example: stored 2, SEQ 2 and AttendeeStatus
  // ACCEPTED: the first attendee at the sender's address with another answer takes ACCEPTED, is
  // saved, and 1 is returned; SEQ 1 changes nothing.
  if (!status.empty() && sequence && event.Sequence == *sequence && !fromAddress.empty()) {
    for (AttendeeRecord& attendee : event.Atts) {
      if (calendar::bareAddress(attendee.Email) != fromAddress || attendee.Partstat == status) continue;
      attendee.Partstat = status;
      ModifyVEvent(event, true);
      return 1;
    }
  }
  return 0;
}

int CCalendarMgr::SaveMailEvent(const std::string& account, json& eventJson) {
  // Read whole before anything is written: a JSON that is not an event throws to the caller.
  const std::string method = eventJson.at("Method").get<std::string>();
  const std::string uid = eventJson.at("Uid").get<std::string>();
  // Status is read only to reject an event JSON that lacks it or holds it as something other than
  // a string.
  eventJson.at("Status").get<std::string>();
  // PUBLISH events are not stored here and answer 0.
  if (mentions(method, "PUBLISH")) return 0;
  EventRecord event = eventJson.get<EventRecord>();

  const int ownCalendar = GetOwnerCalendarId(account);
  std::vector<EventRecord> stored;
  storedEvents(uid, account, stored);
  if (stored.empty()) {
    event.Id = 0;
    event.CalendarId = ownCalendar;
    // The JSON is told the calendar the event goes into; its ID is written as 0, as the row has no
    // id yet.
    eventJson["ID"] = 0;
    eventJson["CalendarId"] = ownCalendar;
    return createEvent(event, "mailed");
  }
  const EventRecord& existing = stored.front();
  event.Id = existing.Id;
  event.CalendarId = existing.CalendarId;
  eventJson["ID"] = event.Id;
  eventJson["CalendarId"] = event.CalendarId;
  // An older version is ignored, with answer 0, unless its method mentions REPLY.
  if (event.Sequence < existing.Sequence && !mentions(method, "REPLY")) return 0;
  // A cancellation drops the answers and the reminder before the stored row is changed.
  if (mentions(method, "CANCEL")) {
    clearAnswers(event);
    event.HasAlarm = 0;
  }
  return changeEvent(event, true, "mailed");
}

int CCalendarMgr::GetNextSequence(const std::string& account, const std::string& eventJson) {
  // Answers the sequence to send: 0 without a UID or stored event, -1 when the read fails, the
  // stored sequence when start, end, all-day flag, location, description, summary and rule all
  // match and the method is no cancellation, and one more otherwise. Example: stored 4 with a new
  // summary gives 5. Malformed JSON throws from json::parse.
  const EventRecord event = json::parse(eventJson).get<EventRecord>();
  if (event.Uid.empty()) return 0;
  std::vector<EventRecord> stored;
  const int result = store_->GetEventByUID(event.Uid, account, stored);
  if (result != 0 || stored.empty()) return result;
  const EventRecord& existing = stored.front();
  const bool unchanged = event.DTStart == existing.DTStart && event.DTEnd == existing.DTEnd &&
                         event.AllDay == existing.AllDay && event.Location == existing.Location &&
                         event.Description == existing.Description && event.Summary == existing.Summary &&
                         sameRule(event.RRule, existing.RRule);
  return unchanged && !mentions(event.Method, "CANCEL") ? existing.Sequence : existing.Sequence + 1;
}
