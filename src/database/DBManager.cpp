#include "database/DBManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "database/CppSQLite3.h"
#include "database/DBManagerInternal.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "runtime/UserPath.h"

namespace {

constexpr int kBusyTimeoutMs = 60000;
constexpr const char* kDbFileName = "main.db";
constexpr const char* kSeedFolder = "ibc";
constexpr const char* kSeedName = "sec_db";
constexpr const char* kDebugDbFile = "DEBUG_DB";
constexpr const char* kPowerModeFile = "PowerMode";

// The 128-character seed: MD5 of the machine identifier, grown by three MD5s of itself, reversed.
std::string makeSeed(const std::string& machineId) {
  std::string seed = CryptUtil::md5String(machineId);
  for (int i = 0; i < 3; ++i) seed += CryptUtil::md5String(seed);
  std::reverse(seed.begin(), seed.end());
  return seed;
}

// SQLite would create main.db world-readable; it holds mail, so it is created 0600 first (the
// library gives its WAL and shared-memory files the same mode).
void createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

DBManager* DBManager::getInstance() {
  static std::mutex creation;
  static std::atomic<DBManager*> instance{nullptr};
  DBManager* current = instance.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  std::lock_guard<std::mutex> lock(creation);
  current = instance.load(std::memory_order_relaxed);
  if (current == nullptr) {
    current = new DBManager(get_user_path());  // lives until the process ends
    instance.store(current, std::memory_order_release);
  }
  return current;
}

DBManager::DBManager(const std::string& dataDir, MachineIdSource machineId)
    : dataDir_(dataDir), fileName_(kDbFileName), machineId_(std::move(machineId)) {
  if (!machineId_) machineId_ = [] { return SysUtil::getCpuId(); };
  init();
}

DBManager::~DBManager() = default;

void DBManager::init() {
  if (db_) return;
  db_ = std::make_unique<CppSQLite3DB>(kBusyTimeoutMs);
  try {
    const std::string path = FileUtil::joinPath(dataDir_, fileName_);
    // SQLite takes UTF-8 file names: a path it cannot hold as it stands is refused, never substituted.
    std::string utf8Path;
    if (!StrUtil::ansiToUtf8Exact(path, &utf8Path)) {
      LOG_FATAL("main.db is not opened: its path %s is not valid UTF-8 (%s)", path.c_str(),
                StrUtil::utf8Fault(path).c_str());
      return;
    }
    // An empty file is what an interrupted first start leaves: it gets its schema like a new one.
    struct stat info {};
    const bool holdsData = ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
    createPrivateFile(path);
    db_->open(utf8Path.c_str());
    try {
      initDBKey();
    } catch (const CppSQLite3Exception& e) {
      // Never run unkeyed: pages written now could not be read once the key works again.
      LOG_FATAL("db key refused, database closed, code : %d  msg: %s", e.errorCode(), e.errorMessage());
      db_->close();
      return;
    }
    if (holdsData) {
      const std::string reason = unreadableReason(path);
      if (!reason.empty()) {
        // Whatever is wrong (another machine's key, a damaged or cut file), the mail index in it may
        // still be recovered by hand; writing a new schema or any setting would destroy that.
        LOG_FATAL("main.db cannot be read with its key and is left as it is (%s): %s", path.c_str(),
                  reason.c_str());
        db_->closeWithoutCheckpoint();
        return;
      }
    }
    usable_.store(true, std::memory_order_release);
    db_->execDML("PRAGMA journal_mode = DELETE;");
    db_->execDML("PRAGMA auto_vacuum = FULL;");
    db_->execDML("PRAGMA journal_mode = WAL;");
    db_->execDML("PRAGMA cache_size = 4000;");
    db_->execDML("PRAGMA synchronous = FULL;");
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("db init error code : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
}

std::string DBManager::unreadableReason(const std::string& path) {
  try {
    // The schema lives from page 1 on, and SQLite compares the page count page 1 records with the
    // file's (and its write-ahead log's) length as it loads it: a wrong key, a damaged first page and
    // a file cut short at a page boundary all fail here.
    CppSQLite3Query schema = db_->execQuery("SELECT count(*) FROM sqlite_master;");
    schema.finalize();
    CppSQLite3Query pageSize = db_->execQuery("PRAGMA page_size;");
    const long long pageBytes = pageSize.getIntField(0);
    pageSize.finalize();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string("stat: ") + std::strerror(errno);
    // A cut inside a page leaves a partial last page, which SQLite would read as zeros much later.
    if (pageBytes <= 0 || info.st_size % pageBytes != 0) {
      return "database disk image is malformed: " + std::to_string(info.st_size) +
             " bytes are not a whole number of " + std::to_string(pageBytes) + "-byte pages";
    }
    return std::string();
  } catch (const CppSQLite3Exception& e) {
    return e.errorMessage();
  }
}

void DBManager::initDBKey() {
  const std::string seedPath = FileUtil::joinPath(dataDir_, kSeedFolder, kSeedName);
  std::string seed;
  // A seed another user could have put there, or could rewrite, is not read: a new one is made.
  if (FileUtil::fileExists(seedPath)) FileUtil::readOwnFileText(seedPath, seed);
  if (seed.empty()) {
    FileUtil::makeDirs(FileUtil::joinPath(dataDir_, kSeedFolder));
    seed = makeSeed(machineId_());
    // A seed that cannot be written is still used; the next start makes the same one again.
    if (!FileUtil::writeFileAtomic(seedPath, seed, 0600)) {
      LOG_WARN("key seed not written: %s", seedPath.c_str());
    }
  }
  const std::string key = CryptUtil::keyedDigest(seed.data(), seed.size());
  if (FileUtil::fileExists(kDebugDbFile)) {
    LOG_WARN("DEBUG_DB present: main.db is opened without a key");
    return;
  }
  db_->setKey(key.c_str());
}

void DBManager::SetSynchronousLevel(int level) {
  static const char* const kLevelNames[] = {"OFF;", "NORMAL;", "FULL;"};
  if (level < 0 || level > 2) {
    LOG_ERROR("invalid synchronous level %d", level);
    return;
  }
  const dbm::ConnectionLock connection(*db_);
  std::lock_guard<std::mutex> lock(syncMutex_);
  if (!powerModeChecked_) {
    powerModeChecked_ = true;
    powerMode_ = FileUtil::fileExists(FileUtil::joinPath(dataDir_, kPowerModeFile));
  }
  if (powerMode_) return;
  const std::string statement = std::string("PRAGMA synchronous = ") + kLevelNames[level];
  if (level == 2) {
    syncHolders_ = std::max(0, syncHolders_ - 1);
    if (syncHolders_ > 0) {
      LOG_DEBUG("do not SetSynchronousLevel:%s, statCount:%d", kLevelNames[2], syncHolders_);
      return;
    }
  } else {
    ++syncHolders_;
    if (syncHolders_ >= 3) {
      LOG_DEBUG("do SetSynchronousLevel FULL, reason: account size > 3");
      syncHolders_ = 0;
      db_->execDML("PRAGMA synchronous = FULL;");
      return;
    }
  }
  LOG_DEBUG("SetSynchronousLevel:%s", kLevelNames[level]);
  db_->execDML(statement.c_str());
}

DBManager::Transaction::Transaction(DBManager& manager)
    : savepoint_(std::make_unique<dbm::SavepointTransaction>(*manager.db_, "dbm_transaction")) {}

DBManager::Transaction::~Transaction() = default;

void DBManager::Transaction::commit() { savepoint_->commit(); }
