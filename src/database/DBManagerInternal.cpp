/*
 * Implements the DBManager helpers: a scoped hold on the SQLite connection's mutex, a named
 * savepoint that rolls back unless committed, a bound insert that yields the new row id, the text
 * cipher for stored secrets, and LIKE pattern escaping. SavepointTransaction holds a
 * ConnectionLock as a member, so the mutex is entered before SAVEPOINT runs and left only after
 * the destructor's rollback.
 */
#include "database/DBManagerInternal.h"

#include <cstdint>
#include <utility>

#include <sqlite3.h>


#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"

namespace dbm {

ConnectionLock::ConnectionLock(CppSQLite3DB& db) {
  if (db.handle() != nullptr) mutex_ = sqlite3_db_mutex(db.handle());
  if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
}

ConnectionLock::~ConnectionLock() {
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
}

SavepointTransaction::SavepointTransaction(CppSQLite3DB& db, std::string name)
    : db_(db), connection_(db), name_(std::move(name)) {
  db_.execDML(("SAVEPOINT " + name_ + ";").c_str());
  open_ = true;
}

SavepointTransaction::~SavepointTransaction() {
  if (!open_) return;
  try {
    // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it, so an
    // enclosing transaction goes on.
    db_.execDML(("ROLLBACK TO " + name_ + "; RELEASE " + name_ + ";").c_str());
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("rollback failed, errcode : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
}

void SavepointTransaction::commit() {
  db_.execDML(("RELEASE " + name_ + ";").c_str());
  open_ = false;
}

int insertRow(CppSQLite3Statement& statement) {
  const int changed = statement.execDML();
  const std::int64_t id = changed > 0 ? statement.lastRowId() : 0;
  statement.finalize();
  return static_cast<int>(id);
}

std::string encryptText(const std::string& clear) { return CryptUtil::aesEncryptToBase64(clear); }

std::string decryptText(const std::string& stored) {
  std::string clear;
  if (!CryptUtil::aesDecryptFromBase64(stored, clear)) LOG_WARN("stored password cannot be decrypted");
  return clear;
}

// Example: 50%_off becomes %50\%\_off%.
std::string containsPattern(const std::string& text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace dbm
