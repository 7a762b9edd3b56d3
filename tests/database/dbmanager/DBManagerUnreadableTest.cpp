// A main.db that exists but cannot be read with its key is left exactly as it is: nothing is written to
// or replaced, every query fails, and the state is reported. An empty file is a first start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DBManagerTestSupport.h"
#include "runtime/Logger.h"

namespace {

// The page size these tests take main.db to have; every cut and overwrite below is measured in it.
constexpr std::size_t kPageSize = 4096;

class UnreadableDbTest : public dbtest::DbTest {
 protected:
  // false leaves out DEBUG_DB, so main.db is written with its key.
  UnreadableDbTest() : DbTest(false) {}

  // A keyed main.db of schema version 7 holding one extra tag, closed again.
  void makeDatabase() {
    DBManager& db = openCurrent();
    ASSERT_TRUE(db.isUsable());
    // The three first tags take ids 1 to 3, so the added tag must get id 4.
    ASSERT_EQ(db.addTag(TagRecord(0, "kept", "red")), 4);
    db_.reset();
    // More than four pages ensures that cuts at page one or at half the file still remove real
    // pages.
    ASSERT_GT(fileSize(), 4 * kPageSize);
  }

  // As a process killed while it ran leaves it: pages still in the write-ahead log beside main.db.
  void makeDatabaseWithLog() {
    // The file and its log are copied while DBManager still holds them open. Closing it would fold
    // the log into the file, so both are written back afterwards, leaving the state that a killed
    // process leaves behind.
    DBManager& db = openCurrent();
    ASSERT_EQ(db.addTag(TagRecord(0, "kept", "red")), 4);
    const std::string file = testsupport::readFile("data/main.db");
    const std::string log = testsupport::readFile("data/main.db-wal");
    ASSERT_FALSE(log.empty());
    db_.reset();
    testsupport::writeFile("data/main.db", file);
    testsupport::writeFile("data/main.db-wal", log);
  }

