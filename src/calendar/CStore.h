#pragma once
// calendars.db: calendars, events with their reminder and attendees, the alerts that reminders
// produce, and the calendar's settings. A thin layer of SQL over the SQLite wrapper: every value is
// a bound parameter, every database error is logged and answered -1. The store keeps no cache.
//
// The connection is shared by every calling thread. Several writes that belong together (an event
// with its reminder and attendees, an import) are made inside a Transaction, which holds the
// connection for that thread until it ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/CalendarRecords.h"

class CppSQLite3DB;
class CppSQLite3Statement;
namespace dbm {
class SavepointTransaction;
}

class CStore {
 public:
  // Work that belongs to the making of the schema (the first run's calendars): it runs inside the
  // schema's transaction, so a crash leaves either nothing or everything. It may throw
  // CppSQLite3Exception to undo the whole schema.
  using SchemaStep = std::function<void(CStore&)>;

  // `path`: the database file (UTF-8); `key`: the page-cipher key, used unless "DEBUG_DB" exists in
  // the working directory.
  CStore(std::string path, std::string key);
  virtual ~CStore();
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;

  // Creates the file (mode 0600) when missing, opens, keys and prepares it, then makes the schema
  // when none is stored (running `firstRun` within it). 0; -1 when already called; -2 when the
  // file cannot be opened, keyed or read: nothing is written then and every later operation
  // answers -1.
  int init(const SchemaStep& firstRun = {});
  // The stored schema version, 0 when there is none or it cannot be read.
  int getDBVersion();
  // 1 when a version is stored or the schema was made now, 0 when making it failed.
  int VersionCheck(const SchemaStep& firstRun = {});
  // Makes every missing table, index and trigger, runs `firstRun` and stores version 1, all in one
  // transaction. 0, or -1 (nothing of it kept).
  int createDB(const SchemaStep& firstRun = {});

  // Called inside the schema's transaction right after its statements; for crash tests only.
  void setAfterSchemaHook(std::function<void()> hook) { afterSchemaHook_ = std::move(hook); }

  // ---- calendars ----
  int GetCalendarById(int calendarId, CalendarRecord& calendar);
  int GetCalendarList(std::vector<CalendarRecord>& calendars, const std::string& ownerAccount);
  int CreateCalendar(CalendarRecord& calendar);
  // -2 without touching the database when the record's ID is 0.
  int ModifyCalendar(const CalendarRecord& calendar);
  int DeleteCalendar(const CalendarRecord& calendar);

  // ---- events ----
  // Events of the UID; with an owner, only those in calendars of that owner.
  int GetEventByUID(const std::string& uid, const std::string& ownerAccount, std::vector<EventRecord>& events);
  int GetEventByID(int eventId, std::vector<EventRecord>& events);
  // The event's text as it was received (Raw); empty for an event made here or an unknown id.
  int GetEventRaw(int eventId, std::string& raw);
  // The ids above `afterId` of events that keep the text they were received as, in ascending
  // order, at most `most`.
  int GetEventIdsWithRaw(int afterId, int most, std::vector<int>& ids);
  // Without `recurring`: single events inside [start, end] or still lasting at start, each reminder
  // holding its absolute time; with it: every recurring event. Calendar 0: every shown calendar.
  int GetEventList(int calendarId, std::int64_t start, std::int64_t end, std::vector<EventRecord>& events,
                   bool recurring);
  // The recurring events of every shown calendar as GetEventList gives them, but with neither the
  // text of their excluded dates (ExDate) nor the organizer after it: `exDateBytes` gets the text's
  // length, event by event. A reader that keeps a series' excluded dates reads the text
  // (GetEventExDate) only of a series whose dates it does not hold: 100,000 dates fill 900 KB of
  // pages to read and decrypt.
  int GetRecurringEventsWithoutExDates(std::vector<EventRecord>& events, std::vector<std::size_t>& exDateBytes);
  // The event's ExDate text; empty for an unknown id.
  int GetEventExDate(int eventId, std::string& exDate);
  // How many ExDate texts GetEventExDate has read: what a reader that keeps them spares.
  std::uint64_t exDateTextsRead() const { return exDateTextsRead_; }
  int CreateVEvent(EventRecord& event);
  // Uid, LastModified and Raw keep their values from the creation. 0 untouched when Id is 0.
  int ModifyVEvent(const EventRecord& event);
  int DeleteVEvent(int eventId);

  // ---- reminders and attendees ----
  int GetAlarmByEvtID(int eventId, AlarmRecord& alarm);
  int CreateVAlarm(AlarmRecord& alarm);
  int ModifyVAlarm(const AlarmRecord& alarm);
  int DeleteVAlarmByEventID(int eventId);
  int GetAttendeesByEvtID(int eventId, std::vector<AttendeeRecord>& attendees);
  int CreateAttendees(AttendeeRecord& attendee);
  int DeleteAttendeesByEventID(int eventId);

  // ---- alerts ----
  int GetAlerts(std::vector<AlertRecord>& alerts, int reminderId);
  int GetAlertByID(int alertId, AlertRecord& alert);
  // Alerts not deleted: those after `time` to `later`, the others to `due`.
  int GetAlerts(std::vector<AlertRecord>& later, std::vector<AlertRecord>& due, std::int64_t time);
  int CreateAlerts(std::vector<AlertRecord>& alerts);
  int UpdateAlert(const AlertRecord& alert);
  // Rewrites every alert of the event's reminder (see the three cases in the source).
  int UpdateAlertsByEvent(const EventRecord& event, bool reset, int status);
  // Marks the alert deleted; the row stays.
  int DeleteAlert(int alertId);

  // ---- settings ----
  int SetConfig(const std::string& key, const std::string& value);
  // `value` untouched when the key is absent.
  int GetConfig(const std::string& key, std::string& value);

  // Groups the calling thread's writes into one transaction: committed by commit(), rolled back
  // when it ends without. Other threads' statements wait while it is open. May be nested. Throws
  // CppSQLite3Exception when the store is not open.
  class Transaction {
   public:
    // Whether the calling thread has a transaction open (on any store): work that must not wait
    // for other threads' use of a store, such as a reminder flush, waits until it ends.
    static bool openOnThisThread();

    explicit Transaction(CStore& store);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

   private:
    std::unique_ptr<dbm::SavepointTransaction> savepoint_;
  };

 private:
  // The open connection; throws CppSQLite3Exception when there is none.
  CppSQLite3DB& db();
  int openAndPrepare();
  void readEventExtras(EventRecord& event, const char* reader);
  int readEvents(const std::string& sql, const std::function<void(CppSQLite3Statement&)>& bind,
                 std::vector<EventRecord>& events, const char* reader);

  std::string path_;
  std::string key_;
  bool initCalled_ = false;
  std::unique_ptr<CppSQLite3DB> db_;
  std::function<void()> afterSchemaHook_;
  std::atomic<std::uint64_t> exDateTextsRead_{0};
};
