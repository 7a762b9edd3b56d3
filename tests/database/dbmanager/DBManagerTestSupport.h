#pragma once
// Fixtures for the main.db tests: a private working directory with a data directory under it, and a
// second, raw connection to look at the file behind DBManager's back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace dbtest {

constexpr const char* kMachineId = "0F8BFBFF000906EA";

inline DBManager::MachineIdSource fixedMachineId(const std::string& id = kMachineId) {
  return [id] { return id; };
}

// Runs the test in a fresh working directory holding the data directory "data" (relative, as the
// service keeps it). With `unkeyed` the file "DEBUG_DB" is there, so main.db can be read directly.
class DbTest : public ::testing::Test {
 protected:
  explicit DbTest(bool unkeyed = true) : unkeyed_(unkeyed) {}

  void SetUp() override {
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    if (unkeyed_) testsupport::writeFile(work_ / "DEBUG_DB", "");
    ASSERT_EQ(::mkdir("data", 0700), 0);
    assign_user_path("data");
  }

  void TearDown() override {
    db_.reset();
    if (::chdir("/") != 0) ADD_FAILURE() << "chdir";
  }

  // Opens (or reopens) DBManager over "data".
  DBManager& open() {
    db_.reset();
    db_ = std::make_unique<DBManager>("data", fixedMachineId());
    return *db_;
  }

  // Opens DBManager and brings the schema to version 7.
  DBManager& openCurrent() {
    DBManager& db = open();
    db.VersionCheck();
    return db;
  }

  // A raw connection to data/main.db (only meaningful when unkeyed).
  std::unique_ptr<CppSQLite3DB> raw() {
    auto db = std::make_unique<CppSQLite3DB>(60000);
    db->open("data/main.db");
    return db;
  }

  const testsupport::TempDir& work() const { return work_; }

  std::unique_ptr<DBManager> db_;

 private:
  testsupport::TempDir work_;
  bool unkeyed_;
};

inline int scalarInt(CppSQLite3DB& db, const std::string& sql) {
  CppSQLite3Query query = db.execQuery(sql.c_str());
  const int value = query.eof() ? -1 : query.getIntField(0);
  query.finalize();
  return value;
}

inline std::string scalarText(CppSQLite3DB& db, const std::string& sql) {
  CppSQLite3Query query = db.execQuery(sql.c_str());
  const std::string value = query.eof() ? std::string("<no row>") : std::string(query.getStringField(0, "<null>"));
  query.finalize();
  return value;
}

}  // namespace dbtest
