#pragma once
// Events the calendar's timed drivers create the same way.

#include <cstdlib>
#include <ctime>
#include <string>

#include "CalendarBenchSupport.h"
#include "calendar/CCalendarMgr.h"
#include "calendar/Timer.h"

namespace calbench {

// Creates one plain event with a reminder, an hour from now; the process's CPU seconds from the
// create until the timer is idle again. Exits with 2 when the create fails.
inline double createOnePlainEvent(CCalendarMgr& manager, const std::string& uid) {
  EventRecord event;
  event.Uid = uid;
  event.Summary = "Plain meeting";
  event.CalendarId = 1;
  event.DTStart = std::time(nullptr) + 3600;
  event.DTEnd = event.DTStart + 1800;
  event.HasAlarm = 1;
  event.Alarm.Trigger = "TRIGGER:-PT15M";
  event.Alarm.ActionType = "ACTION:DISPLAY";
  manager.timer()->WaitUntilIdle();
  const double before = processCpuSeconds();
  if (manager.CreateVEvent(event) != 0) std::exit(2);
  manager.timer()->WaitUntilIdle();
  return processCpuSeconds() - before;
}

}  // namespace calbench
