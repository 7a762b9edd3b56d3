#pragma once
// Helpers shared by the DBManager translation units: binding values, running bound statements,
// reading rows and the transaction guard. Not for use outside DBManager.

#include <string>

#include "database/CppSQLite3.h"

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

// Runs a bound INSERT and finalizes it; the new row id, or 0 when no row was added.
int insertRow(CppSQLite3Statement& statement);

// The text cipher of stored secrets (account passwords).
std::string encryptText(const std::string& clear);
std::string decryptText(const std::string& stored);

// A LIKE pattern (used with ESCAPE '\') that finds `text` anywhere, matched literally.
std::string containsPattern(const std::string& text);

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
