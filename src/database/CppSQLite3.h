#pragma once
// A thin object layer over SQLite: one connection, prepared statements, result cursors, and one
// exception type for every failure.
//
// The connection is shared by every thread of the service. Each step is made while holding the
// connection's own mutex, together with the reads that belong to it (changed rows, last row id, error
// text), so a thread never sees another thread's results.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// A std::exception too, so that a handler written for any failure also sees a database's (a full
// disk fails a commit).
class CppSQLite3Exception : public std::exception {
 public:
  // The given message is freed with sqlite3_free after formatting when deleteMessage is true.
  CppSQLite3Exception(int errorCode, const char* errorMessage, bool deleteMessage = false);
  CppSQLite3Exception(const CppSQLite3Exception& other) = default;
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other) = default;
  ~CppSQLite3Exception() override = default;

  int errorCode() const { return code_; }
  // "<code name>[<code>]: <given message>"
  const char* errorMessage() const { return message_.c_str(); }
  const char* what() const noexcept override { return message_.c_str(); }

  static const char* errorCodeAsString(int errorCode);

 private:
  int code_;
  std::string message_;
};

// The wrapper's own error code, for failures it detects itself.
constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof, bool ownsStatement);
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  // Finalizes its own statement (an error there is dropped), then takes over the other's.
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  virtual ~CppSQLite3Query();

  bool eof();
  void nextRow();

  int fieldIndex(const char* name);
  int fieldDataType(int field);

  // A NULL column reads 0.
  int getIntField(int field);
  int getIntField(const char* name);
  // The whole 64-bit value; a NULL column reads 0.
  std::int64_t getInt64Field(int field);
  std::int64_t getInt64Field(const char* name);
  // A NULL column reads nullValue. The text stays valid until the next step or finalize.
  const char* getStringField(int field, const char* nullValue = "");
  const char* getStringField(const char* name, const char* nullValue = "");

  void finalize();

 private:
  void checkVM() const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool eof_ = true;
  int columnCount_ = 0;
  bool ownsStatement_ = false;
};

class CppSQLite3Statement {
 public:
  CppSQLite3Statement() = default;
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement);
  CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement(const CppSQLite3Statement&) = delete;
  CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
  virtual ~CppSQLite3Statement();

  // Steps once; returns the rows changed and resets the statement for the next binds.
  int execDML();
  // Steps once; the query does not own the statement.
  CppSQLite3Query execQuery();

  void bind(int param, const char* value);
  void bind(int param, int value);
  void bind(const char* name, std::int64_t value);
  int bindParameterIndex(const char* name);
  // Sets every parameter back to NULL.
  void clearBindings();

  // The row id of the row inserted by this statement's last execDML (0 before any).
  std::int64_t lastRowId() const { return lastRowId_; }

  void finalize();

 private:
  void checkDB() const;
  void checkVM() const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::int64_t lastRowId_ = 0;
};

class CppSQLite3DB {
 public:
  explicit CppSQLite3DB(int busyTimeoutMs = 60000);
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  virtual ~CppSQLite3DB();

  // Opens (creating when missing) the file, path in UTF-8.
  void open(const char* path);
  // Sets the page-cipher key of the database "main"; must come before the first read.
  void setKey(const char* key);
  void close();
  // Closes without the checkpoint SQLite runs when the last connection to a database in WAL mode
  // closes, which would write the log's pages into the database file and remove the log.
  void closeWithoutCheckpoint();

  // Runs one or more statements; returns the rows changed by the last one.
  int execDML(const char* sql);
  CppSQLite3Query execQuery(const char* sql);
  CppSQLite3Statement compileStatement(const char* sql);
  // Binds and steps a statement compiled once per connection (kept until close), for writes run
  // many times in a row; returns the rows changed and, through `insertedRowId`, the row inserted
  // (0 when none). The connection's mutex is held from the binds to the reset, so another thread's
  // use of the same statement never mixes its values in.
  int execCachedDML(const char* sql, const std::function<void(CppSQLite3Statement&)>& bind,
                    std::int64_t* insertedRowId = nullptr);

  // The row id inserted by the calling thread's last write through this connection (0 before any).
  std::int64_t lastRowId() const;

  sqlite3* handle() const { return db_; }

 private:
  void checkDB() const;
  sqlite3_stmt* compile(const char* sql);
  void finalizeCached() noexcept;

  sqlite3* db_ = nullptr;
  int busyTimeoutMs_;
  std::unordered_map<std::string, CppSQLite3Statement> cached_;
};
