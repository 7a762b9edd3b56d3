// The manager's construction over a user folder: the first run's calendars, the holiday and
// work-day imports, the local zone, owner calendars, sequence bookkeeping and crash safety.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalSupport.h"

namespace {

using caltest::CalendarFolders;
using caltest::inChild;

// Calendar names in list order, so a whole list can be compared against one vector.
std::vector<std::string> names(const std::vector<CalendarRecord>& calendars) {
  std::vector<std::string> out;
  for (const CalendarRecord& calendar : calendars) out.push_back(calendar.Name);
  return out;
}

// Appends two listings to one vector. The first holds the single events over a window of half the
// int64 range on each side. The second, with the last argument true, holds the recurring ones.
// Passing 0 as calendarId lists across calendars, as the import tests below do.
int eventCount(CCalendarMgr& manager, int calendarId) {
  std::vector<EventRecord> events;
  manager.store().GetEventList(calendarId, INT64_MIN / 2, INT64_MAX / 2, events, false);
  manager.store().GetEventList(calendarId, 0, 0, events, true);
  return static_cast<int>(events.size());
}

TEST(CalendarSetup, FirstRunMakesThreeCalendarsOnceAndImportsHolidays) {
  CalendarFolders folders;
  folders.stageConfig("holidays.ics", "CN_zh_holidays.ics");
  {
    auto manager = folders.manager();
    const std::vector<CalendarRecord> calendars = manager->GetCalendarList("anyone");
    // The calendars come in creation order. The holiday calendar comes last and exists only
    // because holidays.ics was staged.
    ASSERT_EQ(names(calendars), (std::vector<std::string>{"工作", "生活", "节假日"}));
    EXPECT_LT(calendars[0].ID, calendars[1].ID);
    EXPECT_LT(calendars[1].ID, calendars[2].ID);
    EXPECT_EQ(calendars[2].Status, 3);
    EXPECT_EQ(calendars[0].Account, "GLOBE_LOCAL");
    // The staged holiday file is imported into the third calendar during the first run.
    EXPECT_EQ(eventCount(*manager, calendars[2].ID), 2);
    CalendarRecord holiday;
    manager->GetHolidayCalendar(holiday);
    EXPECT_EQ(holiday.ID, calendars[2].ID);
  }
  // The database file is created readable and writable by its owner only.
  struct stat info {};
  ASSERT_EQ(::stat(folders.dbPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second manager over the same folder finds the three calendars. It adds no calendar and no
  // second copy of the holiday events.
  auto again = folders.manager();
  EXPECT_EQ(again->GetCalendarList("").size(), 3u);
  EXPECT_EQ(eventCount(*again, again->GetCalendarList("")[2].ID), 2) << "no second holiday import";
}

// With no holidays.ics staged, the first run stops at two calendars.
TEST(CalendarSetup, WithoutHolidayFileTwoCalendars) {
  CalendarFolders folders;
  auto manager = folders.manager();
  EXPECT_EQ(names(manager->GetCalendarList("")), (std::vector<std::string>{"工作", "生活"}));
}

TEST(CalendarSetup, WorkDayFilesAreImportedOnceAndListedInTheUserFolder) {
  CalendarFolders folders;
  folders.stageConfig("holidays.ics", "CN_zh_holidays.ics");
  folders.stageConfig("workdays_2026.ics", "CN_zh_workdays_2026.ics");
  const std::string list = folders.userDir() + "/importICS.conf";
  int holidayId = 0;
  {
    auto manager = folders.manager();
    holidayId = manager->GetCalendarList("")[2].ID;
    // The work-day file lands in the holiday calendar. Three events here against two from holidays
    // alone in the first test means the 2026 file adds one.
    EXPECT_EQ(eventCount(*manager, holidayId), 3);
  }
  // The list of imported files is kept in the user folder, one relative path per line. The install
  // folder gets none.
  EXPECT_EQ(testsupport::readFile(list), "config/CN_zh_workdays_2026.ics\n");
  EXPECT_FALSE(testsupport::pathExists(folders.installDir() + "/config/importICS.conf"));

  // The next year's file arrives with an update: only it is imported (the clock says 2026).
  folders.stageConfig("workdays_2027.ics", "CN_zh_workdays_2027.ics");
  {
    auto manager = folders.manager();
    // Four is the three from before plus one from the 2027 file. The 2026 file is already listed
    // and is skipped.
    EXPECT_EQ(eventCount(*manager, holidayId), 4);
  }
  EXPECT_EQ(testsupport::readFile(list), "config/CN_zh_workdays_2026.ics\nconfig/CN_zh_workdays_2027.ics\n");
  auto third = folders.manager();
  // A third start finds both files listed and imports neither.
  EXPECT_EQ(eventCount(*third, holidayId), 4) << "nothing imported twice";
}

// A listed name that merely contains 2026 makes the 2026 work-day file count as done, so only the
// two holiday events are present.
TEST(CalendarSetup, YearDigitsAnywhereInTheListCountAsImported) {
  CalendarFolders folders;
  folders.stageConfig("holidays.ics", "CN_zh_holidays.ics");
  folders.stageConfig("workdays_2026.ics", "CN_zh_workdays_2026.ics");
  testsupport::writeFile(folders.userDir() + "/importICS.conf", "config/other_2026_list.ics\n");
  auto manager = folders.manager();
  EXPECT_EQ(eventCount(*manager, manager->GetCalendarList("")[2].ID), 2);
}

// The list of imported files is read only when it is the user's own file no one else may write: a
// link to a list, or a list others may write, is taken as no list at all, and the files are imported.
TEST(CalendarSetup, AListAnotherUserCouldWriteIsNotRead) {
  // Each form runs in a fresh folder. In both, three events (two holiday plus the work-day one)
  // show that the planted list was ignored.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "writable by others");
    CalendarFolders folders;
    folders.stageConfig("holidays.ics", "CN_zh_holidays.ics");
    folders.stageConfig("workdays_2026.ics", "CN_zh_workdays_2026.ics");
    ASSERT_TRUE(testsupport::plantChosenFile(folders.userDir() + "/importICS.conf", folders.userDir() + "/chosen.conf",
                                             "config/other_2026_list.ics\n", link));
    auto manager = folders.manager();
    EXPECT_EQ(eventCount(*manager, manager->GetCalendarList("")[2].ID), 3);
  }
}

TEST(CalendarSetup, LocalZoneFromTheEnvironment) {
  CalendarFolders folders;
  struct ZoneCase {
    const char* env;
    const char* id;
    bool found;
  };
  // An empty variable falls back to Asia/Shanghai. An unknown id is still reported as the id, but
  // localTimeZone() is null for it.
  for (const ZoneCase& c : {ZoneCase{"", "Asia/Shanghai", true}, ZoneCase{"America/New_York", "America/New_York", true},
                            ZoneCase{"UTC", "UTC", true}, ZoneCase{"GMT", "GMT", true},
                            ZoneCase{"US/Eastern", "US/Eastern", true}, ZoneCase{"Mars/Olympus", "Mars/Olympus", false}}) {
    auto manager = folders.manager(c.env);
    EXPECT_EQ(manager->localTimeZoneId(), c.id);
    EXPECT_EQ(manager->localTimeZone() != nullptr, c.found) << c.env;
  }
  ::setenv("LOCAL_TIME_ZONE_ID", "", 1);
  CCalendarMgr emptyEnv(folders.options());
  EXPECT_EQ(emptyEnv.localTimeZoneId(), "Asia/Shanghai");
}

// libical reads its zone list once per process, so the case runs in a fresh copy of this program
// whose zone folder lists a zone without its file.
TEST(CalendarSetup, ZoneListedButWithoutItsFileIsNotFound) {
  // In the child, the variable names the prepared zone folder. libical lists the zone, yet
  // builtinZone must return null because no zone file backs it.
  if (const char* folder = std::getenv("PLIMO_LOST_ZONE_DIR")) {
    icaltimezone_set_builtin_tzdata(1);
    set_zone_directory(folder);
    ASSERT_NE(icaltimezone_get_builtin_timezone("Lost/Zone"), nullptr) << "libical lists it";
    EXPECT_EQ(calendar::builtinZone("Lost/Zone"), nullptr);
    return;
  }
  // In the parent, a zone folder is made whose zones.tab lists Lost/Zone with no file. Then this
  // same test is run in a child started from /proc/self/exe, with only this test selected.
  testsupport::TempDir zones;
  testsupport::writeFile(zones / "zones.tab", "+0000000 +0000000 Lost/Zone\n");
  const int status = inChild([&] {
    ::setenv("PLIMO_LOST_ZONE_DIR", zones.path().c_str(), 1);
    ::execl("/proc/self/exe", "calendar_tests", "--gtest_filter=CalendarSetup.ZoneListedButWithoutItsFileIsNotFound",
            static_cast<char*>(nullptr));
    ::_exit(127);
  });
  // Any nonzero status fails the test, including the 127 from a failed exec.
  EXPECT_EQ(status, 0);
  // A zone that is not listed at all is null in this process as well.
  EXPECT_EQ(calendar::builtinZone("Nowhere/Zone"), nullptr);
}

TEST(CalendarSetup, OwnerCalendarIsCreatedOnce) {
  CalendarFolders folders;
  auto manager = folders.manager();
  // The first call creates the owner's calendar. The second returns the same id instead of making
  // another calendar.
  const int first = manager->GetOwnerCalendarId("bob@x.com");
  ASSERT_GT(first, 0);
  EXPECT_EQ(manager->GetOwnerCalendarId("bob@x.com"), first);
  const std::vector<CalendarRecord> owned = manager->GetCalendarsByOwner("bob@x.com");
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].Name, "bob@x.com");
  // Owner calendars are created with Status 1 and named after the owner.
  EXPECT_EQ(owned[0].Status, 1);
  EXPECT_TRUE(manager->GetCalendarsByOwner("BOB@x.com").empty()) << "owners match byte for byte";
}

