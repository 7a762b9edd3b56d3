/*
 * Wrappers the database tests share over a CppSQLite3 connection: opening with an optional key,
 * reading the first integer of a query (-1 when it returns no row), and counting statements still
 * open on the connection.
 */
#include "DatabaseTestSupport.h"

#include <sqlite3.h>

namespace dbtest {

void openDatabase(CppSQLite3DB& db, const std::string& path, const std::string& key) {
  db.open(path.c_str());
  if (!key.empty()) db.setKey(key.c_str());
}

int scalar(CppSQLite3DB& db, const char* sql) {
  CppSQLite3Query query = db.execQuery(sql);
  return query.eof() ? -1 : query.getIntField(0);
}

int openStatements(CppSQLite3DB& db) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s))
    ++count;
  return count;
}

}  // namespace dbtest
