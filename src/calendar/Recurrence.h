#pragma once
// The occurrences of a recurrence rule inside a time window.
//
// A rule runs on the wall clock of its event's zone: a weekly 09:00 meeting in Berlin stays at
// 09:00 Berlin time across Berlin's change to summer time, wherever it is seen from, and a weekly
// Monday 07:00 meeting in Shanghai stays on Mondays although it starts on Sunday in UTC. All-day
// series run on dates, so that an UNTIL date includes its own day. Each occurrence is then turned
// into seconds since 1970 (UTC).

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

// The clock a rule is expanded on.
struct RecurrenceClock {
  const icaltimezone* zone = nullptr;  // the event's zone; null means UTC
  bool allDay = false;                 // the rule steps through dates of that zone
};

struct RecurrenceLimits {
  std::size_t maxSteps = 0;        // occurrences walked, in the window or before it
  std::size_t maxOccurrences = 0;  // occurrences handed to the caller
};

struct RecurrenceResult {
  bool ruleAccepted = false;
  bool capped = false;      // the walk stopped at the step limit
  bool overflowed = false;  // more occurrences of the window were left than the limit took
  std::size_t steps = 0;
  std::size_t taken = 0;
};

// The eight-digit local dates of an ExDate text ("20260302,20260309").
std::set<std::string> excludedDates(const std::string& exDate);

// Whether the expansion of the rule reaches a window without walking the occurrences before it; a
// rule that is walked from its first occurrence (COUNT, BYSETPOS, ...) is not.
bool startsNearWindow(const std::string& rrule, bool allDay);

// Calls `take` with the start (UTC seconds) of each occurrence of the rule `rrule` (the RRULE
// value) of an event starting at `dtStart` and lasting `duration` seconds that overlaps the
// window, in time order, leaving out occurrences whose date in `dateZone` (UTC when null) is in
// `excluded`.
RecurrenceResult expandRecurrence(const std::string& rrule, std::int64_t dtStart, std::int64_t duration,
                                  RecurrenceClock clock, const icaltimezone* dateZone, RecurrenceWindow window,
                                  const std::set<std::string>& excluded, RecurrenceLimits limits,
                                  const std::function<void(std::int64_t)>& take);

}  // namespace calendar
