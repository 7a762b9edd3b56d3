#pragma once
// The onsets one RRULE of a VTIMEZONE's observance gives, worked out only where they are asked.
// A rule's instances in its period k + C are those of its period k moved by whole Gregorian cycles
// (C periods: 400 years, 4800 months, 20871 weeks or 146097 days, whatever the interval), so that
// one walk over C periods, counting, tells where every instance of any period lies: where a COUNT
// ends and which earlier period holds the latest instance before an instant take the same few
// steps however rare the rule's instances are. The walk is taken the first time the count of
// instances is needed, once, whichever thread asks.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zoneinfo {

// An RRULE of an observance, in the terms its onsets are worked out in.
struct OnsetRule {
  enum class Step { kYear, kMonth, kWeek, kDay };
  Step step = Step::kYear;
  int interval = 1;
  std::vector<int> months;                     // BYMONTH, 1-12
  std::vector<int> monthDays;                  // BYMONTHDAY, -31 to 31 but 0
  std::vector<std::pair<int, int>> weekdays;   // BYDAY: (position, 0 Sunday .. 6); position 0 for every one
  int weekStart = 1;                           // WKST, 0 Sunday .. 6
  std::int64_t until = INT64_MAX;              // the last onset instant the rule lets in
  int count = 0;                               // COUNT, 0 for none
};

class RulePeriods;  // how the rule's periods and their instances lie (RuleOnsets.cpp)
struct RuleCycle;   // the counts of its instances over one cycle of periods

class RuleOnsets {
 public:
  // `rule` of an observance whose DTSTART is the wall-clock time `startWall` (its fields read as
  // UTC) and whose onsets are wall-clock times less `offsetFrom`. Nothing is worked out here.
  RuleOnsets(OnsetRule rule, std::int64_t startWall, int offsetFrom);
  RuleOnsets(RuleOnsets&&) noexcept;
  RuleOnsets& operator=(RuleOnsets&&) noexcept;
  ~RuleOnsets();

  // The latest onset of the rule at or before `instant` (DTSTART counts as an instance when the
  // rule names its day), none when every one is later. Safe from any number of threads at once.
  std::optional<std::int64_t> latestAtOrBefore(std::int64_t instant) const;

 private:
  struct Lazy;

  // The counts, worked out the first time they are asked.
  const RuleCycle& cycle() const;
  RuleCycle countCycle() const;
  // The wall-clock time of period `k`'s latest instance at or before `wallBound`, not before DTSTART.
  std::optional<std::int64_t> latestIn(std::int64_t k, std::int64_t wallBound) const;
  // The wall-clock time of the latest instance of the periods [first, end), not before DTSTART.
  std::optional<std::int64_t> latestOf(std::int64_t first, std::int64_t end) const;

  OnsetRule rule_;
  std::int64_t startWall_;
  int offsetFrom_;
  std::unique_ptr<const RulePeriods> periods_;
  std::unique_ptr<Lazy> lazy_;  // the counts of one cycle, once asked
};

}  // namespace zoneinfo
