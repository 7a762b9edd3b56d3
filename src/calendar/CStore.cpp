/*
 * Keeps the calendar database behind one SQLite connection opened with a key: init opens and
 * prepares the file once, then builds the schema and version row when no version is found. Every
 * operation runs in a try block closed by STORE_CATCH, so a database error, including the one db()
 * throws before a successful init, is logged and answered -1. Statements are compiled, bound
 * through named parameters by a Bind lambda, run and finalized on each call, and event reads then
 * fill each event's reminder and attendees with further queries. Deletions cascade through the
 * schema's triggers from calendars to events, attendees, reminders and alerts, and Transaction
 * wraps a savepoint while counting the open ones per thread.
 */
#include "calendar/CStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "database/CppSQLite3.h"
#include "database/DBManagerInternal.h"  // the savepoint transaction and appendRows
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"

// Ends an operation's try block: the error is logged under the operation's name and answered -1.
#define STORE_CATCH(operation)                                                                   \
  catch (const CppSQLite3Exception& e) {                                                         \
    LOG_ERROR("%s db error, errcode : %d  msg: %s", "CStore::" operation, e.errorCode(),         \
              e.errorMessage());                                                                 \
    return -1;                                                                                   \
  }

namespace {

// The bit OR-ed into Alerts.Status by DeleteAlert; the reads that skip removed alerts test
// NOT(Status & this bit).
constexpr int kStatusDeleted = 2;
// Written as the version row once the schema is built; any non-zero version found at start skips
// creation.
constexpr int kSchemaVersion = 1;

// Every statement may be run again on a database that has part of it: a crash or an older start
// can leave tables without their indexes or triggers, and the next start completes them.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS Calendars (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "CollectionName INTEGER NOT NULL, AccountId TEXT NOT NULL, AccountType INTEGER NOT NULL, SyncId TEXT, "
    "DisplayName TEXT, CalendarOrder INTEGER, Description TEXT, TimeZone TEXT, OwnerAccount TEXT, "
    "Privileges INTEGER, FrontData INTEGER, CanPartiallyUpdate INTEGER, Status INTEGER, IsPrimary INTEGER, "
    "Dirty INTEGER, Deleted INTEGER, Raw TEXT, D1 TEXT DEFAULT NULL, D2 TEXT DEFAULT NULL, "
    "D3 TEXT DEFAULT NULL, D4 TEXT DEFAULT NULL, D5 TEXT DEFAULT NULL, D6 TEXT DEFAULT NULL, "
    "D7 TEXT DEFAULT NULL, D8 TEXT DEFAULT NULL);",
    "CREATE TRIGGER IF NOT EXISTS CalendarsCleanup BEFORE DELETE ON Calendars "
    "BEGIN DELETE FROM Events WHERE CalendarId=old.Id;END;",
    "CREATE TABLE IF NOT EXISTS Events (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, CalendarId INTEGER, "
    "Uid TEXT NOT NULL, HRef TEXT, ETag TEXT, Summary TEXT, Method TEXT, Sequence INTEGER, Location TEXT, "
    "Description TEXT, Status TEXT, SelfAttendeeStatus INTEGER, DTStart BIGINT, DTEnd BIGINT, "
    "LastKnownEnd BIGINT, TimeStamp BIGINT, LastModified BIGINT, RecurrenceID BIGINT, OriginalID INTEGER, "
    "AllDay INTEGER NOT NULL DEFAULT 0, TransparentType INTEGER NOT NULL DEFAULT 0, "
    "Dirty INTEGER NOT NULL DEFAULT 0, Deleted INTEGER NOT NULL DEFAULT 0, HasAlarm INTEGER NOT NULL DEFAULT 0, "
    "HasAttendee INTEGER NOT NULL DEFAULT 0, TimeZone TEXT, Duration TEXT, RRule TEXT, RDate TEXT, "
    "ExRule TEXT, ExDate TEXT, Organizer TEXT, Raw TEXT, D1 TEXT, D2 TEXT, D3 TEXT, D4 TEXT, D5 TEXT, "
    "D6 TEXT, D7 TEXT, D8 TEXT);",
    "CREATE INDEX IF NOT EXISTS EventsIndexOfCalendarId ON Events (CalendarId ASC);",
    "CREATE INDEX IF NOT EXISTS EventsIndexOfDTStart ON Events (DTStart ASC);",
    "CREATE INDEX IF NOT EXISTS EventsIndexOfUid ON Events (Uid ASC);",
    "CREATE TRIGGER IF NOT EXISTS EventsCleanup BEFORE DELETE ON Events "
    "BEGIN DELETE FROM Attendees WHERE EventId=old.Id;DELETE FROM Reminders WHERE EventId=old.Id;END;",
    "CREATE TABLE IF NOT EXISTS Attendees (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, EventId INTEGER, "
    "Name TEXT, Email TEXT, Rsvp TEXT, Partstat TEXT, Relationship INTEGER, Role TEXT);",
    "CREATE INDEX IF NOT EXISTS AttendeesIndexOfEventId ON Attendees (EventId ASC);",
    "CREATE TABLE IF NOT EXISTS Alerts (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "ReminderId INTEGER NOT NULL, ActionType TEXT, Summary TEXT, Description TEXT, AlarmTime BIGINT, "
    "StartTime BIGINT, Status INTEGER);",
    "CREATE TABLE IF NOT EXISTS Configs (Key TEXT PRIMARY KEY NOT NULL, Value TEXT, Memo TEXT);",
    "CREATE TABLE IF NOT EXISTS Reminders (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "EventId INTEGER NOT NULL, Timestamp BIGINT, ActionType TEXT, Trigger TEXT, Method TEXT, Summary TEXT, "
    "Description TEXT, Uid TEXT, AlarmTime BIGINT, Status INTEGER);",
    "CREATE INDEX IF NOT EXISTS RemindersIndexOfEventId ON Reminders (EventId ASC);",
    "CREATE TRIGGER IF NOT EXISTS RemindersCleanup BEFORE DELETE ON Reminders "
    "BEGIN DELETE FROM Alerts WHERE ReminderId=old.Id;END;",
    "CREATE TABLE IF NOT EXISTS version (value INTEGER);",
};

