// Accounts, their settings and folders in main.db.
#include <memory>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "database/DBManagerInternal.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"

namespace {

// The order of these fourteen columns is the order readFolder extracts them in, so a column added
// or moved here must be added or moved there as well.
constexpr const char* kFolderColumns =
    "id, account_id, folder_name, pretty_name, flag, seperator, path, isoffline, isshow, totalcount, "
    "unreadcount, sort, pwd, store_path";

// Shared by queryFolder and getFolderByName, both of which select kFolderColumns; the query must
// be positioned on a row, not at eof.
void readFolder(CppSQLite3Query& query, FolderRecord& folder) {
  dbm::RowReader(query) >> folder.id >> folder.account_id >> folder.folder_name >> folder.pretty_name >>
      folder.flag >> folder.seperator >> folder.path >> folder.isoffline >> folder.isshow >> folder.totalcount >>
      folder.unreadcount >> folder.sort >> folder.pwd >> folder.store_path;
}

// The search folders' conditions: fixed texts, the only ones this query accepts.
bool isSearchCondition(const std::string& condition) {
  // Matching is by exact text, so "isread=0" or "ISREAD = 0" is refused like any unknown
  // condition.
  static const char* const kConditions[] = {"flag & 131072 = 131072", "istop > 0", "isread = 0",
                                            "(encrypted != 0 or signed != 0)"};
  for (const char* known : kConditions) {
    if (condition == known) return true;
  }
  return false;
}

}  // namespace

// Each row becomes its own heap record, held by a unique_ptr until it is pushed. If a read throws,
// only the current record is freed; the ones already appended stay in the vector and belong to the
// caller.
void DBManager::queryAccounts(std::vector<AccountRecord*>& accounts) {
  accounts.clear();
  CppSQLite3Query query = db_->execQuery(
      "SELECT id, email, display_name, income_server, income_host, income_port, income_ssl, income_auth, "
      "outcome_host, outcome_port, outcome_ssl, outcome_auth, account, password, isshow, remaintofetch, "
      "lastuidl FROM t_account;");
  while (!query.eof()) {
    auto account = std::make_unique<AccountRecord>();
    dbm::RowReader(query) >> account->id >> account->email >> account->display_name >> account->income_server >>
        account->income_host >> account->income_port >> account->income_ssl >> account->income_auth >>
        account->outcome_host >> account->outcome_port >> account->outcome_ssl >> account->outcome_auth >>
        account->account >> account->password >> account->isshow >> account->remaintofetch >> account->lastuidl;
    // An empty stored password is kept empty instead of being passed to decryptText.
    if (!account->password.empty()) account->password = dbm::decryptText(account->password);
    accounts.push_back(account.release());
    query.nextRow();
  }
  query.finalize();
}

// Taken by value so that the insert branch can fill display_name without touching the caller's
// record. No try here: preparing, binding and stepping failures all reach the caller.
int DBManager::saveAccount(AccountRecord account) {
  const std::string password = dbm::encryptText(account.password);
  if (account.id != 0) {
    const int changed = dbm::execBound(
        *db_,
        "UPDATE t_account SET display_name = ?1, income_server = ?2, income_host = ?3, income_port = ?4, "
        "income_ssl = ?5, income_auth = ?6, outcome_host = ?7, outcome_port = ?8, outcome_ssl = ?9, "
        "outcome_auth = ?10, account = ?11, password = ?12, isshow = ?13 WHERE id = ?14;",
        account.display_name, account.income_server, account.income_host, account.income_port, account.income_ssl,
        account.income_auth, account.outcome_host, account.outcome_port, account.outcome_ssl, account.outcome_auth,
        account.account, password, account.isshow, account.id);
    // A matched row returns its id; an unknown id changes 0 rows, so 0 is returned. The update
    // never touches email.
    return changed > 0 ? account.id : changed;
  }
  if (account.display_name.empty()) account.display_name = account.email;
  CppSQLite3Statement statement = db_->compileStatement(
      "INSERT INTO t_account (email, display_name, income_server, income_host, income_port, income_ssl, "
      "income_auth, outcome_host, outcome_port, outcome_ssl, outcome_auth, account, password, isshow) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14);");
  dbm::bindAll(statement, account.email, account.display_name, account.income_server, account.income_host,
               account.income_port, account.income_ssl, account.income_auth, account.outcome_host,
               account.outcome_port, account.outcome_ssl, account.outcome_auth, account.account, password,
               account.isshow);
  return dbm::insertRow(statement);
}

// Three results: the id when a row changed, 0 when none has that id, -1 when an exception was
// caught.
int DBManager::setAccountShow(int accountId, int isshow) {
  try {
    const int changed = dbm::execBound(*db_, "UPDATE t_account SET isshow = ?1 WHERE id = ?2;", isshow, accountId);
    return changed > 0 ? accountId : 0;
  } DBM_CATCH_RETURN("setAccountShow error", -1)
}

