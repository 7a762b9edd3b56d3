#pragma once
// Fills the json_interface table at start-up with the functions the subsystems below offer.

class json_interface_impl;

// The nineteen calendar functions, in their fixed order; results are ignored.
void RegisterCalendarJsonFuncs(json_interface_impl* jsonInterface);

// Everything the server offers through json_interface: the calendar functions, then "IsAutoRun",
// "CancelSendMail" and "RegisterDeviceChangeNotify", in this order. A taken name keeps its handler.
void RegisterJsonFuncs(json_interface_impl* jsonInterface);
