// Built without a path to libzolpex.so, so the codec refuses every key: main.db must stay closed
// rather than be written without a key.
#include <gtest/gtest.h>

#include <string>

#include "../DBManagerTestSupport.h"
#include "runtime/Logger.h"

namespace {

class NoCipherTest : public dbtest::DbTest {
 protected:
  NoCipherTest() : DbTest(false) {}
};

TEST_F(NoCipherTest, RefusedKeyLeavesTheDatabaseClosed) {
  DBManager& db = open();
  db.VersionCheck();
  EXPECT_EQ(db.getDBVersion(), 0);
  std::vector<TagRecord> tags;
  EXPECT_THROW(db.queryTags(tags), CppSQLite3Exception);
  EXPECT_EQ(db.addTag(TagRecord(0, "x", "y")), 0);
  db_.reset();
  // Nothing was written, least of all a clear-text database.
  EXPECT_EQ(testsupport::readFile("data/main.db"), "");
  const std::string log = testsupport::logText();
  EXPECT_NE(log.find(":FATAL: db key refused, database closed"), std::string::npos);
}

}  // namespace