// readCalendar reads these by position, so the order here and there must stay the same; D1 carries
// the calendar's Data_url.
constexpr const char* kCalendarColumns =
    "SELECT Id, DisplayName, OwnerAccount, FrontData, Status, D1 FROM 'main'.'Calendars'";

// An event's columns up to its excluded dates, whose text may fill many pages.
constexpr const char* kEventLeadColumns =
    "SELECT Id, CalendarId, Uid, Summary\t\t\t\t\t\t, Location, Description, Method, LastModified, Sequence, "
    "Status, DTStart, DTEnd, TimeStamp \t\t\t\t\t\t, AllDay, TransparentType, Dirty, Deleted, HasAlarm, "
    "HasAttendee \t\t\t\t\t\t, RRule, ";

// The given tail follows the fixed columns, and the trailing space lets a condition such as "WHERE
// Id = :Id" be appended directly; readEvent reads by column name, so both lists below work with
// it.
std::string eventColumns(const char* excludedDatesAndAfter) {
  return std::string(kEventLeadColumns) + excludedDatesAndAfter + " FROM main.Events ";
}

// The full row, read by every event query except GetRecurringEventsWithoutExDates.
const std::string kEventColumns = eventColumns("ExDate, Organizer");
// The same without the text of the excluded dates (nor the organizer after it), but with the text's
// length, which SQLite reads from the row's header without the text's pages.
const std::string kEventColumnsWithoutExDate =
    eventColumns("'' AS ExDate, '' AS Organizer, octet_length(Events.ExDate) AS ExDateBytes");

void bindText(CppSQLite3Statement& statement, const char* name, const std::string& value) {
  // The parameter is looked up by its name, colon included, as it is written in the statement.
  statement.bind(statement.bindParameterIndex(name), value.c_str());
}

void bindInt(CppSQLite3Statement& statement, const char* name, int value) {
  statement.bind(statement.bindParameterIndex(name), value);
}

void bindInt64(CppSQLite3Statement& statement, const char* name, std::int64_t value) {
  // Unlike the two binders above, the name goes to the wrapper's own lookup.
  statement.bind(name, value);
}

using Bind = std::function<void(CppSQLite3Statement&)>;

// Used for writes that need nothing back; a compile, bind or run error throws to the operation's
// STORE_CATCH.
void runStatement(CppSQLite3DB& db, const std::string& sql, const Bind& bind) {
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  bind(statement);
  statement.execDML();
  statement.finalize();
}

// The new row's id. The wrapper reads it in the same locked step as the insert, so no other
// thread's insert can come between them.
int insertStatement(CppSQLite3DB& db, const std::string& sql, const Bind& bind) {
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  bind(statement);
  statement.execDML();
  const std::int64_t id = statement.lastRowId();
  statement.finalize();
  // The 64-bit row id is narrowed to the int the records hold.
  return static_cast<int>(id);
}

// A statement with one integer parameter, such as a deletion by id.
void runWithId(CppSQLite3DB& db, const std::string& sql, const char* parameter, int id) {
  // The id is bound under the given name, which must match the statement's placeholder, such as
  // ":ID" or ":EventId".
  runStatement(db, sql, [&](CppSQLite3Statement& statement) { bindInt(statement, parameter, id); });
}

// Every row of the bound query, each read into a new record appended to `records`.
template <class Record, class Read>
void readRows(CppSQLite3DB& db, const std::string& sql, const Bind& bind, std::vector<Record>& records, Read read) {
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  bind(statement);
  CppSQLite3Query query = statement.execQuery();
  dbm::appendRows(query, records, read);
  statement.finalize();
}

// The first row of the bound query into `record`, which stays as it was when there is none.
template <class Record, class Read>
void readFirst(CppSQLite3DB& db, const std::string& sql, const Bind& bind, Record& record, Read read) {
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  bind(statement);
  CppSQLite3Query query = statement.execQuery();
  // Only the first row is read; any further rows are ignored.
  if (!query.eof()) read(query, record);
  query.finalize();
  statement.finalize();
}

void readCalendar(CppSQLite3Query& query, CalendarRecord& calendar) {
  // Positions 0 to 5 follow the order of kCalendarColumns.
  calendar.ID = query.getIntField(0);
  calendar.Name = query.getStringField(1);
  calendar.Account = query.getStringField(2);
  calendar.Front_data = query.getStringField(3);
  calendar.Status = query.getIntField(4);
  calendar.Data_url = query.getStringField(5);
}

void readEvent(CppSQLite3Query& query, EventRecord& event) {
  // Every column is read by name, so the order of the SELECT lists does not matter to this reader.
  event.Id = query.getIntField("Id");
  event.CalendarId = query.getIntField("CalendarId");
  event.Uid = query.getStringField("Uid");
  event.Summary = query.getStringField("Summary");
  event.Location = query.getStringField("Location");
  event.Description = query.getStringField("Description");
  event.Method = query.getStringField("Method");
  event.LastModified = query.getInt64Field("LastModified");
  event.Sequence = query.getIntField("Sequence");
  event.Status = query.getStringField("Status");
  event.DTStart = query.getInt64Field("DTStart");
  event.DTEnd = query.getInt64Field("DTEnd");
  event.TimeStamp = query.getInt64Field("TimeStamp");
  // Any non-zero AllDay reads as true.
  event.AllDay = query.getIntField("AllDay") != 0;
  event.HasAlarm = query.getIntField("HasAlarm");
  event.HasAttendee = query.getIntField("HasAttendee");
  event.RRule = query.getStringField("RRule");
  event.ExDate = query.getStringField("ExDate");
  event.Organizer = query.getStringField("Organizer");
}

