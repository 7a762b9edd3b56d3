// calendars.db through CStore: opening and keying, the schema, cascades, the listing window,
// alerts, 64-bit times, the text column of FrontData and ids under concurrent inserts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calendar/CStore.h"
#include "database/CppSQLite3.h"
#include "support/TestSupport.h"

namespace {

// The key every test opens calendars.db with. WrongKeyIsRefused tries a different one.
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// Opens a separate keyed connection and reads the names of tables, indexes and triggers from
// sqlite_master. SQLite's internal entries are left out, and the names are sorted.
std::vector<std::string> schemaNames(const std::string& path) {
  CppSQLite3DB db;
  db.open(path.c_str());
  db.setKey(kKey);
  std::vector<std::string> names;
  CppSQLite3Query query = db.execQuery("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  while (!query.eof()) {
    names.push_back(query.getStringField(0));
    query.nextRow();
  }
  return names;
}

// Counts version rows whose value is 1. A complete schema holds exactly one.
int versionRows(const std::string& path) {
  CppSQLite3DB db;
  db.open(path.c_str());
  db.setKey(kKey);
  CppSQLite3Query query = db.execQuery("SELECT count(*) FROM version WHERE value = 1");
  return query.getIntField(0);
}

// Listed in the byte order that ORDER BY name returns, so it can be compared with schemaNames as
// is. The lowercase version sorts last.
const std::vector<std::string> kSchemaNames = {
    "Alerts",           "Attendees",       "AttendeesIndexOfEventId", "Calendars",
    "CalendarsCleanup", "Configs",         "Events",                  "EventsCleanup",
    "EventsIndexOfCalendarId", "EventsIndexOfDTStart", "EventsIndexOfUid", "Reminders",
    "RemindersCleanup", "RemindersIndexOfEventId", "version"};

// Each test gets a fresh calendars.db in its own temporary folder, initialized in SetUp.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store_.init(), 0); }

  int calendar(const std::string& name, int status = 1, const std::string& owner = "me@x.com") {
    CalendarRecord record;
    record.Name = name;
    record.Account = owner;
    record.Status = status;
    EXPECT_EQ(store_.CreateCalendar(record), 0);
    return record.ID;
  }

  // The uid comes from the start time, so two events with the same start share a uid.
  EventRecord event(int calendarId, std::int64_t start, std::int64_t end, const std::string& rrule = "") {
    EventRecord record;
    record.CalendarId = calendarId;
    record.Uid = "uid-" + std::to_string(start);
    record.DTStart = start;
    record.DTEnd = end;
    record.RRule = rrule;
    EXPECT_EQ(store_.CreateVEvent(record), 0);
    return record;
  }

  testsupport::TempDir dir_;
  // dir_ is declared first, so the folder exists before the store names a file in it and outlives
  // the store.
  CStore store_{dir_ / "calendars.db", kKey};
};

TEST_F(StoreTest, FreshFileIsPrivateKeyedAndHoldsTheWholeSchema) {
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "calendars.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(schemaNames(dir_ / "calendars.db"), kSchemaNames);
  EXPECT_EQ(versionRows(dir_ / "calendars.db"), 1);
  EXPECT_EQ(store_.getDBVersion(), 1);
  // init runs once per store. A second call on the same store returns -1.
  EXPECT_EQ(store_.init(), -1) << "a second init";
  // Without the key the file does not read.
  CppSQLite3DB plain;
  plain.open((dir_ / "calendars.db").c_str());
  // A connection that never called setKey cannot read the file, and the query throws.
  EXPECT_THROW(plain.execQuery("SELECT count(*) FROM sqlite_master"), CppSQLite3Exception);
}

