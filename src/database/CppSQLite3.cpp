/*
 * Wraps an SQLite connection in three cooperating types, reporting every failure as a
 * CppSQLite3Exception. CppSQLite3DB opens, keys and closes the connection, compiles SQL and keeps
 * a cache of reusable statements. CppSQLite3Statement owns one compiled statement: bind values,
 * then execDML or execQuery. CppSQLite3Query walks result rows and finalizes its statement only
 * when it owns it, which is the case only for queries from CppSQLite3DB::execQuery. Each step and
 * the reads that describe its outcome run under the connection's mutex, and each thread keeps its
 * own last inserted row id.
 */
#include "database/CppSQLite3.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "database/Sm4PageCipher.h"
#include "runtime/Logger.h"

namespace {

// Holds the connection's own (recursive) mutex, so that a step and the reads that describe its outcome
// are not interleaved with another thread's statements.
class ConnectionLock {
 public:
  // sqlite3_db_mutex gives null when the connection is not in serialized mode, and SQLite's enter
  // and leave do nothing on a null mutex, so the lock then costs nothing. The mutex is recursive,
  // so execCachedDML can hold it while compile and execDML take it again.
  explicit ConnectionLock(sqlite3* db) : mutex_(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// The row id of the calling thread's last write, per connection, for CppSQLite3DB::lastRowId.
struct LastWrite {
  const sqlite3* db = nullptr;
  std::int64_t rowId = 0;
};
// Kept per thread, so a write on another thread never changes what this thread's lastRowId
// reports.
thread_local LastWrite tlsLastWrite;

void rememberWrite(sqlite3* db, std::int64_t rowId) {
  tlsLastWrite.db = db;
  tlsLastWrite.rowId = rowId;
}

// Marked noreturn so that methods ending in a throwError call, such as execQuery, need no return
// after it.
[[noreturn]] void throwError(int code, const char* message) { throw CppSQLite3Exception(code, message); }

// The code to report after a failed step: the finalize or reset result, which repeats the step's error;
// the step's own code should that ever be SQLITE_OK.
int failureCode(int cleanupResult, int stepResult) { return cleanupResult != SQLITE_OK ? cleanupResult : stepResult; }

}  // namespace

// ---- CppSQLite3Exception ----

CppSQLite3Exception::CppSQLite3Exception(int errorCode, const char* errorMessage, bool deleteMessage)
    : code_(errorCode) {
  // The message reads as the code's name, the number in brackets and SQLite's text, e.g.
  // "SQLITE_BUSY[5]: database is locked".
  message_ = errorCodeAsString(errorCode);
  message_ += "[" + std::to_string(errorCode) + "]: ";
  if (errorMessage != nullptr) message_ += errorMessage;
  // Only for strings SQLite allocated, such as the error text sqlite3_exec hands back.
  if (deleteMessage && errorMessage != nullptr) sqlite3_free(const_cast<char*>(errorMessage));
}

const char* CppSQLite3Exception::errorCodeAsString(int errorCode) {
  static const char* const primaryNames[] = {
      "SQLITE_OK",     "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
      "SQLITE_BUSY",   "SQLITE_LOCKED",   "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
      "SQLITE_IOERR",  "SQLITE_CORRUPT",  "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
      "SQLITE_PROTOCOL", "SQLITE_EMPTY",  "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE", "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
      "SQLITE_RANGE"};
  // Primary codes 0 to 25 index the table directly. Other codes get names only for SQLITE_ROW,
  // SQLITE_DONE and CPPSQLITE_ERROR, so an extended code such as 1555 reads "UNKNOWN_ERROR".
  if (errorCode >= 0 && errorCode < static_cast<int>(sizeof primaryNames / sizeof primaryNames[0]))
    return primaryNames[errorCode];
  switch (errorCode) {
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    case CPPSQLITE_ERROR:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

// ---- CppSQLite3DB ----

CppSQLite3DB::CppSQLite3DB(int busyTimeoutMs) : busyTimeoutMs_(busyTimeoutMs) {}

CppSQLite3DB::~CppSQLite3DB() {
  try {
    close();
  } catch (const CppSQLite3Exception& e) {
    // Statements still open: let SQLite free the connection when the last of them is finalized.
    LOG_ERROR("close on destruction failed, code %d: %s", e.errorCode(), e.errorMessage());
    // sqlite3_close_v2 leaves a connection whose statements are still open in place, and SQLite
    // frees it once the last one is finalized. db_ is still set here because close() clears it
    // only on success.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void CppSQLite3DB::open(const char* path) {
  const int registered = registerSm4Cipher();
  if (registered != SQLITE_OK) throwError(registered, "Unable to register the sm4 page cipher");
  const int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before the handle is closed, since sqlite3_errmsg needs it;
    // sqlite3_errstr covers a null handle.
    const CppSQLite3Exception error(rc, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);  // SQLite hands out a handle even when the open fails
    db_ = nullptr;
    throw error;
  }
  // Applied on every open, so any later statement that meets a locked database retries for this
  // long before failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
}

void CppSQLite3DB::setKey(const char* key) {
  // Does nothing when no database is open; a null key counts as empty and throws.
  if (db_ == nullptr) return;
  const size_t length = key != nullptr ? std::strlen(key) : 0;
  // The codec would take an empty key as "no encryption"; a database must never end up in clear that way.
  if (length == 0 || sqlite3_key(db_, key, static_cast<int>(length)) != SQLITE_OK)
    throwError(CPPSQLITE_ERROR, "Can't set password");
}

void CppSQLite3DB::close() {
  if (db_ == nullptr) return;
  // A statement still compiled keeps the connection from closing.
  finalizeCached();
  if (sqlite3_close(db_) != SQLITE_OK) throwError(CPPSQLITE_ERROR, "Unable to close database");
  db_ = nullptr;
}

void CppSQLite3DB::closeWithoutCheckpoint() {
  if (db_ == nullptr) return;
  // Skips the checkpoint SQLite would otherwise run when the last connection closes, leaving the
  // write-ahead log as it is.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  close();
}

void CppSQLite3DB::checkDB() const {
  if (db_ == nullptr) throwError(CPPSQLITE_ERROR, "Database not open");
}

int CppSQLite3DB::execDML(const char* sql) {
  checkDB();
  ConnectionLock lock(db_);
  char* error = nullptr;
  // sqlite3_exec runs every statement in the text, and sqlite3_changes then counts only the last
  // one's rows.
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, error, true);
  // Read under the lock, so a write from another thread cannot land between the exec and this
  // read.
  rememberWrite(db_, sqlite3_last_insert_rowid(db_));
  return sqlite3_changes(db_);
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
  checkDB();
  // compile takes the lock itself and releases it before this function's own lock is taken.
  sqlite3_stmt* statement = compile(sql);
  ConnectionLock lock(db_);
  const int rc = sqlite3_step(statement);
  // The query owns the statement and finalizes it; with no rows it starts at eof.
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, statement, true, true);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, statement, false, true);
  const int finalized = sqlite3_finalize(statement);
  throwError(failureCode(finalized, rc), sqlite3_errmsg(db_));
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* sql) {
  checkDB();
  return CppSQLite3Statement(db_, compile(sql));
}

sqlite3_stmt* CppSQLite3DB::compile(const char* sql) {
  checkDB();
  ConnectionLock lock(db_);
  sqlite3_stmt* statement = nullptr;
  // A length of -1 reads up to the terminating NUL, and only the first statement is compiled. For
  // text holding no statement SQLite reports OK with a null handle, which is returned as it is.
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) throwError(rc, sqlite3_errmsg(db_));
  return statement;
}

