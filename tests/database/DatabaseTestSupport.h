#pragma once
// Helpers for the database tests: raw file bytes and small tables.

#include <string>

#include "database/CppSQLite3.h"

namespace dbtest {

// Opens (creating) a database, keyed unless the key is empty.
void openDatabase(CppSQLite3DB& db, const std::string& path, const std::string& key);

// The single integer of a one-row query.
int scalar(CppSQLite3DB& db, const char* sql);

// How many live statements the connection still holds.
int openStatements(CppSQLite3DB& db);

}  // namespace dbtest