void readAlarm(CppSQLite3Query& query, AlarmRecord& alarm) {
  // Filled from SELECT *, so every column named here must exist in Reminders; the same holds for
  // the attendee and alert readers below.
  alarm.Id = query.getIntField("Id");
  alarm.EventId = query.getIntField("EventId");
  alarm.Timestamp = query.getInt64Field("Timestamp");
  alarm.ActionType = query.getStringField("ActionType");
  alarm.Trigger = query.getStringField("Trigger");
  alarm.Method = query.getStringField("Method");
  alarm.Summary = query.getStringField("Summary");
  alarm.Description = query.getStringField("Description");
  alarm.Uid = query.getStringField("Uid");
  alarm.AlarmTime = query.getInt64Field("AlarmTime");
  alarm.Status = query.getIntField("Status");
}

void readAttendee(CppSQLite3Query& query, AttendeeRecord& attendee) {
  attendee.Id = query.getIntField("Id");
  attendee.EventId = query.getIntField("EventId");
  attendee.Name = query.getStringField("Name");
  attendee.Email = query.getStringField("Email");
  attendee.Rsvp = query.getStringField("Rsvp");
  attendee.Partstat = query.getStringField("Partstat");
  attendee.Relationship = query.getIntField("Relationship");
  attendee.Role = query.getStringField("Role");
}

void readAlert(CppSQLite3Query& query, AlertRecord& alert) {
  alert.Id = query.getIntField("Id");
  alert.ReminderId = query.getIntField("ReminderId");
  alert.ActionType = query.getStringField("ActionType");
  alert.Summary = query.getStringField("Summary");
  alert.Description = query.getStringField("Description");
  alert.AlarmTime = query.getInt64Field("AlarmTime");
  alert.StartTime = query.getInt64Field("StartTime");
  alert.Status = query.getIntField("Status");
}

// The event columns that creation and change both write.
void bindEventFields(CppSQLite3Statement& statement, const EventRecord& event) {
  // Uid, LastModified and Raw are bound only by CreateVEvent, so ModifyVEvent never changes them.
  bindInt(statement, ":CalendarId", event.CalendarId);
  bindText(statement, ":Summary", event.Summary);
  bindText(statement, ":Method", event.Method);
  bindText(statement, ":Location", event.Location);
  bindText(statement, ":Description", event.Description);
  bindText(statement, ":Status", event.Status);
  bindInt64(statement, ":DTStart", event.DTStart);
  bindInt64(statement, ":DTEnd", event.DTEnd);
  bindInt64(statement, ":TimeStamp", event.TimeStamp);
  bindInt(statement, ":Sequence", event.Sequence);
  // The flag is stored as 1 or 0.
  bindInt(statement, ":AllDay", event.AllDay ? 1 : 0);
  bindInt(statement, ":HasAlarm", event.HasAlarm);
  bindInt(statement, ":HasAttendee", event.HasAttendee);
  bindText(statement, ":RRule", event.RRule);
  bindText(statement, ":ExDate", event.ExDate);
  bindText(statement, ":Organizer", event.Organizer);
}

void bindAlarmFields(CppSQLite3Statement& statement, const AlarmRecord& alarm) {
  // EventId is bound by CreateVAlarm alone, so a change never moves a reminder to another event.
  bindInt64(statement, ":Timestamp", alarm.Timestamp);
  bindText(statement, ":ActionType", alarm.ActionType);
  bindText(statement, ":Trigger", alarm.Trigger);
  bindText(statement, ":Method", alarm.Method);
  bindText(statement, ":Summary", alarm.Summary);
  bindText(statement, ":Description", alarm.Description);
  bindText(statement, ":Uid", alarm.Uid);
  bindInt64(statement, ":AlarmTime", alarm.AlarmTime);
  bindInt(statement, ":Status", alarm.Status);
}

