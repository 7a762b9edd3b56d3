// The SQLite wrapper: results, errors as CppSQLite3Exception, statement ownership, shared connection.

#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DatabaseTestSupport.h"
#include "support/TestSupport.h"
#include "database/CppSQLite3.h"
#include "runtime/DatabasePath.h"

namespace {

// Each test gets a fresh database in its own temporary folder, with table t holding two rows: id 1
// with NULL n and s, and id 2 with n = 5 and s = 'x'. The UNIQUE on s is what the constraint cases
// below run into.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.open((dir_ / "wrapper.db").c_str());
    db_.execDML("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, s TEXT UNIQUE);"
                "INSERT INTO t VALUES(1, NULL, NULL); INSERT INTO t VALUES(2, 5, 'x');");
  }

  // Declared before db_, so it is destroyed after it: the connection goes before its folder does.
  testsupport::TempDir dir_;
  CppSQLite3DB db_;
};

// One failing action with the code it must throw and the start of its message. The message is only
// matched as a prefix, so whatever text the library adds after it may vary.
struct ErrorCase {
  const char* name;
  std::function<void(CppSQLite3DB&)> action;
  int code;
  std::string messageStart;
};

TEST_F(WrapperTest, ErrorsCarryCodeAndFormattedMessage) {
  const ErrorCase cases[] = {
      {"missing table", [](CppSQLite3DB& db) { db.execQuery("SELECT * FROM nowhere"); }, 1,
       "SQLITE_ERROR[1]: no such table: nowhere"},
      {"missing table in a statement", [](CppSQLite3DB& db) { db.compileStatement("DELETE FROM nowhere"); }, 1,
       "SQLITE_ERROR[1]: no such table"},
      {"syntax error in execDML", [](CppSQLite3DB& db) { db.execDML("INSERT INTO"); }, 1,
       "SQLITE_ERROR[1]: incomplete input"},
      {"column index equal to the count",
       [](CppSQLite3DB& db) {
         CppSQLite3Query q = db.execQuery("SELECT id, n FROM t");
         // The query has two columns, so the valid indices are 0 and 1; index 2 equals the count
         // and is already out of range.
         q.getIntField(2);
       },
       1000, "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {"negative column index",
       [](CppSQLite3DB& db) {
         CppSQLite3Query q = db.execQuery("SELECT id FROM t");
         q.getStringField(-1);
       },
       1000, "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {"unknown column name",
       [](CppSQLite3DB& db) {
         CppSQLite3Query q = db.execQuery("SELECT id FROM t");
         q.getIntField("ID");  // names are compared case-sensitively
       },
       1000, "CPPSQLITE_ERROR[1000]: Invalid field name requested"},
      {"empty key", [](CppSQLite3DB& db) { db.setKey(""); }, 1000, "CPPSQLITE_ERROR[1000]: Can't set password"},
      {"unknown named parameter",
       [](CppSQLite3DB& db) {
         CppSQLite3Statement s = db.compileStatement("UPDATE t SET n = :n WHERE id = 1");
         // The statement only names :n, so looking up :m fails in the wrapper itself with code
         // 1000 before anything reaches SQLite.
         s.bind(":m", std::int64_t{1});
       },
       1000, "CPPSQLITE_ERROR[1000]: Parameter ':m' is not valid for this statement"},
      {"bind index out of range",
       [](CppSQLite3DB& db) {
         CppSQLite3Statement s = db.compileStatement("UPDATE t SET n = ? WHERE id = 1");
         // There is one placeholder, so index 2 is rejected by SQLite with SQLITE_RANGE (25)
         // rather than by the wrapper's own code 1000.
         s.bind(2, 1);
       },
       25, "SQLITE_RANGE[25]: Error binding int param"},
      {"constraint through a statement",
       [](CppSQLite3DB& db) {
         CppSQLite3Statement s = db.compileStatement("INSERT INTO t(s) VALUES(?)");
         s.bind(1, "x");
         // Row 2 already holds 'x', so the UNIQUE check fails when the statement is stepped, not
         // when it is bound.
         s.execDML();
       },
       19, "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.s"},
      {"statement after finalize",
       [](CppSQLite3DB& db) {
         CppSQLite3Statement s = db.compileStatement("SELECT 1");
         s.finalize();
         // finalize leaves the object without a statement, so running it afterwards can only
         // throw.
         s.execQuery();
       },
       1000, "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
      {"runtime error while stepping rows",
       [](CppSQLite3DB& db) {
         // Row 1 yields NULL. Row 2 takes abs(-9223372036854775807 - 1), that is abs(-2^63), which
         // has no 64-bit result. execQuery only steps to the first row, so the error surfaces at
         // nextRow.
         CppSQLite3Query q = db.execQuery("SELECT CASE WHEN id = 2 THEN abs(-9223372036854775807 - 1) END FROM t");
         q.nextRow();
       },
       1, "SQLITE_ERROR[1]: integer overflow"},
  };
  // A case that throws nothing is recorded with ADD_FAILURE and the loop goes on, so one run
  // reports every case.
  for (const ErrorCase& c : cases) {
    try {
      c.action(db_);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const CppSQLite3Exception& e) {
      EXPECT_EQ(e.errorCode(), c.code) << c.name;
      // rfind with position 0 can only match at the start, so comparing its result to 0 is a
      // prefix check.
      EXPECT_EQ(std::string(e.errorMessage()).rfind(c.messageStart, 0), 0u) << c.name << ": " << e.errorMessage();
    }
    // Even after an exception, the temporary query or statement of each case must have finalized
    // what it held.
    EXPECT_EQ(dbtest::openStatements(db_), 0) << c.name << " left a statement unfinalized";
  }
}

TEST(WrapperException, CodeNames) {
  // Codes with no name of their own, such as 26, 28, the extended 266 and -1, all map to
  // UNKNOWN_ERROR. 1000 is the wrapper's own code.
  const std::pair<int, const char*> names[] = {{0, "SQLITE_OK"},       {1, "SQLITE_ERROR"}, {5, "SQLITE_BUSY"},
                                               {25, "SQLITE_RANGE"},   {26, "UNKNOWN_ERROR"},
                                               {28, "UNKNOWN_ERROR"},  {100, "SQLITE_ROW"}, {101, "SQLITE_DONE"},
                                               {1000, "CPPSQLITE_ERROR"}, {266, "UNKNOWN_ERROR"}, {-1, "UNKNOWN_ERROR"}};
  for (const auto& [code, name] : names) EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(code), name) << code;
  EXPECT_STREQ(CppSQLite3Exception(26, "file is not a database").errorMessage(), "UNKNOWN_ERROR[26]: file is not a database");
  // A null text still gives the "NAME[code]: " prefix, with nothing after it.
  EXPECT_STREQ(CppSQLite3Exception(1000, nullptr).errorMessage(), "CPPSQLITE_ERROR[1000]: ");
  char* owned = sqlite3_mprintf("%s", "from sqlite");
  // Built from a sqlite3_mprintf buffer with the flag set. The copy below must still read the full
  // text after the copy is made.
  const CppSQLite3Exception fromLibrary(1, owned, true);
  const CppSQLite3Exception copy = fromLibrary;
  EXPECT_STREQ(copy.errorMessage(), "SQLITE_ERROR[1]: from sqlite");
}

