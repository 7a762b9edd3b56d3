#pragma once
// Hands the calendar's invitation steps to the store's sending; called once at start-up.

namespace calendar {

void registerSendCalendar();

}  // namespace calendar