// Creates the file with owner-only rights before SQLite sees it, which would otherwise create it
// under the process's umask.
bool createPrivateFile(const std::string& path) {
  // Without O_TRUNC an existing file is opened and closed untouched, and the 0600 mode applies
  // only when this call creates the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOG_ERROR("open %s failed: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

// Only keeps the path and key; nothing is opened until init.
CStore::CStore(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}

CStore::~CStore() = default;

CppSQLite3DB& CStore::db() {
  // Throwing the wrapper's own exception lets each operation's STORE_CATCH answer -1 while no
  // database is open.
  if (!db_) throw CppSQLite3Exception(CPPSQLITE_ERROR, "calendars.db is not open");
  return *db_;
}

int CStore::init(const SchemaStep& firstRun) {
  // A second call is refused with -1, whether or not the first one opened the database.
  if (initCalled_) return -1;
  initCalled_ = true;
  // -2 means the file was not opened; db_ then stays empty and every later operation answers -1.
  if (openAndPrepare() != 0) return -2;
  // Builds the schema when the opened file holds no version yet.
  VersionCheck(firstRun);
  return 0;
}

int CStore::openAndPrepare() {
  // SQLite takes UTF-8 file names: a path it cannot hold as it stands is refused, never substituted.
  std::string utf8Path;
  if (!StrUtil::ansiToUtf8Exact(path_, &utf8Path)) {
    LOG_ERROR("db init error: the path %s is not valid UTF-8 (%s)", path_.c_str(), StrUtil::utf8Fault(path_).c_str());
    return -2;
  }
  // The file exists before the open, so SQLite opens it rather than creating it.
  if (!createPrivateFile(path_)) return -2;
  auto connection = std::make_unique<CppSQLite3DB>(60000);
  try {
    connection->open(utf8Path.c_str());
    // The key is skipped whenever a file named DEBUG_DB is found at that relative path, and the
    // database is then read and written without one.
    if (!FileUtil::fileExists("DEBUG_DB")) connection->setKey(key_.c_str());
    // A file under another key (or a keyed one opened plain) fails here, before anything is written.
    connection->execQuery("SELECT count(*) FROM sqlite_master;").finalize();
    connection->execDML("PRAGMA journal_mode = DELETE;");
    // auto_vacuum changes the mode only of a database with no tables yet, so it takes effect for a
    // new file before createDB adds the schema; an existing file keeps the mode it has.
    connection->execDML("PRAGMA auto_vacuum = FULL;");
    connection->execDML("PRAGMA journal_mode = WAL;");
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("db init error code : %d  msg: %s", e.errorCode(), e.errorMessage());
    // A file this connection cannot read is left as it is: closing the last connection would
    // otherwise copy the write-ahead log a killed run left into it, without its key.
    try {
      connection->closeWithoutCheckpoint();
    } catch (const CppSQLite3Exception& closing) {
      LOG_ERROR("calendars.db not closed: %s", closing.errorMessage());
    }
    return -2;
  }
  // The connection is kept only once every step above succeeded.
  db_ = std::move(connection);
  return 0;
}

int CStore::getDBVersion() {
  try {
    CppSQLite3Query query = db().execQuery("select value from version");
    int version = 0;
    // Every row is read and the last one's value kept; no rows, or a missing version table, give
    // 0, which VersionCheck takes as an empty database.
    while (!query.eof()) {
      version = query.getIntField(0);
      query.nextRow();
    }
    query.finalize();
    return version;
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("db get version error, code : %d  msg: %s", e.errorCode(), e.errorMessage());
    return 0;
  }
}

int CStore::VersionCheck(const SchemaStep& firstRun) {
  // Answers 1 when a version is found or the schema was created, 0 when creation failed.
  if (getDBVersion() != 0) return 1;
  return createDB(firstRun) == 0 ? 1 : 0;
}

int CStore::createDB(const SchemaStep& firstRun) {
  try {
    // Schema, hooks and version row share one transaction: a failure leaves no version row, and
    // the next start runs every IF NOT EXISTS statement again.
    Transaction transaction(*this);
    for (const char* statement : kSchema) db().execDML(statement);
    // afterSchemaHook_ runs before firstRun, both once every table exists.
    if (afterSchemaHook_) afterSchemaHook_();
    if (firstRun) firstRun(*this);
    db().execDML(StrUtil::format("insert into version(value) values(%u)", kSchemaVersion).c_str());
    transaction.commit();
    LOG_DEBUG("create db ok!");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("createDB error code : %d  msg: %s", e.errorCode(), e.errorMessage());
    return -1;
  }
}

// ---- transaction ----

namespace {
// Counts this thread's live Transaction objects; openOnThisThread tells a caller whether it runs
// inside one.
thread_local int openTransactions = 0;
}

bool CStore::Transaction::openOnThisThread() { return openTransactions > 0; }

// The savepoint is opened on db(), which throws when no connection is open; the counter is raised
// only after that succeeded.
CStore::Transaction::Transaction(CStore& store)
    : savepoint_(std::make_unique<dbm::SavepointTransaction>(store.db(), "calendar_transaction")) {
  ++openTransactions;
}

// Lowered whether or not commit() ran.
CStore::Transaction::~Transaction() { --openTransactions; }

// Without this call, the savepoint is left to its own destructor.
void CStore::Transaction::commit() { savepoint_->commit(); }

// ---- calendars ----

int CStore::GetCalendarById(int calendarId, CalendarRecord& calendar) {
  try {
    // An unknown id still answers 0 and leaves `calendar` as it was, so callers check what was
    // read.
    readFirst(
        db(), std::string(kCalendarColumns) + " WHERE Id = :Id;",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":Id", calendarId); }, calendar, readCalendar);
    return 0;
  }
  STORE_CATCH("GetCalendarById")
}

int CStore::GetCalendarList(std::vector<CalendarRecord>& calendars, const std::string& ownerAccount) {
  try {
    // An empty owner lists every calendar; rows are appended to `calendars`, not replacing them.
    readRows(
        db(), std::string(kCalendarColumns) + (ownerAccount.empty() ? ";" : " WHERE OwnerAccount = :Account;"),
        [&](CppSQLite3Statement& statement) {
          if (!ownerAccount.empty()) bindText(statement, ":Account", ownerAccount);
        },
        calendars, readCalendar);
    return 0;
  }
  STORE_CATCH("GetCalendarList")
}

int CStore::CreateCalendar(CalendarRecord& calendar) {
  try {
    // Each calendar gets a new unique CollectionName, with AccountId and AccountType fixed; the
    // new row id is written into calendar.ID.
    calendar.ID = insertStatement(
        db(),
        "INSERT INTO Calendars (CollectionName, AccountId, AccountType, DisplayName, FrontData, OwnerAccount, "
        "Status) VALUES (:CollectionName, '-1', 2, :DisplayName, :FrontData, :OwnerAccount, :Status);",
        [&](CppSQLite3Statement& statement) {
          bindText(statement, ":CollectionName", StrUtil::newUniqueId());
          bindText(statement, ":DisplayName", calendar.Name);
          bindText(statement, ":FrontData", calendar.Front_data);
          bindText(statement, ":OwnerAccount", calendar.Account);
          bindInt(statement, ":Status", calendar.Status);
        });
    return 0;
  }
  STORE_CATCH("CreateCalendar")
}

