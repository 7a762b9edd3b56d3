#pragma once
// The judgement of a recurrence rule on its text as written (checkRecurrenceRule), from the
// recurrence engine in calendar/recurrence/.

#include "calendar/recurrence/RuleCheck.h"
