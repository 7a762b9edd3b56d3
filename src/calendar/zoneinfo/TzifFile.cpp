/*
 * Reads a whole TZif file into memory and fills a TzifZone from its 64-bit part. The first header
 * must carry version 2 or later, and its counts give the size of the 32-bit block to skip. The
 * second header's counts then bound the block that is read: transition times, their type indices,
 * and the local time types with their abbreviations. Leap seconds and indicators are not read, and
 * a line after the block becomes the footer rule.
 */
#include "calendar/zoneinfo/TzifFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zoneinfo {

namespace {

// The magic, a version byte and reserved bytes come first, then six 32-bit counts at offsets 20 to
// 40.
constexpr std::size_t kHeaderSize = 44;

struct Counts {
  std::uint32_t isUt = 0, isStd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// Unsigned big-endian: bytes 00 00 0E 10 give 3600. The caller must make sure all four bytes lie
// within `data`.
std::uint32_t bigEndian32(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

// The cast back to signed makes times before 1970 negative, so eight FF bytes give -1.
std::int64_t bigEndian64(const std::string& data, std::size_t at) {
  const std::uint64_t high = bigEndian32(data, at);
  return static_cast<std::int64_t>(high << 32 | bigEndian32(data, at + 4));
}

// Also false when the zone has no local time type, since types[0] must exist.
bool readHeader(const std::string& data, std::size_t at, Counts& counts) {
  if (data.size() < at + kHeaderSize || data.compare(at, 4, "TZif") != 0) return false;
  counts.isUt = bigEndian32(data, at + 20);
  counts.isStd = bigEndian32(data, at + 24);
  counts.leap = bigEndian32(data, at + 28);
  counts.time = bigEndian32(data, at + 32);
  counts.type = bigEndian32(data, at + 36);
  counts.chars = bigEndian32(data, at + 40);
  return counts.type > 0;
}

// timeSize is 4 for the version-1 block and 8 for the 64-bit one. For example, 2 transitions, 1
// type and 4 abbreviation bytes with timeSize 8 give 16 + 2 + 6 + 4 = 28 bytes.
std::size_t blockSize(const Counts& counts, std::size_t timeSize) {
  return std::size_t{counts.time} * timeSize + counts.time + std::size_t{counts.type} * 6 + counts.chars +
         std::size_t{counts.leap} * (timeSize + 4) + counts.isStd + counts.isUt;
}

bool readBlock(const std::string& data, std::size_t at, const Counts& counts, TzifZone& zone) {
  for (std::uint32_t i = 0; i < counts.time; ++i) zone.transitionTimes.push_back(bigEndian64(data, at + i * 8));
  at += std::size_t{counts.time} * 8;
  for (std::uint32_t i = 0; i < counts.time; ++i) {
    const std::size_t type = static_cast<unsigned char>(data[at + i]);
    if (type >= counts.type) return false;
    zone.transitionTypes.push_back(type);
  }
  at += counts.time;
  const std::size_t chars = at + std::size_t{counts.type} * 6;
  for (std::uint32_t i = 0; i < counts.type; ++i, at += 6) {
    LocalTimeType type;
    type.utcOffset = static_cast<std::int32_t>(bigEndian32(data, at));
    type.isDst = data[at + 4] != 0;
    const std::size_t index = static_cast<unsigned char>(data[at + 5]);
    if (index >= counts.chars) return false;
    const char* abbreviation = data.c_str() + chars + index;
    // strnlen stops at the end of the abbreviation bytes when a name has no closing NUL.
    type.abbreviation = std::string(abbreviation, strnlen(abbreviation, counts.chars - index));
    zone.types.push_back(type);
  }
  return true;
}

}  // namespace

bool readTzifFile(const std::string& path, TzifZone& zone, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Counts first;
  // data[4] is read only after readHeader has seen 44 bytes. A version-1 file's version byte is
  // NUL, which is below '2'.
  if (!readHeader(data, 0, first) || data[4] < '2') {
    error = path + ": not a TZif file of version 2 or later";
    return false;
  }
  const std::size_t second = kHeaderSize + blockSize(first, 4);
  Counts counts;
  // This checks the size of the whole 64-bit block, which readBlock then reads without bounds
  // checks of its own.
  if (!readHeader(data, second, counts) || data.size() < second + kHeaderSize + blockSize(counts, 8)) {
    error = path + ": cut short or damaged";
    return false;
  }
  // Cleared only once both headers check out, so a file that fails earlier leaves `zone` as it
  // was.
  zone = TzifZone();
  if (!readBlock(data, second + kHeaderSize, counts, zone)) {
    error = path + ": a transition or type names a type or abbreviation that is not there";
    return false;
  }
  const std::size_t footer = second + kHeaderSize + blockSize(counts, 8);
  if (footer < data.size() && data[footer] == '\n') {
    const std::size_t end = data.find('\n', footer + 1);
    if (end == std::string::npos) {
      error = path + ": footer without its closing line end";
      return false;
    }
    zone.footer = data.substr(footer + 1, end - footer - 1);
  }
  return true;
}

}  // namespace zoneinfo