int CStore::ModifyCalendar(const CalendarRecord& calendar) {
  // A calendar without an id is refused with -2 before the database is touched; an id with no row
  // changes nothing and answers 0.
  if (calendar.ID == 0) return -2;
  try {
    runStatement(db(),
                 "UPDATE Calendars SET DisplayName = :DisplayName, OwnerAccount = :OwnerAccount, "
                 "FrontData = :FrontData, Status = :Status, D1 = :D1 WHERE Id = :Id;",
                 [&](CppSQLite3Statement& statement) {
                   bindText(statement, ":DisplayName", calendar.Name);
                   bindText(statement, ":OwnerAccount", calendar.Account);
                   bindText(statement, ":FrontData", calendar.Front_data);
                   bindInt(statement, ":Status", calendar.Status);
                   // Data_url is kept in D1, where kCalendarColumns reads it back.
                   bindText(statement, ":D1", calendar.Data_url);
                   bindInt(statement, ":Id", calendar.ID);
                 });
    return 0;
  }
  STORE_CATCH("ModifyCalendar")
}

int CStore::DeleteCalendar(const CalendarRecord& calendar) {
  try {
    // The CalendarsCleanup trigger removes the calendar's events first, and their triggers remove
    // attendees, reminders and alerts.
    runWithId(db(), "DELETE FROM Calendars WHERE Id = :ID;", ":ID", calendar.ID);
    return 0;
  }
  STORE_CATCH("DeleteCalendar")
}

// ---- events ----

void CStore::readEventExtras(EventRecord& event, const char* reader) {
  // Read errors are logged under the reader's name and not returned: the event then keeps whatever
  // reminder and attendees it held before.
  if (event.HasAlarm != 0) {
    const int result = GetAlarmByEvtID(event.Id, event.Alarm);
    if (result != 0) LOG_ERROR("%s: GetAlarmByEvtID error %d, evtID:%d", reader, result, event.Id);
  }
  if (event.HasAttendee != 0) {
    // Attendees are appended to event.Atts.
    const int result = GetAttendeesByEvtID(event.Id, event.Atts);
    if (result != 0) LOG_ERROR("%s: GetAttendeesByEvtID error %d, evtID:%d", reader, result, event.Id);
  }
}

int CStore::readEvents(const std::string& condition, const std::function<void(CppSQLite3Statement&)>& bind,
                       std::vector<EventRecord>& events, const char* reader) {
  std::vector<EventRecord> found;
  // The event rows are fully read and their statement finalized before the reminder and attendee
  // queries start.
  readRows(db(), kEventColumns + condition, bind, found, readEvent);
  for (EventRecord& event : found) {
    readEventExtras(event, reader);
    events.push_back(std::move(event));
  }
  // Always 0: errors throw to the caller's STORE_CATCH.
  return 0;
}

int CStore::GetEventByUID(const std::string& uid, const std::string& ownerAccount,
                          std::vector<EventRecord>& events) {
  try {
    // With an owner, only events in calendars whose OwnerAccount matches are found; an empty owner
    // searches every calendar.
    std::string condition = "WHERE Uid = :evtUID";
    if (!ownerAccount.empty()) {
      condition += " and CalendarId in (SELECT Id from Calendars where OwnerAccount = :Account)";
    }
    return readEvents(
        condition,
        [&](CppSQLite3Statement& statement) {
          bindText(statement, ":evtUID", uid);
          if (!ownerAccount.empty()) bindText(statement, ":Account", ownerAccount);
        },
        events, "GetEventByUID");
  }
  STORE_CATCH("GetEventByUID")
}

int CStore::GetEventByID(int eventId, std::vector<EventRecord>& events) {
  try {
    // Id is the primary key, so at most one event is appended.
    return readEvents(
        "WHERE Id = :Id", [&](CppSQLite3Statement& statement) { bindInt(statement, ":Id", eventId); }, events,
        "GetEventByID");
  }
  STORE_CATCH("GetEventByID")
}

int CStore::GetEventRaw(int eventId, std::string& raw) {
  // Cleared first, so a missing row answers 0 with an empty text.
  raw.clear();
  try {
    readFirst(
        db(), "SELECT Raw FROM main.Events WHERE Id = :Id",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":Id", eventId); }, raw,
        [](CppSQLite3Query& query, std::string& text) { text = query.getStringField(0); });
    return 0;
  }
  STORE_CATCH("GetEventRaw")
}

int CStore::GetEventExDate(int eventId, std::string& exDate) {
  exDate.clear();
  try {
    readFirst(
        db(), "SELECT ExDate FROM main.Events WHERE Id = :Id",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":Id", eventId); }, exDate,
        [](CppSQLite3Query& query, std::string& text) { text = query.getStringField(0); });
    // Counted on each successful read, including one that finds no row.
    ++exDateTextsRead_;
    return 0;
  }
  STORE_CATCH("GetEventExDate")
}

int CStore::GetEventIdsWithRaw(int afterId, int most, std::vector<int>& ids) {
  try {
    // Pages through the events that hold a raw text: ids above afterId in ascending order, at most
    // `most` of them. Example: afterId 0 and most 100 give the first 100 ids, and passing the last
    // of them back gives the next page.
    readRows(
        db(), "SELECT Id FROM main.Events WHERE Id > :After AND Raw IS NOT NULL AND Raw <> '' ORDER BY Id LIMIT :Most",
        [&](CppSQLite3Statement& statement) {
          bindInt(statement, ":After", afterId);
          bindInt(statement, ":Most", most);
        },
        ids, [](CppSQLite3Query& row, int& id) { id = row.getIntField(0); });
    return 0;
  }
  STORE_CATCH("GetEventIdsWithRaw")
}