  // Returns 0 when main.db cannot be stat-ed.
  static std::size_t fileSize() {
    struct stat info {};
    return ::stat("data/main.db", &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  }

  // Collects every line of the Logger's file that contains ":FATAL: ".
  static std::vector<std::string> fatalLines() {
    std::ifstream log(Logger::getInstance()->filePath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find(":FATAL: ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Opens over the damaged file and checks everything the damage must not change.
  void expectRefusedAndUntouched(const std::string& reason, bool withLog = false) {
    // Snapshots the bytes before opening, so the check after closing catches any write at all.
    const std::string before = testsupport::readFile("data/main.db");
    const std::string logBefore = withLog ? testsupport::readFile("data/main.db-wal") : std::string();
    DBManager& db = open();
    EXPECT_FALSE(db.isUsable());
    db.VersionCheck();
    EXPECT_EQ(db.getDBVersion(), 0);
    std::vector<TagRecord> tags;
    EXPECT_THROW(db.queryTags(tags), CppSQLite3Exception);
    std::vector<AccountRecord*> accounts;
    EXPECT_THROW(db.queryAccounts(accounts), CppSQLite3Exception);
    EXPECT_TRUE(accounts.empty());
    std::vector<FolderRecord> folders;
    EXPECT_EQ(db.queryFolder(1, folders), 1);  // its error result; 0 is success
    std::vector<ContactRecord> contacts;
    EXPECT_EQ(db.getContactList(contacts), -1);
    EXPECT_EQ(db.setScreenLock("1234"), -1);
    EXPECT_EQ(db.validScreenLock("1234"), -1);
    // addTag returns 0 on failure, while on a usable database it returns the new id, as 4 in
    // makeDatabase.
    EXPECT_EQ(db.addTag(TagRecord(0, "new", "blue")), 0);
    db_.reset();
    EXPECT_TRUE(testsupport::readFile("data/main.db") == before);  // the bytes are too many to print
    if (withLog) {
      EXPECT_TRUE(testsupport::readFile("data/main.db-wal") == logBefore);
    } else if (::access("data/main.db-wal", F_OK) == 0) {
      EXPECT_EQ("", testsupport::readFile("data/main.db-wal"));  // opened, never written
    }

    const std::vector<std::string> fatal = fatalLines();
    // Exactly one FATAL line: the refusal is reported once, even though many calls above failed.
    ASSERT_EQ(fatal.size(), 1u) << Logger::getInstance()->filePath();
    EXPECT_NE(fatal[0].find("main.db cannot be read with its key and is left as it is"), std::string::npos)
        << fatal[0];
    EXPECT_NE(fatal[0].find(reason), std::string::npos) << fatal[0];
  }
};

TEST_F(UnreadableDbTest, WrongKey) {
  makeDatabase();
  // The key file is overwritten with other bytes, and the next open is expected to fail with "file
  // is not a database".
  testsupport::writeFile("data/ibc/sec_db", std::string(128, 'e'));
  expectRefusedAndUntouched("file is not a database");
}

// Closing the last connection would normally fold the log into the file and remove it.
TEST_F(UnreadableDbTest, WrongKeyWithAWriteAheadLog) {
  makeDatabaseWithLog();
  testsupport::writeFile("data/ibc/sec_db", std::string(128, 'e'));
  expectRefusedAndUntouched("file is not a database", true);
}

TEST_F(UnreadableDbTest, FileCutInsidePageOneWithAWriteAheadLog) {
  makeDatabaseWithLog();
  std::string bytes = testsupport::readFile("data/main.db");
  // 1000 bytes is no whole number of 4096-byte pages, and page one is cut as well.
  bytes.resize(1000);
  testsupport::writeFile("data/main.db", bytes);
  expectRefusedAndUntouched("not a whole number", true);
}

struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
  const char* reason;
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class DamagedDbTest : public UnreadableDbTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDbTest, IsRefusedAndLeftAsItIs) {
  makeDatabase();
  std::string bytes = testsupport::readFile("data/main.db");
  GetParam().apply(bytes);
  testsupport::writeFile("data/main.db", bytes);
  // The file is made readable and writable by its owner, so the refusal comes from its contents
  // and not from its permissions.
  ASSERT_EQ(::chmod("data/main.db", 0600), 0);
  expectRefusedAndUntouched(GetParam().reason);
}

// The first case keeps the 100-byte header and overwrites the rest of page one. For
// CutInHalfOnAPageBoundary a 20480-byte file gives 10240 / 4096 = 2 whole pages, so 8192 bytes
// remain. CutInsideALaterPage drops the last 100 bytes, which leaves the size off a page boundary.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedDbTest,
    ::testing::Values(
        Damage{"PageOneOverwritten",
               [](std::string& b) { b.replace(100, kPageSize - 100, std::string(kPageSize - 100, '\x5a')); },
               "malformed"},
        Damage{"PageOneHeaderZeroed", [](std::string& b) { b.replace(0, 100, std::string(100, '\0')); },
               "file is not a database"},
        Damage{"CutInsidePageOne", [](std::string& b) { b.resize(1000); }, "file is not a database"},
        Damage{"CutAfterPageOne", [](std::string& b) { b.resize(kPageSize); }, "malformed"},
        Damage{"CutInHalfOnAPageBoundary",
               [](std::string& b) { b.resize(b.size() / 2 / kPageSize * kPageSize); }, "malformed"},
        Damage{"CutInsideALaterPage", [](std::string& b) { b.resize(b.size() - 100); }, "malformed"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// An empty main.db counts as no database: a new one with the three first tags is created, and
// nothing is reported as FATAL.
TEST_F(UnreadableDbTest, EmptyFileIsAFirstStart) {
  testsupport::writeFile("data/main.db", "");
  ASSERT_EQ(::chmod("data/main.db", 0600), 0);
  DBManager& db = openCurrent();
  EXPECT_TRUE(db.isUsable());
  EXPECT_EQ(db.getDBVersion(), 7);
  std::vector<TagRecord> tags;
  EXPECT_EQ(db.queryTags(tags), 1);
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_TRUE(fatalLines().empty());
}

TEST_F(UnreadableDbTest, ReadableDatabaseStaysUsable) {
  makeDatabase();
  // Reopening with the same key finds the schema at version 7 and the four tags from makeDatabase.
  DBManager& db = openCurrent();
  EXPECT_TRUE(db.isUsable());
  std::vector<TagRecord> tags;
  EXPECT_EQ(db.queryTags(tags), 1);
  EXPECT_EQ(tags.size(), 4u);
  EXPECT_TRUE(fatalLines().empty());
}

}  // namespace