TEST_F(WrapperTest, ReadsRowsAndNulls) {
  // A query with no rows is at eof as soon as it is built.
  CppSQLite3Query none = db_.execQuery("SELECT id FROM t WHERE id > 99");
  EXPECT_TRUE(none.eof());
  none.finalize();

  CppSQLite3Query q = db_.execQuery("SELECT id, n, s FROM t ORDER BY id");
  ASSERT_FALSE(q.eof());
  // A NULL reads as 0 through getIntField and as "" through getStringField, unless a default is
  // passed as on the next lines.
  EXPECT_EQ(q.getIntField(1), 0);  // NULL
  EXPECT_STREQ(q.getStringField(2), "");
  EXPECT_STREQ(q.getStringField(2, "none"), "none");
  EXPECT_EQ(q.fieldDataType(1), SQLITE_NULL);
  q.nextRow();
  ASSERT_FALSE(q.eof());
  EXPECT_EQ(q.getIntField("n"), 5);
  EXPECT_STREQ(q.getStringField("s"), "x");
  // Field indices start at 0, so s, the third column, is 2.
  EXPECT_EQ(q.fieldIndex("s"), 2);
  q.nextRow();
  EXPECT_TRUE(q.eof());
  q.finalize();
  EXPECT_EQ(dbtest::openStatements(db_), 0);
}