TEST(StoreOpen, SecondOpenCreatesNothingAndSchemaWithoutVersionIsCompleted) {
  testsupport::TempDir dir;
  const std::string path = dir / "calendars.db";
  {
    CStore store(path, kKey);
    ASSERT_EQ(store.init(), 0);
    CalendarRecord calendar;
    calendar.Name = "kept";
    ASSERT_EQ(store.CreateCalendar(calendar), 0);
  }
  {
    // An older start left tables without their version row, one index and one trigger.
    CppSQLite3DB db;
    db.open(path.c_str());
    db.setKey(kKey);
    db.execDML("DELETE FROM version; DROP INDEX EventsIndexOfUid; DROP TRIGGER RemindersCleanup;");
  }
  CStore store(path, kKey);
  // init restores only the missing version row, index and trigger, and the stored calendar is
  // kept.
  ASSERT_EQ(store.init(), 0);
  EXPECT_EQ(schemaNames(path), kSchemaNames);
  EXPECT_EQ(versionRows(path), 1);
  std::vector<CalendarRecord> calendars;
  ASSERT_EQ(store.GetCalendarList(calendars, ""), 0);
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(calendars[0].Name, "kept");
}

TEST(StoreOpen, KeyedFileUnderDebugDbIsRefusedAndNothingIsWritten) {
  testsupport::TempDir dir;
  const std::string path = dir / "calendars.db";
  {
    CStore store(path, kKey);
    ASSERT_EQ(store.init(), 0);
  }
  const std::string before = testsupport::readFile(path);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // DEBUG_DB is written into the folder made current here, and the previous folder is restored
  // afterwards.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  testsupport::writeFile(dir / "DEBUG_DB", "");
  CStore store(path, kKey);
  // With DEBUG_DB present the keyed file is refused with -2. From then on, each call on the store
  // fails with -1, and the version reads 0.
  EXPECT_EQ(store.init(), -2);
  CalendarRecord calendar;
  EXPECT_EQ(store.CreateCalendar(calendar), -1);
  std::vector<CalendarRecord> calendars;
  EXPECT_EQ(store.GetCalendarList(calendars, ""), -1);
  EXPECT_EQ(store.getDBVersion(), 0);
  ASSERT_EQ(::chdir(cwd), 0);
  // The file's bytes are unchanged, and any WAL file next to it is empty.
  EXPECT_EQ(testsupport::readFile(path), before);
  EXPECT_FALSE(testsupport::pathExists(path + "-wal") && !testsupport::readFile(path + "-wal").empty());
}

// calendars.db lies at exactly the bytes of its path: SQLite takes UTF-8 names, so a path that is no
// UTF-8 is refused rather than turned into another file's name.
TEST(StoreOpen, TheFileLiesAtItsPathsOwnBytesOrIsNotOpened) {
  testsupport::TempDir dir;
  const std::string valid = dir / "\xE6\x97\xA5\xE5\x8E\x86.db";
  {
    CStore store(valid, kKey);
    // A name that is valid UTF-8 opens, and the file exists at exactly those bytes.
    EXPECT_EQ(store.init(), 0);
  }
  EXPECT_TRUE(testsupport::pathExists(valid));
  CStore store(dir / "calendars\xFF.db", kKey);
  // A lone 0xFF byte is not UTF-8, so init fails with -2. No file appears, either at the raw name
  // or at the substituted name checked next.
  EXPECT_EQ(store.init(), -2);
  EXPECT_FALSE(testsupport::pathExists(dir / "calendars\xFF.db"));
  EXPECT_FALSE(testsupport::pathExists(dir / "calendars\xEF\xBF\xBD.db"));
}

TEST(StoreOpen, WrongKeyIsRefused) {
  testsupport::TempDir dir;
  {
    CStore store(dir / "calendars.db", kKey);
    ASSERT_EQ(store.init(), 0);
  }
  CStore other(dir / "calendars.db", "ffeeddccbbaa99887766554433221100");
  // Same file with another key: init fails with -2, and later writes fail with -1.
  EXPECT_EQ(other.init(), -2);
  EXPECT_EQ(other.SetConfig("k", "v"), -1);
}

