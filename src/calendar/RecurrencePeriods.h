#pragma once
// The dates one period of a monthly or yearly rule expands to (RFC 5545, 3.3.10): BYMONTH,
// BYWEEKNO, BYYEARDAY, BYMONTHDAY and BYDAY expand or limit as the rule's frequency says, and
// without parts naming days the period keeps the start's day (and a yearly rule the start's month).

#include <libical/ical.h>

#include <cstdint>
#include <vector>

#include "calendar/RecurrenceDates.h"

namespace calendar {

// The dates (days since 1970-01-01), ascending, of the month `month` of `year` for a monthly rule,
// or of `year` for a yearly one (`month` unused), of a rule starting on `start`.
std::vector<std::int64_t> periodDates(const struct icalrecurrencetype& rule, int year, int month,
                                      const dates::WallFields& start);

}  // namespace calendar
