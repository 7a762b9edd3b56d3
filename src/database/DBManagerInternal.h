#pragma once
// Helpers shared by the DBManager translation units: binding values, running bound statements,
// reading rows and the transaction guard. Not for use outside DBManager, except the connection lock,
// the savepoint transaction and appendRows, which the calendar store uses as DBManager does.

#include <string>
#include <utility>
#include <vector>

#include "database/CppSQLite3.h"
#include "runtime/Logger.h"

// Ends a method's try block: a database error is logged at ERROR as "<what>, errcode : %d  msg: %s"
// under the method's own name, and the method returns `result`.
#define DBM_CATCH_RETURN(what, result)                                                     \
  catch (const CppSQLite3Exception& e) {                                                   \
    LOG_ERROR(what ", errcode : %d  msg: %s", e.errorCode(), e.errorMessage());            \
    return result;                                                                         \
  }

struct sqlite3_mutex;

namespace dbm {

inline void bindOne(CppSQLite3Statement& statement, int index, int value) { statement.bind(index, value); }
inline void bindOne(CppSQLite3Statement& statement, int index, const std::string& value) {
  statement.bind(index, value.c_str());
}
inline void bindOne(CppSQLite3Statement& statement, int index, const char* value) {
  statement.bind(index, value);
}

// Binds the values to the parameters 1, 2, ... in order.
template <class... Values>
void bindAll(CppSQLite3Statement& statement, const Values&... values) {
  int index = 0;
  (bindOne(statement, ++index, values), ...);
}

// Prepares `sql`, binds the values and runs it; the rows changed.
template <class... Values>
int execBound(CppSQLite3DB& db, const char* sql, const Values&... values) {
  CppSQLite3Statement statement = db.compileStatement(sql);
  bindAll(statement, values...);
  const int changed = statement.execDML();
  statement.finalize();
  return changed;
}

// Holds the connection's own (recursive) mutex: the statements of the holding thread run, every other
// thread's wait. Nothing when the connection is not open.
class ConnectionLock {
 public:
  explicit ConnectionLock(CppSQLite3DB& db);
  ~ConnectionLock();
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_ = nullptr;
};

// A savepoint opened by the calling thread while it holds the connection's mutex. The connection is
// shared by every thread: holding its mutex keeps other threads' statements out of the transaction
// (they wait), so none of them is committed or rolled back with it. A savepoint rather than BEGIN
// lets a transaction open inside another one. Rolled back when it ends without commit().
class SavepointTransaction {
 public:
  SavepointTransaction(CppSQLite3DB& db, std::string name);
  ~SavepointTransaction();
  void commit();
  SavepointTransaction(const SavepointTransaction&) = delete;
  SavepointTransaction& operator=(const SavepointTransaction&) = delete;

 private:
  CppSQLite3DB& db_;
  ConnectionLock connection_;
  std::string name_;
  bool open_ = false;
};

// Appends one record per remaining row of the query, filled by `read`, then finalizes the query.
template <class Record, class Read>
void appendRows(CppSQLite3Query& query, std::vector<Record>& records, Read read) {
  while (!query.eof()) {
    Record record;
    read(query, record);
    records.push_back(std::move(record));
    query.nextRow();
  }
  query.finalize();
}

// Runs a bound INSERT and finalizes it; the new row id, or 0 when no row was added.
int insertRow(CppSQLite3Statement& statement);

// The text cipher of stored secrets (account passwords).
std::string encryptText(const std::string& clear);
std::string decryptText(const std::string& stored);

// A LIKE pattern (used with ESCAPE '\') that finds `text` anywhere, matched literally.
std::string containsPattern(const std::string& text);

// The five columns of a folder's mails, newest first. Only columns that email_index3 holds: the
// index alone answers, in its order, and no row (with its body in overflow pages) is read.
constexpr const char* kFolderIndexQuery =
    "SELECT id, uid, done, isread, cuid FROM t_email WHERE folder_id = ?1 ORDER BY date DESC;";

// The keyword condition of a mail search over the named columns ("attach": the names of a mail's
// ordinary attachments), joined by "and" or "or"; the pattern is parameter ?1. Names that are no
// column of t_email are left out; "" when none is left.
std::string keywordCondition(const std::vector<std::string>& columns, bool matchAll);

// Reads the current row's columns in order into the referenced fields (int or std::string);
// NULL reads 0 or the empty text.
class RowReader {
 public:
  explicit RowReader(CppSQLite3Query& query, int first = 0) : query_(query), column_(first) {}
  RowReader& operator>>(int& value) {
    value = query_.getIntField(column_++);
    return *this;
  }
  RowReader& operator>>(std::string& value) {
    value = query_.getStringField(column_++, "");
    return *this;
  }
  // Leaves a column out.
  RowReader& skip() {
    ++column_;
    return *this;
  }

 private:
  CppSQLite3Query& query_;
  int column_;
};

}  // namespace dbm
