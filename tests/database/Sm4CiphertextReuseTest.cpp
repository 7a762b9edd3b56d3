// The sm4 cipher hands back remembered cipher text instead of encrypting a page again: the files it
// writes must be byte for byte those written without it, through every kind of change and a new key.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>

#include "DatabaseTestSupport.h"
#include "database/CppSQLite3.h"
#include "database/Sm4PageCipher.h"
#include "support/TestSupport.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

const char kReuseKey[] = "reuse-test-key-1";
const char kNewKey[] = "reuse-test-key-2-after-rekey";

// Switches the reuse for one scope; it is on for every other test.
class ReuseSwitch {
 public:
  explicit ReuseSwitch(bool enabled) { setSm4CiphertextReuse(enabled); }
  ~ReuseSwitch() { setSm4CiphertextReuse(true); }
  ReuseSwitch(const ReuseSwitch&) = delete;
  ReuseSwitch& operator=(const ReuseSwitch&) = delete;
};

std::string text(std::mt19937& random, std::size_t length) {
  std::string result(length, ' ');
  for (char& c : result) c = static_cast<char>('a' + random() % 26);
  return result;
}

// Inserts in several transactions, then updates and deletes a part, ending with a checkpoint of the
// given mode. Bodies of up to 9 KB reach overflow pages; the small page cache makes transactions spill
// into the WAL and read frames back.
void changeRows(CppSQLite3DB& db, std::mt19937& random, const char* checkpoint) {
  CppSQLite3Statement insert = db.compileStatement("INSERT INTO mail(folder, subject, body) VALUES(?, ?, ?)");
  for (int transaction = 0; transaction < 6; ++transaction) {
    db.execDML("BEGIN;");
    for (int i = 0; i < 40; ++i) {
      const std::string subject = text(random, 20 + random() % 60);
      const std::string body = text(random, 100 + random() % 9000);
      insert.bind(1, static_cast<int>(random() % 5));
      insert.bind(2, subject.c_str());
      insert.bind(3, body.c_str());
      insert.execDML();
    }
    db.execDML("COMMIT;");
  }
  insert.finalize();
  const std::string seed = std::to_string(random() % 1000);
  db.execDML(("UPDATE mail SET subject = subject || '" + seed + "', body = substr(body, 1, 300) WHERE id % 3 = 0")
                 .c_str());
  db.execDML("DELETE FROM mail WHERE id % 5 = 1;");
  db.execDML(checkpoint);
}

// The whole workload on a new file; returns how many encryptions were answered from memory.
std::uint64_t runWorkload(const std::string& path) {
  const std::uint64_t reusedBefore = sm4PageCounters().reused;
  std::mt19937 random(20261214);
  CppSQLite3DB db;
  dbtest::openDatabase(db, path, kReuseKey);
  db.execDML("PRAGMA auto_vacuum = FULL;");
  db.execDML("PRAGMA journal_mode = WAL;");
  db.execDML("PRAGMA cache_size = 40;");
  db.execDML("PRAGMA wal_autocheckpoint = 64;");
  db.execDML(
      "CREATE TABLE mail(id INTEGER PRIMARY KEY, folder INTEGER, subject TEXT, body TEXT);"
      "CREATE INDEX mail_folder ON mail(folder, subject);");
  changeRows(db, random, "PRAGMA wal_checkpoint(PASSIVE);");
  changeRows(db, random, "PRAGMA wal_checkpoint(TRUNCATE);");
  EXPECT_EQ(sqlite3_rekey(db.handle(), kNewKey, static_cast<int>(sizeof kNewKey - 1)), SQLITE_OK)
      << sqlite3_errmsg(db.handle());
  changeRows(db, random, "PRAGMA wal_checkpoint(FULL);");
  changeRows(db, random, "PRAGMA wal_checkpoint(RESTART);");
  db.close();  // the last connection checkpoints the rest and removes the WAL
  return sm4PageCounters().reused - reusedBefore;
}

TEST(Sm4CiphertextReuse, FileBytesEqualThoseWrittenWithoutIt) {
  TempDir dir;
  const std::string without = dir / "without.db";
  const std::string with = dir / "with.db";
  {
    ReuseSwitch off(false);
    EXPECT_EQ(runWorkload(without), 0u);
  }
  EXPECT_GT(runWorkload(with), 100u);  // the comparison only means something if reuse took place

  const std::string expected = readFile(without);
  const std::string actual = readFile(with);
  ASSERT_GT(expected.size(), 100u * 4096);
  ASSERT_EQ(actual.size(), expected.size());
  std::size_t firstDifference = 0;
  while (firstDifference < expected.size() && expected[firstDifference] == actual[firstDifference]) ++firstDifference;
  EXPECT_EQ(firstDifference, expected.size()) << "first differing byte in page " << firstDifference / 4096 + 1;

  CppSQLite3DB db;
  dbtest::openDatabase(db, with, kNewKey);
  CppSQLite3Query check = db.execQuery("PRAGMA integrity_check");
  EXPECT_STREQ(check.getStringField(0), "ok");
  EXPECT_GT(dbtest::scalar(db, "SELECT count(*) FROM mail"), 500);
}

}  // namespace
