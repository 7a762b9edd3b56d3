#pragma once
// The calendar's side of the hand-over of received mail: reading calendar parts into the facts
// the hand-over needs, and the manager's rules for invitations, replies and cancellations.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/CalendarHandover.h"

class CCalendarMgr;

class CalendarMailHandover : public calendar_handover::CalendarMail {
 public:
  // `manager` gives the calendar manager to work with when a mail comes (the process's by default).
  explicit CalendarMailHandover(std::function<CCalendarMgr*()> manager = {});

  std::vector<calendar_handover::MailEvent> parseEvents(const std::string& text) override;
  void saveMailEvent(const std::string& account, const std::string& eventJson) override;
  void applyMailIcalHeaders(const std::string& account, const std::string& from,
                            const std::map<std::string, std::string>& headers) override;

 private:
  std::function<CCalendarMgr*()> manager_;
};

// Registers the process's calendar with the hand-over; called once at start-up.
void registerCalendarMailHandover();
