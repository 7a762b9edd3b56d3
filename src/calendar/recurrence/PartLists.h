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

// Whether a list names a value counted from the start (1 ..) or from the end (-1 ..) of a range of
// `size`.
template <std::size_t Size>
bool namesPosition(const short (&list)[Size], int position, int size) {
  return listHolds(list, position) || listHolds(list, position - size - 1);
}

// Whether BYDAY numbers a weekday (1MO, -1FR).
inline bool hasNumberedDay(const struct icalrecurrencetype& rule) {
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return true;
  }
  return false;
}

// The weekday weeks start on (WKST, 0 Sunday), Monday when the rule names none.
inline int weekStartOf(const struct icalrecurrencetype& rule) {
  const int weekStart = static_cast<int>(rule.week_start) - 1;  // SUNDAY is 1
  return weekStart >= 0 && weekStart < 7 ? weekStart : 1;
}

}  // namespace calendar