TEST_F(StoreTest, DeletionsCascadeAndAlertsAreOnlyMarked) {
  const int calendarId = calendar("work");
  EventRecord first = event(calendarId, 1000, 2000);
  AlarmRecord alarm;
  alarm.EventId = first.Id;
  ASSERT_EQ(store_.CreateVAlarm(alarm), 0);
  AttendeeRecord attendee;
  attendee.EventId = first.Id;
  ASSERT_EQ(store_.CreateAttendees(attendee), 0);
  std::vector<AlertRecord> alerts(2);
  for (AlertRecord& alert : alerts) alert.ReminderId = alarm.Id;
  // alerts[0] keeps its default time, and alerts[1] is due at 500.
  alerts[1].AlarmTime = 500;
  ASSERT_EQ(store_.CreateAlerts(alerts), 0);

  // Deleting an alert only marks it. Lookup by id and the due list skip it, but the reminder's own
  // list still returns it.
  ASSERT_EQ(store_.DeleteAlert(alerts[0].Id), 0);
  AlertRecord found;
  ASSERT_EQ(store_.GetAlertByID(alerts[0].Id, found), 0);
  EXPECT_EQ(found.Id, 0) << "a deleted alert is not found by id";
  std::vector<AlertRecord> later, due;
  // Given a time, GetAlerts splits the live alerts into later and due.
  ASSERT_EQ(store_.GetAlerts(later, due, 500), 0);
  ASSERT_EQ(due.size(), 1u) << "AlarmTime equal to T is due; the deleted one is left out";
  EXPECT_EQ(due[0].Id, alerts[1].Id);
  EXPECT_TRUE(later.empty());
  std::vector<AlertRecord> ofReminder;
  ASSERT_EQ(store_.GetAlerts(ofReminder, alarm.Id), 0);
  EXPECT_EQ(ofReminder.size(), 2u) << "the reminder's list keeps deleted alerts";

  EventRecord second = event(calendarId, 3000, 4000);
  // Deleting the event cascades to its attendees, its alarm, and that alarm's alerts, marked or
  // not.
  ASSERT_EQ(store_.DeleteVEvent(first.Id), 0);
  std::vector<AttendeeRecord> attendees;
  ASSERT_EQ(store_.GetAttendeesByEvtID(first.Id, attendees), 0);
  EXPECT_TRUE(attendees.empty());
  AlarmRecord gone;
  ASSERT_EQ(store_.GetAlarmByEvtID(first.Id, gone), 0);
  EXPECT_EQ(gone.Id, 0);
  ofReminder.clear();
  ASSERT_EQ(store_.GetAlerts(ofReminder, alarm.Id), 0);
  EXPECT_TRUE(ofReminder.empty());

  CalendarRecord record;
  record.ID = calendarId;
  // Deleting the calendar also removes its remaining event.
  ASSERT_EQ(store_.DeleteCalendar(record), 0);
  std::vector<EventRecord> events;
  ASSERT_EQ(store_.GetEventByID(second.Id, events), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(StoreTest, ListingWindowEdgesAndShownCalendars) {
  const int shown = calendar("shown", 1);
  const int hidden = calendar("hidden", 2);
  // Hours as seconds from 0: nine is 32400 and ten is 36000.
  const std::int64_t nine = 9 * 3600, ten = 10 * 3600;
  const EventRecord lasting = event(shown, nine, 11 * 3600);
  const EventRecord endedBefore = event(shown, nine - 3600, ten - 60);
  const EventRecord inHidden = event(hidden, ten, ten + 60);
  const EventRecord weekly = event(shown, 0, 60, "FREQ=WEEKLY");

  const auto ids = [&](int calendarId, std::int64_t start, std::int64_t end, bool recurring) {
    std::vector<EventRecord> events;
    EXPECT_EQ(store_.GetEventList(calendarId, start, end, events, recurring), 0);
    std::set<int> found;
    for (const EventRecord& e : events) found.insert(e.Id);
    return found;
  };
  // Window 10:00 to 11:00. lasting (9 to 11) overlaps it, and endedBefore ends at 9:59. inHidden
  // is in the window, but its calendar has status 2, which a listing over id 0 does not cover.
  // weekly needs the recurring flag.
  EXPECT_EQ(ids(0, ten, ten + 3600, false), std::set<int>{lasting.Id}) << "still lasting at the start";
  // Window 0 to 9:00. lasting starts exactly at the window's end and is still listed, so the end
  // bound is inclusive.
  EXPECT_EQ(ids(0, 0, nine, false), (std::set<int>{lasting.Id, endedBefore.Id})) << "a start on the end";
  EXPECT_EQ(ids(hidden, ten, ten + 3600, false), std::set<int>{inHidden.Id});
  // The recurring listing returns the weekly event, whose stored start is 0.
  EXPECT_EQ(ids(0, 0, 1, true), std::set<int>{weekly.Id});
}

TEST_F(StoreTest, ListedSingleEventsCarryTheAbsoluteAlarmTime) {
  const int calendarId = calendar("work");
  EventRecord withAlarm;
  withAlarm.CalendarId = calendarId;
  withAlarm.Uid = "a";
  withAlarm.DTStart = 5000;
  withAlarm.HasAlarm = 1;
  ASSERT_EQ(store_.CreateVEvent(withAlarm), 0);
  AlarmRecord alarm;
  alarm.EventId = withAlarm.Id;
  alarm.AlarmTime = -900;
  ASSERT_EQ(store_.CreateVAlarm(alarm), 0);
  std::vector<EventRecord> events;
  ASSERT_EQ(store_.GetEventList(0, 0, 10000, events, false), 0);
  ASSERT_EQ(events.size(), 1u);
  // The listing turns the alarm's offset into a time, 5000 + (-900) = 4100. GetEventByID returns
  // the stored offset of -900.
  EXPECT_EQ(events[0].Alarm.AlarmTime, 4100);
  events.clear();
  ASSERT_EQ(store_.GetEventByID(withAlarm.Id, events), 0);
  EXPECT_EQ(events[0].Alarm.AlarmTime, -900);
}

TEST_F(StoreTest, ValuesRoundTripAsStored) {
  const int calendarId = calendar("front", 1);
  CalendarRecord record;
  ASSERT_EQ(store_.GetCalendarById(calendarId, record), 0);
  struct FrontCase {
    const char* written;
    const char* read;
  };
  // Front_data reads "007" back as "7", while non-numeric text and the empty string come back as
  // written.
  for (const FrontCase& c : {FrontCase{"007", "7"}, FrontCase{"#00ff00", "#00ff00"}, FrontCase{"", ""}}) {
    record.Front_data = c.written;
    record.Data_url = "email://1";
    ASSERT_EQ(store_.ModifyCalendar(record), 0);
    CalendarRecord back;
    ASSERT_EQ(store_.GetCalendarById(calendarId, back), 0);
    EXPECT_EQ(back.Front_data, c.read) << c.written;
    EXPECT_EQ(back.Data_url, "email://1");
  }
  CalendarRecord noId;
  // A record with no id is refused with -2.
  EXPECT_EQ(store_.ModifyCalendar(noId), -2);

  // Times past 2038 survive the round trip in 64 bits.
  EventRecord late = event(calendarId, 4102444800, 4102448400);  // 2100
  late.Summary = "after 2038";
  late.TimeStamp = 4102444800;
  late.Uid = "changed";
  late.LastModified = 99;
  late.Raw = "changed";
  ASSERT_EQ(store_.ModifyVEvent(late), 0);
  std::vector<EventRecord> events;
  ASSERT_EQ(store_.GetEventByID(late.Id, events), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].DTStart, 4102444800);
  EXPECT_EQ(events[0].DTEnd, 4102448400);
  EXPECT_EQ(events[0].TimeStamp, 4102444800);
  EXPECT_EQ(events[0].Summary, "after 2038");
  EXPECT_EQ(events[0].Uid, "uid-4102444800") << "Uid keeps its value from the creation";
  // LastModified is not written by ModifyVEvent either, so it reads back 0.
  EXPECT_EQ(events[0].LastModified, 0);
  EventRecord noEvent;
  // An event with no id still returns 0, unlike ModifyCalendar.
  EXPECT_EQ(store_.ModifyVEvent(noEvent), 0);

  std::string value = "untouched";
  // A missing key returns 0 and leaves value as it was.
  ASSERT_EQ(store_.GetConfig("missing", value), 0);
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(store_.SetConfig("k", "1"), 0);
  // A second SetConfig on the same key replaces the first value.
  ASSERT_EQ(store_.SetConfig("k", "2"), 0);
  ASSERT_EQ(store_.GetConfig("k", value), 0);
  EXPECT_EQ(value, "2");
}

TEST_F(StoreTest, OwnerTextWithQuotesIsPlainText) {
  // Both kinds of quote in the owner must be matched as plain text by the owner filters.
  const std::string owner = "o'brien\"x@x.com";
  const int calendarId = calendar("quoted", 1, owner);
  calendar("other", 1, "else@x.com");
  std::vector<CalendarRecord> calendars;
  ASSERT_EQ(store_.GetCalendarList(calendars, owner), 0);
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(calendars[0].ID, calendarId);
  event(calendarId, 77, 88);
  std::vector<EventRecord> events;
  ASSERT_EQ(store_.GetEventByUID("uid-77", owner, events), 0);
  EXPECT_EQ(events.size(), 1u);
  events.clear();
  // The same uid under another owner finds nothing.
  ASSERT_EQ(store_.GetEventByUID("uid-77", "else@x.com", events), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(StoreTest, AlertRewriteCases) {
  EventRecord owner = event(calendar("work"), 1000, 2000);
  owner.Alarm.EventId = owner.Id;
  ASSERT_EQ(store_.CreateVAlarm(owner.Alarm), 0);
  std::vector<AlertRecord> alerts(1);
  alerts[0].ReminderId = owner.Alarm.Id;
  alerts[0].AlarmTime = 700;
  alerts[0].Status = 0;
  ASSERT_EQ(store_.CreateAlerts(alerts), 0);
  const auto stored = [&] {
    AlertRecord alert;
    EXPECT_EQ(store_.GetAlertByID(alerts[0].Id, alert), 0);
    return alert;
  };
  owner.Alarm.AlarmTime = -900;  // an offset, as a changed event passes it
  // With the second argument true, alerts return to Status 1 and keep their time.
  ASSERT_EQ(store_.UpdateAlertsByEvent(owner, true, 0), 0);
  EXPECT_EQ(stored().Status, 1);
  EXPECT_EQ(stored().AlarmTime, 700) << "the reset never makes an alert due";
  // With false, the third argument becomes the alert's Status, here 4.
  ASSERT_EQ(store_.UpdateAlertsByEvent(owner, false, 4), 0);
  EXPECT_EQ(stored().Status, 4);
  owner.Alarm.AlarmTime = 1800;
  // A positive alarm time of 1800 is stored as the alert's time, and StartTime takes the event's
  // DTStart of 1000.
  ASSERT_EQ(store_.UpdateAlertsByEvent(owner, false, 0), 0);
  EXPECT_EQ(stored().AlarmTime, 1800);
  EXPECT_EQ(stored().StartTime, 1000);
}

// Threads insert at once: each record must get the id of its own row.
TEST_F(StoreTest, ConcurrentInsertsGetTheirOwnIds) {
  const int calendarId = calendar("busy");
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EventRecord record;
        record.CalendarId = calendarId;
        record.Uid = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (store_.CreateVEvent(record) != 0) {
          ++failures;
          continue;
        }
        std::vector<EventRecord> back;
        // Reading back by the given id and comparing the uid catches an id that belongs to another
        // thread's insert.
        if (store_.GetEventByID(record.Id, back) != 0 || back.size() != 1 || back[0].Uid != record.Uid) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