TEST_F(WrapperTest, ExecDmlWithTwoStatementsReturnsTheChangesOfTheSecond) {
  // The first UPDATE sets n to 1 in both rows and the second sets row 2 to 2. Only the last
  // statement's one change is returned, and the sum is 1 + 2 = 3.
  EXPECT_EQ(db_.execDML("UPDATE t SET n = 1; UPDATE t SET n = 2 WHERE id = 2;"), 1);
  EXPECT_EQ(dbtest::scalar(db_, "SELECT sum(n) FROM t"), 3);
  EXPECT_EQ(db_.execDML("INSERT INTO t(n) VALUES(7)"), 1);
  // The new row follows the largest id, 2.
  EXPECT_EQ(db_.lastRowId(), 3);
}

TEST_F(WrapperTest, StatementIsReusableAfterAFailedStep) {
  CppSQLite3Statement insert = db_.compileStatement("INSERT INTO t(n, s) VALUES(?, ?)");
  insert.bind(1, 10);
  insert.bind(2, "x");
  // The failed step leaves the statement reset, so it runs again after only parameter 2 is
  // rebound. Parameter 1 keeps its 10.
  EXPECT_THROW(insert.execDML(), CppSQLite3Exception);
  insert.bind(2, "y");
  EXPECT_EQ(insert.execDML(), 1);
  EXPECT_EQ(insert.lastRowId(), 3);
  insert.finalize();
  insert.finalize();  // a second finalize has nothing to do

  CppSQLite3Statement named = db_.compileStatement("SELECT count(*) FROM t WHERE id >= :low");
  named.bind(":low", std::int64_t{2});
  CppSQLite3Query q = named.execQuery();
  EXPECT_EQ(q.getIntField(0), 2);
  q.finalize();  // does not own the statement: leaves it to `named`
  // The query's finalize left the statement open; only named's own finalize closes it.
  EXPECT_EQ(dbtest::openStatements(db_), 1);
  named.finalize();
  EXPECT_EQ(dbtest::openStatements(db_), 0);
}

TEST_F(WrapperTest, QueryAssignmentTakesOverTheStatement) {
  CppSQLite3Query q = db_.execQuery("SELECT id FROM t ORDER BY id");
  EXPECT_EQ(dbtest::openStatements(db_), 1);
  // Assigning finalizes the first query's statement, so the count stays at 1 rather than reaching
  // 2.
  q = db_.execQuery("SELECT s FROM t WHERE id = 2");
  EXPECT_EQ(dbtest::openStatements(db_), 1);
  EXPECT_STREQ(q.getStringField(0), "x");
  CppSQLite3Query moved(std::move(q));
  // After the move q holds no statement, so even eof throws.
  EXPECT_THROW(q.eof(), CppSQLite3Exception);  // left without a statement
  EXPECT_FALSE(moved.eof());
}

// The library build carries the amalgamation's extensions on every connection.
TEST_F(WrapperTest, BuiltInExtensions) {
  const char* const checks[] = {
      "SELECT count(*) = 5 FROM generate_series(1, 5)",
      "SELECT length(uuid()) = 36",
      "SELECT count(*) = 0 FROM carray(NULL)",  // registered on first use
      "SELECT count(*) = 1 FROM pragma_module_list WHERE name = 'csv'",
      "SELECT stdev(value) > 0 FROM generate_series(1, 3)",
  };
  // Each check is written as a comparison, so 1 means it held.
  for (const char* sql : checks) EXPECT_EQ(dbtest::scalar(db_, sql), 1) << sql;
}

TEST(WrapperConnection, OperationsWithoutAConnection) {
  CppSQLite3DB db;
  // Without an open connection, setKey and close both return quietly; only the exec calls throw.
  db.setKey("ignored");  // nothing to key yet
  db.close();
  try {
    db.execDML("SELECT 1");
    FAIL();
  } catch (const CppSQLite3Exception& e) {
    EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Database not open");
  }
  EXPECT_THROW(db.execQuery("SELECT 1"), CppSQLite3Exception);
  EXPECT_THROW(db.compileStatement("SELECT 1"), CppSQLite3Exception);
}

