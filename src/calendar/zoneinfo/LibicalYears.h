#pragma once
// The years libical works a zone's changes out for, and how a zone's offsets after them are read
// from the years it covers.

#include <libical/ical.h>

#include <cstdint>
#include <vector>

namespace zoneinfo {

// libical works the changes of a zone's rules out up to the end of this year (ICALTIMEZONE_MAX_YEAR
// of its source where time_t has 64 bits). Asked about a later instant it answers the offset of the
// last change it worked out (standard time all year in a zone with summer time), and it works every
// change out again at each such call.
constexpr int kLibicalLastYear = 2582;

// 400 Gregorian years, 146,097 days and a whole number of weeks: dates and weekdays, and so the
// days of the year a zone's yearly rules name, repeat after it.
constexpr std::int64_t kGregorianCycle = std::int64_t{146097} * 86400;

// The first instant after libical's years: 2583-01-01T00:00:00Z.
std::int64_t libicalEnd();

// Whether `zone`'s offsets repeat every Gregorian cycle from the last cycle libical covers on
// (ZoneFacts::repeats), read once per zone.
bool repeatsEachGregorianCycle(icaltimezone* zone);

// The offset of `zone` at `instant`: libical's within its years; after them, in a zone that repeats,
// that of the instant whole cycles earlier in the last cycle libical covers; in one that does not,
// the offset its observances' onsets give (ZoneOnsets.h), or libical's own answer (its last change
// in 2582) where a rule has a shape those do not work out.
int zoneOffsetAt(icaltimezone* zone, std::int64_t instant);

// A span of instants [first, end) whose offsets are those of the instants `shift` seconds earlier,
// which libical covers (a shift of 0 for the instants it covers, or a zone that does not repeat, whose
// offsets there zoneOffsetAt reads).
struct CoveredSpan {
  std::int64_t first;
  std::int64_t end;
  std::int64_t shift;
};
// The instants [from, to) as such spans, in time order.
std::vector<CoveredSpan> coveredSpans(icaltimezone* zone, std::int64_t from, std::int64_t to);

}  // namespace zoneinfo
