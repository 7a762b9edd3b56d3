#pragma once
// Listings after the years libical works a zone's changes out for (to 2582), each in a fresh
// process (its first listing of the zone, zone files read, included): a daily rule from 2000 listed
// for two days after 2582 in several zones (goal < 250 ms CPU), and a yearly rule listed from 2000
// to 9999 (goal < 2 s CPU), each against its raw floor measured in the same process: libical's
// iterator over the same rule and window, each occurrence turned into seconds as UTC (libical's own
// zone reading after 2582 is what is mended, and costs a working-out of the zone per call).

#include <string>

namespace calbench {

// Prints the rows; true when every goal is met.
bool reportFarZoneListings(const std::string& stage);

// Counted monthly rules of other calendar scales from the year 1 listed over a month of 9990, each in
// a fresh process: the CPU of the first listing (ICU works each month out beyond the Chinese and
// Korean tables' years, and every month of the Islamic scales).
bool reportFarScaleListings(const std::string& stage);

}  // namespace calbench