// SQLite is built to open a database wherever the kernel can open its journal: under a full path of
// PATH_MAX - 1 bytes, past the 512 bytes of its default build. The start judges the user data folder
// by the same figure.
TEST(WrapperConnection, OpensADatabaseWhoseJournalPathIsAsLongAsTheKernelTakes) {
  // The default VFS's path limit is the same figure databasePathLimit gives.
  EXPECT_EQ(static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname), databasePathLimit());
  testsupport::TempDir dir;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string name = "/x.db";
  // Leaves room for "/x.db" and the 8 bytes of "-journal" within PATH_MAX - 1 (sizeof counts the
  // NUL, hence the +1). With a PATH_MAX of 4096 this gives 4095 - 8 - 5 = 4082.
  const std::size_t folderLength = PATH_MAX - 1 - sizeof("-journal") + 1 - name.size();
  std::string folder = real;
  while (folder.size() < folderLength) {
    // Adds segments of at most 200 'f's after a slash. The last one is cut to folderLength - size
    // - 1 characters, so slash and name end exactly at folderLength.
    folder += "/" + std::string(std::min<std::size_t>(200, folderLength - folder.size() - 1), 'f');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder.size();
  }
  const std::string path = folder + name;
  ASSERT_EQ((path + "-journal").size(), static_cast<std::size_t>(PATH_MAX - 1));
  CppSQLite3DB db;
  db.open(path.c_str());
  // DELETE mode makes the transaction write a rollback journal at path + "-journal", the longest
  // path the test builds.
  db.execDML("PRAGMA journal_mode = DELETE; CREATE TABLE t(n INTEGER);"
             "BEGIN; INSERT INTO t VALUES(7); COMMIT;");
  CppSQLite3Query query = db.execQuery("SELECT n FROM t");
  ASSERT_FALSE(query.eof());
  EXPECT_EQ(query.getIntField(0), 7);
}

TEST(WrapperConnection, OpenFailureAndCloseWithLiveStatement) {
  testsupport::TempDir dir;
  CppSQLite3DB missing;
  try {
    // The folders do not exist, so the open fails with SQLITE_CANTOPEN rather than creating
    // anything.
    missing.open((dir / "no/such/folder/x.db").c_str());
    FAIL();
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(e.errorCode(), SQLITE_CANTOPEN);
  }

  CppSQLite3DB db;
  db.open((dir / "close.db").c_str());
  CppSQLite3Statement statement = db.compileStatement("SELECT 1");
  try {
    // A statement is still open, so close throws and keeps the handle. It closes once the
    // statement is finalized.
    db.close();
    FAIL();
  } catch (const CppSQLite3Exception& e) {
    EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Unable to close database");
  }
  EXPECT_NE(db.handle(), nullptr) << "the handle is kept";
  statement.finalize();
  db.close();
  EXPECT_EQ(db.handle(), nullptr);
}

