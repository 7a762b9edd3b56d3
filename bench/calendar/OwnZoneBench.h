#pragma once
// A received calendar text whose own zones have counted rules that are rare (20 VTIMEZONEs of 10
// DAYLIGHT observances, each FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29 with a COUNT of 100,000, and one
// VEVENT in one of them), each measure in a fresh process: the CPU of reading it into event records
// (goal < 1 s), against the same text with a COUNT of 5 measured in the same run (its floor), and
// the CPU of the first offset after 2582 asked of each of its zones (goal < 50 ms for the worst).

#include <string>

namespace calbench {

// Prints the rows; true when every goal is met.
bool reportOwnZoneTexts(const std::string& stage);

}  // namespace calbench