int CStore::GetEventList(int calendarId, std::int64_t start, std::int64_t end, std::vector<EventRecord>& events,
                         bool recurring) {
  try {
    // Recurring events are listed whole, with no time window. Single events are those that start
    // within [start, end] or start earlier and end at or after start. Example: start 100, end 200:
    // events from 150 to 300 and from 50 to 150 are listed, one from 50 to 90 is not.
    std::string condition =
        recurring ? "WHERE RRule != '' "
                  : "WHERE RRule == '' AND ((DTStart >= :start AND DTStart <= :end) OR (DTStart < :start AND "
                    "DTEnd >= :start)) ";
    // With calendarId 0, only calendars whose Status has bit 1 set are searched.
    condition += calendarId != 0 ? "AND CalendarId = :CalendarId "
                                 : "AND CalendarId IN (SELECT Id from Calendars where Status & 1)";
    std::vector<EventRecord> found;
    const int result = readEvents(
        condition,
        [&](CppSQLite3Statement& statement) {
          if (!recurring) {
            bindInt64(statement, ":start", start);
            bindInt64(statement, ":end", end);
          }
          if (calendarId != 0) bindInt(statement, ":CalendarId", calendarId);
        },
        found, "GetEventList");
    // The offset is turned into a time only for single events; recurring ones keep their reminder
    // as stored.
    for (EventRecord& event : found) {
      // A listed single event's reminder holds the absolute time of its alert.
      if (!recurring && event.HasAlarm != 0) event.Alarm.AlarmTime += event.DTStart;
      events.push_back(std::move(event));
    }
    return result;
  }
  STORE_CATCH("GetEventList")
}

int CStore::GetRecurringEventsWithoutExDates(std::vector<EventRecord>& events,
                                             std::vector<std::size_t>& exDateBytes) {
  try {
    // Each event is paired with its ExDate byte count, so `events` and `exDateBytes` grow together
    // and share indexes.
    std::vector<std::pair<EventRecord, std::size_t>> found;
    readRows(
        db(),
        kEventColumnsWithoutExDate + "WHERE RRule != '' AND CalendarId IN (SELECT Id from Calendars where Status & 1)",
        [](CppSQLite3Statement&) {}, found,
        [](CppSQLite3Query& query, std::pair<EventRecord, std::size_t>& row) {
          // The excluded dates and organizer read as empty here; the text of the dates can be read
          // by id through GetEventExDate.
          readEvent(query, row.first);
          row.second = static_cast<std::size_t>(query.getInt64Field("ExDateBytes"));
        });
    for (auto& [event, bytes] : found) {
      readEventExtras(event, "GetRecurringEventsWithoutExDates");
      events.push_back(std::move(event));
      exDateBytes.push_back(bytes);
    }
    return 0;
  }
  STORE_CATCH("GetRecurringEventsWithoutExDates")
}

int CStore::CreateVEvent(EventRecord& event) {
  try {
    // The row starts with TransparentType 0, Dirty 1 and Deleted 0; the new id is written into
    // event.Id.
    event.Id = insertStatement(
        db(),
        "INSERT INTO Events (CalendarId, Uid, Summary, Method, Location, Description, Status, DTStart, DTEnd, "
        "TimeStamp, LastModified, Sequence, AllDay, TransparentType, Dirty, Deleted, HasAlarm, HasAttendee, RRule, "
        "ExDate, Organizer, Raw) VALUES (:CalendarId, :Uid, :Summary, :Method, :Location, :Description, :Status, "
        ":DTStart, :DTEnd, :TimeStamp, :LastModified, :Sequence, :AllDay, 0, 1, 0, :HasAlarm, :HasAttendee, "
        ":RRule, :ExDate, :Organizer, :Raw);",
        [&](CppSQLite3Statement& statement) {
          bindEventFields(statement, event);
          bindText(statement, ":Uid", event.Uid);
          bindInt64(statement, ":LastModified", event.LastModified);
          bindText(statement, ":Raw", event.Raw);
        });
    return 0;
  }
  STORE_CATCH("CreateVEvent")
}

int CStore::ModifyVEvent(const EventRecord& event) {
  // An event without an id answers 0 and writes nothing.
  if (event.Id == 0) return 0;
  try {
    // Each change sets Dirty to 1 and Deleted to 0 again, and leaves Uid, LastModified and Raw as
    // they were.
    runStatement(db(),
                 "UPDATE Events SET CalendarId = :CalendarId, Summary = :Summary, Method = :Method, "
                 "Location = :Location, Description = :Description, Status = :Status, DTStart = :DTStart, "
                 "DTEnd = :DTEnd, TimeStamp = :TimeStamp, Sequence = :Sequence, AllDay = :AllDay, "
                 "TransparentType = 0, Dirty = 1, Deleted = 0, HasAlarm = :HasAlarm, HasAttendee = :HasAttendee, "
                 "RRule = :RRule, ExDate = :ExDate, Organizer = :Organizer WHERE Id = :Id;",
                 [&](CppSQLite3Statement& statement) {
                   bindEventFields(statement, event);
                   bindInt(statement, ":Id", event.Id);
                 });
    return 0;
  }
  STORE_CATCH("ModifyVEvent")
}

