// Contacts and groups, tags, system settings, lock codes and queued IMAP tasks in main.db.
#include <cstdlib>
#include <memory>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "database/DBManagerInternal.h"
#include "runtime/Logger.h"

namespace {

// The group every contact falls back to: deleteContactGroup refuses to delete it, and
// removeContact in "many" mode moves a group's members here first.
constexpr int kAllContactsGroup = 1;

// Ends with a space so callers can append a WHERE clause or just ";". The column order is the
// order in which readContact reads.
constexpr const char* kContactSelect =
    "SELECT id, group_id, display_name, email, tel, remark, company, depart, title, website, qq, wechat "
    "FROM t_contact ";

// Fills all twelve fields by position in kContactSelect, id first. A NULL column reads as 0 or as
// empty text.
void readContact(CppSQLite3Query& query, ContactRecord& c) {
  dbm::RowReader(query) >> c.id >> c.group_id >> c.display_name >> c.email >> c.tel >> c.remark >> c.company >>
      c.depart >> c.title >> c.website >> c.qq >> c.wechat;
}

// Binds the eleven stored columns of a contact, group_id to wechat, to the parameters 1 to 11.
void bindContactColumns(CppSQLite3Statement& statement, const ContactRecord& c) {
  dbm::bindAll(statement, c.group_id, c.display_name, c.email, c.tel, c.remark, c.company, c.depart, c.title,
               c.website, c.qq, c.wechat);
}

// Parameters 1 to 11 take the values in the order bindContactColumns binds them; SQLite assigns
// the id.
constexpr const char* kContactInsert =
    "INSERT INTO t_contact (group_id, display_name, email, tel, remark, company, depart, title, website, qq, "
    "wechat) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);";

// Appends every row of a contact query whose parameters are bound.
void readContacts(CppSQLite3Statement& statement, std::vector<ContactRecord>& contacts) {
  CppSQLite3Query query = statement.execQuery();
  dbm::appendRows(query, contacts, [](CppSQLite3Query& row, ContactRecord& contact) {
    readContact(row, contact);
  });
}

// True when the statement, with its parameters bound, yields a row.
bool hasRow(CppSQLite3Statement& statement) {
  // Finalizes only the query. The statement stays with the caller, who finalizes it.
  CppSQLite3Query query = statement.execQuery();
  const bool found = !query.eof();
  query.finalize();
  return found;
}

// Reads leading base-10 digits and ignores the rest: "12x" gives 12, while "" or "abc" gives 0.
int parseNumber(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

// ---- contacts and groups ----

int DBManager::saveContact(ContactRecord& contact) {
  // Returns the rows updated (1 or 0) for an existing contact. After an insert it returns 1 and
  // writes the new id into contact.id. It returns 0 when the insert adds no row and -1 on a
  // database error.
  try {
    // Contacts merge by address; those without one stay separate (a vCard import has many such).
    if (!contact.email.empty()) {
      CppSQLite3Statement lookup = db_->compileStatement("SELECT id FROM t_contact WHERE email = ?1 LIMIT 1;");
      dbm::bindAll(lookup, contact.email);
      CppSQLite3Query query = lookup.execQuery();
      // An address match overrides any id the caller set: a contact with id 0 whose email is
      // already stored at id 7 updates row 7, and contact.id becomes 7.
      if (!query.eof()) contact.id = query.getIntField(0);
      query.finalize();
      lookup.finalize();
    }
    // With no address match, a non-zero id from the caller still takes the update path.
    if (contact.id != 0) {
      CppSQLite3Statement statement = db_->compileStatement(
          "UPDATE t_contact SET group_id = ?1, display_name = ?2, email = ?3, tel = ?4, remark = ?5, company = ?6, "
          "depart = ?7, title = ?8, website = ?9, qq = ?10, wechat = ?11 WHERE id = ?12;");
      bindContactColumns(statement, contact);
      // Parameter 12 follows the eleven columns bound just above.
      statement.bind(12, contact.id);
      const int changed = statement.execDML();
      statement.finalize();
      return changed;
    }
    CppSQLite3Statement statement = db_->compileStatement(kContactInsert);
    bindContactColumns(statement, contact);
    const int id = dbm::insertRow(statement);
    if (id == 0) return 0;
    contact.id = id;
    return 1;
  } DBM_CATCH_RETURN("saveContact error", -1)
}

// Adds each record as a new row through one compiled statement, without the address merge of
// saveContact. The records' ids are neither read nor set.
int DBManager::saveContactBatch(const std::vector<ContactRecord>& contacts) {
  try {
    int changed = 0;
    CppSQLite3Statement statement = db_->compileStatement(kContactInsert);
    for (const ContactRecord& contact : contacts) {
      bindContactColumns(statement, contact);
      changed = statement.execDML();
    }
    statement.finalize();
    return changed;
  } DBM_CATCH_RETURN("saveContactBatch error", -1)
}

int DBManager::deleteContact(int contactId) {
  try {
    return dbm::execBound(*db_, "DELETE FROM t_contact WHERE id = ?1;", contactId);
  } DBM_CATCH_RETURN("deleteContact", -1)
}

// Returns 1 whether or not a row has the id. When none does, the contact keeps the caller's
// values.
int DBManager::getContactById(int contactId, ContactRecord& contact) {
  try {
    const std::string sql = std::string(kContactSelect) + "WHERE id = ?1 LIMIT 1;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    dbm::bindAll(statement, contactId);
    CppSQLite3Query query = statement.execQuery();
    if (!query.eof()) readContact(query, contact);
    query.finalize();
    statement.finalize();
    return 1;
  } DBM_CATCH_RETURN("getContactById error", -1)
}

// Appends to contacts without clearing it. With no ORDER BY, the row order is whatever SQLite
// yields.
int DBManager::getContactList(std::vector<ContactRecord>& contacts) {
  try {
    const std::string sql = std::string(kContactSelect) + ";";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    readContacts(statement, contacts);
    statement.finalize();
    return 1;
  } DBM_CATCH_RETURN("getContactList error", -1)
}

// An empty or NULL address is keyed by the empty text. The map is added to, not cleared.
int DBManager::getContactEmail(std::map<std::string, int>& emails) {
  try {
    CppSQLite3Query query = db_->execQuery("SELECT email, id FROM t_contact;");
    while (!query.eof()) {
      emails.emplace(query.getStringField(0, ""), query.getIntField(1));  // the first row of an address stays
      query.nextRow();
    }
    query.finalize();
    return 1;
  } DBM_CATCH_RETURN("getContactList error", -1)
}

int DBManager::saveContactGroup(ContactGroupRecord& group) {
  try {
    // A name held by any group blocks both the insert and the update, and the method returns 2
    // before writing.
    CppSQLite3Statement taken = db_->compileStatement("SELECT 1 FROM t_contact_group WHERE group_name = ?1 LIMIT 1;");
    dbm::bindAll(taken, group.group_name);
    const bool nameTaken = hasRow(taken);
    taken.finalize();
    if (nameTaken) return 2;
    // A non-zero id updates that group and returns the rows changed. Otherwise a new row is added
    // and its id is written into group.id.
    if (group.id != 0) {
      return dbm::execBound(*db_,
                            "UPDATE t_contact_group SET group_name = ?1, parent_id = ?2, sort = ?3, pwd = ?4 WHERE id = ?5;",
                            group.group_name, group.parent_id, group.sort, group.pwd, group.id);
    }
    CppSQLite3Statement statement = db_->compileStatement(
        "INSERT INTO t_contact_group (group_name, parent_id, sort, pwd) VALUES (?1, ?2, ?3, ?4);");
    dbm::bindAll(statement, group.group_name, group.parent_id, group.sort, group.pwd);
    const int id = dbm::insertRow(statement);
    if (id == 0) return 0;
    group.id = id;
    return 1;
  } DBM_CATCH_RETURN("saveContactGroup error", -1)
}

int DBManager::deleteContactGroup(int groupId) {
  // Checked before the transaction is opened, so this refusal returns -1 without touching the
  // database.
  if (groupId == kAllContactsGroup) {
    LOG_ERROR("the group of all contacts cannot be deleted");
    return -1;
  }
  try {
    Transaction transaction(*this);
    // The group's contacts are deleted, not moved to group 1. The result counts only the group
    // row: 1, or 0 for an unknown id.
    dbm::execBound(*db_, "DELETE FROM t_contact WHERE group_id = ?1;", groupId);
    const int changed = dbm::execBound(*db_, "DELETE FROM t_contact_group WHERE id = ?1;", groupId);
    // An exception in either delete skips commit() and lands in the catch, which returns -1.
    transaction.commit();
    return changed;
  } DBM_CATCH_RETURN("deleteContactGroup", -1)
}

int DBManager::getContactGroupById(int groupId, ContactGroupRecord& group) {
  try {
    CppSQLite3Statement statement = db_->compileStatement(
        "SELECT id, group_name, parent_id, sort, pwd FROM t_contact_group WHERE id = ?1 LIMIT 1;");
    dbm::bindAll(statement, groupId);
    CppSQLite3Query query = statement.execQuery();
    if (!query.eof()) dbm::RowReader(query) >> group.id >> group.group_name >> group.parent_id >> group.sort >> group.pwd;
    query.finalize();
    statement.finalize();
    return 1;
  } DBM_CATCH_RETURN("getContactGroup error", -1)
}

// Each group row compiles and runs its own member query inside the read loop, so n groups cost n +
// 1 queries. Members are appended to each group's contacts.
int DBManager::getContactGroupList(std::vector<ContactGroupRecord>& groups) {
  try {
    CppSQLite3Query query = db_->execQuery("SELECT id, group_name, parent_id, sort, pwd FROM t_contact_group;");
    const std::string membersSql = std::string(kContactSelect) + "WHERE group_id = ?1;";
    dbm::appendRows(query, groups, [this, &membersSql](CppSQLite3Query& row, ContactGroupRecord& group) {
      dbm::RowReader(row) >> group.id >> group.group_name >> group.parent_id >> group.sort >> group.pwd;
      CppSQLite3Statement members = db_->compileStatement(membersSql.c_str());
      dbm::bindAll(members, group.id);
      readContacts(members, group.contacts);
      members.finalize();
    });
    return 1;
  } DBM_CATCH_RETURN("getContactGroup error", -1)
}

int DBManager::removeContact(int groupId, const std::vector<int>& contactIds, const std::string& mode) {
  try {
    Transaction transaction(*this);
    // Any other mode skips this step. In "many" mode every current member of groupId first goes
    // back to group 1, so afterwards the group holds only the listed contacts.
    if (mode == "many") {
      dbm::execBound(*db_, "UPDATE t_contact SET group_id = ?1 WHERE group_id = ?2;", kAllContactsGroup, groupId);
    }
    // Binds groupId to ?1 and each contact id to ?2 in turn. Ids with no row change nothing.
    CppSQLite3Statement move = db_->compileStatement("UPDATE t_contact SET group_id = ?1 WHERE id = ?2;");
    for (int contactId : contactIds) {
      dbm::bindAll(move, groupId, contactId);
      move.execDML();
    }
    move.finalize();
    transaction.commit();
    // Here 0 means success, unlike the 1 returned by the readers.
    return 0;
  } DBM_CATCH_RETURN("removeContact error", -1)
}

int DBManager::searchContact(const std::string& text, std::vector<ContactRecord>& contacts) {
  try {
    const std::string sql =
        std::string(kContactSelect) + "WHERE email LIKE ?1 ESCAPE '\\' OR display_name LIKE ?1 ESCAPE '\\';";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    // Both LIKE terms share ?1. The text a_b becomes %a\_b%, so the underscore matches only itself
    // in either column.
    dbm::bindAll(statement, dbm::containsPattern(text));
    readContacts(statement, contacts);
    statement.finalize();
    return 1;
  } DBM_CATCH_RETURN("searchContact error", -1)
}

// ---- tags and mail marks ----

int DBManager::queryTags(std::vector<TagRecord>& tags) {
  // Cleared first, unlike the contact readers. On a caught error the tags read so far stay, and 0
  // is returned.
  tags.clear();
  // Preparing and the first step let their exception pass; later rows are caught.
  CppSQLite3Query query = db_->execQuery("SELECT id, name, color, shortcut FROM t_tag;");
  try {
    dbm::appendRows(query, tags, [](CppSQLite3Query& row, TagRecord& tag) {
      dbm::RowReader(row) >> tag.id >> tag.name >> tag.color >> tag.shortcut;
    });
    return 1;
  } DBM_CATCH_RETURN("queryTags", 0)
}

int DBManager::addTag(const TagRecord& tag) {
  try {
    CppSQLite3Statement statement =
        db_->compileStatement("INSERT INTO t_tag (name, color, shortcut) VALUES (?1, ?2, ?3);");
    dbm::bindAll(statement, tag.name, tag.color, tag.shortcut);
    // The new tag's id, or 0 when no row was added or the insert failed.
    return dbm::insertRow(statement);
  } DBM_CATCH_RETURN("addTag", 0)
}

int DBManager::updateTag(const TagRecord& tag) {
  try {
    return dbm::execBound(*db_, "UPDATE t_tag SET name = ?1, color = ?2, shortcut = ?3 WHERE id = ?4;", tag.name,
                          tag.color, tag.shortcut, tag.id);
  } DBM_CATCH_RETURN("updateTag", 0)
}

int DBManager::deleteTag(int tagId) {
  try {
    return dbm::execBound(*db_, "DELETE FROM t_tag WHERE id = ?1;", tagId);
  } DBM_CATCH_RETURN("deleteTag", 0)
}

int DBManager::setMailTag(int mailId, const std::string& tagName, int tagId) {
  try {
    return dbm::execBound(*db_, "UPDATE t_email SET tag = ?1, tag_id = ?2 WHERE id = ?3;", tagName, tagId, mailId);
  } DBM_CATCH_RETURN("updateTag", 0)
}

int DBManager::updateReceiptStatus(int mailId) {
  try {
    return dbm::execBound(*db_, "UPDATE t_email SET receipt_done = 1 WHERE id = ?1;", mailId);
  } DBM_CATCH_RETURN("updateReceiptStatus", 0)
}

// ---- system settings and locks ----

std::string DBManager::readSysValue(const char* key) {
  try {
    // The column name is double-quoted as an identifier because key is an SQL keyword.
    CppSQLite3Statement statement = db_->compileStatement("SELECT val FROM t_sys WHERE \"key\" = ?1 LIMIT 1;");
    dbm::bindAll(statement, key);
    CppSQLite3Query query = statement.execQuery();
    // A missing row, a NULL value and a database error all read as the empty text.
    std::string value = query.eof() ? std::string() : std::string(query.getStringField(0, ""));
    query.finalize();
    statement.finalize();
    return value;
  } DBM_CATCH_RETURN("db err", std::string())
}

int DBManager::writeSysValue(const char* key, const std::string& value) {
  try {
    Transaction transaction(*this);
    // Updates first and inserts only when no row has the key, so the first write adds the row and
    // later writes change it in place. Both paths return 0.
    const int updated = dbm::execBound(*db_, "UPDATE t_sys SET val = ?1 WHERE \"key\" = ?2;", value, key);
    if (updated == 0) dbm::execBound(*db_, "INSERT INTO t_sys (\"key\", val) VALUES (?1, ?2);", key, value);
    transaction.commit();
    return 0;
  } DBM_CATCH_RETURN("db err", -1)
}

// The sql must take the id as ?1 and the code as ?2. Returns 0 on a match, 1 when no row matches
// and -1 on a database error.
int DBManager::checkLock(const char* sql, int id, const std::string& code) {
  try {
    CppSQLite3Statement statement = db_->compileStatement(sql);
    dbm::bindAll(statement, id, code);
    const bool match = hasRow(statement);
    statement.finalize();
    return match ? 0 : 1;
  } DBM_CATCH_RETURN("db err", -1)
}

// Binds the code to ?1 and the id to ?2, the reverse of checkLock, so the sql must number them
// that way. Returns 0 even when no row has the id.
int DBManager::setLock(const char* sql, int id, const std::string& code) {
  try {
    dbm::execBound(*db_, sql, code, id);
    return 0;
  } DBM_CATCH_RETURN("db err", -1)
}

// A setting that was never written reads as the empty text and so parses to 0.
int DBManager::isEnabledSpamFilter() { return parseNumber(readSysValue("spam_filter")); }

int DBManager::setEnabledSpamFilter(int enabled) { return writeSysValue("spam_filter", std::to_string(enabled)); }

// Parsed the same way: an unset threshold reads as 0.
int DBManager::getSpamFilterThreshold() { return parseNumber(readSysValue("spam_filter_threshold")); }

// Any stored code, however short, counts as a lock.
bool DBManager::hasScreenLock() { return !readSysValue("screen_lock").empty(); }

int DBManager::setScreenLock(const std::string& code) { return writeSysValue("screen_lock", code); }

// Codes compare byte for byte (the columns have no collation); a NULL code never matches.
int DBManager::validScreenLock(const std::string& code) {
  // The key is fixed; parameter 1 (the id of the other two checks) is left unused.
  return checkLock("SELECT 1 FROM t_sys WHERE \"key\" = 'screen_lock' AND val = ?2 LIMIT 1;", 0, code);
}

int DBManager::setFolderLock(int folderId, const std::string& code) {
  return setLock("UPDATE t_folder SET pwd = ?1 WHERE id = ?2;", folderId, code);
}

int DBManager::validFolderLock(int folderId, const std::string& code) {
  return checkLock("SELECT 1 FROM t_folder WHERE id = ?1 AND pwd = ?2 LIMIT 1;", folderId, code);
}

int DBManager::setABookGroupLock(int groupId, const std::string& code) {
  return setLock("UPDATE t_contact_group SET pwd = ?1 WHERE id = ?2;", groupId, code);
}

int DBManager::validABookGroupLock(int groupId, const std::string& code) {
  return checkLock("SELECT 1 FROM t_contact_group WHERE id = ?1 AND pwd = ?2 LIMIT 1;", groupId, code);
}

// ---- IMAP tasks ----

int DBManager::getAllImapTask(int accountId, std::list<ImapTaskRecord*>& tasks) {
  // Records are allocated here and their raw pointers go into the list; deleting them falls to the
  // caller.
  tasks.clear();
  // Preparing lets its exception pass; reading the rows is caught.
  CppSQLite3Statement statement = db_->compileStatement(
      "SELECT id, priority, retyrNum, task_type, account_id, folder_id, email_id, uid, ext FROM t_imap_task "
      "WHERE account_id = ?1 ORDER BY priority DESC, id ASC;");
  try {
    dbm::bindAll(statement, accountId);
    CppSQLite3Query query = statement.execQuery();
    // Rows come highest priority first, and equal priorities come in ascending id. Records read
    // before an error stay in the list.
    while (!query.eof()) {
      // The record stays in a unique_ptr until its row is read, so a read that throws frees it
      // instead of leaving it unowned.
      auto task = std::make_unique<ImapTaskRecord>();
      dbm::RowReader(query) >> task->id >> task->priority >> task->retryNum >> task->task_type >> task->account_id >>
          task->folder_id >> task->email_id >> task->uid >> task->ext;
      tasks.push_back(task.release());
      query.nextRow();
    }
    query.finalize();
    statement.finalize();
  } catch (const CppSQLite3Exception& e) {
    LOG_ERROR("getAllImapTask error, errcode : %d  msg: %s", e.errorCode(), e.errorMessage());
  }
  // Returns 0 after success and after a caught error alike.
  return 0;
}

int DBManager::addImapTask(ImapTaskRecord& task) {
  try {
    CppSQLite3Statement statement = db_->compileStatement(
        "INSERT INTO t_imap_task (task_type, priority, retyrNum, account_id, folder_id, email_id, uid, ext) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);");
    dbm::bindAll(statement, task.task_type, task.priority, task.retryNum, task.account_id, task.folder_id,
                 task.email_id, task.uid, task.ext);
    const int id = dbm::insertRow(statement);
    // task.id is set only when a row was added. The call then returns 1; it returns 0 when no row
    // was added.
    if (id == 0) return 0;
    task.id = id;
    return 1;
  } DBM_CATCH_RETURN("addImapTask err", -1)
}

int DBManager::updateImapTaskRetries(int taskId, int retryNum) {
  // A non-positive id returns 0 without a query, the same result as success.
  if (taskId <= 0) return 0;
  try {
    dbm::execBound(*db_, "UPDATE t_imap_task SET retyrNum = ?1 WHERE id = ?2;", retryNum, taskId);
    return 0;
  } DBM_CATCH_RETURN("updateImapTaskRetries err", -1)
}

int DBManager::deleteImapTask(int taskId) {
  // As in updateImapTaskRetries, a non-positive id is skipped, and an id with no row also returns
  // 0.
  if (taskId <= 0) return 0;
  try {
    dbm::execBound(*db_, "DELETE FROM t_imap_task WHERE id = ?1;", taskId);
    return 0;
  } DBM_CATCH_RETURN("deleteImapTask err", -1)
}
