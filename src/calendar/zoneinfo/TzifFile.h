#pragma once
// The compiled zone files of the system's tzdata (TZif, versions 2 and later): the 64-bit
// transitions, the local time types and the footer rule that governs the times after the last
// transition.

#include <cstdint>
#include <string>
#include <vector>

namespace zoneinfo {

struct LocalTimeType {
  int utcOffset = 0;  // seconds east of UTC
  bool isDst = false;
  std::string abbreviation;
};

struct TzifZone {
  std::vector<std::int64_t> transitionTimes;  // ascending, seconds since 1970
  std::vector<std::size_t> transitionTypes;   // index into `types`, one per transition
  std::vector<LocalTimeType> types;           // types[0] holds before the first transition
  std::string footer;                         // a POSIX TZ string; empty when there is none
};

// Reads `path`. False, with `error` naming the path and the reason, when the file cannot be read or
// is not a TZif file of version 2 or later.
bool readTzifFile(const std::string& path, TzifZone& zone, std::string& error);

}  // namespace zoneinfo
