#pragma once
// The months of a lunisolar scale (Chinese, Korean) written once at build time from ICU, so that a
// process does not work them out astronomically again: a text file of consecutive whole years of
// the scale, one letter a month (its length and whether it is a leap month), from which each
// month's number, year and year's first day follow.
//
//   plimo scale months 1
//   scale chinese
//   first-day -719560            (days since 1970-01-01 of the first month, the first of its year)
//   first-year 2637              (that year, counted without eras)
//   months 29712
//   check 1234567890             (FNV-1a of the letters, as a decimal number)
//   aBab...                      (lines of letters: a 29 days, b 30 days, A and B the same as leap months)
//   end

#include <string>
#include <vector>

#include "calendar/recurrence/ScaleMonthCache.h"

namespace calendar {

// The table's text of `months` (consecutive, beginning with a year's first month and ending with
// a year's last; ordinals are not written).
std::string encodeScaleMonths(const std::string& scale, const std::vector<ScaleMonth>& months);

// The months of a table's text for `scale`, ordinals left 0; false with `reason` set when the text
// is not a whole, well-formed table of that scale.
bool decodeScaleMonths(const std::string& text, const std::string& scale, std::vector<ScaleMonth>& months,
                       std::string& reason);

}  // namespace calendar
