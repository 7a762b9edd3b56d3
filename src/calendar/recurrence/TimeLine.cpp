#include "calendar/recurrence/TimeLine.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <mutex>

#include "calendar/recurrence/DateArithmetic.h"
#include "calendar/recurrence/WallClock.h"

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

// A little before the first change of the zone's offset its data describes (the earliest start of
// its observances): before it the offset never changes, and a search for changes from the year 1
// need not look at the centuries before. Read once a zone for the process.
std::int64_t firstChangeOf(const icaltimezone* zone) {
  static std::mutex guard;
  static std::map<const icaltimezone*, std::int64_t> known;
  const std::lock_guard<std::mutex> lock(guard);
  const auto found = known.find(zone);
  if (found != known.end()) return found->second;
  std::int64_t first = kFirstSecond;
  icalcomponent* vtimezone = icaltimezone_get_component(const_cast<icaltimezone*>(zone));
  bool any = false;
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (icalcomponent* observance =
           vtimezone == nullptr ? nullptr : icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
       observance != nullptr; observance = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(observance);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    const struct icaltimetype start = icalcomponent_get_dtstart(observance);
    if (icaltime_is_null_time(start)) {
      any = false;
      break;
    }
    earliest = std::min(earliest, dates::daysFromCivil(start.year, start.month, start.day) * 86400);
    any = true;
  }
  // Two days before, for the offset and a change at the start of that day.
  if (any) first = std::max(kFirstSecond, earliest - 2 * 86400);
  known.emplace(zone, first);
  return first;
}

}  // namespace

std::vector<SkippedWalls> skippedWalls(const icaltimezone* zone, std::int64_t from, std::int64_t to) {
  std::vector<SkippedWalls> skipped;
  if (zone == nullptr || zone == icaltimezone_get_utc_timezone()) return skipped;
  constexpr std::int64_t kProbe = 4 * 86400;
  std::int64_t at = std::max({from, kFirstSecond, firstChangeOf(zone)});
  const std::int64_t last = std::min(to, kLastSecond);
  while (at < last) {
    const int offset = utcOffsetAt(zone, at);
    const std::int64_t change = nextOffsetChange(zone, at, offset, last, kProbe);
    if (change >= last) break;
    const int after = utcOffsetAt(zone, change);
    if (after > offset) skipped.push_back({change + offset, change + after, offset, after});
    at = change;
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
