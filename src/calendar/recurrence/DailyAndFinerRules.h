#pragma once
// The expansion of daily and finer rules (and of the rules WalkChoice.h takes as such), step by
// step: an elapsed-time rule's steps are instants DTSTART + k x INTERVAL x its unit, a daily (or
// all-day) rule's steps wall-clock times of the event's zone. The first step of the window is
// computed rather than walked to, a step failing a part skips to the next that can pass it, a
// step's starts are found by their index in the product of its time lists, and a counted rule
// counts the occurrences before the window day by day (DayByDayCount.h).

#include <libical/ical.h>

#include <cstdint>
#include <functional>

#include "calendar/recurrence/ExpandRecurrence.h"

namespace calendar {

// Whether the step walk counts the rule's occurrences from the first one to reach a window (a rule
// with COUNT and a limiting part, or an all-day series with COUNT).
bool stepsCountedFromFirst(const struct icalrecurrencetype& rule, bool allDay);

// `clock.zone` is the event's zone (not null: UTC is a zone).
RecurrenceResult expandSteps(const struct icalrecurrencetype& rule, std::int64_t dtStart, std::int64_t duration,
                             RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                             const ExcludedDates& excluded, RecurrenceLimits limits,
                             const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo);

}  // namespace calendar
