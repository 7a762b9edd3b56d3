/*
 * Builds the process-wide calendar manager and brings it up in a fixed order: the iCalendar data
 * and the local zone, then calendars.db opened with the built-in calendar key, with the built-in
 * calendars and holiday import run inside the first run's schema transaction. After that comes the
 * resumable recompute of stored event instants, then the import of yearly work-day files, then the
 * timer. The recompute keeps its progress in the store's Configs, while the work-day imports are
 * tracked in a text list in the user directory. The remaining methods look up calendars, create an
 * owner's calendar and keep per-UID invitation sequence numbers in Configs.
 */
#include "calendar/CCalendarMgr.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "calendar/ZoneRecompute.h"
#include "database/CppSQLite3.h"
#include "platform/OneLine.h"
#include "runtime/BuiltinKeys.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/UserPath.h"

namespace {

constexpr const char* kGlobalOwner = "GLOBE_LOCAL";
constexpr const char* kHolidayName = "节假日";
constexpr const char* kHolidayFile = "config/CN_zh_holidays.ics";
constexpr const char* kImportList = "importICS.conf";
constexpr const char* kWorkDayPrefix = "CN_zh_workdays_";

// Built-in calendars belong to kGlobalOwner rather than any mail account; the caller picks the
// status (1 for work and life, 3 for holidays).
CalendarRecord builtinCalendar(const char* name, int status) {
  CalendarRecord calendar;
  calendar.Name = name;
  calendar.Account = kGlobalOwner;
  calendar.Status = status;
  return calendar;
}

// The Configs key of the recompute of stored instants with the present zone files: "done", or the
// id of the last event of the last committed batch.
constexpr char kRecomputeMarker[] = "plimo.zone-instants-recomputed";
constexpr char kRecomputeDone[] = "done";
// Number of event ids read, recomputed and committed per transaction.
constexpr int kRecomputeBatch = 100;

// A decimal text as a whole, without sign games or trailing bytes.
bool parseDecimal(const std::string& text, long long& value) {
  // Empty text is refused first: strtoll would read no digits, leave end on the terminator and
  // report 0 as a success. errno is cleared because strtoll only sets it on overflow (ERANGE);
  // trailing bytes show as *end not being zero ("12x" stops at 'x').
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

CCalendarMgr* CCalendarMgr::getInstance() {
  // Checked once without the lock, so the pointer is atomic: the start-up job and the first RPCs
  // may ask at the same moment.
  static std::atomic<CCalendarMgr*> instance{nullptr};
  static std::mutex creation;
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished constructor. The relaxed reload is ordered by the mutex. The manager is
  // never deleted.
  CCalendarMgr* current = instance.load(std::memory_order_acquire);
  if (current == nullptr) {
    std::lock_guard<std::mutex> lock(creation);
    current = instance.load(std::memory_order_relaxed);
    if (current == nullptr) {
      Options options;
      options.installDir = FileUtil::getModuleDir();
      options.userDir = get_user_path();
      current = new CCalendarMgr(std::move(options));
      instance.store(current, std::memory_order_release);
    }
  }
  return current;
}

CCalendarMgr::CCalendarMgr(Options options)
    : options_(std::move(options)),
      timerClock_(options_.timerClock ? options_.timerClock : std::make_shared<SystemTimerClock>()) {
  calendar::ensureIcalReady(options_.installDir);
  // The zone comes first: the first run's holiday import reads its dates in it.
  const char* zoneId = std::getenv("LOCAL_TIME_ZONE_ID");
  if (zoneId != nullptr && zoneId[0] != '\0') {
    LOG_DEBUG("find front LOCAL_TIME_ZONE_ID env key, value:%s", zoneId);
    SetLocalTimeZoneByTzID(zoneId);
  } else {
    LOG_DEBUG("not found front LOCAL_TIME_ZONE_ID env key, use Asia/Shanghai");
    SetLocalTimeZoneByTzID("Asia/Shanghai");
  }

  // The store lives in the user directory; options_.userDir is read after options_ has been moved
  // into the member.
  store_ = std::make_unique<CStore>(FileUtil::joinPath(options_.userDir, "calendars.db"),
                                    BuiltinKeys::getInstance().calendarKey());
  if (options_.afterSchemaHook) store_->setAfterSchemaHook(options_.afterSchemaHook);
  // The first run is the making of the schema, not the file's absence: the calendars and the
  // holiday import commit together with the schema, so a crash never leaves a user without them.
  if (store_->init([this](CStore& store) { createFirstRunCalendars(store); }) != 0) {
    LOG_ERROR("calendars.db cannot be used: the calendar starts without its store");
    return;
  }
  // Needs localZone_, which was set above, and an initialised store.
  recomputeStoredInstants();
  importWorkDays();
  LOG_INFO("calendar ready, local zone %s", localZoneId_.c_str());
  if (options_.runTimer) startTimer();
}

CCalendarMgr::~CCalendarMgr() {
  // The threads use the store: they end first.
  timer_.reset();
}

// An injected clock wins; otherwise the timer's clock is used, so a test giving only timerClock
// moves both.
std::int64_t CCalendarMgr::now() const { return options_.clock ? options_.clock() : timerClock_->now(); }

std::string CCalendarMgr::configPath(const std::string& name) const {
  return FileUtil::joinPath(options_.installDir, name);
}

void CCalendarMgr::createFirstRunCalendars(CStore& store) {
  // A new store holds nothing computed with earlier zone files.
  if (store.SetConfig(kRecomputeMarker, kRecomputeDone) != 0) {
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "zone instants marker");
  }
  for (CalendarRecord calendar : {builtinCalendar("工作", 1), builtinCalendar("生活", 1)}) {
    if (store.CreateCalendar(calendar) != 0) throw CppSQLite3Exception(CPPSQLITE_ERROR, "first-run calendar");
  }
  const std::string holidays = configPath(kHolidayFile);
  // Without the holiday file the two other calendars are still made; the holiday import's own
  // result is not checked.
  if (!FileUtil::fileExists(holidays)) return;
  CalendarRecord holiday = builtinCalendar(kHolidayName, 3);
  holiday.Data_url = kHolidayFile;
  if (store.CreateCalendar(holiday) != 0) throw CppSQLite3Exception(CPPSQLITE_ERROR, "holiday calendar");
  ImportICalFile(holiday, holidays);
}

void CCalendarMgr::recomputeStoredInstants() {
  std::string progress;
  if (store_->GetConfig(kRecomputeMarker, progress) != 0 || progress == kRecomputeDone) return;
  long long after = 0;
  // An unreadable or out-of-range mark restarts from event 0 rather than skipping events.
  if (!parseDecimal(progress, after) || after < 0 || after > INT32_MAX) after = 0;
  calendar::EarlierZoneData earlier(calendar::zoneFolder() + "/earlier");
  int changed = 0;
  for (;;) {
    std::vector<int> ids;
    try {
      // Each batch commits with its progress mark: a stop loses at most the batch under way.
      CStore::Transaction transaction(*store_);
      // The next batch is asked from the last id of this one (see the end of the loop).
      if (store_->GetEventIdsWithRaw(static_cast<int>(after), kRecomputeBatch, ids) != 0) {
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "event ids");
      }
      for (const int id : ids) {
        std::vector<EventRecord> events;
        std::string raw;
        if (store_->GetEventByID(id, events) != 0 || store_->GetEventRaw(id, raw) != 0) {
          throw CppSQLite3Exception(CPPSQLITE_ERROR, "stored event");
        }
        EventRecord updated;
        // Only an event read back as exactly one record and whose instants changed is written; the
        // test hook runs for every id.
        if (events.size() == 1 && calendar::recomputedInstants(events.front(), raw, localZone_, earlier, updated)) {
          if (storeChange(updated) != 0) throw CppSQLite3Exception(CPPSQLITE_ERROR, "changed event");
          ++changed;
        }
        if (options_.afterRecomputedEventHook) options_.afterRecomputedEventHook();
      }
      // Example: a batch of ids 1..100 stores "100", and a later start resumes after 100. An empty
      // batch stores "done" in the same commit.
      if (store_->SetConfig(kRecomputeMarker, ids.empty() ? kRecomputeDone : std::to_string(ids.back())) != 0) {
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "zone instants marker");
      }
      transaction.commit();
    } catch (const CppSQLite3Exception& e) {
      // `after` is the last committed mark; the failing batch is not committed.
      LOG_ERROR("stored instants recomputed up to event %lld only (the next start goes on), errcode : %d  msg: %s",
                after, e.errorCode(), e.errorMessage());
      return;
    }
    if (ids.empty()) break;
    after = ids.back();
  }
  LOG_INFO("stored instants recomputed with the present zone files: %d events changed", changed);
}

