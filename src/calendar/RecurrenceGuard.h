#pragma once
// Weekly, monthly and yearly rules are walked by libical's iterator, which looks for the next
// occurrence period after period inside one call, up to a distant year: a rule that can never meet
// its parts keeps it there for a long time. Such rules are recognised beforehand, and so are the
// computed ones, whose periods need not be stepped through to find nothing.

#include <libical/ical.h>

#include "calendar/RecurrenceDates.h"

namespace calendar {

// Whether a weekly, monthly or yearly rule starting at the wall time `start` can have no
// occurrence: no date meets the parts it is limited or expanded by (30 February, a 6th Monday of
// the month), or a monthly interval never reaches the months it names. False whenever an
// occurrence may come.
bool coarseRuleNamesNoDate(const struct icalrecurrencetype& rule, const dates::WallFields& start);

}  // namespace calendar
