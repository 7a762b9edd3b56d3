#include "calendar/recurrence/DayByDayCount.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WallClock.h"

namespace calendar {

namespace {

using dates::ceilDiv;
using dates::floorDiv;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kCycleDays = 146097;  // 400 Gregorian years
// Offsets are looked at this far apart while they hold: no zone changes its offset and back again
// within a week.
constexpr std::int64_t kProbe = 7 * kDay;

std::int64_t modulo(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// The earliest onset (as wall-clock seconds) of the zone's observances: its offset changes at none
// before it.
std::int64_t firstOnset(const icaltimezone* zone) {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  icalcomponent* definition = icaltimezone_get_component(const_cast<icaltimezone*>(zone));
  if (definition == nullptr) return std::numeric_limits<std::int64_t>::min();
  for (icalcomponent* part = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT); part != nullptr;
       part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(part);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    icalproperty* start = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
    if (start == nullptr) return std::numeric_limits<std::int64_t>::min();
    first = std::min(first, wallClockSeconds(icalproperty_get_dtstart(start), nullptr));
  }
  return first == std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::min() : first;
}

}  // namespace

StepCounter::StepCounter(const StepLine& line, const std::function<bool(const dates::WallFields&)>& datePasses,
                         const std::function<bool(int)>& timePasses,
                         std::function<bool(std::int64_t)> dayPasses)
    : line_(line), dayRule_(std::move(dayPasses)) {
  if (line_.zone == icaltimezone_get_utc_timezone()) line_.zone = nullptr;
  // Two days before the first onset's wall time its instant has not come in any zone.
  if (line_.zone != nullptr) steadyBefore_ = dates::saturatingSub(firstOnset(line_.zone), 2 * kDay);
  if (!dayRule_) buildCycle(datePasses);
  uniformDays_ = line_.allDay ? line_.step <= kDay : kDay % line_.step == 0;
  if (!timePasses || line_.allDay) return;
  keptSecond_.resize(kDay);
  for (int second = 0; second < kDay; ++second) {
    const bool kept = timePasses(second);
    keptSecond_[static_cast<std::size_t>(second)] = kept;
    if (!kept) timeLimited_ = true;
  }
  if (!timeLimited_ || line_.step >= kDay) return;
  keptByResidue_.resize(kDay);
  for (std::int64_t second = 0; second < kDay; ++second) {
    const auto at = static_cast<std::size_t>(second);
    const std::int32_t before = second >= line_.step ? keptByResidue_[at - static_cast<std::size_t>(line_.step)] : 0;
    keptByResidue_[at] = before + (keptSecond_[at] ? 1 : 0);
  }
}

void StepCounter::buildCycle(const std::function<bool(const dates::WallFields&)>& datePasses) {
  cycleDays_.resize(static_cast<std::size_t>(kCycleDays));
  dates::WallFields f = dates::wallFields(cycleStart_ * kDay);
  for (std::size_t i = 0; i < cycleDays_.size(); ++i) {
    cycleDays_[i] = datePasses(f);
    f.weekday = (f.weekday + 1) % 7;
    ++f.yearDay;
    if (++f.day > dates::daysInMonth(f.year, f.month)) {
      f.day = 1;
      if (++f.month > 12) {
        f.month = 1;
        ++f.year;
        f.yearDay = 1;
      }
    }
  }
  passingBefore_.resize(cycleDays_.size() + 1);
  for (std::size_t i = 0; i < cycleDays_.size(); ++i) {
    passingBefore_[i + 1] = passingBefore_[i] + (cycleDays_[i] ? 1 : 0);
  }
}

bool StepCounter::dayPasses(std::int64_t day) const {
  if (dayRule_) return dayRule_(day);
  return cycleDays_[static_cast<std::size_t>(modulo(day - cycleStart_, kCycleDays))];
}

std::int64_t StepCounter::passingBefore(std::int64_t day) const {
  const std::int64_t fromStart = day - cycleStart_;
  const std::int64_t cycles = floorDiv(fromStart, kCycleDays);
  return cycles * passingBefore_.back() + passingBefore_[static_cast<std::size_t>(fromStart - cycles * kCycleDays)];
}

std::int64_t StepCounter::passingDays(std::int64_t first, std::int64_t end) const {
  return passingBefore(end) - passingBefore(first);
}

std::int64_t StepCounter::countDaysOneByOne(std::int64_t day, std::int64_t lastDay, std::int64_t perDay,
                                            std::uint64_t budget, Reached& reached) const {
  for (; day < lastDay; ++day) {
    if (!dayPasses(day)) continue;
    if (reached.occurrences + static_cast<std::uint64_t>(perDay) >= budget) break;
    reached.occurrences += static_cast<std::uint64_t>(perDay);
  }
  return day;
}

std::int64_t StepCounter::countWholeDays(std::int64_t day, std::int64_t into, std::int64_t lastDay,
                                         std::uint64_t budget, Reached& reached) const {
  if (!uniformDays_ || lastDay <= day + 1) return day;
  const std::int64_t perDay = (line_.allDay ? 1 : keptSeconds(into, kDay)) * static_cast<std::int64_t>(line_.perStep);
  if (dayRule_) return countDaysOneByOne(day, lastDay, perDay, budget, reached);
  const auto within = [&](std::int64_t end) {
    return reached.occurrences + static_cast<std::uint64_t>(perDay * passingDays(day, end)) < budget;
  };
  std::int64_t end = lastDay;
  if (!within(end)) {
    // The last day up to which the count stays below the budget.
    std::int64_t low = day;
    std::int64_t high = lastDay;
    while (high - low > 1) {
      const std::int64_t middle = low + (high - low) / 2;
      (within(middle) ? low : high) = middle;
    }
    end = low;
  }
  reached.occurrences += static_cast<std::uint64_t>(perDay * passingDays(day, end));
  return end;
}

std::int64_t StepCounter::keptSeconds(std::int64_t first, std::int64_t end) const {
  if (!timeLimited_) return ceilDiv(end - first, line_.step);
  if (line_.step >= kDay) return keptSecond_[static_cast<std::size_t>(first)] ? 1 : 0;
  // The last second of the run before `end`, and the one before `first`, of the run's residue.
  const std::int64_t last = first + (end - 1 - first) / line_.step * line_.step;
  const std::int64_t before = first - line_.step;
  return keptByResidue_[static_cast<std::size_t>(last)] -
         (before >= 0 ? keptByResidue_[static_cast<std::size_t>(before)] : 0);
}

std::int64_t StepCounter::offsetChange(std::int64_t instant, int offset, std::int64_t limit) const {
  std::int64_t same = instant;  // the last instant known to have `offset`
  // Before the zone's first onset the offset holds.
  if (instant < steadyBefore_ && utcOffsetAt(line_.zone, steadyBefore_) == offset) {
    same = std::min(steadyBefore_, limit);
    if (same == limit) return limit;
  }
  return nextOffsetChange(line_.zone, same, offset, limit, kProbe);
}

StepCounter::Reached StepCounter::count(std::int64_t from, std::int64_t to, std::uint64_t budget) {
  Reached reached{from, 0};
  const std::int64_t toPosition = line_.start + to * line_.step;
  std::int64_t spanEnd = std::numeric_limits<std::int64_t>::min();  // where the offset may change
  int offset = 0;
  while (reached.step < to) {
    const std::int64_t position = line_.start + reached.step * line_.step;
    if (line_.zone != nullptr && position >= spanEnd) {
      offset = utcOffsetAt(line_.zone, position);
      spanEnd = offsetChange(position, offset, toPosition);
    }
    const std::int64_t wall = position + offset;
    const std::int64_t day = floorDiv(wall, kDay);
    // Whole days of one offset before `to`, from a day whose first step this is, are counted at once.
    if (ceilDiv(day * kDay - offset - line_.start, line_.step) == reached.step) {
      const std::int64_t limit = line_.zone != nullptr ? std::min(spanEnd, toPosition) : toPosition;
      const std::int64_t counted =
          countWholeDays(day, wall - day * kDay, floorDiv(limit + offset, kDay), budget, reached);
      if (counted > day) {
        reached.step = ceilDiv(counted * kDay - offset - line_.start, line_.step);
        continue;
      }
    }
    // The steps of this wall-clock day (and span); a day reaching past `to` is left to the walk.
    std::int64_t chunkEnd = (day + 1) * kDay - offset;
    if (line_.zone != nullptr) chunkEnd = std::min(chunkEnd, spanEnd);
    const std::int64_t end = std::max(reached.step + 1, ceilDiv(chunkEnd - line_.start, line_.step));
    if (end > to) break;
    std::uint64_t occurrences = 0;
    if (dayPasses(day)) {
      const std::int64_t into = wall - day * kDay;
      const std::int64_t kept =
          line_.allDay ? 1 : keptSeconds(into, into + (end - 1 - reached.step) * line_.step + 1);
      occurrences = static_cast<std::uint64_t>(kept) * line_.perStep;
    }
    if (reached.occurrences + occurrences >= budget) break;
    reached.occurrences += occurrences;
    reached.step = end;
  }
  return reached;
}

}  // namespace calendar
