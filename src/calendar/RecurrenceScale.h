#pragma once
// The calendar scales (RSCALE) the recurrence engine in calendar/recurrence/ knows
// (isGregorianScale, isKnownScale, ...).

#include "calendar/recurrence/CalendarScales.h"
