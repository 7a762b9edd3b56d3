#pragma once
// The occurrences of the steps of a daily or finer rule, counted day by day without visiting each
// step: a counted rule whose window lies far from DTSTART needs the number of occurrences before
// it, not the occurrences themselves.
//
// Whether a date passes the rule's date parts repeats every 400 years (146,097 days), so it is read
// from one table of that cycle, made once for the process for each set of date parts. Steps through
// elapsed time read the zone's wall clock with one offset for a whole span in which the offset
// holds; within a wall-clock day such steps are every `step` seconds from some second of the day,
// and the seconds of the day the time parts keep are counted by their residue modulo the step from
// one table of the day's 86,400 seconds. A step of a day or more is counted one by one. Dates of
// another calendar scale follow no Gregorian cycle: a rule of one says which days of a run (a month
// of its scale) pass, and the days are counted a run at a time.

#include <libical/ical.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "calendar/recurrence/DateArithmetic.h"

namespace calendar {

// Which days of a 400-year Gregorian cycle pass a rule's date parts, with how many pass before each.
// Rules with the same date parts share one: the process keeps the few last used.
class DayCycle {
 public:
  static constexpr std::int64_t kDays = 146097;

  // The cycle of the date parts `key` names (any text that tells sets of date parts apart), made
  // with `datePasses` unless it is kept already; `made` tells whether it was made now.
  static std::shared_ptr<const DayCycle> of(const std::string& key,
                                            const std::function<bool(const dates::WallFields&)>& datePasses,
                                            bool& made);

  explicit DayCycle(const std::function<bool(const dates::WallFields&)>& datePasses);

  // Whether the day `day` (days since 1970-01-01) passes.
  bool passes(std::int64_t day) const;
  // The passing days from `first` up to `end` (exclusive).
  std::int64_t passingDays(std::int64_t first, std::int64_t end) const;

 private:
  std::int64_t passingBefore(std::int64_t day) const;

  const std::int64_t start_ = dates::daysFromCivil(2000, 1, 1);
  std::vector<std::uint64_t> bits_;     // bit i % 64 of word i / 64: whether day i of the cycle passes
  std::vector<std::int32_t> wordsBefore_;  // the passing days before each word
};

// Days from one on up to `end` (fewer than 64 of them) and which of them pass a rule's date parts
// (bit i: the i-th day).
struct DayRun {
  std::int64_t end = 0;
  std::uint64_t passing = 0;
};

// Which days pass a rule's date parts: a Gregorian rule's from its cycle, another scale's a run of
// days (from a day to the end of its month) at a time.
struct DayRule {
  std::shared_ptr<const DayCycle> cycle;
  std::function<DayRun(std::int64_t day)> runFrom;
  bool cycleMade = false;  // the cycle was made for this count
};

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
  // `days` tells which days pass the date parts; `timePasses` (null: every second) whether a second
  // of the day passes the time parts that keep steps.
  StepCounter(const StepLine& line, DayRule days, const std::function<bool(int)>& timePasses);

  struct Reached {
    std::int64_t step = 0;         // the first step not counted
    std::uint64_t occurrences = 0;  // of the steps from `from` up to `step`
  };
  // Counts from step `from` on, whole days at a time, up to `to` at most and stopping before the day
  // at which `budget` occurrences would be reached.
  Reached count(std::int64_t from, std::int64_t to, std::uint64_t budget);

  // The days the counts went over, one by one or many at once, with those read to make the cycle
  // when it was made for this counter.
  std::uint64_t daysCounted() const { return daysCounted_; }

 private:
  bool dayPasses(std::int64_t day);
  // The run of days from `day` on, read once for consecutive days.
  const DayRun& runAt(std::int64_t day);
  // Counts the passing days from `day` up to `lastDay` (exclusive) a run at a time, each holding
  // `perDay` occurrences, stopping before the day at which `budget` would be reached; returns that
  // day.
  std::int64_t countDaysByRuns(std::int64_t day, std::int64_t lastDay, std::int64_t perDay, std::uint64_t budget,
                               Reached& reached);
  // Counts whole days from `day` (whose first step is the walk's) at once where every day of a
  // span holds the same steps: returns the first day not counted (`day` when none is).
  std::int64_t countWholeDays(std::int64_t day, std::int64_t into, std::int64_t lastDay, std::uint64_t budget,
                              Reached& reached);
  // Steps from the second `first` of a day every `step` seconds, before the second `end`, that the
  // time parts keep.
  std::int64_t keptSeconds(std::int64_t first, std::int64_t end) const;
  // The first instant after `instant`, and not after `limit`, at which the zone's offset differs.
  std::int64_t offsetChange(std::int64_t instant, int offset, std::int64_t limit) const;

  StepLine line_;
  DayRule days_;
  // `run_` covers the days from `runStart_` up to its end; none before a run is read.
  std::int64_t runStart_ = std::numeric_limits<std::int64_t>::max();
  DayRun run_;
  std::uint64_t daysCounted_ = 0;
  std::int64_t steadyBefore_ = std::numeric_limits<std::int64_t>::min();  // no offset changes before it
  // Every day of a span holds the same steps: they come every `step` seconds from the same second
  // of the day (a step that divides a day), or each date counts once (all-day, a step of a day at most).
  bool uniformDays_ = false;
  bool timeLimited_ = false;
  std::vector<bool> keptSecond_;
  // Kept seconds of the day at or before each second, of its residue modulo the step.
  std::vector<std::int32_t> keptByResidue_;
};

}  // namespace calendar