TEST(CalendarSetup, ConcurrentFirstMailsOfOneOwnerMakeOneCalendar) {
  CalendarFolders folders;
  auto manager = folders.manager();
  std::vector<std::thread> threads;
  std::vector<int> ids(6, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Six threads ask for one new owner at once. All must get the same id, and only one calendar
    // may exist afterwards.
    threads.emplace_back([&, i] { ids[i] = manager->GetOwnerCalendarId("race@x.com"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(manager->GetCalendarsByOwner("race@x.com").size(), 1u);
}

TEST(CalendarSetup, SequenceBookkeeping) {
  CalendarFolders folders;
  auto manager = folders.manager();
  struct SeqCase {
    int set;
    int expected;
  };
  EXPECT_EQ(manager->GetEventSeq("a@x.com", "uid"), 0);
  // SetEventSeq returns the value passed, but the stored sequence only rises. Setting 2 after 3
  // leaves 3, and 5 then raises it to 5.
  for (const SeqCase& c : {SeqCase{0, 0}, SeqCase{3, 3}, SeqCase{2, 3}, SeqCase{3, 3}, SeqCase{5, 5}}) {
    EXPECT_EQ(manager->SetEventSeq("a@x.com", "uid", c.set), c.set);
    EXPECT_EQ(manager->GetEventSeq("a@x.com", "uid"), c.expected) << c.set;
  }
  // Sequences are kept per owner and uid, so another owner with the same uid reads 0.
  EXPECT_EQ(manager->GetEventSeq("b@x.com", "uid"), 0);
  // Non-numeric text is planted under the uid and owner joined together. A read for that pair must
  // still give 0.
  manager->store().SetConfig("uid2a@x.com", "junk");
  EXPECT_EQ(manager->GetEventSeq("a@x.com", "uid2"), 0);
}

TEST(CalendarSetup, CrashRightAfterTheSchemaLeavesTheFirstRunForTheNextStart) {
  CalendarFolders folders;
  folders.stageConfig("holidays.ics", "CN_zh_holidays.ics");
  CCalendarMgr::Options crashing = folders.options();
  // The hook kills the process right after the schema is written, before the first-run calendars
  // exist.
  crashing.afterSchemaHook = [] { ::kill(::getpid(), SIGKILL); };
  // inChild reports a death by signal as the negated signal number.
  ASSERT_EQ(inChild([&] { folders.manager(crashing, "Asia/Shanghai"); }), -SIGKILL);
  ASSERT_TRUE(testsupport::pathExists(folders.dbPath()));

  {
    // The next start finds a schema without calendars and finishes the first run, holidays
    // included. The start after that adds nothing.
    auto manager = folders.manager();
    EXPECT_EQ(names(manager->GetCalendarList("")), (std::vector<std::string>{"工作", "生活", "节假日"}));
    EXPECT_EQ(eventCount(*manager, manager->GetCalendarList("")[2].ID), 2);
  }
  auto again = folders.manager();
  EXPECT_EQ(again->GetCalendarList("").size(), 3u);
}

// Builds iCalendar text with the given number of events. Each event has its own UID, two attendees
// and a display alarm, and start hours alternate between 10 for even i and 09 for odd i.
std::string largeCalendar(int events) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bulk//EN\r\n";
  for (int i = 0; i < events; ++i) {
    const std::string n = std::to_string(i);
    text += "BEGIN:VEVENT\r\nUID:bulk-" + n + "@x\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240201T" +
            std::string(i % 2 ? "09" : "10") + "0000Z\r\nDTEND:20240201T110000Z\r\nSUMMARY:Event " + n +
            "\r\nATTENDEE;CN=A;PARTSTAT=ACCEPTED:mailto:a@x.com\r\nATTENDEE;CN=B:mailto:b@x.com\r\n"
            "BEGIN:VALARM\r\nTRIGGER:-PT10M\r\nACTION:DISPLAY\r\nDESCRIPTION:r\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// Checks every listed event across calendars. A set HasAlarm needs a stored alarm id, and a
// nonzero HasAttendee must equal the number of attendees loaded.
void expectEveryEventWhole(CCalendarMgr& manager) {
  std::vector<EventRecord> events;
  manager.store().GetEventList(0, INT64_MIN / 2, INT64_MAX / 2, events, false);
  for (const EventRecord& event : events) {
    if (event.HasAlarm != 0) {
      EXPECT_NE(event.Alarm.Id, 0) << event.Uid;
    }
    if (event.HasAttendee != 0) {
      EXPECT_EQ(static_cast<int>(event.Atts.size()), event.HasAttendee) << event.Uid;
    }
  }
}

TEST(CalendarSetup, KillDuringALargeImportLeavesNoPartialEvent) {
  CalendarFolders folders;
  const std::string path = folders.userDir() + "/bulk.ics";
  testsupport::writeFile(path, largeCalendar(600));
  CCalendarMgr::Options crashing = folders.options();
  // Shared, so that each copy of the hook in the options counts in the same place.
  auto stored = std::make_shared<std::atomic<int>>(0);
  crashing.afterImportedEventHook = [stored] {
    // The kill lands after 300 of the 600 events, halfway through the import.
    if (++*stored == 300) ::kill(::getpid(), SIGKILL);
  };
  ASSERT_EQ(inChild([&] {
              auto manager = folders.manager(crashing, "Asia/Shanghai");
              CalendarRecord work = manager->GetCalendarList("")[0];
              manager->ImportICalFile(work, path);
            }),
            -SIGKILL);

  auto manager = folders.manager();
  // Nothing from the interrupted import survives, so the import is all or nothing across a kill.
  EXPECT_EQ(eventCount(*manager, 0), 0) << "the interrupted import left nothing";
  expectEveryEventWhole(*manager);
  CalendarRecord work = manager->GetCalendarList("")[0];
  int count = 0;
  // The same file then imports whole, and the count reports all 600 events.
  ASSERT_EQ(manager->ImportICalFile(work, path, &count), 0);
  EXPECT_EQ(count, 600);
  EXPECT_EQ(eventCount(*manager, 0), 600);
  expectEveryEventWhole(*manager);
}

TEST(CalendarSetup, ImportOfAnUnusablePathCreatesNothing) {
  CalendarFolders folders;
  auto manager = folders.manager();
  const std::size_t before = manager->GetCalendarList("").size();
  for (const std::string& path : {folders.userDir() + "/missing.ics", folders.userDir()}) {
    CalendarRecord fresh;
    int count = 7;
    // Both a missing file and a folder fail with -1. The count goes from 7 to 0, and the passed
    // record gets no id.
    EXPECT_EQ(manager->ImportICalFile(fresh, path, &count), -1) << path;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fresh.ID, 0);
  }
  // No calendar was created by either failed import.
  EXPECT_EQ(manager->GetCalendarList("").size(), before);
}

}  // namespace
