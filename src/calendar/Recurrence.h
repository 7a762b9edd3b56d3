#pragma once
// The occurrences of a recurrence rule inside a time window.
//
// Rules are expanded on the wall clock of the calendar's local zone, the way the user sees the
// event: a weekly Monday 07:00 meeting in Shanghai stays on Mondays although it starts on Sunday
// in UTC, and a 09:00 meeting in Berlin stays at 09:00 across the change to summer time. Each
// occurrence is then turned into seconds since 1970 (UTC).

#include <libical/ical.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace calendar {

struct RecurrenceWindow {
  std::int64_t start = 0;  // an occurrence still lasting at `start` counts
  std::int64_t end = 0;    // an occurrence starting exactly at `end` counts
};

struct RecurrenceResult {
  bool ruleAccepted = false;
  bool capped = false;  // the walk stopped at the step limit
  std::size_t steps = 0;
};

// The eight-digit local dates of an ExDate text ("20260302,20260309").
std::set<std::string> excludedDates(const std::string& exDate);

// Calls `take` with the start (UTC seconds) of each occurrence of the rule `rrule` (the RRULE
// value) of an event starting at `dtStart` and lasting `duration` seconds that overlaps the
// window, in time order, leaving out occurrences whose local date is in `excluded`. At most
// `maxSteps` occurrences are walked. `zone` null means UTC.
RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  const icaltimezone* zone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, std::size_t maxSteps,
                                  const std::function<void(std::int64_t)>& take);

}  // namespace calendar
