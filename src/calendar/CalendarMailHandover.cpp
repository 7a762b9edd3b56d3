/*
 * Adapts the calendar manager to the mail hand-over interface: each call fetches the manager from
 * the stored function and forwards to it. parseEvents turns calendar text into event records and
 * reduces each to its uid, method, sequence, attendee address and status pairs, and its full JSON,
 * which saveMailEvent later takes back. Without a given function the process's singleton is used.
 */
#include "calendar/CalendarMailHandover.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "calendar/CCalendarMgr.h"

// An empty function is replaced here, so manager_ is never empty after construction.
CalendarMailHandover::CalendarMailHandover(std::function<CCalendarMgr*()> manager)
    : manager_(manager ? std::move(manager) : [] { return CCalendarMgr::getInstance(); }) {}

std::vector<calendar_handover::MailEvent> CalendarMailHandover::parseEvents(const std::string& text) {
  std::vector<EventRecord> events;
  manager_()->ParseIcalString(text, events);
  std::vector<calendar_handover::MailEvent> found;
  for (const EventRecord& event : events) {
    calendar_handover::MailEvent mailEvent;
    mailEvent.uid = event.Uid;
    mailEvent.method = event.Method;
    mailEvent.sequence = event.Sequence;
    for (const AttendeeRecord& attendee : event.Atts) mailEvent.attendees.emplace_back(attendee.Email, attendee.Partstat);
    mailEvent.json = calendar::dumpJson(nlohmann::json(event));
    found.push_back(std::move(mailEvent));
  }
  return found;
}

void CalendarMailHandover::saveMailEvent(const std::string& account, const std::string& eventJson) {
  // Throws when the text is not JSON, before the manager is called.
  nlohmann::json event = nlohmann::json::parse(eventJson);
  manager_()->SaveMailEvent(account, event);
}

void CalendarMailHandover::applyMailIcalHeaders(const std::string& account, const std::string& from,
                                                const std::map<std::string, std::string>& headers) {
  manager_()->ApplyMailIcalHeaders(account, from, headers);
}

void registerCalendarMailHandover() {
  calendar_handover::registerCalendarMail(std::make_shared<CalendarMailHandover>());
}
