/*
 * Answers zone offsets and splits ranges of instants around libicalEnd. Before that instant
 * libical is asked directly; after it, a repeating zone is mapped back by whole Gregorian cycles
 * onto the last cycle libical covers.
 */
#include "calendar/zoneinfo/LibicalYears.h"

#include <algorithm>
#include <memory>

#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/IcalOffset.h"
#include "calendar/zoneinfo/ZoneFacts.h"

namespace zoneinfo {

std::int64_t libicalEnd() {
  // Computed once, on the first call.
  static const std::int64_t end = daysFromCivil(kLibicalLastYear + 1, 1, 1) * kSecondsPerDay;
  return end;
}

bool repeatsEachGregorianCycle(icaltimezone* zone) { return zoneFacts(zone)->repeats; }

int zoneOffsetAt(icaltimezone* zone, std::int64_t instant) {
  const std::int64_t end = libicalEnd();
  if (instant < end) return libicalOffsetAt(zone, instant);
  const std::shared_ptr<const ZoneFacts> facts = zoneFacts(zone);
  // Moving back (instant - end) / cycle + 1 whole cycles lands in [end - cycle, end): both end
  // itself and end + cycle move to end - cycle.
  if (facts->repeats) return libicalOffsetAt(zone, instant - ((instant - end) / kGregorianCycle + 1) * kGregorianCycle);
  if (facts->readable) return facts->onsets.offsetAt(instant);
  return libicalOffsetAt(zone, instant);
}

std::vector<CoveredSpan> coveredSpans(icaltimezone* zone, std::int64_t from, std::int64_t to) {
  std::vector<CoveredSpan> spans;
  const std::int64_t end = libicalEnd();
  if (from < std::min(to, end)) spans.push_back({from, std::min(to, end), 0});
  if (to <= end) return spans;
  if (!repeatsEachGregorianCycle(zone)) {
    spans.push_back({std::max(from, end), to, 0});
    return spans;
  }
  // Each cycle after libical's years, moved onto the last one it covers.
  for (std::int64_t first = std::max(from, end); first < to;) {
    const std::int64_t cycles = (first - end) / kGregorianCycle + 1;
    const std::int64_t cycleEnd = end + cycles * kGregorianCycle;
    const std::int64_t spanEnd = std::min(to, cycleEnd);
    // first - shift falls in that same last covered cycle, matching the mapping in zoneOffsetAt.
    spans.push_back({first, spanEnd, cycles * kGregorianCycle});
    first = spanEnd;
  }
  return spans;
}

}  // namespace zoneinfo
