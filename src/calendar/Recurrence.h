#pragma once
// The occurrences of a recurrence rule inside a time window (expandRecurrence, RecurrenceMemo):
// the recurrence engine lives in calendar/recurrence/, whose map heads ExpandRecurrence.h.

#include "calendar/recurrence/ExpandRecurrence.h"
