#pragma once
// What sending needs of the calendar: the iCalendar text of an invitation, the sequence number an
// invitation must carry, and the record of an invitation that went out. The calendar sits above
// the store, so it registers itself here at start-up; until it has, invitations go out without a
// calendar part and nothing is recorded.

#include <memory>
#include <string>

class SendCalendar {
 public:
  virtual ~SendCalendar() = default;
  // The iCalendar text of the event (or list of events) in `eventJson`; empty text when none.
  virtual int MakeMailIcal(const std::string& sender, const std::string& eventJson, std::string& icalText) = 0;
  // The sequence number the next invitation of the event must carry; 0 when the event is unknown.
  virtual int GetNextSequence(const std::string& account, const std::string& eventJson) = 0;
  // Records the event of an invitation the account has sent.
  virtual int SaveMailEvent(const std::string& account, const std::string& eventJson) = 0;
};

namespace send_calendar {

// Replaces the registered calendar; null removes it.
void registerCalendar(std::shared_ptr<SendCalendar> calendar);
// Null while no calendar is registered.
std::shared_ptr<SendCalendar> calendar();

}  // namespace send_calendar