void CCalendarMgr::importWorkDays() {
  CalendarRecord holiday;
  GetHolidayCalendar(holiday);
  const std::string listPath = FileUtil::joinPath(options_.userDir, kImportList);
  std::string list;
  FileUtil::readOwnFileText(listPath, list);

  // Paths as the list holds them, relative to the installation.
  std::vector<std::string> taken;
  // An empty list means nothing was imported yet: every CN_zh_workdays_*.ics in config is taken.
  // Otherwise only year Y and Y+1 are taken, when their file exists and their digits appear
  // nowhere in the list text.
  if (list.empty()) {
    std::vector<std::wstring> files;
    FileUtil::listFiles(StrUtil::s2ws(configPath("config") + "/"), files,
                        StrUtil::s2ws(std::string(kWorkDayPrefix) + "*.ics"), 1);
    for (const std::wstring& file : files) {
      const std::string path = StrUtil::ws2s(file);
      // Keeps only the file name after the last '/' so entries have the same "config/..." form as
      // the other branch.
      taken.push_back("config/" + path.substr(path.rfind('/') + 1));
    }
  } else {
    // Y is the first four digits of now()'s local date in the manager's zone.
    const int year = std::atoi(calendar::localDateDigits(now(), localZone_).substr(0, 4).c_str());
    for (int candidate : {year, year + 1}) {
      const std::string digits = std::to_string(candidate);
      const std::string path = "config/" + std::string(kWorkDayPrefix) + digits + ".ics";
      if (list.find(digits) == std::string::npos && FileUtil::fileExists(configPath(path))) taken.push_back(path);
    }
  }
  bool changed = false;
  for (const std::string& path : taken) {
    CalendarRecord target = holiday;
    // A failed import is not listed, so it is tried again at the next start.
    if (ImportICalFile(target, configPath(path)) != 0) continue;
    list += path + "\n";
    changed = true;
  }
  if (changed && FileUtil::writeTextFile(listPath, list) != 0) {
    LOG_ERROR("write %s failed: the work-day files will be imported again", listPath.c_str());
  }
}

