#include "calendar/recurrence/TimeLine.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <mutex>

#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/WallClock.h"
#include "calendar/zoneinfo/LibicalYears.h"

namespace calendar {

std::int64_t untilSeconds(struct icaltimetype until, const icaltimezone* zone) {
  if (icaltime_is_null_time(until)) return std::numeric_limits<std::int64_t>::max();
  if (until.is_date) {
    // An UNTIL date includes its own day.
    until.is_date = 0;
    until.hour = 23;
    until.minute = 59;
    until.second = 59;
  }
  return wallClockSeconds(until, icaltime_is_utc(until) ? nullptr : zone);
}

std::int64_t instantOfWall(std::int64_t wall, const icaltimezone* zone) {
  const dates::WallFields f = dates::wallFields(wall);
  struct icaltimetype time = icaltime_null_time();
  time.year = f.year;
  time.month = f.month;
  time.day = f.day;
  time.hour = f.hour;
  time.minute = f.minute;
  time.second = f.second;
  return wallClockSeconds(time, zone);
}

std::int64_t firstWallFrom(std::int64_t instant, const icaltimezone* zone) {
  // A zone's clock jumps forward by a day at most (a zone moving across the date line), and its
  // data reads the instants of the years 1 to 9999.
  constexpr std::int64_t kLongestJump = 26 * 3600;
  if (instant < kFirstSecond || instant > kLastSecond - kWallReach) return dates::saturatingSub(instant, kWallReach);
  const int offset = utcOffsetAt(zone, instant);
  const std::int64_t before = instant - kLongestJump;
  const int offsetBefore = utcOffsetAt(zone, before);
  if (offsetBefore == offset) return instant + offset;
  const std::int64_t change = nextOffsetChange(zone, before, offsetBefore, instant, 6 * 3600);
  if (offsetBefore < offset) {
    // The wall times the clock skipped at `change` name the instants from `change` on, for as long
    // as the jump.
    return instant - change < utcOffsetAt(zone, change) - offsetBefore ? instant + offsetBefore : instant + offset;
  }
  // The clock went back at `change`: the wall times it showed again name their first instants,
  // before `change`.
  return std::max(instant + offset, change + offsetBefore);
}

WallInstants::WallInstants(const icaltimezone* zone, bool allDay, std::int64_t timeOfDay)
    : zone_(zone == icaltimezone_get_utc_timezone() ? nullptr : zone),
      allDay_(allDay),
      timeOfDay_(timeOfDay),
      day_(std::numeric_limits<std::int64_t>::min()) {}

std::int64_t WallInstants::at(std::int64_t wall) {
  if (allDay_) return dates::saturatingSub(convert(dates::floorDiv(wall, 86400) * 86400), -timeOfDay_);
  if (zone_ == nullptr) return wall;
  const std::int64_t day = dates::floorDiv(wall, 86400);
  if (day != day_) {
    day_ = day;
    const std::int64_t first = convert(day * 86400);
    shift_ = first - day * 86400;
    // One shift holds for the day's times when the offset holds from a day before its first
    // instant (no gap or repeated hour of the zone's clock reaches into the day) to a day after.
    const std::int64_t before = first - 86400;
    steady_ = nextOffsetChange(zone_, before, utcOffsetAt(zone_, before), first + 86400, 2 * 86400) == first + 86400;
  }
  return steady_ ? wall + shift_ : convert(wall);
}

namespace {

// The changes of a zone's offset in one block of time, found by looking at its offset every few
// days (a zone changes its offset and back months apart).
std::vector<OffsetChange> changesBetween(const icaltimezone* zone, std::int64_t from, std::int64_t to) {
  constexpr std::int64_t kProbe = 4 * 86400;
  std::vector<OffsetChange> changes;
  for (std::int64_t at = from; at < to;) {
    const int offset = utcOffsetAt(zone, at);
    const std::int64_t change = nextOffsetChange(zone, at, offset, to, kProbe);
    if (change >= to) break;
    changes.push_back({change, offset, utcOffsetAt(zone, change)});
    at = change;
  }
  return changes;
}

// The changes of a zone's offset, found a block of about 32 years at a time and kept for the
// process: a counted series from the year 1 looks for them over two thousand years, at the cost of
// reading the offset every few days, and every series of the zone asks again.
class ZoneChanges {
 public:
  static constexpr std::int64_t kBlock = std::int64_t{1} << 30;  // seconds

