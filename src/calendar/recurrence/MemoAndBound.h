#pragma once
// Where a walk of a recurrence rule stands, and what it keeps of that in the series' memo: both the
// walk through steps (daily and finer rules) and the one through periods (weekly and coarser) keep
// their resume point, their end and their step bound here.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include "calendar/recurrence/ExpandRecurrence.h"

namespace calendar {

// A point of a walk: the step (or period) it looks at next, the instances found before it (for
// COUNT), the start of the last of them, and the steps looked at since an instance was last found.
struct WalkPoint {
  std::int64_t step = 0;
  std::uint64_t counted = 0;
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  std::size_t idle = 0;
};

// One walk's use of a memo (null: none). A walk of a counted rule from its first occurrence goes on
// from the furthest remembered point before what its window needs, and remembers the furthest point
// it passed before that; any walk that ran out remembers where, so that a later window after it
// needs no walk.
class WalkMemo {
 public:
  WalkMemo(RecurrenceMemo* memo, bool counted) : memo_(memo), counted_(counted) {}

  // Whether the memo knows that nothing is listed from `from` on (the walk ended before it); then
  // `result` says whether the step bound ended it.
  bool endedBefore(std::int64_t from, RecurrenceResult& result) const {
    if (memo_ == nullptr || !memo_->ended || from <= memo_->endAt) return false;
    result.capped = memo_->capped;
    return true;
  }

  // Puts into `point` the furthest remembered point the walk may go on from: `usable(step)` tells
  // whether every instance of the steps (or periods) before `step` starts before what the window
  // needs. False (and `point` unchanged) when the walk is not counted or no point is usable.
  bool resume(WalkPoint& point, const std::function<bool(std::int64_t step)>& usable);

  // Notes a point the walk reached: every instance of the steps before it starts before what the
  // window needs.
  void pass(const WalkPoint& point) {
    if (counted_ && point.step > reached_.step) reached_ = point;
  }

  // Writes what the walk learnt: the furthest point passed, and the end when the walk ran out
  // (`ended`: COUNT, UNTIL or the year 9999) or, for a walk from the first occurrence, when the step
  // bound stopped it (`capped`), which then stops it at the same point every time. Nothing after
  // `endAt` is listed.
  void finish(bool ended, bool capped, std::int64_t endAt) const;

 private:
  RecurrenceMemo* memo_;
  bool counted_;
  WalkPoint reached_;
};

// Counts the instances `from` up to `to` (exclusive) of one step or period, which lie before the
// window, without producing them; `noteLast(n)` records the n-th as the last one counted. False when
// COUNT (`count`, 0 for none) runs out among them: the point then holds COUNT instances, the last
// of them recorded.
template <typename NoteLast>
bool countPassedOver(WalkPoint& point, std::int64_t from, std::int64_t to, std::uint64_t count,
                     const NoteLast& noteLast) {
  assert(from <= to);
  const auto passed = static_cast<std::uint64_t>(to - from);
  if (count != 0 && point.counted + passed >= count) {
    if (point.counted < count) noteLast(from + static_cast<std::int64_t>(count - point.counted) - 1);
    point.counted = count;
    return false;
  }
  point.counted += passed;
  if (to > from) noteLast(to - 1);
  return true;
}

// Records that the rule lists nothing at all, so that later expansions need not find it out again.
inline void rememberNothingComes(RecurrenceMemo* memo) {
  if (memo == nullptr) return;
  memo->ended = true;
  memo->capped = false;
  memo->endAt = std::numeric_limits<std::int64_t>::min();
}

// Whether the step bound stops the walk at `point`: it has looked at `maxSteps` steps in a row
// without finding any instance, counted or listed. Otherwise the step is counted as looked at.
inline bool boundStops(WalkPoint& point, RecurrenceLimits limits, RecurrenceResult& result) {
  if (point.idle >= limits.maxSteps) {
    result.capped = true;
    return true;
  }
  ++point.idle;
  ++result.steps;
  return false;
}

}  // namespace calendar