// All five deletes run inside one Transaction. If any of them throws, the transaction ends without
// commit and is rolled back, so no table is left half-cleared. The result is the number of
// attachment rows deleted, not of accounts, so an account without attachments returns 0.
int DBManager::DeleteAccount(int accountId) {
  try {
    Transaction transaction(*this);
    dbm::execBound(*db_, "DELETE FROM t_account WHERE id = ?1;", accountId);
    dbm::execBound(*db_, "DELETE FROM t_account_conf WHERE account_id = ?1;", accountId);
    dbm::execBound(*db_, "DELETE FROM t_folder WHERE account_id = ?1;", accountId);
    dbm::execBound(*db_, "DELETE FROM t_email WHERE account_id = ?1;", accountId);
    const int attachments = dbm::execBound(*db_, "DELETE FROM t_email_attachment WHERE account_id = ?1;", accountId);
    transaction.commit();
    return attachments;
  } DBM_CATCH_RETURN("db error", -1)
}

namespace {

// Runs no transaction of its own; each caller wraps it in a Transaction. Attachments go first,
// then the mail rows of that folder.
void deleteFolderMails(CppSQLite3DB& db, int accountId, int folderId) {
  dbm::execBound(db, "DELETE FROM t_email_attachment WHERE account_id = ?1 AND folder_id = ?2;", accountId, folderId);
  dbm::execBound(db, "DELETE FROM t_email WHERE account_id = ?1 AND folder_id = ?2;", accountId, folderId);
}

}  // namespace

