/*
 * Keeps the resume points and end that walks of one series share between expansions. Points sit in
 * a fixed set of places, where step 0 marks a free place, and each carries a `used` stamp drawn
 * from the memo's `uses` counter. `rememberPoint` stores a point, and `keepLearnt` merges a whole
 * memo into another. A walk calls `resume` first, then `pass` as it goes, and `finish` once at the
 * end, which writes back the furthest point reached and any end.
 */
#include "calendar/recurrence/MemoAndBound.h"

#include <algorithm>

namespace calendar {

namespace {

using Point = RecurrenceMemo::Point;

// Keeps `point` among the memo's points: in place of one of the same step, in a free place, or in
// place of the least recently used one when that was used before it.
void rememberPoint(RecurrenceMemo& memo, const Point& point) {
  auto& points = memo.points;
  // A point of the same step only raises its stamp: its counts stay as they are.
  const auto same = std::find_if(points.begin(), points.end(), [&](const Point& p) { return p.step == point.step; });
  if (same != points.end()) {
    same->used = std::max(same->used, point.used);
    return;
  }
  const auto free = std::find_if(points.begin(), points.end(), [](const Point& p) { return p.step == 0; });
  if (free != points.end()) {
    *free = point;
    return;
  }
  const auto oldest =
      std::min_element(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.used < b.used; });
  // When every place is full and `point` is no newer than the oldest, `point` is dropped: with
  // stamps 3, 5, 7 and a point stamped 2, nothing changes.
  if (oldest->used < point.used) *oldest = point;
}

}  // namespace

bool RecurrenceMemo::holdsPoint() const {
  return std::any_of(points.begin(), points.end(), [](const Point& p) { return p.step != 0; });
}

void keepLearnt(RecurrenceMemo& kept, const RecurrenceMemo& learnt) {
  // The kept end is replaced only by an end that was learnt.
  if (learnt.ended) {
    kept.ended = true;
    kept.capped = learnt.capped;
    kept.endAt = learnt.endAt;
  }
  kept.namesDates = kept.namesDates || learnt.namesDates;
  kept.refused = kept.refused || learnt.refused;
  // Keeping the larger counter makes later stamps newer than any merged point.
  kept.uses = std::max(kept.uses, learnt.uses);
  for (const Point& point : learnt.points) {
    if (point.step != 0) rememberPoint(kept, point);
  }
}

bool WalkMemo::resume(WalkPoint& point, const std::function<bool(std::int64_t step)>& usable) {
  // Only counted walks resume, so `reached_` stays at step 0 for the others.
  if (!counted_ || memo_ == nullptr) return false;
  Point* furthest = nullptr;
  for (Point& p : memo_->points) {
    if (p.step > 0 && (furthest == nullptr || p.step > furthest->step) && usable(p.step)) furthest = &p;
  }
  if (furthest == nullptr) return false;
  // The newest stamp makes this point the last one `rememberPoint` evicts.
  furthest->used = ++memo_->uses;
  point.step = furthest->step;
  point.counted = furthest->counted;
  point.last = furthest->last;
  point.idle = furthest->idle;
  // Setting `reached_` makes `finish` write this point back even when `pass` is never called.
  reached_ = point;
  return true;
}

void WalkMemo::finish(bool ended, bool capped, std::int64_t endAt) const {
  if (memo_ == nullptr) return;
  if (reached_.step > 0) {
    rememberPoint(*memo_, {reached_.step, reached_.counted, reached_.last, reached_.idle, ++memo_->uses});
  }
  // A step bound only fixes the end of a counted walk, which stops at the same point every time.
  if (ended || (counted_ && capped)) {
    memo_->ended = true;
    memo_->capped = capped;
    memo_->endAt = endAt;
  }
}

}  // namespace calendar
