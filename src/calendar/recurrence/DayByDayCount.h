#pragma once
// The occurrences of the steps of a daily or finer rule, counted day by day without visiting each
// step: a counted rule whose window lies far from DTSTART needs the number of occurrences before
// it, not the occurrences themselves.
//
// Whether a date passes the rule's date parts repeats every 400 years (146,097 days), so it is read
// from one table of that cycle. Steps through elapsed time read the zone's wall clock with one offset
// for a whole span in which the offset holds; within a wall-clock day such steps are every `step`
// seconds from some second of the day, and the seconds of the day the time parts keep are counted by
// their residue modulo the step from one table of the day's 86,400 seconds. A step of a day or more
// is counted one by one. Dates of another calendar scale follow no Gregorian cycle: a rule of one
// says for each day whether it passes, and the days are read one by one.

#include <libical/ical.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "calendar/recurrence/DateArithmetic.h"

namespace calendar {

struct StepLine {
  std::int64_t start = 0;  // the position of step 0: an instant, or a wall-clock time without `zone`
  std::int64_t step = 1;   // seconds between steps
  // The zone whose wall clock steps through elapsed time read; null when positions are wall times.
  const icaltimezone* zone = nullptr;
  bool allDay = false;         // a date counts once, however many steps fall on it
  std::uint64_t perStep = 1;   // occurrences of a kept step (of a kept date, all-day)
};

class StepCounter {
 public:
  // `datePasses` tells whether a date passes the date parts; `timePasses` (null: every second)
  // whether a second of the day passes the time parts that keep steps. `dayPasses`, when given,
  // tells it instead for a day (days since 1970) of a rule whose dates follow no Gregorian cycle.
  StepCounter(const StepLine& line, const std::function<bool(const dates::WallFields&)>& datePasses,
              const std::function<bool(int)>& timePasses,
              std::function<bool(std::int64_t)> dayPasses = nullptr);

  struct Reached {
    std::int64_t step = 0;         // the first step not counted
    std::uint64_t occurrences = 0;  // of the steps from `from` up to `step`
  };
  // Counts from step `from` on, whole days at a time, up to `to` at most and stopping before the day
  // at which `budget` occurrences would be reached.
  Reached count(std::int64_t from, std::int64_t to, std::uint64_t budget);

 private:
  void buildCycle(const std::function<bool(const dates::WallFields&)>& datePasses);
  bool dayPasses(std::int64_t day) const;
  // Counts the passing days from `day` up to `lastDay` (exclusive), each holding `perDay`
  // occurrences, stopping before the day at which `budget` would be reached; returns that day.
  std::int64_t countDaysOneByOne(std::int64_t day, std::int64_t lastDay, std::int64_t perDay, std::uint64_t budget,
                                 Reached& reached) const;
  // Days from `first` up to `end` (exclusive) that pass the date parts.
  std::int64_t passingDays(std::int64_t first, std::int64_t end) const;
  std::int64_t passingBefore(std::int64_t day) const;
  // Counts whole days from `day` (whose first step is the walk's) at once where every day of a
  // span holds the same steps: returns the first day not counted (`day` when none is).
  std::int64_t countWholeDays(std::int64_t day, std::int64_t into, std::int64_t lastDay, std::uint64_t budget,
                              Reached& reached) const;
  // Steps from the second `first` of a day every `step` seconds, before the second `end`, that the
  // time parts keep.
  std::int64_t keptSeconds(std::int64_t first, std::int64_t end) const;
  // The first instant after `instant`, and not after `limit`, at which the zone's offset differs.
  std::int64_t offsetChange(std::int64_t instant, int offset, std::int64_t limit) const;

  StepLine line_;
  std::function<bool(std::int64_t)> dayRule_;  // set: no cycle table, each day is asked
  std::int64_t steadyBefore_ = std::numeric_limits<std::int64_t>::min();  // no offset changes before it
  const std::int64_t cycleStart_ = dates::daysFromCivil(2000, 1, 1);
  std::vector<bool> cycleDays_;  // whether each day of a cycle from `cycleStart_` passes
  std::vector<std::int32_t> passingBefore_;  // days of the cycle before each that pass
  // Every day of a span holds the same steps: they come every `step` seconds from the same second
  // of the day (a step that divides a day), or each date counts once (all-day, a step of a day at most).
  bool uniformDays_ = false;
  bool timeLimited_ = false;
  std::vector<bool> keptSecond_;
  // Kept seconds of the day at or before each second, of its residue modulo the step.
  std::vector<std::int32_t> keptByResidue_;
};

}  // namespace calendar
