// Every zone name of the system's tzdata.zi (links included) as the calendar reads it from the
// installation's zone files, against the C library's offsets (localtime_r with TZ set to the zone,
// see zoneinfo/SystemOffsets.h) at each of the zone's transitions from 1970 to 2100 (the second
// before and the second it takes effect) and at noon of every day of those years. The build held
// the files to the same tzdata folder when it made them.
//
// The names are split into shards, each a test of its own, so that ctest spreads them over its jobs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/IcalSupport.h"
#include "calendar/zoneinfo/CivilTime.h"
#include "calendar/zoneinfo/SystemOffsets.h"
#include "support/TestSupport.h"

namespace {

constexpr int kShards = 12;
const std::string kTzdata = PLIMO_TZDATA_DIR;

const std::map<std::string, std::string>& tzdataNames() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> read;
    std::string error;
    EXPECT_TRUE(zoneinfo::tzdataNames(kTzdata, read, error)) << error;
    return read;
  }();
  return names;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

class ZoneOffsets : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { calendar::ensureIcalReady(testsupport::stageDir()); }
};

TEST_P(ZoneOffsets, EachZoneGivesTheSystemsOffsetsFrom1970To2100) {
  ASSERT_FALSE(tzdataNames().empty());
  int index = 0;
  for (const auto& entry : tzdataNames()) {
    if (index++ % kShards != GetParam()) continue;
    const std::string& name = entry.first;
    const icaltimezone* zone = calendar::builtinZone(name);
    ASSERT_NE(zone, nullptr) << name << " is not in the installation's zone files";
    std::vector<zoneinfo::OffsetSample> samples;
    std::string error;
    ASSERT_TRUE(zoneinfo::systemOffsetSamples(kTzdata, name, samples, error)) << error;
    const std::vector<std::string> mismatches = zoneinfo::offsetMismatches(
        samples, [zone](std::int64_t at) { return calendar::utcOffsetAt(zone, at); }, 5);
    EXPECT_TRUE(mismatches.empty()) << name << ":" << joined(mismatches);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ZoneOffsets, ::testing::Range(0, kShards));

TEST(ZoneFiles, ListEveryNameOfTheSystemsZoneData) {
  std::set<std::string> listed;
  std::istringstream table(testsupport::readFile(testsupport::stageDir() + "/config/zoneinfo/zones.tab"));
  for (std::string line; std::getline(table, line);) {
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) listed.insert(line.substr(space + 1));
  }
  for (const auto& entry : tzdataNames()) EXPECT_EQ(listed.count(entry.first), 1u) << entry.first;
  EXPECT_EQ(listed.size(), tzdataNames().size());
}

// Offsets worked out by hand from the zones' published rules, a reference of its own beside the
// C library's: the spans the earlier files had wrong among them.
struct KnownOffset {
  const char* zone;
  int year, month, day, hour;  // UTC
  int offsetMinutes;
};

const KnownOffset kKnownOffsets[] = {
    {"Asia/Shanghai", 1988, 1, 15, 12, 480},       // no summer time in winter
    {"Asia/Shanghai", 1988, 7, 15, 12, 540},       // summer time 1986-1991
    {"Europe/London", 1977, 12, 15, 12, 0},        // GMT in winter
    {"Europe/Moscow", 1983, 1, 15, 12, 180},       // MSK in winter
    {"Asia/Jerusalem", 2014, 7, 10, 6, 180},       // IDT
    {"Asia/Jerusalem", 2014, 3, 28, 1, 180},       // the Friday after the 23rd, 02:00 local
    {"Asia/Jerusalem", 2014, 3, 27, 23, 120},      // still IST an hour before
    {"America/Sao_Paulo", 2014, 6, 15, 12, -180},  // no summer time in the southern winter
    {"America/St_Johns", 2040, 7, 1, 12, -150},    // NDT
    {"America/St_Johns", 2040, 1, 15, 12, -210},   // NST
    {"Australia/Lord_Howe", 2090, 1, 15, 12, 660}, // half an hour of summer time
    {"Australia/Lord_Howe", 2090, 7, 15, 12, 630},
    {"Europe/Berlin", 2099, 7, 1, 12, 120},
    {"America/New_York", 2100, 12, 31, 12, -300},
    {"Asia/Kolkata", 2050, 6, 1, 0, 330},
};

TEST(ZoneFiles, GiveTheHandComputedOffsets) {
  calendar::ensureIcalReady(testsupport::stageDir());
  for (const KnownOffset& known : kKnownOffsets) {
    const icaltimezone* zone = calendar::builtinZone(known.zone);
    ASSERT_NE(zone, nullptr) << known.zone;
    const std::int64_t at =
        zoneinfo::daysFromCivil(known.year, known.month, known.day) * zoneinfo::kSecondsPerDay + known.hour * 3600;
    EXPECT_EQ(calendar::utcOffsetAt(zone, at), known.offsetMinutes * 60)
        << known.zone << " " << known.year << "-" << known.month << "-" << known.day;
  }
}

}  // namespace