// A kept statement: fresh values each run (none left from a bind that threw), a failed step leaves
// it usable, and the connection still closes.
TEST(WrapperConnection, CachedStatementRunsAgainAndCloses) {
  testsupport::TempDir dir;
  CppSQLite3DB db;
  db.open((dir / "cached.db").c_str());
  db.execDML("CREATE TABLE c(id INTEGER PRIMARY KEY, n INTEGER, s TEXT UNIQUE)");
  const char* kInsert = "INSERT INTO c(n, s) VALUES(?1, ?2)";
  std::int64_t id = 0;
  // The callback binds the values, the call returns the number of changes, and the new row id is
  // written to id.
  EXPECT_EQ(db.execCachedDML(kInsert, [](CppSQLite3Statement& st) { st.bind(1, 7); st.bind(2, "a"); }, &id), 1);
  EXPECT_EQ(id, 1);
  EXPECT_THROW(db.execCachedDML(kInsert,
                                [](CppSQLite3Statement& st) {
                                  st.bind(1, 8);
                                  // The exception passes out of execCachedDML. The 8 bound before
                                  // it must not carry over into the next run.
                                  throw std::runtime_error("bind failed");
                                }),
               std::runtime_error);
  // Only ?2 is bound here, so n is NULL: row 2 reads "-" below, which shows the 8 was cleared.
  EXPECT_EQ(db.execCachedDML(kInsert, [](CppSQLite3Statement& st) { st.bind(2, "b"); }, &id), 1);
  EXPECT_EQ(id, 2);
  try {
    db.execCachedDML(kInsert, [](CppSQLite3Statement& st) { st.bind(2, "a"); }, &id);
    FAIL();
  } catch (const CppSQLite3Exception& e) {
    // The mask takes the primary code, whether the wrapper reports SQLITE_CONSTRAINT or an
    // extended code built on it.
    EXPECT_EQ(e.errorCode() & 0xff, SQLITE_CONSTRAINT);
  }
  EXPECT_EQ(db.execCachedDML("UPDATE c SET n = ?1 WHERE id = ?2",
                             [](CppSQLite3Statement& st) { st.bind(1, 9); st.bind(2, 1); }),
            1);
  // The failed insert stored no row, so the next id is 3.
  EXPECT_EQ(db.execCachedDML(kInsert, [](CppSQLite3Statement& st) { st.bind(1, 10); st.bind(2, "c"); }, &id), 1);
  EXPECT_EQ(id, 3);
  std::vector<std::string> rows;
  for (CppSQLite3Query q = db.execQuery("SELECT id, n, s FROM c ORDER BY id"); !q.eof(); q.nextRow()) {
    rows.push_back(std::to_string(q.getIntField(0)) + "|" + q.getStringField(1, "-") +
                   "|" + q.getStringField(2));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1|9|a", "2|-|b", "3|10|c"}));
  db.close();
  EXPECT_EQ(db.handle(), nullptr);
  // After close the cached statement is gone with the connection and the call throws. A reopen
  // serves the same SQL again.
  EXPECT_THROW(db.execCachedDML(kInsert, [](CppSQLite3Statement&) {}), CppSQLite3Exception);
  db.open((dir / "cached.db").c_str());
  EXPECT_EQ(db.execCachedDML(kInsert, [](CppSQLite3Statement& st) { st.bind(1, 11); st.bind(2, "d"); }, &id), 1);
  EXPECT_EQ(id, 4);
}

// Four threads insert through the one shared connection; each must read back its own row id.
TEST(WrapperConnection, ThreadsReadTheirOwnRowIds) {
  testsupport::TempDir dir;
  CppSQLite3DB db;
  db.open((dir / "threads.db").c_str());
  db.execDML("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"
             "CREATE TABLE r(id INTEGER PRIMARY KEY, thread INTEGER, seq INTEGER)");
  constexpr int kThreads = 4;
  const int kRows = testsupport::scaled(3000);
  std::vector<std::map<std::int64_t, std::pair<int, int>>> seen(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRows; ++i) {
          // The three ways of inserting rotate with i: 0 compiled, 1 execDML, 2 cached, 3 execDML,
          // 4 compiled, 5 cached.
          if (i % 3 == 2) {
            std::int64_t id = 0;
            db.execCachedDML("INSERT INTO r(thread, seq) VALUES(?1, ?2)",
                             [&](CppSQLite3Statement& insert) {
                               insert.bind(1, t);
                               insert.bind(2, i);
                             },
                             &id);
            // Each thread writes only its own map in seen, so the maps need no lock.
            seen[t][id] = {t, i};
          } else if (i % 2 == 0) {
            CppSQLite3Statement insert = db.compileStatement("INSERT INTO r(thread, seq) VALUES(?, ?)");
            insert.bind(1, t);
            insert.bind(2, i);
            insert.execDML();
            seen[t][insert.lastRowId()] = {t, i};
          } else {
            const std::string sql = "INSERT INTO r(thread, seq) VALUES(" + std::to_string(t) + ", " + std::to_string(i) + ")";
            db.execDML(sql.c_str());
            seen[t][db.lastRowId()] = {t, i};
          }
        }
      } catch (const CppSQLite3Exception& e) {
        ADD_FAILURE() << e.errorMessage();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures, 0);

  int wrong = 0;
  CppSQLite3Query q = db.execQuery("SELECT id, thread, seq FROM r");
  std::map<std::int64_t, std::pair<int, int>> stored;
  for (; !q.eof(); q.nextRow()) stored[q.getIntField(0)] = {q.getIntField(1), q.getIntField(2)};
  for (const auto& perThread : seen) {
    // Each thread recorded kRows distinct ids. Two of its inserts reading back the same id would
    // shrink its map.
    EXPECT_EQ(perThread.size(), static_cast<size_t>(kRows));
    // Every id a thread read back must hold that thread's own number and seq in the table.
    for (const auto& [id, row] : perThread) wrong += stored[id] != row ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  // The table holds exactly one row for every insert of every thread.
  EXPECT_EQ(stored.size(), static_cast<size_t>(kThreads * kRows));
}

}  // namespace