int CStore::DeleteVEvent(int eventId) {
  try {
    // EventsCleanup removes the event's attendees and reminders, and RemindersCleanup then their
    // alerts.
    runWithId(db(), "DELETE FROM Events WHERE Id = :ID;", ":ID", eventId);
    return 0;
  }
  STORE_CATCH("DeleteVEvent")
}

// ---- reminders and attendees ----

int CStore::GetAlarmByEvtID(int eventId, AlarmRecord& alarm) {
  try {
    // Only the first reminder of the event is read; with none, `alarm` stays as it was.
    readFirst(
        db(), "SELECT * FROM 'main'.'Reminders' WHERE EventId = :EventId;",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":EventId", eventId); }, alarm, readAlarm);
    return 0;
  }
  STORE_CATCH("GetAlarmByEvtID")
}

int CStore::CreateVAlarm(AlarmRecord& alarm) {
  try {
    alarm.Id = insertStatement(
        db(),
        "INSERT INTO Reminders (EventId, Timestamp, ActionType, Trigger, Method, Summary, Description, Uid, "
        "AlarmTime, Status) VALUES (:EventId, :Timestamp, :ActionType, :Trigger, :Method, :Summary, "
        ":Description, :Uid, :AlarmTime, :Status);",
        [&](CppSQLite3Statement& statement) {
          bindInt(statement, ":EventId", alarm.EventId);
          bindAlarmFields(statement, alarm);
        });
    return 0;
  }
  STORE_CATCH("CreateVAlarm")
}

int CStore::ModifyVAlarm(const AlarmRecord& alarm) {
  try {
    // Matched by alarm.Id; EventId is not written.
    runStatement(db(),
                 "UPDATE Reminders SET Timestamp = :Timestamp, ActionType = :ActionType, Trigger = :Trigger, "
                 "Method = :Method, Summary = :Summary, Description = :Description, Uid = :Uid, "
                 "AlarmTime = :AlarmTime, Status = :Status WHERE Id = :Id;",
                 [&](CppSQLite3Statement& statement) {
                   bindAlarmFields(statement, alarm);
                   bindInt(statement, ":Id", alarm.Id);
                 });
    return 0;
  }
  STORE_CATCH("ModifyVAlarm")
}

int CStore::DeleteVAlarmByEventID(int eventId) {
  try {
    // RemindersCleanup removes the alerts of each reminder deleted here.
    runWithId(db(), "DELETE FROM Reminders WHERE EventId = :ID;", ":ID", eventId);
    return 0;
  }
  STORE_CATCH("DeleteVAlarmByEventID")
}

int CStore::GetAttendeesByEvtID(int eventId, std::vector<AttendeeRecord>& attendees) {
  try {
    // Rows are appended to `attendees`, not replacing them.
    readRows(
        db(), "SELECT * FROM 'main'.'Attendees' WHERE EventId = :EventId;",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":EventId", eventId); }, attendees, readAttendee);
    return 0;
  }
  STORE_CATCH("GetAttendeesByEvtID")
}

int CStore::CreateAttendees(AttendeeRecord& attendee) {
  try {
    attendee.Id = insertStatement(
        db(),
        "INSERT INTO Attendees (EventId, Name, Email, Rsvp, Partstat, Relationship, Role) VALUES (:EventId, "
        ":Name, :Email, :Rsvp, :Partstat, :Relationship, :Role);",
        [&](CppSQLite3Statement& statement) {
          bindInt(statement, ":EventId", attendee.EventId);
          bindText(statement, ":Name", attendee.Name);
          bindText(statement, ":Email", attendee.Email);
          bindText(statement, ":Rsvp", attendee.Rsvp);
          bindText(statement, ":Partstat", attendee.Partstat);
          bindInt(statement, ":Relationship", attendee.Relationship);
          bindText(statement, ":Role", attendee.Role);
        });
    return 0;
  }
  STORE_CATCH("CreateAttendees")
}

int CStore::DeleteAttendeesByEventID(int eventId) {
  try {
    runWithId(db(), "DELETE FROM 'main'.'Attendees' WHERE EventId = :EventId;", ":EventId", eventId);
    return 0;
  }
  STORE_CATCH("DeleteAttendeesByEventID")
}

// ---- alerts ----

int CStore::GetAlerts(std::vector<AlertRecord>& alerts, int reminderId) {
  try {
    // Alerts marked deleted are listed here too.
    readRows(
        db(), "SELECT * FROM 'main'.'Alerts' WHERE ReminderId = :ReminderId",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":ReminderId", reminderId); }, alerts,
        [](CppSQLite3Query& row, AlertRecord& alert) { readAlert(row, alert); });
    return 0;
  }
  STORE_CATCH("GetAlerts")
}

int CStore::GetAlertByID(int alertId, AlertRecord& alert) {
  try {
    // An alert marked deleted reads as not found: `alert` stays as it was and 0 is answered.
    readFirst(
        db(), "SELECT * FROM 'main'.'Alerts' WHERE NOT(Status & :StatusDeleted) AND Id = :Id",
        [&](CppSQLite3Statement& statement) {
          bindInt(statement, ":StatusDeleted", kStatusDeleted);
          bindInt(statement, ":Id", alertId);
        },
        alert, [](CppSQLite3Query& row, AlertRecord& found) { readAlert(row, found); });
    return 0;
  }
  STORE_CATCH("GetAlertByID")
}

