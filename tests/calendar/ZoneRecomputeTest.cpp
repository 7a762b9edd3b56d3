// Events stored by the build before the zone files were remade read as their own text says once
// the store is opened. fixtures/calendars-earlier-zone-files.db was written by the calendar of
// commit 292a458 with its zone files: a manager in Asia/Shanghai (clock 2026-06-15) stored
// fixtures/earlier-zone-files-events.ics with CreateVEventByICalString into the first calendar,
// then ModifyVEvent(bump) moved jerusalem-moved@plimo.test two hours later, as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calendar/CStore.h"
#include "calendar/CalendarTestSupport.h"
#include "runtime/BuiltinKeys.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace zone_recompute_test {

namespace {

using caltest::CalendarFolders;

constexpr char kMarker[] = "plimo.zone-instants-recomputed";

struct Expected {
  const char* uid;
  std::int64_t start;
  std::int64_t end;
  const char* exDate;
};

// Hand-computed from each event's text; the comments give the wall clock and the offset in force.
const Expected kExpected[] = {
    // 1988-01-15 (all day, Asia/Shanghai +08:00) - the earlier files said +09:00.
    {"allday-1988@plimo.test", 569174400, 569260800, ""},
    // 1988-01-15 09:00 floating, read in Asia/Shanghai (+08:00).
    {"floating-1988@plimo.test", 569206800, 569210400, ""},
    // 2014-07-10 09:00 Asia/Jerusalem (+03:00) - the earlier files said +02:00.
    {"jerusalem-2014@plimo.test", 1404972000, 1404975600, ""},
    // Moved by the user to 09:00Z after it was stored at 07:00Z: it stays where the user put it.
    {"jerusalem-moved@plimo.test", 1405069200, 1405072800, ""},
    // 1977-12-15 16:30 Europe/London (+00:00) - the earlier files said +01:00; the excluded
    // 1977-12-17 16:30 is 12-18 00:30 in Shanghai.
    {"london-1977@plimo.test", 251051400, 251055000, "19771218"},
    // 2020-07-10 09:00 Europe/Berlin (+02:00): the same with both.
    {"berlin-2020@plimo.test", 1594364400, 1594368000, ""},
    // 09:00 in the sender's own +05:00 definition, which the stored text does not carry: kept.
    {"ownzone-1988@plimo.test", 569217600, 569221200, ""},
};

void useEarlierStore(const CalendarFolders& folders) {
  testsupport::writeFile(folders.dbPath(), caltest::fixture("calendars-earlier-zone-files.db"));
}

EventRecord storedEvent(CCalendarMgr& manager, const std::string& uid) {
  std::vector<EventRecord> events;
  manager.store().GetEventByUID(uid, "", events);
  return events.size() == 1 ? events.front() : EventRecord();
}

void expectTheirTexts(CCalendarMgr& manager) {
  for (const Expected& expected : kExpected) {
    const EventRecord event = storedEvent(manager, expected.uid);
    EXPECT_EQ(event.DTStart, expected.start) << expected.uid;
    EXPECT_EQ(event.DTEnd, expected.end) << expected.uid;
    EXPECT_EQ(event.ExDate, expected.exDate) << expected.uid;
  }
  // The reminders follow: 15 minutes before the start, and the fixed 16:00Z half an hour before it.
  EXPECT_EQ(storedEvent(manager, "jerusalem-2014@plimo.test").Alarm.AlarmTime, -900);
  EXPECT_EQ(storedEvent(manager, "london-1977@plimo.test").Alarm.AlarmTime, -1800);
  std::string marker;
  manager.store().GetConfig(kMarker, marker);
  EXPECT_EQ(marker, "done");
}

TEST(StoredInstantsRecompute, EventsStoredWithTheEarlierZoneFilesReadAsTheirText) {
  CalendarFolders folders;
  useEarlierStore(folders);
  expectTheirTexts(*folders.manager());
  // Once: a later start finds the mark and changes nothing.
  auto again = folders.manager();
  expectTheirTexts(*again);
}

TEST(StoredInstantsRecompute, AKillDuringItResumesAtTheNextStart) {
  CalendarFolders folders;
  useEarlierStore(folders);
  CCalendarMgr::Options crashing = folders.options();
  int seen = 0;
  crashing.afterRecomputedEventHook = [&seen] {
    if (++seen == 4) ::kill(::getpid(), SIGKILL);
  };
  ASSERT_EQ(caltest::inChild([&] { folders.manager(crashing, "Asia/Shanghai"); }), -SIGKILL);
  expectTheirTexts(*folders.manager());
}

TEST(StoredInstantsRecompute, ACommittedPartIsNotReadAgain) {
  CalendarFolders folders;
  useEarlierStore(folders);
  int allDayId = 0;
  {
    CStore store(folders.dbPath(), BuiltinKeys::getInstance().calendarKey());
    ASSERT_EQ(store.init(), 0);
    std::vector<EventRecord> events;
    store.GetEventByUID("allday-1988@plimo.test", "", events);
    ASSERT_EQ(events.size(), 1u);
    allDayId = events.front().Id;
    // As if the batch holding the first event had been committed before a stop.
    ASSERT_EQ(store.SetConfig(kMarker, std::to_string(allDayId)), 0);
  }
  auto manager = folders.manager();
  EXPECT_EQ(storedEvent(*manager, "allday-1988@plimo.test").DTStart, 569174400 - 3600) << "left as it was";
  EXPECT_EQ(storedEvent(*manager, "jerusalem-2014@plimo.test").DTStart, 1404972000);
}

TEST(StoredInstantsRecompute, ANewStoreIsMarkedDone) {
  CalendarFolders folders;
  auto manager = folders.manager();
  std::string marker;
  manager->store().GetConfig(kMarker, marker);
  EXPECT_EQ(marker, "done");
}

}  // namespace

}  // namespace zone_recompute_test
