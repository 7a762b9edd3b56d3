// Connections on several threads write one encrypted WAL database while their checkpoints reuse cipher
// text: each connection's ciphers keep their own memory, and the file stays whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseTestSupport.h"
#include "database/CppSQLite3.h"
#include "database/Sm4PageCipher.h"
#include "support/TestSupport.h"

namespace {

const char kKey[] = "reuse-thread-key";
constexpr int kThreads = 3;
constexpr int kTransactions = 25;
// Each writer inserts 25 × 10 = 250 rows. The final check wants more than 3 × 250 / 4 = 187 of
// them, leaving room for the rows the periodic deletes remove.
constexpr int kRowsPerTransaction = 10;

// Each thread opens its own connection, so each gets its own cipher objects. The low
// autocheckpoint of 16 frames makes checkpoints run many times while the threads write, and those
// checkpoints are where reuse is counted. The body length, 3000 + 500 × writer, and its fill
// letter differ per writer, so the final check can tell whose rows survived intact.
void writeRows(const std::string& path, int writer) {
  CppSQLite3DB db;
  dbtest::openDatabase(db, path, kKey);
  db.execDML("PRAGMA wal_autocheckpoint = 16;");
  CppSQLite3Statement insert = db.compileStatement("INSERT INTO mail(writer, body) VALUES(?, ?)");
  const std::string body(3000 + 500 * writer, static_cast<char>('a' + writer));
  for (int transaction = 0; transaction < kTransactions; ++transaction) {
    // IMMEDIATE takes the write lock when the transaction begins, not at its first insert.
    db.execDML("BEGIN IMMEDIATE;");
    for (int row = 0; row < kRowsPerTransaction; ++row) {
      insert.bind(1, writer);
      insert.bind(2, body.c_str());
      insert.execDML();
    }
    db.execDML("COMMIT;");
    // Runs after transactions 4, 9, 14, 19 and 24: five deletes per writer, touching only its own
    // rows whose id is a multiple of 7.
    if (transaction % 5 == 4) {
      const std::string remove = "DELETE FROM mail WHERE writer = " + std::to_string(writer) + " AND id % 7 = 0;";
      db.execDML(remove.c_str());
    }
  }
}

TEST(Sm4CiphertextReuseThreads, ConnectionsOnThreadsKeepTheFileWhole) {
  testsupport::TempDir dir;
  const std::string path = dir / "shared.db";
  {
    // WAL mode is stored in the file, so every writer connection opened later also uses WAL. The
    // scope closes this connection before the threads start.
    CppSQLite3DB db;
    dbtest::openDatabase(db, path, kKey);
    db.execDML("PRAGMA journal_mode = WAL;");
    db.execDML("CREATE TABLE mail(id INTEGER PRIMARY KEY, writer INTEGER, body TEXT);");
  }
  // The counter is shared by the whole process, so only growth past this reading is checked.
  const std::uint64_t reusedBefore = sm4PageCounters().reused;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kThreads; ++writer) writers.emplace_back(writeRows, path, writer);
  for (std::thread& writer : writers) writer.join();
  EXPECT_GT(sm4PageCounters().reused, reusedBefore);

  CppSQLite3DB db;
  dbtest::openDatabase(db, path, kKey);
  CppSQLite3Query check = db.execQuery("PRAGMA integrity_check");
  EXPECT_STREQ(check.getStringField(0), "ok");
  // The integrity-check query is finalized before the per-writer counts run on the same
  // connection.
  check.finalize();
  for (int writer = 0; writer < kThreads; ++writer) {
    const std::string sql = "SELECT count(*) FROM mail WHERE writer = " + std::to_string(writer) +
                            " AND length(body) = " + std::to_string(3000 + 500 * writer);
    // A row only counts when its body still has the writer's exact length, so a page damaged by
    // another thread's cipher state would lower the count.
    EXPECT_GT(dbtest::scalar(db, sql.c_str()), kTransactions * kRowsPerTransaction * 3 / 4) << writer;
  }
}

}  // namespace