int CppSQLite3DB::execCachedDML(const char* sql, const std::function<void(CppSQLite3Statement&)>& bind,
                                std::int64_t* insertedRowId) {
  checkDB();
  // Held across lookup, binding and execution, so another thread cannot rebind the shared cached
  // statement between this call's bind and its step.
  ConnectionLock lock(db_);
  auto found = cached_.find(sql);
  if (found == cached_.end()) found = cached_.emplace(sql, CppSQLite3Statement(db_, compile(sql))).first;
  CppSQLite3Statement& statement = found->second;
  // A bind that threw last time may have left values behind.
  statement.clearBindings();
  bind(statement);
  const int changed = statement.execDML();
  // A statement that changed no rows reports 0 rather than a row id left over from an earlier
  // insert.
  if (insertedRowId != nullptr) *insertedRowId = changed > 0 ? statement.lastRowId() : 0;
  return changed;
}

void CppSQLite3DB::finalizeCached() noexcept {
  for (auto& entry : cached_) {
    try {
      entry.second.finalize();
    } catch (const CppSQLite3Exception& e) {
      // finalize() has forgotten the statement already; its error only repeats the last step's.
      LOG_WARN("finalize of a kept statement reported code %d: %s", e.errorCode(), e.errorMessage());
    }
  }
  // Cleared only after every finalize has run; a failed one was already dropped by
  // CppSQLite3Statement::finalize.
  cached_.clear();
}

