#include "calendar/recurrence/DayByDayCount.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <mutex>
#include <utility>

#include "calendar/recurrence/TimeLine.h"
#include "calendar/recurrence/WallClock.h"
#include "calendar/zoneinfo/ZoneFacts.h"

namespace calendar {

namespace {

using dates::ceilDiv;
using dates::floorDiv;

constexpr std::int64_t kDay = 86400;
// Offsets are looked at this far apart while they hold: no zone changes its offset and back again
// within a week.
constexpr std::int64_t kProbe = 7 * kDay;

using dates::modulo;

// The earliest onset (as wall-clock seconds) of the zone's observances: its offset changes at none
// before it. Read once per zone, from a copy of its definition (zoneinfo/ZoneFacts.h).
std::int64_t firstOnset(const icaltimezone* zone) { return zoneinfo::zoneFacts(zone)->firstOnsetWall; }

}  // namespace

DayCycle::DayCycle(const std::function<bool(const dates::WallFields&)>& datePasses) {
  bits_.assign(static_cast<std::size_t>(kDays / 64 + 1), 0);
  dates::WallFields f = dates::wallFields(start_ * kDay);
  for (std::int64_t i = 0; i < kDays; ++i) {
    if (datePasses(f)) bits_[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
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
  wordsBefore_.resize(bits_.size());
  std::int32_t before = 0;
  for (std::size_t word = 0; word < bits_.size(); ++word) {
    wordsBefore_[word] = before;
    before += static_cast<std::int32_t>(__builtin_popcountll(bits_[word]));
  }
}

std::shared_ptr<const DayCycle> DayCycle::of(const std::string& key,
                                             const std::function<bool(const dates::WallFields&)>& datePasses,
                                             bool& made) {
  struct Kept {
    std::string key;
    std::shared_ptr<const DayCycle> cycle;
    std::uint64_t used = 0;
  };
  // A cycle takes 27 KB; these few cover the rules a calendar's counted series mostly share.
  constexpr std::size_t kMostKept = 16;
  static std::mutex mutex;
  static std::vector<Kept> kept;
  static std::uint64_t uses = 0;
  const auto find = [&]() -> std::shared_ptr<const DayCycle> {
    for (Kept& k : kept) {
      if (k.key != key) continue;
      k.used = ++uses;
      return k.cycle;
    }
    return nullptr;
  };
  made = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto cycle = find()) return cycle;
  }
  // Made outside the lock: other threads' counts go on meanwhile.
  auto cycle = std::make_shared<const DayCycle>(datePasses);
  std::lock_guard<std::mutex> lock(mutex);
  if (auto other = find()) return other;
  made = true;
  if (kept.size() < kMostKept) {
    kept.push_back({key, cycle, ++uses});
  } else {
    *std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; }) =
        {key, cycle, ++uses};
  }
  return cycle;
}

bool DayCycle::passes(std::int64_t day) const {
  const std::int64_t i = modulo(day - start_, kDays);
  return (bits_[static_cast<std::size_t>(i / 64)] >> (i % 64) & 1) != 0;
}

std::int64_t DayCycle::passingBefore(std::int64_t day) const {
  const std::int64_t fromStart = day - start_;
  const std::int64_t cycles = floorDiv(fromStart, kDays);
  const std::int64_t i = fromStart - cycles * kDays;  // 0 .. kDays - 1
  const std::uint64_t word = bits_[static_cast<std::size_t>(i / 64)];
  const std::uint64_t below = word & ((std::uint64_t{1} << (i % 64)) - 1);
  const std::int64_t perCycle = wordsBefore_.back() + __builtin_popcountll(bits_.back());
  return cycles * perCycle + wordsBefore_[static_cast<std::size_t>(i / 64)] + __builtin_popcountll(below);
}

std::int64_t DayCycle::passingDays(std::int64_t first, std::int64_t end) const {
  return passingBefore(end) - passingBefore(first);
}

StepCounter::StepCounter(const StepLine& line, DayRule days, const std::function<bool(int)>& timePasses)
    : line_(line), days_(std::move(days)) {
  assert((days_.cycle != nullptr) != static_cast<bool>(days_.runFrom));
  if (days_.cycleMade) daysCounted_ = static_cast<std::uint64_t>(DayCycle::kDays);
  if (line_.zone == icaltimezone_get_utc_timezone()) line_.zone = nullptr;
  // Two days before the first onset's wall time its instant has not come in any zone.
  if (line_.zone != nullptr) steadyBefore_ = dates::saturatingSub(firstOnset(line_.zone), 2 * kDay);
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

const DayRun& StepCounter::runAt(std::int64_t day) {
  if (day < runStart_ || day >= run_.end) {
    run_ = days_.runFrom(day);
    assert(run_.end > day && run_.end - day < 64);
    runStart_ = day;
  }
  return run_;
}

bool StepCounter::dayPasses(std::int64_t day) {
  if (days_.cycle != nullptr) return days_.cycle->passes(day);
  const DayRun& run = runAt(day);
  return (run.passing >> (day - runStart_) & 1) != 0;
}

std::int64_t StepCounter::countDaysByRuns(std::int64_t day, std::int64_t lastDay, std::int64_t perDay,
                                          std::uint64_t budget, Reached& reached) {
  const auto each = static_cast<std::uint64_t>(perDay);
  while (day < lastDay) {
    const DayRun& run = runAt(day);
    const std::int64_t end = std::min(run.end, lastDay);
    const std::uint64_t passing = (run.passing >> (day - runStart_)) & ((std::uint64_t{1} << (end - day)) - 1);
    const auto count = static_cast<std::uint64_t>(__builtin_popcountll(passing));
    if (reached.occurrences + count * each < budget) {
      reached.occurrences += count * each;
      daysCounted_ += static_cast<std::uint64_t>(end - day);
      day = end;
      continue;
    }
    // The count runs out within the run (the occurrences stay below the budget, so some day of
    // the run passes): its days are counted one by one.
    for (; day < end; ++day) {
      ++daysCounted_;
      if ((run.passing >> (day - runStart_) & 1) == 0) continue;
      if (reached.occurrences + each >= budget) break;
      reached.occurrences += each;
    }
    return day;
  }
  return day;
}

std::int64_t StepCounter::countWholeDays(std::int64_t day, std::int64_t into, std::int64_t lastDay,
                                         std::uint64_t budget, Reached& reached) {
  if (!uniformDays_ || lastDay <= day + 1) return day;
  const std::int64_t perDay = (line_.allDay ? 1 : keptSeconds(into, kDay)) * static_cast<std::int64_t>(line_.perStep);
  if (days_.cycle == nullptr) return countDaysByRuns(day, lastDay, perDay, budget, reached);
  const DayCycle& cycle = *days_.cycle;
  const auto within = [&](std::int64_t end) {
    return reached.occurrences + static_cast<std::uint64_t>(perDay * cycle.passingDays(day, end)) < budget;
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
  reached.occurrences += static_cast<std::uint64_t>(perDay * cycle.passingDays(day, end));
  daysCounted_ += static_cast<std::uint64_t>(end - day);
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
    ++daysCounted_;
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
