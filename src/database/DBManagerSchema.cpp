// main.db schema version 7, its first rows, and the upgrades from versions 1 to 6.
#include <string>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "database/DBManagerInternal.h"
#include "database/DBManagerSchema.h"
#include "runtime/Logger.h"

namespace {

bool columnExists(CppSQLite3DB& db, const char* table, const char* column) {
  CppSQLite3Statement statement = db.compileStatement("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2;");
  dbm::bindAll(statement, table, column);
  CppSQLite3Query query = statement.execQuery();
  const bool found = !query.eof();
  query.finalize();
  statement.finalize();
  return found;
}

// ALTER TABLE ... ADD COLUMN, skipped when the column is already there, so a step can run again.
void addColumn(CppSQLite3DB& db, const char* table, const char* column, const char* declaration) {
  // The presence check makes each upgrade step safe to repeat after a failed run.
  if (columnExists(db, table, column)) return;
  const std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration + ";";
  db.execDML(sql.c_str());
}

void insertSpecialAccountIfMissing(CppSQLite3DB& db) {
  // The insert is keyed on the account's email, so repeating step 6 never adds a second built-in
  // account.
  db.execDML(
      "INSERT INTO t_account (email, display_name, income_server, isshow) "
      "SELECT 'BUILTIN_SPECIAL_ACCOUNT_0', '快捷文件夹', 0, 1 "
      "WHERE NOT EXISTS (SELECT 1 FROM t_account WHERE email = 'BUILTIN_SPECIAL_ACCOUNT_0');");
}

// Old installations kept their data under "user1": rewrite the prefix of stored paths that begin
// with it. Windows-made rows carry "\", ours "/"; each keeps its own separator.
void rewriteUser1Paths(CppSQLite3DB& db, const std::string& dataDir) {
  // The first six characters are compared with "user1" plus the separator (5 + 1 = 6). With
  // dataDir "data", "user1/a/x.eml" becomes "data/a/x.eml".
  static const char* const kRewrites[] = {
      "UPDATE t_folder SET store_path = replace(store_path, 'user1' || ?2, ?1 || ?2) "
      "WHERE substr(store_path, 1, 6) = 'user1' || ?2;",
      "UPDATE t_email SET source_file = replace(source_file, 'user1' || ?2, ?1 || ?2) "
      "WHERE substr(source_file, 1, 6) = 'user1' || ?2;",
  };
  // Both tables are rewritten once per separator, so rows of either platform are handled.
  for (const char* separator : {"\\", "/"}) {
    for (const char* sql : kRewrites) dbm::execBound(db, sql, dataDir, separator);
  }
}

}  // namespace

// If several version rows exist, the last one read wins. A missing table or a failed query leaves
// 0, which VersionCheck treats as a new database.
int DBManager::getDBVersion() {
  int version = 0;
  try {
    CppSQLite3Query query = db_->execQuery("SELECT value FROM version;");
    while (!query.eof()) {
      version = query.getIntField(0);
      query.nextRow();
    }
    query.finalize();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("db get version error, code : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
  return version;
}

void DBManager::VersionCheck() {
  if (!isUsable()) {
    LOG_ERROR("main.db is not usable: its schema is neither checked nor created");
    return;
  }
  const int version = getDBVersion();
  // Version 0 builds everything. The current version only adds the indexes. An older version such
  // as 3 runs updateDB(4), which applies steps 4 to 7. A newer version is handed to roolbackDB,
  // and a negative one falls through every branch.
  if (version == 0) {
    createDB();
  } else if (version == kSchemaVersion) {
    ensureListingIndex();
  } else if (version >= 1 && version < kSchemaVersion) {
    updateDB(version + 1);
  } else if (version > kSchemaVersion) {
    roolbackDB(version);
  }
}

// A database made before the listing index existed gets it on its next start.
void DBManager::ensureListingIndex() {
  try {
    db_->execDML(dbschema::kCreateListingIndex);
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("db index error, code : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
}

// Tables, the task table, the version table, the indexes and the first rows (which include version
// 7) are all created in one transaction.
int DBManager::createDB() {
  try {
    Transaction transaction(*this);
    db_->execDML(dbschema::kCreateTables);
    db_->execDML(dbschema::kCreateImapTask);
    db_->execDML(dbschema::kCreateVersion);
    db_->execDML(dbschema::kCreateListingIndex);
    db_->execDML(dbschema::kFirstRows);
    transaction.commit();
    LOG_DEBUG("create db ok!");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("createDB error code : %d  msg: %s", e.errorCode(), e.errorMessage());
    return -1;
  }
}

int DBManager::updateDB(int firstStep) {
  ScopeTimer timer("DBManager::updateDB");
  try {
    // All steps and the version row commit together: a failed step leaves the old version, and the
    // next start runs the upgrade again from there.
    Transaction transaction(*this);
    for (int step = firstStep; step <= kSchemaVersion; ++step) {
      switch (step) {
        case 2:
          addColumn(*db_, "t_email", "body_text", "TEXT COLLATE NOCASE");
          break;
        case 3:
          addColumn(*db_, "t_folder", "store_path", "varchar(500)");
          // Each folder's store_path is set to dataDir, "/", the account email, "/" and the folder
          // name. With dataDir "d", email "a@b" and folder "INBOX", it becomes "d/a@b/INBOX".
          dbm::execBound(*db_,
                         "UPDATE t_folder SET store_path = ?1 || ?2 || "
                         "(SELECT email FROM t_account WHERE t_account.id = t_folder.account_id) || ?3 || folder_name;",
                         dataDir_, "/", "/");
          break;
        case 4:
          db_->execDML(dbschema::kCreateImapTask);
          addColumn(*db_, "t_email", "cuid", "varchar(64)");
          break;
        case 5:
          // When dataDir is "user1" itself, the rewrite would change nothing, so it is skipped.
          if (dataDir_ != "user1") rewriteUser1Paths(*db_, dataDir_);
          break;
        case 6:
          insertSpecialAccountIfMissing(*db_);
          break;
        case 7:
          addColumn(*db_, "t_email", "risk", "INTEGER");
          break;
        default:
          break;
      }
    }
    // The listing index names cuid, so it can only be created after step 4 has added that column.
    db_->execDML(dbschema::kCreateListingIndex);
    // The table is emptied first so that exactly one version row remains.
    db_->execDML("DELETE FROM version;");
    dbm::execBound(*db_, "INSERT INTO version (value) VALUES (?1);", kSchemaVersion);
    transaction.commit();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("db update error, version: %d code : %d  msg: %s", firstStep, e.errorCode(), e.errorMessage());
    return -1;
  }
}

// Only logs the newer version; the database is left unchanged.
void DBManager::roolbackDB(int version) {
  ScopeTimer timer("DBManager::roolbackDB");
  LOG_INFO("db version %d is newer than %d, left as it is", version, kSchemaVersion);
}