std::int64_t CppSQLite3DB::lastRowId() const {
  // A thread that last wrote on another connection gets 0 here. For example, after inserting row 7
  // on connection A and then writing on B, A's lastRowId is 0.
  return tlsLastWrite.db == db_ && db_ != nullptr ? tlsLastWrite.rowId : 0;
}

// ---- CppSQLite3Statement ----

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      lastRowId_(other.lastRowId_) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept {
  if (this != &other) {
    // The statement this object held is finalized before it takes the other's.
    release();
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    lastRowId_ = other.lastRowId_;
  }
  return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() { release(); }

void CppSQLite3Statement::release() noexcept {
  try {
    finalize();
  } catch (const CppSQLite3Exception& e) {
    // finalize() has forgotten the statement already; its error only repeats the last step's.
    LOG_WARN("finalize on destruction reported code %d: %s", e.errorCode(), e.errorMessage());
  }
}

void CppSQLite3Statement::checkDB() const {
  if (db_ == nullptr) throwError(CPPSQLITE_ERROR, "Database not open");
}

void CppSQLite3Statement::checkVM() const {
  if (statement_ == nullptr) throwError(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

int CppSQLite3Statement::execDML() {
  checkDB();
  checkVM();
  ConnectionLock lock(db_);
  // On SQLITE_DONE the change count and row id are read before the reset, which readies the
  // statement for its next run. Any other outcome is reset and thrown. A statement that yields a
  // row throws SQLITE_ROW (100), because its reset succeeds.
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_DONE) {
    const int changes = sqlite3_changes(db_);
    lastRowId_ = sqlite3_last_insert_rowid(db_);
    rememberWrite(db_, lastRowId_);
    const int reset = sqlite3_reset(statement_);
    if (reset != SQLITE_OK) throwError(reset, sqlite3_errmsg(db_));
    return changes;
  }
  const int reset = sqlite3_reset(statement_);
  throwError(failureCode(reset, rc), sqlite3_errmsg(db_));
}

CppSQLite3Query CppSQLite3Statement::execQuery() {
  checkDB();
  checkVM();
  ConnectionLock lock(db_);
  const int rc = sqlite3_step(statement_);
  // The query borrows the statement and does not own it, so on its own failure it only resets it,
  // and this object finalizes it later.
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, statement_, true, false);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, statement_, false, false);
  const int reset = sqlite3_reset(statement_);
  throwError(failureCode(reset, rc), sqlite3_errmsg(db_));
}

void CppSQLite3Statement::bind(int param, const char* value) {
  checkVM();
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may be freed right after
  // the call; a null value binds SQL NULL.
  const int rc = sqlite3_bind_text(statement_, param, value, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throwError(rc, "Error binding string param");
}

void CppSQLite3Statement::bind(int param, int value) {
  checkVM();
  const int rc = sqlite3_bind_int(statement_, param, value);
  if (rc != SQLITE_OK) throwError(rc, "Error binding int param");
}

void CppSQLite3Statement::bind(const char* name, std::int64_t value) {
  const int param = bindParameterIndex(name);
  const int rc = sqlite3_bind_int64(statement_, param, value);
  if (rc != SQLITE_OK) throwError(rc, "Error binding int param");
}

int CppSQLite3Statement::bindParameterIndex(const char* name) {
  checkVM();
  // SQLite looks names up with their prefix character, e.g. ":id" rather than "id". An unknown
  // name, or a null one, gives index 0 and throws.
  const int param = name != nullptr ? sqlite3_bind_parameter_index(statement_, name) : 0;
  if (param == 0) {
    const std::string message =
        std::string("Parameter '") + (name != nullptr ? name : "") + "' is not valid for this statement";
    throwError(CPPSQLITE_ERROR, message.c_str());
  }
  return param;
}

void CppSQLite3Statement::clearBindings() {
  checkVM();
  // Sets every parameter to NULL; its result is not checked.
  sqlite3_clear_bindings(statement_);
}

void CppSQLite3Statement::finalize() {
  if (statement_ == nullptr) return;
  ConnectionLock lock(db_);
  // The handle is cleared before finalizing, so even when this throws the object no longer holds
  // it and its destructor will not finalize it again.
  const int rc = sqlite3_finalize(std::exchange(statement_, nullptr));
  if (rc != SQLITE_OK) throwError(rc, sqlite3_errmsg(db_));
}

// ---- CppSQLite3Query ----

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof, bool ownsStatement)
    : db_(db),
      statement_(statement),
      eof_(eof),
      columnCount_(sqlite3_column_count(statement)),
      ownsStatement_(ownsStatement) {}

