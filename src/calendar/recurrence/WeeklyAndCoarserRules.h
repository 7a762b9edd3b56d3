#pragma once
// The expansion of weekly, monthly and yearly rules, period by period (see PeriodRule), on the
// wall clock of the event's zone. Only the periods that can reach the window are looked at (a rule
// with COUNT counts the instances of those before from one cycle of its periods, without producing
// them), and in each only the instances from the window's start on are produced, in time order.

#include <libical/ical.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "calendar/recurrence/ExpandRecurrence.h"

namespace calendar {

struct PeriodWalkRule {
  const struct icalrecurrencetype* rule = nullptr;
  std::int64_t until = 0;  // the last instant UNTIL lets in
};

RecurrenceResult expandPeriods(const PeriodWalkRule& walkRule, std::int64_t dtStart, std::int64_t duration,
                               RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                               const ExcludedDates& excluded, RecurrenceLimits limits,
                               const std::function<void(std::int64_t)>& take, RecurrenceMemo* memo);

}  // namespace calendar