  void collect(const icaltimezone* zone, std::int64_t from, std::int64_t to, std::vector<OffsetChange>& into) {
    for (std::int64_t block = dates::floorDiv(from, kBlock); block * kBlock < to; ++block) {
      for (const OffsetChange& change : of(zone, block)) {
        if (change.at >= from && change.at < to) into.push_back(change);
      }
    }
  }

 private:
  std::vector<OffsetChange> of(const icaltimezone* zone, std::int64_t block) {
    const std::lock_guard<std::mutex> lock(guard_);
    const auto key = std::make_pair(zone, block);
    auto found = known_.find(key);
    if (found == known_.end()) {
      // A change exactly at the block's start belongs to it.
      found = known_.emplace(key, changesBetween(zone, block * kBlock - 1, (block + 1) * kBlock - 1)).first;
    }
    return found->second;
  }

  std::mutex guard_;
  std::map<std::pair<const icaltimezone*, std::int64_t>, std::vector<OffsetChange>> known_;
};

}  // namespace

std::vector<OffsetChange> offsetChanges(const icaltimezone* zone, std::int64_t from, std::int64_t to) {
  std::vector<OffsetChange> changes;
  if (zone == nullptr || zone == icaltimezone_get_utc_timezone()) return changes;
  from = std::max(from, kFirstSecond);
  to = std::min(to, kLastSecond);
  // Only a built-in zone lives as long as the process: another one (a calendar's own definition of
  // a zone) may be freed, and its address taken by a zone of other changes.
  icaltimezone* writable = const_cast<icaltimezone*>(zone);
  const char* location = icaltimezone_get_location(writable);
  const bool builtin = location != nullptr && icaltimezone_get_builtin_timezone(location) == writable;
  static ZoneChanges known;
  // After libical's years the changes are those of the years it covers, moved on by whole cycles
  // (as utcOffsetAt reads the offsets there): they are looked for in those years only.
  for (const zoneinfo::CoveredSpan& span : zoneinfo::coveredSpans(writable, from, to)) {
    const std::int64_t first = span.first - span.shift;
    const std::int64_t end = span.end - span.shift;
    std::vector<OffsetChange> found;
    if (builtin) {
      known.collect(zone, first, end, found);
    } else {
      // A later span begins where the one before ends: a change at its first instant is its own.
      found = changesBetween(zone, span.first == from ? first : first - 1, end);
    }
    for (OffsetChange& change : found) {
      change.at += span.shift;
      changes.push_back(change);
    }
  }
  return changes;
}

std::vector<SkippedWalls> skippedWalls(const icaltimezone* zone, std::int64_t from, std::int64_t to) {
  std::vector<SkippedWalls> skipped;
  for (const OffsetChange& change : offsetChanges(zone, from, to)) {
    if (change.after > change.before) {
      skipped.push_back({change.at + change.before, change.at + change.after, change.before, change.after});
    }
  }
  return skipped;
}

std::vector<SkippedWalls> disorderedWalls(const icaltimezone* zone, std::int64_t first, std::int64_t last) {
  std::vector<SkippedWalls> spans;
  if (zone == nullptr || zone == icaltimezone_get_utc_timezone()) return spans;
  // A wall time lies within a day and a half of its instant.
  const std::int64_t from = dates::saturatingSub(std::max(first, kFirstWall), 2 * 86400);
  const std::int64_t to = dates::saturatingSub(std::min(last, kLastWall), -2 * 86400);
  for (const SkippedWalls& gap : skippedWalls(zone, from, to)) {
    if (gap.end + (gap.end - gap.first) > first && gap.first <= last) spans.push_back(gap);
  }
  return spans;
}

std::int64_t nextOffsetChange(const icaltimezone* zone, std::int64_t from, int offset, std::int64_t limit,
                              std::int64_t probe) {
  assert(probe > 0);
  std::int64_t same = from;  // the last instant known to have `offset`
  std::int64_t ahead = same;
  for (;;) {
    if (ahead >= limit) return limit;
    ahead = std::min(limit, ahead + probe);
    if (utcOffsetAt(zone, ahead) != offset) break;
    same = ahead;
  }
  while (ahead - same > 1) {
    const std::int64_t middle = same + (ahead - same) / 2;
    (utcOffsetAt(zone, middle) == offset ? same : ahead) = middle;
  }
  return ahead;
}

}  // namespace calendar