int CStore::GetAlerts(std::vector<AlertRecord>& later, std::vector<AlertRecord>& due, std::int64_t time) {
  try {
    std::vector<AlertRecord> alerts;
    readRows(
        db(), "SELECT * FROM 'main'.'Alerts' WHERE NOT(Status & :StatusDeleted)",
        [&](CppSQLite3Statement& statement) { bindInt(statement, ":StatusDeleted", kStatusDeleted); }, alerts,
        [](CppSQLite3Query& row, AlertRecord& alert) { readAlert(row, alert); });
    // An alert is due when its time is at or before `time`. Example: with time 1000, an alert at
    // 1000 is due and one at 1001 is later.
    for (AlertRecord& alert : alerts) (alert.AlarmTime > time ? later : due).push_back(std::move(alert));
    return 0;
  }
  STORE_CATCH("GetAlerts")
}

int CStore::CreateAlerts(std::vector<AlertRecord>& alerts) {
  try {
    for (AlertRecord& alert : alerts) {
      // Each alert is inserted on its own and gets its id at once; a failure midway leaves the
      // earlier ones written unless a caller's transaction undoes them.
      alert.Id = insertStatement(
          db(),
          "INSERT INTO Alerts (ReminderId, ActionType, Summary, Description, AlarmTime, StartTime, Status) "
          "VALUES (:ReminderId, :ActionType, :Summary, :Description, :AlarmTime, :StartTime, :Status);",
          [&](CppSQLite3Statement& statement) {
            bindInt(statement, ":ReminderId", alert.ReminderId);
            bindText(statement, ":ActionType", alert.ActionType);
            bindText(statement, ":Summary", alert.Summary);
            bindText(statement, ":Description", alert.Description);
            bindInt64(statement, ":AlarmTime", alert.AlarmTime);
            bindInt64(statement, ":StartTime", alert.StartTime);
            bindInt(statement, ":Status", alert.Status);
          });
    }
    return 0;
  }
  STORE_CATCH("CreateAlerts")
}

int CStore::UpdateAlert(const AlertRecord& alert) {
  try {
    // ReminderId is not written, so an alert stays with its reminder.
    runStatement(db(),
                 "UPDATE Alerts SET ActionType = :ActionType, Summary = :Summary, Description = :Description, "
                 "StartTime = :StartTime, AlarmTime = :AlarmTime, Status = :Status WHERE Id = :Id;",
                 [&](CppSQLite3Statement& statement) {
                   bindText(statement, ":ActionType", alert.ActionType);
                   bindText(statement, ":Summary", alert.Summary);
                   bindText(statement, ":Description", alert.Description);
                   bindInt64(statement, ":StartTime", alert.StartTime);
                   bindInt64(statement, ":AlarmTime", alert.AlarmTime);
                   bindInt(statement, ":Status", alert.Status);
                   bindInt(statement, ":Id", alert.Id);
                 });
    return 0;
  }
  STORE_CATCH("UpdateAlert")
}

int CStore::UpdateAlertsByEvent(const EventRecord& event, bool reset, int status) {
  // The reset keeps each alert's absolute time: the reminder holds an offset here, and the timer
  // rewrites the time of the alerts in its window, so no alert becomes due through the reset.
  const bool newTime = !reset && status != 4;
  std::string sql =
      "UPDATE Alerts SET ActionType = :ActionType, Summary = :Summary, Description = :Description, "
      "StartTime = :StartTime, ";
  // Three forms: a reset sets Status 1, status 4 sets Status 4, and any other call writes the new
  // AlarmTime and leaves Status alone; the first two keep the stored time.
  sql += reset ? "Status = 1" : status == 4 ? "Status = 4" : "AlarmTime = :AlarmTime";
  sql += " WHERE ReminderId = :ReminderId;";
  try {
    runStatement(db(), sql, [&](CppSQLite3Statement& statement) {
      bindText(statement, ":ActionType", event.Alarm.ActionType);
      bindText(statement, ":Summary", event.Alarm.Summary);
      bindText(statement, ":Description", event.Alarm.Description);
      bindInt64(statement, ":StartTime", event.DTStart);
      // :AlarmTime is bound only for the form whose text holds it.
      if (newTime) bindInt64(statement, ":AlarmTime", event.Alarm.AlarmTime);
      // Every alert of the event's reminder is updated, found through event.Alarm.Id.
      bindInt(statement, ":ReminderId", event.Alarm.Id);
    });
    return 0;
  }
  STORE_CATCH("UpdateAlertsByEvent")
}

int CStore::DeleteAlert(int alertId) {
  try {
    // Removal only sets the deleted bit: the row stays, and repeating the call changes nothing.
    runStatement(db(), "UPDATE Alerts SET Status = Status | :Status WHERE Id = :ID;",
                 [&](CppSQLite3Statement& statement) {
                   bindInt(statement, ":Status", kStatusDeleted);
                   bindInt(statement, ":ID", alertId);
                 });
    return 0;
  }
  STORE_CATCH("DeleteAlert")
}

// ---- settings ----

int CStore::SetConfig(const std::string& key, const std::string& value) {
  try {
    // INSERT OR REPLACE deletes a row with the same key before inserting, so that row's Memo
    // becomes NULL.
    runStatement(db(), "INSERT or replace INTO Configs (Key, Value) VALUES (:Key, :Value)",
                 [&](CppSQLite3Statement& statement) {
                   bindText(statement, ":Key", key);
                   bindText(statement, ":Value", value);
                 });
    return 0;
  }
  STORE_CATCH("SetConfig")
}

int CStore::GetConfig(const std::string& key, std::string& value) {
  try {
    // A missing key answers 0 and leaves `value` as it was.
    readFirst(
        db(), "SELECT * FROM 'main'.'Configs' WHERE Key = :key",
        [&](CppSQLite3Statement& statement) { bindText(statement, ":key", key); }, value,
        [](CppSQLite3Query& row, std::string& found) { found = row.getStringField("Value"); });
    return 0;
  }
  STORE_CATCH("GetConfig")
}
