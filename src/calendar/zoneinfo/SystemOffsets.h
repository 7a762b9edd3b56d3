#pragma once
// The C library's offsets of a zone, the reference the zone files are held to: localtime_r with TZ
// set to the zone (TZDIR the given tzdata folder) at each of the zone's transitions in the covered
// years (the second before it and the second it takes effect) and at noon (UTC) of every day.
//
// The transitions are those the file lists and those found by halving between two noons whose
// offsets differ (the footer rule's, and any the file would hide). The C library parses a zone's
// footer rule again at every call past the file's last transition, which makes a day-by-day sweep
// of all zones cost a minute: past that transition TZ is set to the footer rule itself, which is
// what the library applies there, and the first and last samples of that span are read again with
// TZ set to the zone to confirm it (a difference is an error).
//
// Not thread-safe: it sets TZ and TZDIR while it works (and puts them back).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zoneinfo {

struct OffsetSample {
  std::int64_t at = 0;  // seconds since 1970
  int offset = 0;       // seconds east of UTC
};

// The samples of zone `name`, in time order. False, with `error`, when the zone's file cannot be read.
bool systemOffsetSamples(const std::string& tzdataFolder, const std::string& name,
                         std::vector<OffsetSample>& samples, std::string& error);

// Each sample whose offset `offsetAt` does not give, described ("1988-01-15 12:00:00 UTC: +08:00
// expected, +09:00 given"), at most `most` of them.
std::vector<std::string> offsetMismatches(const std::vector<OffsetSample>& samples,
                                          const std::function<int(std::int64_t)>& offsetAt, std::size_t most);

// Every zone name of the tzdata folder's tzdata.zi, its zones ("Z") and links ("L"), each with the
// zone it names (a zone names itself). False, with `error`, when the file cannot be read or names none.
bool tzdataNames(const std::string& tzdataFolder, std::map<std::string, std::string>& zoneOfName,
                 std::string& error);

}  // namespace zoneinfo