// The folder row is removed only after its mails and attachments, in the same transaction.
int DBManager::deleteFolderWithData(int accountId, int folderId) {
  try {
    Transaction transaction(*this);
    deleteFolderMails(*db_, accountId, folderId);
    dbm::execBound(*db_, "DELETE FROM t_folder WHERE account_id = ?1 AND id = ?2;", accountId, folderId);
    transaction.commit();
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Only the folder row goes; its mails and attachments stay in t_email and t_email_attachment.
int DBManager::deleteFolder(int accountId, int folderId) {
  try {
    dbm::execBound(*db_, "DELETE FROM t_folder WHERE account_id = ?1 AND id = ?2;", accountId, folderId);
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Empties the folder of mails and attachments but keeps the folder row itself.
int DBManager::clearFolderWithData(int accountId, int folderId) {
  try {
    Transaction transaction(*this);
    deleteFolderMails(*db_, accountId, folderId);
    transaction.commit();
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Results are appended to `mails`; the vector is not cleared first.
int DBManager::queryMailIDsUserCondtion(std::vector<MailRecord>& mails, const std::string& condition) {
  if (!isSearchCondition(condition)) {
    LOG_ERROR("unknown search condition refused");
    return -1;
  }
  try {
    // The condition is one of the fixed texts above, never text from a request.
    const std::string sql =
        "SELECT id, account_id, folder_id, done FROM t_email WHERE " + condition +
        " AND account_id NOT IN (SELECT id FROM t_account WHERE isshow = 222)"
        " AND folder_id NOT IN (SELECT id FROM t_folder WHERE flag = 32);";
    // The condition is concatenated into the SQL text only after isSearchCondition accepted it.
    CppSQLite3Query query = db_->execQuery(sql.c_str());
    while (!query.eof()) {
      MailRecord mail;
      // done is column 3 and is read before RowReader takes columns 0 to 2, so that rows with done
      // equal to 5 can be skipped without filling the other fields.
      mail.done = query.getIntField(3);
      if (mail.done != 5) {
        dbm::RowReader(query) >> mail.id >> mail.account_id >> mail.folder_id;
        mails.push_back(std::move(mail));
      }
      query.nextRow();
    }
    query.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Rows are appended without clearing `folders`. A failure returns 1, not -1.
int DBManager::queryFolder(int accountId, std::vector<FolderRecord>& folders) {
  try {
    const std::string sql = std::string("SELECT ") + kFolderColumns + " FROM t_folder WHERE account_id = ?1;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    dbm::bindAll(statement, accountId);
    CppSQLite3Query query = statement.execQuery();
    dbm::appendRows(query, folders, [](CppSQLite3Query& row, FolderRecord& folder) {
      readFolder(row, folder);
    });
    // The query does not own the statement, so the statement is finalized here after all rows are
    // read.
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", 1)
}

int DBManager::setFolderPrettyName(int folderId, const std::string& prettyName) {
  try {
    dbm::execBound(*db_, "UPDATE t_folder SET pretty_name = ?1 WHERE id = ?2;", prettyName, folderId);
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Returns the number of rows changed: 1 for a known id, 0 for an unknown one. account_id is
// rewritten too, so a folder can be moved to another account this way.
int DBManager::updateFolder(const FolderRecord& folder) {
  try {
    return dbm::execBound(
        *db_,
        "UPDATE t_folder SET account_id = ?1, folder_name = ?2, pretty_name = ?3, flag = ?4, seperator = ?5, "
        "path = ?6, isoffline = ?7, isshow = ?8, totalcount = ?9, unreadcount = ?10, sort = ?11, pwd = ?12, "
        "store_path = ?13 WHERE id = ?14;",
        folder.account_id, folder.folder_name, folder.pretty_name, folder.flag, folder.seperator, folder.path,
        folder.isoffline, folder.isshow, folder.totalcount, folder.unreadcount, folder.sort, folder.pwd,
        folder.store_path, folder.id);
  } DBM_CATCH_RETURN("db update error", -1)
}

// An insert failure returns 0, the same value as no row inserted. folder.id is not bound; the new
// row gets its own id.
int DBManager::saveFolder(const FolderRecord& folder) {
  // Preparing and binding let their exception pass; only the insert itself is caught.
  CppSQLite3Statement statement = db_->compileStatement(
      "INSERT INTO t_folder (account_id, folder_name, pretty_name, flag, seperator, path, isoffline, isshow, "
      "totalcount, unreadcount, sort, pwd, store_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13);");
  dbm::bindAll(statement, folder.account_id, folder.folder_name, folder.pretty_name, folder.flag, folder.seperator,
               folder.path, folder.isoffline, folder.isshow, folder.totalcount, folder.unreadcount, folder.sort,
               folder.pwd, folder.store_path);
  try {
    const int changed = statement.execDML();
    statement.finalize();
    return changed;
  } DBM_CATCH_RETURN("db insert error", 0)
}

// A null path leaves folder.path at FolderRecord's default, as it does for every field not set
// here. The result is saveFolder's rows-changed count.
int DBManager::addFolder(int accountId, const std::string& folderName, const std::string& prettyName,
                         const std::string* path, int flag, const std::string& storePath) {
  FolderRecord folder;
  folder.account_id = accountId;
  folder.folder_name = folderName;
  folder.pretty_name = prettyName;
  if (path != nullptr) folder.path = *path;
  folder.flag = flag;
  folder.store_path = storePath;
  return saveFolder(folder);
}

// When no row matches, `folder` is left untouched and 0 is still returned, so the caller cannot
// tell a miss by the result alone. LIMIT 1 takes one row if the name repeats.
int DBManager::getFolderByName(int accountId, const std::string& folderName, FolderRecord& folder) {
  try {
    const std::string sql = std::string("SELECT ") + kFolderColumns +
                            " FROM t_folder WHERE account_id = ?1 AND folder_name = ?2 LIMIT 1;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    dbm::bindAll(statement, accountId, folderName);
    CppSQLite3Query query = statement.execQuery();
    if (!query.eof()) readFolder(query, folder);
    query.finalize();
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Cleared before reading, so on success the list holds only this account's rows.
int DBManager::queryAccountConf(int accountId, std::vector<AccountConfRecord>& confs) {
  confs.clear();
  // Preparing lets its exception pass; reading the rows is caught.
  CppSQLite3Statement statement =
      db_->compileStatement("SELECT id, account_id, \"key\", val FROM t_account_conf WHERE account_id = ?1;");
  try {
    dbm::bindAll(statement, accountId);
    CppSQLite3Query query = statement.execQuery();
    dbm::appendRows(query, confs, [](CppSQLite3Query& row, AccountConfRecord& conf) {
      dbm::RowReader(row) >> conf.id >> conf.account_id >> conf.key >> conf.val;
    });
    statement.finalize();
    return 0;
    // A failed reading is no empty list: the callers must not take it for the account's settings.
  } DBM_CATCH_RETURN("queryAccountConf error", -1)
}

// The update returns conf.id whether or not a row had that id, and it keeps the row's account_id.
// The insert returns what dbm::insertRow gives for the new row. Any caught failure returns 0.
int DBManager::saveAccountConf(AccountConfRecord conf) {
  try {
    if (conf.id != 0) {
      dbm::execBound(*db_, "UPDATE t_account_conf SET \"key\" = ?1, val = ?2 WHERE id = ?3;", conf.key, conf.val,
                     conf.id);
      return conf.id;
    }
    CppSQLite3Statement statement =
        db_->compileStatement("INSERT INTO t_account_conf (account_id, \"key\", val) VALUES (?1, ?2, ?3);");
    dbm::bindAll(statement, conf.account_id, conf.key, conf.val);
    return dbm::insertRow(statement);
  } DBM_CATCH_RETURN("saveAccountConf error", 0)
}

int DBManager::clearAccountConf(int accountId) {
  // Account id 0 deletes nothing and returns 1. Otherwise the result is the number of rows
  // deleted, and an error also returns 0.
  if (accountId == 0) return 1;
  try {
    return dbm::execBound(*db_, "DELETE FROM t_account_conf WHERE account_id = ?1;", accountId);
  } DBM_CATCH_RETURN("clearAccountConf error", 0)
}
