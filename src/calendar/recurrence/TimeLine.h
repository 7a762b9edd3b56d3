#pragma once
// The time line both walks run on: the instants libical can read, and the last instant UNTIL lets
// in.

#include <libical/ical.h>

#include <cstdint>

namespace calendar {

// libical reads broken-down times up to the year 9999; a window beyond that holds nothing it could
// produce, and converting such seconds would overflow its fields.
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z

// The last instant a rule's UNTIL lets in: a date includes its own day, a floating or zoned time
// is read on `zone`'s wall clock; no limit for a null time.
std::int64_t untilSeconds(struct icaltimetype until, const icaltimezone* zone);

}  // namespace calendar