// Also reachable outside the constructor, hence the repeated readiness call. An unknown zone
// leaves localZone_ null but still records the ID and returns 0.
int CCalendarMgr::SetLocalTimeZoneByTzID(const std::string& tzid) {
  calendar::ensureIcalReady(options_.installDir);
  localZoneId_ = tzid;
  localZone_ = calendar::builtinZone(tzid);
  if (localZone_ == nullptr) {
    LOG_FATAL("%s timezone set fail!", tzid.c_str());
    platform::tellStandardError("Plimo日历设置时区失败，可能缺少timezone数据文件！ (" + tzid + ")");
  }
  return 0;
}

// The account is ignored; the store is always asked with an empty filter.
std::vector<CalendarRecord> CCalendarMgr::GetCalendarList(const std::string& /*account*/) {
  std::vector<CalendarRecord> calendars;
  store_->GetCalendarList(calendars, "");
  LOG_DEBUG("%s() return size%d", "CCalendarMgr::GetCalendarList", static_cast<int>(calendars.size()));
  return calendars;
}

// The owner filter runs in memory over the full list.
std::vector<CalendarRecord> CCalendarMgr::GetCalendarsByOwner(const std::string& owner) {
  std::vector<CalendarRecord> all;
  store_->GetCalendarList(all, "");
  std::vector<CalendarRecord> owned;
  for (CalendarRecord& calendar : all) {
    if (calendar.Account == owner) owned.push_back(std::move(calendar));
  }
  return owned;
}

int CCalendarMgr::GetHolidayCalendar(CalendarRecord& calendar) {
  // Stops at the first calendar with the holiday name.
  for (CalendarRecord& candidate : GetCalendarList("")) {
    if (candidate.Name == kHolidayName) {
      calendar = std::move(candidate);
      break;
    }
  }
  return 0;
}

int CCalendarMgr::GetOwnerCalendarId(const std::string& owner) {
  try {
    // Held across the look-up and the creation: two first mails of one owner make one calendar.
    CStore::Transaction transaction(*store_);
    const std::vector<CalendarRecord> owned = GetCalendarsByOwner(owner);
    // Returning here leaves the transaction uncommitted; nothing was written.
    if (!owned.empty()) return owned.front().ID;
    CalendarRecord calendar;
    calendar.Name = owner;
    calendar.Account = owner;
    calendar.Status = 1;
    if (store_->CreateCalendar(calendar) != 0) return 0;
    transaction.commit();
    // Returns the id that CreateCalendar set on the record.
    return calendar.ID;
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("owner calendar of %s, errcode : %d  msg: %s", owner.c_str(), e.errorCode(), e.errorMessage());
    return 0;
  }
}

int CCalendarMgr::GetEventSeq(const std::string& account, const std::string& uid) {
  std::string stored;
  // The Configs key is the UID immediately followed by the account, with no separator.
  store_->GetConfig(uid + account, stored);
  long long value = 0;
  // A missing, malformed or out-of-range value reads as 0.
  if (!parseDecimal(stored, value) || value < 0 || value > INT32_MAX) return 0;
  return static_cast<int>(value);
}

int CCalendarMgr::SetEventSeq(const std::string& account, const std::string& uid, int sequence) {
  std::string stored;
  store_->GetConfig(uid + account, stored);
  long long current = -1;
  // A missing or unparsable value counts as -1, so any positive sequence is stored.
  if (!parseDecimal(stored, current)) current = -1;
  // Only a larger, non-zero sequence replaces the stored one. Example: with "3" stored, 2 is not
  // written, yet 2 is returned, because the result is the argument and not the maximum.
  if (sequence != 0 && sequence > current) store_->SetConfig(uid + account, std::to_string(sequence));
  return sequence;
}
