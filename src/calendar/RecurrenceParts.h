#pragma once
// Reading the value lists of a parsed recurrence rule (libical ends each list with
// ICAL_RECURRENCE_ARRAY_MAX).

#include <libical/ical.h>

#include <cstddef>

namespace calendar {

inline bool hasAny(const short* list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; }

template <std::size_t Size>
bool listHolds(const short (&list)[Size], int value) {
  for (std::size_t i = 0; i < Size && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

}  // namespace calendar