// The moved-from query keeps no statement, so its destructor finalizes nothing.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      eof_(other.eof_),
      columnCount_(other.columnCount_),
      ownsStatement_(other.ownsStatement_) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    eof_ = other.eof_;
    columnCount_ = other.columnCount_;
    ownsStatement_ = other.ownsStatement_;
  }
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() { release(); }

void CppSQLite3Query::release() noexcept {
  try {
    finalize();
  } catch (const CppSQLite3Exception& e) {
    LOG_WARN("finalize of a query reported code %d: %s", e.errorCode(), e.errorMessage());
  }
}

void CppSQLite3Query::checkVM() const {
  if (statement_ == nullptr) throwError(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

bool CppSQLite3Query::eof() {
  checkVM();
  return eof_;
}

void CppSQLite3Query::nextRow() {
  checkVM();
  ConnectionLock lock(db_);
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_DONE) {
    eof_ = true;
    return;
  }
  if (rc == SQLITE_ROW) return;
  // The query drops the statement either way, so later calls throw "Null Virtual Machine pointer"
  // instead of stepping a finalized or reset handle.
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  // A statement of a CppSQLite3Statement is only reset: that object finalizes it.
  const int result = ownsStatement_ ? sqlite3_finalize(statement) : sqlite3_reset(statement);
  throwError(failureCode(result, rc), sqlite3_errmsg(db_));
}

int CppSQLite3Query::fieldIndex(const char* name) {
  checkVM();
  if (name != nullptr) {
    for (int field = 0; field < columnCount_; ++field) {
      const char* column = sqlite3_column_name(statement_, field);
      // Exact, case-sensitive match; with duplicate column names the first one wins.
      if (column != nullptr && std::strcmp(name, column) == 0) return field;
    }
  }
  throwError(CPPSQLITE_ERROR, "Invalid field name requested");
}

int CppSQLite3Query::fieldDataType(int field) {
  checkVM();
  // Valid indexes run from 0 to columnCount_ - 1, so with three columns index 3 throws.
  if (field < 0 || field > columnCount_ - 1) throwError(CPPSQLITE_ERROR, "Invalid field index requested");
  return sqlite3_column_type(statement_, field);
}

int CppSQLite3Query::getIntField(int field) {
  // SQL NULL reads as 0, the same as a stored zero; fieldDataType is the way to tell them apart.
  if (fieldDataType(field) == SQLITE_NULL) return 0;
  return sqlite3_column_int(statement_, field);
}

int CppSQLite3Query::getIntField(const char* name) { return getIntField(fieldIndex(name)); }

std::int64_t CppSQLite3Query::getInt64Field(int field) {
  if (fieldDataType(field) == SQLITE_NULL) return 0;
  return sqlite3_column_int64(statement_, field);
}

std::int64_t CppSQLite3Query::getInt64Field(const char* name) { return getInt64Field(fieldIndex(name)); }

const char* CppSQLite3Query::getStringField(int field, const char* nullValue) {
  if (fieldDataType(field) == SQLITE_NULL) return nullValue;
  // SQLite keeps this text only until the next step or finalize of the statement.
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, field));
}

const char* CppSQLite3Query::getStringField(const char* name, const char* nullValue) {
  return getStringField(fieldIndex(name), nullValue);
}

void CppSQLite3Query::finalize() {
  // A borrowed statement is left untouched for its CppSQLite3Statement to finalize.
  if (statement_ == nullptr || !ownsStatement_) return;
  ConnectionLock lock(db_);
  const int rc = sqlite3_finalize(std::exchange(statement_, nullptr));
  if (rc != SQLITE_OK) throwError(rc, sqlite3_errmsg(db_));
}
