#pragma once
// The time line both walks run on: the instants libical can read, how far a wall-clock time lies
// from its instant and which instant it is, the last instant UNTIL lets in, where a zone's offset
// changes, and the search for the first of a set of times at a point or later.

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calendar/recurrence/DateArithmetic.h"

namespace calendar {

// libical reads broken-down times up to the year 9999; a window beyond that holds nothing it could
// produce, and converting such seconds would overflow its fields.
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z

// How far a wall-clock time lies from its instant at most (the largest offsets from UTC, and an
// all-day occurrence's time of day), with room to spare.
constexpr std::int64_t kWallReach = 3 * 86400;
// The wall-clock times of the instants libical reads, with that room.
constexpr std::int64_t kFirstWall = kFirstSecond - kWallReach;  // 0001-01-01, with room
constexpr std::int64_t kLastWall = kLastSecond + kWallReach;    // 9999-12-31, with room

// The earliest wall-clock time of `zone` from which on wall times can name `instant` or later (as
// instantOfWall reads them): every wall time before it names an earlier instant, so that a walk on
// the wall clock starts listing there and only counts what lies before. It is `instant`'s own wall
// time, but for a while after the clock jumped forward it is the earlier one the offset before the
// jump gives (the wall times the jump skipped are read with that offset, and name the instants just
// after it), and for a while after the clock went back the end of the wall times it showed twice
// (they name their first instants, before the change). Beyond the instants the zone's data reads,
// the widest reach (kWallReach) before.
std::int64_t firstWallFrom(std::int64_t instant, const icaltimezone* zone);

// The last instant a rule's UNTIL lets in: a date includes its own day, a floating or zoned time
// is read on `zone`'s wall clock; no limit for a null time.
std::int64_t untilSeconds(struct icaltimetype until, const icaltimezone* zone);

// The instant of a wall-clock time (seconds whose fields read as UTC) on `zone`'s clock, as
// wallClockSeconds reads it.
std::int64_t instantOfWall(std::int64_t wall, const icaltimezone* zone);

// The first of `size` ascending times (the n-th is `timeOf(n)`) at `from` or later; `size` when
// none is.
template <typename TimeOf>
std::int64_t firstAtOrAfter(std::int64_t size, const TimeOf& timeOf, std::int64_t from) {
  std::int64_t low = 0;
  std::int64_t high = size;
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    if (timeOf(middle) < from) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// The instants of wall-clock times of a zone (as instantOfWall reads them), for times looked at
// mostly in ascending order. The times of a date whose offset holds all day are moved by that one
// offset; the others are each read with the zone's data. For an all-day series a time stands for
// its date: its instant is the date's midnight plus the start's time of day.
class WallInstants {
 public:
  WallInstants(const icaltimezone* zone, bool allDay, std::int64_t timeOfDay);
  std::int64_t at(std::int64_t wall);

 private:
  std::int64_t convert(std::int64_t wall) const { return zone_ == nullptr ? wall : instantOfWall(wall, zone_); }

  const icaltimezone* zone_;
  bool allDay_;
  std::int64_t timeOfDay_;
  std::int64_t day_;
  bool steady_ = false;
  std::int64_t shift_ = 0;
};

// A wall time as an instant, and the wall time that instant shows: the time itself but for a time
// the clock skipped, which shows the time after the jump it names (02:30 on the day Berlin's clock
// goes from 02:00 to 03:00 is 03:30), never an earlier one.
struct Shown {
  std::int64_t wall;
  std::int64_t instant;
};

// Hands `use(shown, instant)` the wall times `wallOf(n)` for n from `from` up to `to` (ascending) as
// instants in time order, each with the wall time it shows (`read(wall)`); a time the clock skipped,
// which names an instant after later times, waits until they have come. Instants two times name come
// one after the other. Stops when `use` returns false.
template <typename WallOf, typename Read, typename Use>
void inTimeOrder(std::int64_t from, std::int64_t to, const WallOf& wallOf, const Read& read, const Use& use) {
  const auto later = [](const Shown& a, const Shown& b) {
    return a.wall > b.wall || (a.wall == b.wall && a.instant > b.instant);
  };
  std::vector<Shown> waiting;  // a heap, the earliest first
  for (std::int64_t n = from;;) {
    const bool more = n < to;
    const std::int64_t next = more ? wallOf(n) : 0;
    // Every time from `next` on shows `next` or later.
    while (!waiting.empty() && (!more || waiting.front().wall < next)) {
      std::pop_heap(waiting.begin(), waiting.end(), later);
      const Shown shown = waiting.back();
      waiting.pop_back();
      if (!use(shown.wall, shown.instant)) return;
    }
    if (!more) return;
    waiting.push_back(read(next));
    std::push_heap(waiting.begin(), waiting.end(), later);
    ++n;
  }
}

// A change of a zone's offset: from `at` on the offset is `after`, just before it `before`.
struct OffsetChange {
  std::int64_t at;
  int before;
  int after;
};
// The changes of the zone's offset at instants from `from` up to `to`, in time order (none for UTC
// or a null zone). The offset is looked at every few days (a zone changes its offset and back months
// apart); a built-in zone's changes are kept for the process. After libical's years the changes of a
// zone that repeats are those of the last cycle it covers, moved on (as utcOffsetAt reads them).
std::vector<OffsetChange> offsetChanges(const icaltimezone* zone, std::int64_t from, std::int64_t to);

// The wall times [first, end) the zone's clock skipped where it jumped forward at an instant from
// `from` up to `to`, in time order: a count of what a rule names in them, each time on its own, may
// count twice an instant that a skipped time and one after the jump both name. The offset is looked
// at every few days (a zone changes its offset and back months apart).
struct SkippedWalls {
  std::int64_t first;
  std::int64_t end;
  int offsetBefore;  // the offsets before and after the jump
  int offsetAfter;
  // A wall time near the gap (within a day of it) as an instant, as instantOfWall reads it, with the
  // time it shows.
  Shown read(std::int64_t wall) const {
    if (wall < first) return {wall, wall - offsetBefore};
    if (wall < end) return {wall + (offsetAfter - offsetBefore), wall - offsetBefore};
    return {wall, wall - offsetAfter};
  }
};
std::vector<SkippedWalls> skippedWalls(const icaltimezone* zone, std::int64_t from, std::int64_t to);

// The spans of wall times from `first` to `last` whose instants may come out of their order or meet
// (from the start of a gap to the end of the times after it that its skipped times name, `read`
// reading them as the gap's), ascending; the instants of the other times follow their order, each
// once.
std::vector<SkippedWalls> disorderedWalls(const icaltimezone* zone, std::int64_t first, std::int64_t last);

// How many of the times `wallOf(j)`, for j from `n` up to `size` (ascending), are instances of their
// own: instants at or after `dtStart` that show a time after `shownBefore`, which moves on to the
// last time shown. `disordered` are the spans whose instants may come out of their order or meet
// (disorderedWalls); `firstFrom(wall)` is the first j whose time is `wall` or later.
template <typename WallOf, typename FirstFrom>
std::int64_t heldInOrder(std::int64_t n, std::int64_t size, const std::vector<SkippedWalls>& disordered,
                         std::int64_t dtStart, const WallOf& wallOf, const FirstFrom& firstFrom,
                         std::int64_t& shownBefore) {
  std::int64_t held = 0;
  // Times whose instants follow their order: those after the ones shown before.
  const auto plain = [&](std::int64_t from, std::int64_t to) {
    from = std::max(from, std::min(to, firstFrom(dates::saturatingSub(shownBefore, -1))));
    if (from >= to) return;
    held += to - from;
    shownBefore = std::max(shownBefore, wallOf(to - 1));
  };
  for (const SkippedWalls& gap : disordered) {
    const std::int64_t from = std::max(n, firstFrom(gap.first));
    const std::int64_t to = std::max(from, firstFrom(gap.end + (gap.end - gap.first)));
    plain(n, from);
    inTimeOrder(
        from, to, wallOf, [&gap](std::int64_t wall) { return gap.read(wall); },
        [&](std::int64_t shown, std::int64_t instant) {
          if (instant >= dtStart && shown > shownBefore) {
            ++held;
            shownBefore = shown;
          }
          return true;
        });
    n = to;
  }
  plain(n, size);
  return held;
}

// The first instant after `from`, and not after `limit`, at which `zone`'s offset differs from
// `offset` (its offset at `from`); `limit` when none does. The offset is looked at every `probe`
// seconds and the span of the first probe that differs is halved: a zone must not change its offset
// and back again within a probe.
std::int64_t nextOffsetChange(const icaltimezone* zone, std::int64_t from, int offset, std::int64_t limit,
                              std::int64_t probe);

}  // namespace calendar
