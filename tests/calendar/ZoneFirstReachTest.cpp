// A zone that two threads first reach at once, one in libical's years and one after them: libical
// works the zone's changes out under a lock of its own with cursors it keeps inside the zone's
// definition, so that anything else walking the definition then would leave the zone with the
// changes it missed for the rest of the process. ThreadSanitizer cannot see inside the system's
// libical: the test looks at the offsets, each try in a fresh process (libical keeps what it
// worked out).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"
#include "calendar/ZoneRuleReference.h"
#include "calendar/recurrence/WallClock.h"
#include "calendar/zoneinfo/ZoneFacts.h"

// Its own namespace: the test files of this folder are compiled in batches.
namespace zone_first_reach_test {

namespace {

using zone_rule_reference::kRules;
using zone_rule_reference::ruleOffset;
using zone_rule_reference::utc;
using zone_rule_reference::ZoneRule;

// The zone a child process reaches: a built-in zone's name, or "own" for a calendar's own zone.
constexpr const char* kChildSetting = "PLIMO_ZONE_FIRST_REACH";
constexpr const char* kOwn = "own";

// A calendar's own definition of the European Union's rule.
const char kOwnZone[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Test//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";

const ZoneRule& ruleOf(const std::string& zone) { return zone == "America/New_York" ? kRules[1] : kRules[0]; }

// In a fresh process: one thread asks the offset of 2581-07-01 while another asks those of
// 2600-2699, both starting together; then every offset must follow the zone's rule.
TEST(ZoneFirstReachChild, TwoThreadsReachTheZone) {
  const char* setting = std::getenv(kChildSetting);
  if (setting == nullptr) GTEST_SKIP() << "run by ZoneFirstReach";
  const std::string name = setting;
  caltest::useStagedZoneData();
  const calendar::ComponentPtr text(icalparser_parse_string(kOwnZone));
  const calendar::ZoneScope zones(text.get(), nullptr);
  const icaltimezone* zone = name == kOwn ? zones.zoneOf("W. Europe Standard Time") : calendar::builtinZone(name);
  ASSERT_NE(zone, nullptr) << name;
  std::atomic<int> ready{0};
  const auto together = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
  };
  std::thread near([&] {
    together();
    calendar::utcOffsetAt(zone, utc(2581, 7, 1, 12));
  });
  std::thread far([&] {
    together();
    for (int year = 2600; year < 2700; ++year) calendar::utcOffsetAt(zone, utc(year, 7, 1, 12));
  });
  near.join();
  far.join();
  const ZoneRule& rule = ruleOf(name);
  for (const int year : {2026, 2581, 2582, 2583, 2600, 2650, 2699, 5000}) {
    for (const int month : {1, 7}) {
      const std::int64_t at = utc(year, month, 15, 12);
      EXPECT_EQ(calendar::utcOffsetAt(zone, at), ruleOffset(rule, at)) << name << " " << year << "-" << month;
    }
  }
}

// Runs the child tests `filter` of this program in a fresh process with `setting` in its
// environment, its output in `output`: whether they ran and passed.
bool childPasses(const char* filter, const std::string& setting, const std::string& output) {
  std::remove(output.c_str());
  const pid_t child = testsupport::spawnSelf(filter, {setting}, output);
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return false;
  const bool ran = testsupport::readFile(output).find("[       OK ] ZoneFirstReachChild.") != std::string::npos;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran;
}

TEST(ZoneFirstReach, TwoThreadsFirstReachingFarYearsLeaveEveryOffsetRight) {
  const std::string output = testing::TempDir() + "zone_first_reach_" + std::to_string(::getpid()) + ".txt";
  const int tries = testsupport::scaled(6);
  for (const std::string zone : {"Europe/Berlin", "America/New_York", kOwn}) {
    int wrong = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (!childPasses("ZoneFirstReachChild.*", std::string(kChildSetting) + "=" + zone, output) && ++wrong == 1) {
        ADD_FAILURE() << zone << ", try " << attempt << ":\n" << testsupport::readFile(output);
      }
    }
    EXPECT_EQ(wrong, 0) << zone << ": wrong in " << wrong << " of " << tries << " processes";
  }
  std::remove(output.c_str());
}

// The zone a child process's eight threads look up: right after the zone data is chosen, before
// anything has looked a zone up.
constexpr const char* kLookUpSetting = "PLIMO_ZONE_TABLE_FIRST_READ";
const char* const kLookedUp[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney",
                                 "Africa/Cairo", "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Auckland"};

TEST(ZoneFirstReachChild, EightThreadsLookZonesUp) {
  if (std::getenv(kLookUpSetting) == nullptr) GTEST_SKIP() << "run by ZoneFirstReach";
  caltest::useStagedZoneData();
  std::atomic<int> ready{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (const char* name : kLookedUp) {
    threads.emplace_back([&ready, &missing, name] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      if (calendar::builtinZone(name) == nullptr) missing.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0);
  for (const char* name : kLookedUp) EXPECT_NE(calendar::builtinZone(name), nullptr) << name;
}

TEST(ZoneFirstReach, EightThreadsFirstLookingZonesUpFindEach) {
  const std::string output = testing::TempDir() + "zone_table_read_" + std::to_string(::getpid()) + ".txt";
  const int tries = testsupport::scaled(40);
  int wrong = 0;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (!childPasses("ZoneFirstReachChild.EightThreadsLookZonesUp", std::string(kLookUpSetting) + "=1", output) &&
        ++wrong == 1) {
      ADD_FAILURE() << "try " << attempt << ":\n" << testsupport::readFile(output);
    }
  }
  EXPECT_EQ(wrong, 0) << "a zone missing in " << wrong << " of " << tries << " processes";
  std::remove(output.c_str());
}

// What the facts of a built-in zone are read from: a copy made while another thread may walk the
// zone's definition. The copy must read the definition's lists without moving the cursors libical
// keeps in it.
TEST(ZoneFirstReach, ACopyLeavesTheDefinitionsCursorsWhereTheyAre) {
  caltest::useStagedZoneData();
  icalcomponent* definition = icaltimezone_get_component(calendar::builtinZone("Europe/Berlin"));
  ASSERT_NE(definition, nullptr);
  const calendar::ComponentPtr own(icalcomponent_new_clone(definition));  // walked here, not the zone's
  icalcomponent* first = icalcomponent_get_first_component(own.get(), ICAL_ANY_COMPONENT);
  icalcomponent* second = icalcomponent_get_next_component(own.get(), ICAL_ANY_COMPONENT);
  ASSERT_NE(second, nullptr);
  icalproperty* property = icalcomponent_get_first_property(second, ICAL_ANY_PROPERTY);
  ASSERT_NE(property, nullptr);
  const calendar::ComponentPtr copy(icalcomponent_new_clone(own.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(icalcomponent_get_current_component(own.get()), second);
  EXPECT_EQ(icalcomponent_get_current_property(second), property);
  EXPECT_NE(first, second);
}

// Reading the facts of a built-in zone leaves the cursors libical keeps in its definition where
// they were. A zone no other case of this program reads, so that its facts are read here.
TEST(ZoneFirstReach, ReadingABuiltinZonesFactsLeavesItsCursorsWhereTheyAre) {
  caltest::useStagedZoneData();
  const icaltimezone* zone = calendar::builtinZone("America/Argentina/Ushuaia");
  ASSERT_NE(zone, nullptr);
  icalcomponent* definition = icaltimezone_get_component(const_cast<icaltimezone*>(zone));
  ASSERT_NE(definition, nullptr);
  icalcomponent* first = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT);
  icalcomponent* second = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(zoneinfo::zoneFacts(zone), nullptr);
  EXPECT_EQ(icalcomponent_get_current_component(definition), second);
}

// The facts of a built-in zone are read once and kept; those of a calendar's own zone are kept
// while the zone lives, and forgotten when it is freed.
TEST(ZoneFirstReach, ACalendarsOwnZoneKeepsItsFactsWhileItLives) {
  caltest::useStagedZoneData();
  const icaltimezone* berlin = calendar::builtinZone("Europe/Berlin");
  EXPECT_EQ(zoneinfo::zoneFacts(berlin), zoneinfo::zoneFacts(berlin));
  const calendar::ComponentPtr text(icalparser_parse_string(kOwnZone));
  std::shared_ptr<const zoneinfo::ZoneFacts> kept;
  const icaltimezone* address = nullptr;
  {
    calendar::ZonePtr zone =
        calendar::zoneOfComponent(icalcomponent_get_first_component(text.get(), ICAL_VTIMEZONE_COMPONENT));
    ASSERT_NE(zone, nullptr);
    address = zone.get();
    kept = zoneinfo::zoneFacts(address);
    EXPECT_TRUE(kept->repeats);
    EXPECT_EQ(zoneinfo::zoneFacts(address), kept);
  }
  EXPECT_EQ(kept.use_count(), 1) << "the facts of a freed zone are forgotten";
}

}  // namespace

}  // namespace zone_first_reach_test
