/*
 * Adapts the calendar manager singleton to the store's SendCalendar interface: each override
 * forwards to CCalendarMgr::getInstance(), and registerSendCalendar hands one shared instance to
 * the store.
 */
#include "calendar/SendCalendarBridge.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "calendar/CCalendarMgr.h"
#include "store/SendCalendar.h"

namespace calendar {
namespace {

class CalendarForSending : public SendCalendar {
 public:
  int MakeMailIcal(const std::string& sender, const std::string& eventJson, std::string& icalText) override {
    return CCalendarMgr::getInstance()->MakeMailIcal(sender, eventJson, icalText);
  }
  int GetNextSequence(const std::string& account, const std::string& eventJson) override {
    return CCalendarMgr::getInstance()->GetNextSequence(account, eventJson);
  }
  int SaveMailEvent(const std::string& account, const std::string& eventJson) override {
    // The event text is parsed first; a malformed text throws nlohmann's parse error out of this
    // method.
    nlohmann::json event = nlohmann::json::parse(eventJson);
    return CCalendarMgr::getInstance()->SaveMailEvent(account, event);
  }
};

}  // namespace

void registerSendCalendar() { send_calendar::registerCalendar(std::make_shared<CalendarForSending>()); }

}  // namespace calendar
