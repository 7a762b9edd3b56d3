/*
 * Registers named handlers with the json interface: each entry of the calendar table in its order,
 * then three server functions.
 */
#include "rpc/JsonFuncRegistration.h"

#include "calendar/CalendarJsonFuncs.h"
#include "rpc/json_interface_impl.h"

void RegisterCalendarJsonFuncs(json_interface_impl* jsonInterface) {
  // Each entry supplies its name and handler; what RegisterJsonFunc returns is not looked at.
  for (const CalendarJsonFunc& func : calendarJsonFuncs()) {
    jsonInterface->RegisterJsonFunc(func.name, func.handler);
  }
}

void RegisterJsonFuncs(json_interface_impl* jsonInterface) {
  RegisterCalendarJsonFuncs(jsonInterface);
  jsonInterface->RegisterJsonFunc("IsAutoRun", &IsAutoRun);
  jsonInterface->RegisterJsonFunc("CancelSendMail", &CancelSendMail);
  jsonInterface->RegisterJsonFunc("RegisterDeviceChangeNotify", &RegisterDeviceChangeNotify);
}
