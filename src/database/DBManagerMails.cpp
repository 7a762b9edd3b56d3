// Mails and their attachments in main.db.
#include <algorithm>
#include <iterator>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "database/DBManagerInternal.h"
#include "runtime/Logger.h"

namespace {

// Every stored column of a mail but risk, in table order; body_text and cuid come last.
constexpr const char* kMailSelect =
    "SELECT id, account_id, folder_id, subject, \"from\", \"to\", cc, bcc, date, size, message_id, priority, "
    "flag, body, comment, hasattach, isread, encrypted, signed, receipt_wanted, receipt_done, create_date, "
    "send_time, type, uid, done, source_file, tag, istop, tag_id, body_text, cuid FROM t_email ";

// Reads a row of kMailSelect. Without `withBody` the record keeps its body and body_text; without
// `withCuid` its cuid.
void readMail(CppSQLite3Query& query, MailRecord& mail, bool withBody, bool withCuid) {
  // Fields are read strictly in kMailSelect's column order, so adding or moving a column means
  // changing the SELECT text, this chain and isMailColumn together. Body is the fourteenth column
  // and body_text the thirty-first.
  dbm::RowReader row(query);
  row >> mail.id >> mail.account_id >> mail.folder_id >> mail.subject >> mail.from >> mail.to >> mail.cc >>
      mail.bcc >> mail.date >> mail.size >> mail.message_id >> mail.priority >> mail.flag;
  if (withBody) {
    row >> mail.body;
  } else {
    // Skipping instead of reading keeps every later field on its own column, and the record's
    // existing body stays as it was.
    row.skip();
  }
  row >> mail.comment >> mail.hasattach >> mail.isread >> mail.encrypted >> mail.issigned >> mail.receipt_wanted >>
      mail.receipt_done >> mail.create_date >> mail.send_time >> mail.type >> mail.uid >> mail.done >>
      mail.source_file >> mail.tag >> mail.istop >> mail.tag_id;
  if (withBody) {
    row >> mail.body_text;
  } else {
    row.skip();
  }
  // Cuid is the last selected column, so not reading it shifts nothing else. The column is still
  // fetched, only ignored.
  if (withCuid) row >> mail.cuid;
}

// The columns a keyword search may name ("attach" stands for the attachment names).
bool isMailColumn(const std::string& name) {
  // Only an exact, case-sensitive match against this list lets keywordCondition splice a caller's
  // column name into SQL text. It includes "risk", which kMailSelect does not read but can still
  // be searched.
  static const char* const kColumns[] = {
      "id", "account_id", "folder_id", "subject", "from", "to", "cc", "bcc", "date", "size", "message_id",
      "priority", "flag", "body", "comment", "hasattach", "isread", "encrypted", "signed", "receipt_wanted",
      "receipt_done", "create_date", "send_time", "type", "uid", "done", "source_file", "tag", "istop",
      "tag_id", "body_text", "cuid", "risk"};
  return std::any_of(std::begin(kColumns), std::end(kColumns), [&name](const char* column) { return name == column; });
}

// Binds the 28 stored columns that saveMailInfo writes, in order, to the parameters 1 to 28.
void bindMailColumns(CppSQLite3Statement& statement, const MailRecord& m) {
  dbm::bindAll(statement, m.account_id, m.folder_id, m.subject, m.from, m.to, m.cc, m.bcc, m.date, m.size,
               m.message_id, m.priority, m.flag, m.body, m.comment, m.hasattach, m.isread, m.encrypted, m.issigned,
               m.receipt_wanted, m.receipt_done, m.create_date, m.send_time, m.type, m.uid, m.done, m.source_file,
               m.body_text, m.cuid);
}

}  // namespace

// Builds one WHERE fragment in which every term tests the same parameter ?1. For example,
// {"subject", "bogus", "attach"} with matchAll false gives the subject LIKE term, then " or ",
// then the attachment IN term. "bogus" is dropped.
std::string dbm::keywordCondition(const std::vector<std::string>& columns, bool matchAll) {
  std::string condition;
  for (const std::string& column : columns) {
    std::string term;
    // "attach" is tested before isMailColumn because it is not a t_email column at all. Inline
    // attachments and rows without a mail id never match.
    if (column == "attach") {
      // The mails with a matching name are gathered once per search: a test per mail would walk the
      // whole attachment table for every mail, as nothing indexes it by mail.
      term = "t_email.id IN (SELECT email_id FROM t_email_attachment WHERE email_id IS NOT NULL AND is_inline = 0 "
             "AND name LIKE ?1 ESCAPE '\\')";
    } else if (isMailColumn(column)) {
      // The name has already passed isMailColumn, and the double quotes keep "from" and "to" valid
      // as column names.
      term = "t_email.\"" + column + "\" LIKE ?1 ESCAPE '\\'";
    } else {
      // Unknown names are dropped without error, so a list made only of unknown names yields an
      // empty string, which searchEmail reads as "nothing can match".
      continue;
    }
    // The joiner goes only between terms, so a single term has no leading " and " or " or ".
    if (!condition.empty()) condition += matchAll ? " and " : " or ";
    condition += term;
  }
  return condition;
}

// Only the mail id selects the row; the account and folder arguments are ignored. Id 0 returns 0
// without touching the database.
int DBManager::setMailInfoDoneFlag(int /*accountId*/, int /*folderId*/, int mailId, int done) {
  if (mailId == 0) return 0;
  try {
    return dbm::execBound(*db_, "UPDATE t_email SET done = ?1 WHERE id = ?2;", done, mailId);
  } DBM_CATCH_RETURN("db insert error", -1)
}

int DBManager::saveMailInfo(const MailRecord& mail) {
  // A uid of "0" is only logged; the record is still saved below.
  if (mail.uid == "0") LOG_WARN("%s() mail is uid == '0', id:%d", "DBManager::saveMailInfo", mail.id);
  try {
    // Received headers arrive by the thousand: both statements stay compiled on the connection.
    if (mail.id != 0) {
      // A nonzero id means an existing row: all 28 columns are rewritten, with the id bound as
      // ?29. Istop, tag, tag_id and risk are not in the SET list, so they keep their stored
      // values.
      const int changed = db_->execCachedDML(
          "UPDATE t_email SET account_id = ?1, folder_id = ?2, subject = ?3, \"from\" = ?4, \"to\" = ?5, "
          "cc = ?6, bcc = ?7, date = ?8, size = ?9, message_id = ?10, priority = ?11, flag = ?12, body = ?13, "
          "comment = ?14, hasattach = ?15, isread = ?16, encrypted = ?17, signed = ?18, receipt_wanted = ?19, "
          "receipt_done = ?20, create_date = ?21, send_time = ?22, type = ?23, uid = ?24, done = ?25, "
          "source_file = ?26, body_text = ?27, cuid = ?28 WHERE id = ?29;",
          [&mail](CppSQLite3Statement& statement) {
            bindMailColumns(statement, mail);
            statement.bind(29, mail.id);
          });
      // No row of that id (it was never committed, or is gone): nothing was stored.
      if (changed == 0) {
        LOG_ERROR("%s() no row of mail %d to update (uid %s)", "DBManager::saveMailInfo", mail.id, mail.uid.c_str());
        return -1;
      }
      return mail.id;
    }
    // execCachedDML writes the new row's id through this out parameter after the insert.
    std::int64_t id = 0;
    db_->execCachedDML(
        "INSERT INTO t_email (account_id, folder_id, subject, \"from\", \"to\", cc, bcc, date, size, message_id, "
        "priority, flag, body, comment, hasattach, isread, encrypted, signed, receipt_wanted, receipt_done, "
        "create_date, send_time, type, uid, done, source_file, body_text, cuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28);",
        [&mail](CppSQLite3Statement& statement) { bindMailColumns(statement, mail); }, &id);
    // Returns the id that SQLite assigned to the new row, so callers can store it in the record
    // for later updates.
    return static_cast<int>(id);
  } DBM_CATCH_RETURN("db insert error", -1)
}

// A record without an id is a new mail and takes saveMailInfo's insert path.
int DBManager::saveDownloadedMail(const MailRecord& mail) {
  // Flag, comment, isread, receipt_done, istop, tag and tag_id are left out of the SET list. The
  // "done IS NOT 5" guard keeps a removal marker left by deleteEmail from being filled in again.
  if (mail.id == 0) return saveMailInfo(mail);
  try {
    // The marks, comment, tag and read-receipt answer of a known mail are the user's (they may have
    // changed while the message was downloaded): only what the message itself says is written, and
    // a removal marker stays one.
    const int changed = db_->execCachedDML(
        "UPDATE t_email SET account_id = ?1, folder_id = ?2, subject = ?3, \"from\" = ?4, \"to\" = ?5, cc = ?6, "
        "bcc = ?7, date = ?8, size = ?9, message_id = ?10, priority = ?11, body = ?12, hasattach = ?13, "
        "encrypted = ?14, signed = ?15, receipt_wanted = ?16, create_date = ?17, "
        "send_time = ?18, type = ?19, uid = ?20, done = ?21, source_file = ?22, body_text = ?23, cuid = ?24 "
        "WHERE id = ?25 AND done IS NOT 5;",
        [&mail](CppSQLite3Statement& statement) {
          dbm::bindAll(statement, mail.account_id, mail.folder_id, mail.subject, mail.from, mail.to, mail.cc,
                       mail.bcc, mail.date, mail.size, mail.message_id, mail.priority, mail.body, mail.hasattach,
                       mail.encrypted, mail.issigned, mail.receipt_wanted, mail.create_date, mail.send_time,
                       mail.type, mail.uid, mail.done, mail.source_file, mail.body_text, mail.cuid, mail.id);
        });
    // The row existed, was not a marker, and now holds the downloaded content.
    if (changed > 0) return mail.id;
    // Nothing changed, so this lookup tells a removal marker (the row exists, but done was 5) from
    // an id with no row at all.
    CppSQLite3Statement statement = db_->compileStatement("SELECT count(*) FROM t_email WHERE id = ?1;");
    dbm::bindAll(statement, mail.id);
    CppSQLite3Query query = statement.execQuery();
    // Any surviving row here must have failed only the done guard, because the id matched.
    const bool marker = !query.eof() && query.getIntField(0) > 0;
    query.finalize();
    statement.finalize();
    // Returns 0, not the id, to tell the caller the mail stays removed.
    if (marker) return 0;
    LOG_ERROR("%s() no row of mail %d to update (uid %s)", "DBManager::saveDownloadedMail", mail.id,
              mail.uid.c_str());
    return -1;
  } DBM_CATCH_RETURN("db update error", -1)
}

int DBManager::setMailComment(int mailId, const std::string& comment) {
  try {
    // Returns execBound's result as it is. The failure value given here is 0, unlike the -1 of
    // setMailRead.
    return dbm::execBound(*db_, "UPDATE t_email SET comment = ?1 WHERE id = ?2;", comment, mailId);
  } DBM_CATCH_RETURN("set mail comment", 0)
}

int DBManager::setMailBodyText(int mailId, const std::string& bodyText) {
  try {
    return dbm::execBound(*db_, "UPDATE t_email SET body_text = ?1 WHERE id = ?2;", bodyText, mailId);
  } DBM_CATCH_RETURN("set mail bodyText", 0)
}

int DBManager::setMailRead(int mailId, bool read, int flag) {
  try {
    // The bool is stored as 1 or 0. The flag is written exactly as passed; it is not merged with
    // the stored bits.
    return dbm::execBound(*db_, "UPDATE t_email SET isread = ?1, flag = ?2 WHERE id = ?3;", read ? 1 : 0, flag,
                          mailId);
  } DBM_CATCH_RETURN("set mail read", -1)
}

int DBManager::setMailFlag(int mailId, bool starred, int flag) {
  try {
    // The starred state is stored in istop, the same column that batchUpdateFlag and
    // updateMailExtInfo write.
    return dbm::execBound(*db_, "UPDATE t_email SET istop = ?1, flag = ?2 WHERE id = ?3;", starred ? 1 : 0, flag,
                          mailId);
  } DBM_CATCH_RETURN("set mail top", -1)
}

// One compiled statement is rebound and run per mail inside one transaction. Commit is reached
// only after every mail's update has run. Ids with no row change nothing and raise no error. An
// empty vector commits nothing and returns 0.
int DBManager::batchUpdateFlag(const std::vector<MailRecord>& mails) {
  try {
    Transaction transaction(*this);
    CppSQLite3Statement statement =
        db_->compileStatement("UPDATE t_email SET isread = ?1, istop = ?2, flag = ?3 WHERE id = ?4;");
    for (const MailRecord& mail : mails) {
      dbm::bindAll(statement, mail.isread, mail.istop, mail.flag, mail.id);
      statement.execDML();
    }
    statement.finalize();
    transaction.commit();
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Attachment rows are removed first, matched by mail id alone. The mail row must also match the
// account and folder. Both deletes share one transaction.
int DBManager::deleteEmailWithData(int accountId, int folderId, int mailId) {
  try {
    Transaction transaction(*this);
    dbm::execBound(*db_, "DELETE FROM t_email_attachment WHERE email_id = ?1;", mailId);
    dbm::execBound(*db_, "DELETE FROM t_email WHERE account_id = ?1 AND folder_id = ?2 AND id = ?3;", accountId,
                   folderId, mailId);
    transaction.commit();
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Unlike deleteEmailWithData, this keeps the t_email row, so later syncs can see the uid was
// removed.
int DBManager::deleteEmail(int accountId, int folderId, int mailId) {
  try {
    Transaction transaction(*this);
    // Attachments go by mail id alone, while the marker update below also requires the account and
    // folder to match.
    dbm::execBound(*db_, "DELETE FROM t_email_attachment WHERE email_id = ?1;", mailId);
    // The row stays as a removal marker: state 5, the deleted bit, its ids, uid and marks.
    dbm::execBound(*db_,
                   "UPDATE t_email SET done = 5, flag = ifnull(flag, 0) | 8, subject = NULL, \"from\" = NULL, "
                   "\"to\" = NULL, cc = NULL, bcc = NULL, date = NULL, size = NULL, message_id = NULL, "
                   "priority = NULL, body = NULL, comment = NULL, hasattach = NULL, isread = NULL, encrypted = NULL, "
                   "signed = NULL, receipt_wanted = NULL, receipt_done = NULL, create_date = NULL, send_time = NULL, "
                   "type = NULL, source_file = NULL, body_text = NULL, cuid = NULL "
                   "WHERE account_id = ?1 AND folder_id = ?2 AND id = ?3;",
                   accountId, folderId, mailId);
    // Commit makes the attachment removal and the marker together. In the marker, ifnull turns a
    // NULL flag into 0 before bit 8 is set: a flag of 3 becomes 11, and NULL becomes 8. Id,
    // account_id, folder_id, uid, istop, tag, tag_id and risk are kept.
    transaction.commit();
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

// Results are appended to `mails`; nothing is cleared. An empty keyword skips the text test and
// returns every non-marker mail in scope.
int DBManager::searchEmail(int accountId, int folderId, const std::string& keyword,
                           const std::vector<std::string>& columns, bool matchAll, std::vector<MailRecord>& mails) {
  try {
    // Only fixed fragments join the text; the keyword, account and folder are parameters 1 to 3.
    // The keyword test comes first: done lies behind the body, and most rows fail before it.
    const std::string condition = keyword.empty() ? std::string() : dbm::keywordCondition(columns, matchAll);
    // Returns 0 with `mails` unchanged.
    if (!keyword.empty() && condition.empty()) return 0;  // no searchable column named: nothing matches
    std::string sql = std::string(kMailSelect) + "WHERE ";
    if (!condition.empty()) sql += "(" + condition + ") AND ";
    // An account or folder of 0 adds no filter, so that level is searched across all values.
    if (accountId != 0) sql += "account_id = ?2 AND ";
    if (folderId != 0) sql += "folder_id = ?3 AND ";
    // Rows that deleteEmail turned into removal markers never appear in results.
    sql += "done IS NOT 5;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    // Every keyword term refers to ?1, so one binding serves them all. If a filter is left out,
    // its parameter number is simply never bound.
    if (!condition.empty()) statement.bind(1, dbm::containsPattern(keyword).c_str());
    if (accountId != 0) statement.bind(2, accountId);
    if (folderId != 0) statement.bind(3, folderId);
    CppSQLite3Query query = statement.execQuery();
    dbm::appendRows(query, mails, [](CppSQLite3Query& row, MailRecord& mail) {
      // Search results carry the body and body_text but not the cuid.
      readMail(row, mail, true, false);
    });
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db searchEmail error", -1)
}

// Appends an index entry per mail of the folder; the account argument is ignored. Removal markers
// are included, since no done filter is applied.
int DBManager::queryMailIndexByFolder(int /*accountId*/, int folderId, std::vector<MailRecord>& mails) {
  ScopeTimer timer("DBManager::queryMailIndexByFolder");
  try {
    // Records are large: reserve once instead of moving all of them on every growth.
    CppSQLite3Statement count = db_->compileStatement("SELECT count(*) FROM t_email WHERE folder_id = ?1;");
    dbm::bindAll(count, folderId);
    CppSQLite3Query counted = count.execQuery();
    // The count covers every row of the folder and is added to the current size, so appending
    // never reallocates midway.
    if (!counted.eof()) mails.reserve(mails.size() + static_cast<std::size_t>(counted.getIntField(0)));
    counted.finalize();
    count.finalize();

    CppSQLite3Statement statement = db_->compileStatement(dbm::kFolderIndexQuery);
    dbm::bindAll(statement, folderId);
    CppSQLite3Query query = statement.execQuery();
    dbm::appendRows(query, mails, [](CppSQLite3Query& row, MailRecord& mail) {
      // The fields must follow the column order of dbm::kFolderIndexQuery: id, uid, done, isread,
      // cuid.
      dbm::RowReader(row) >> mail.id >> mail.uid >> mail.done >> mail.isread >> mail.cuid;
    });
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Streams a folder's index to `visit`, newest date first, without building a vector. Removal
// markers are included.
int DBManager::queryMailIndexByFolder(int /*accountId*/, int folderId,
                                      const std::function<void(const MailIndexRow&)>& visit) {
  ScopeTimer timer("DBManager::queryMailIndexByFolder");
  try {
    CppSQLite3Statement statement = db_->compileStatement(
        "SELECT id, uid, done, isread, cuid, source_file FROM t_email WHERE folder_id = ?1 ORDER BY date DESC;");
    dbm::bindAll(statement, folderId);
    CppSQLite3Query query = statement.execQuery();
    // One row object is reused for every visit, so its fields are overwritten on the next row. The
    // visitor must copy anything it keeps.
    MailIndexRow row;
    while (!query.eof()) {
      dbm::RowReader(query) >> row.id >> row.uid >> row.done >> row.isread >> row.cuid >> row.source_file;
      visit(row);
      query.nextRow();
    }
    query.finalize();
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Streams id, isread and istop for each mail of the folder, markers included, in no stated order.
int DBManager::queryMailFlagsByFolder(int folderId, const std::function<void(int id, int isread, int istop)>& visit) {
  try {
    CppSQLite3Statement statement = db_->compileStatement("SELECT id, isread, istop FROM t_email WHERE folder_id = ?1;");
    dbm::bindAll(statement, folderId);
    CppSQLite3Query query = statement.execQuery();
    while (!query.eof()) {
      // The values are reset to 0 for each row before they are read.
      int id = 0;
      int isread = 0;
      int istop = 0;
      dbm::RowReader(query) >> id >> isread >> istop;
      visit(id, isread, istop);
      query.nextRow();
    }
    query.finalize();
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Counts mails whose source_file ends with fileName. substr with a negative start of -length takes
// the last length characters, so "a.eml" matches "dir/a.eml" and also "xa.eml". Rows with a NULL
// source_file never match.
int DBManager::countMailsNamingFile(const std::string& fileName) {
  // An empty name returns -1 without running the query.
  if (fileName.empty()) return -1;
  try {
    CppSQLite3Statement statement =
        db_->compileStatement("SELECT count(*) FROM t_email WHERE substr(source_file, -length(?1)) = ?1;");
    dbm::bindAll(statement, fileName);
    CppSQLite3Query query = statement.execQuery();
    const int count = query.eof() ? 0 : query.getIntField(0);
    query.finalize();
    statement.finalize();
    return count;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Reads at most one row, always including its cuid. If no row has the id, the method still returns
// 0 and `mail` is left untouched.
int DBManager::queryMailByID(int mailId, MailRecord& mail, bool withBody) {
  try {
    const std::string sql = std::string(kMailSelect) + "WHERE id = ?1 LIMIT 1;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    dbm::bindAll(statement, mailId);
    CppSQLite3Query query = statement.execQuery();
    if (!query.eof()) readMail(query, mail, withBody, true);
    query.finalize();
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Appends every row of the account and folder, markers included, without body or body_text.
int DBManager::queryMailsByFolder(int accountId, int folderId, std::vector<MailRecord>& mails) {
  try {
    const std::string sql = std::string(kMailSelect) + "WHERE account_id = ?1 AND folder_id = ?2;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    dbm::bindAll(statement, accountId, folderId);
    CppSQLite3Query query = statement.execQuery();
    dbm::appendRows(query, mails, [](CppSQLite3Query& row, MailRecord& mail) { readMail(row, mail, false, true); });
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

// Ids are handled in chunks of 500: 1200 ids run three statements, for 500, 500 and 200 ids. Rows
// come back in the database's order, not the order of `ids`. An empty vector runs nothing and
// returns 0.
int DBManager::queryMailsByIds(const std::vector<int>& ids, std::vector<MailRecord>& mails) {
  // One statement per chunk keeps the bound parameters well below the library's limit.
  constexpr std::size_t kChunk = 500;
  try {
    for (std::size_t first = 0; first < ids.size(); first += kChunk) {
      const std::size_t count = std::min(kChunk, ids.size() - first);
      std::string sql = std::string(kMailSelect) + "WHERE id IN (";
      // Anonymous "?" placeholders are numbered 1 to count in order, which the bind loop below
      // relies on.
      for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
      sql += ");";
      CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
      for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), ids[first + i]);
      CppSQLite3Query query = statement.execQuery();
      dbm::appendRows(query, mails, [](CppSQLite3Query& row, MailRecord& mail) { readMail(row, mail, false, true); });
      statement.finalize();
    }
    return 0;
  } DBM_CATCH_RETURN("db query error", -1)
}

namespace {

// The column order here must match readAttachment's read chain.
constexpr char kAttachmentSelect[] =
    "SELECT id, account_id, folder_id, email_id, name, size, suffix, content_id, is_inline, base64str, \"index\" "
    "FROM t_email_attachment ";

void readAttachment(CppSQLite3Query& row, AttachRecord& a) {
  dbm::RowReader(row) >> a.id >> a.account_id >> a.folder_id >> a.email_id >> a.name >> a.size >> a.suffix >>
      a.content_id >> a.is_inline >> a.base64str >> a.index;
}

}  // namespace

// Appends the mail's attachments, including inline ones; the account and folder must also match.
int DBManager::getAttachments(int accountId, int folderId, int mailId, std::vector<AttachRecord>& attachments) {
  try {
    const std::string sql = std::string(kAttachmentSelect) + "WHERE account_id = ?1 AND folder_id = ?2 AND email_id = ?3;";
    CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
    dbm::bindAll(statement, accountId, folderId, mailId);
    CppSQLite3Query query = statement.execQuery();
    dbm::appendRows(query, attachments, readAttachment);
    statement.finalize();
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

int DBManager::deleteAttachments(int mailId) {
  try {
    // Removes every attachment row of the mail, whatever its account or folder, and returns
    // execBound's result.
    return dbm::execBound(*db_, "DELETE FROM t_email_attachment WHERE email_id = ?1;", mailId);
  } DBM_CATCH_RETURN("db err", -1)
}

namespace {

// "?1,?2,…" after `first` placeholders already used, for `count` values.
std::string placeholders(std::size_t first, std::size_t count) {
  std::string list;
  // Numbers continue after `first`. For example, placeholders(2, 3) gives "?3,?4,?5" and
  // placeholders(0, 2) gives "?1,?2".
  for (std::size_t i = 0; i < count; ++i) list += (i == 0 ? "?" : ",?") + std::to_string(first + i + 1);
  return list;
}

// Bound parameters stay well below the library's limit.
constexpr std::size_t kIdChunk = 500;

}  // namespace

// ?1 and ?2 carry the account and folder, so the chunk's mail ids start at parameter 3. A full
// chunk uses parameters 3 to 502.
int DBManager::getAttachmentsOfMails(int accountId, int folderId, const std::vector<int>& mailIds,
                                     std::vector<AttachRecord>& attachments) {
  try {
    for (std::size_t first = 0; first < mailIds.size(); first += kIdChunk) {
      const std::size_t count = std::min(kIdChunk, mailIds.size() - first);
      const std::string sql = std::string(kAttachmentSelect) + "WHERE account_id = ?1 AND folder_id = ?2 AND email_id IN (" +
                              placeholders(2, count) + ");";
      CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
      dbm::bindAll(statement, accountId, folderId);
      for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 3), mailIds[first + i]);
      CppSQLite3Query query = statement.execQuery();
      dbm::appendRows(query, attachments, readAttachment);
      statement.finalize();
    }
    return 0;
  } DBM_CATCH_RETURN("db error", -1)
}

int DBManager::deleteAttachmentsOfMails(const std::vector<int>& mailIds) {
  try {
    int deleted = 0;
    for (std::size_t first = 0; first < mailIds.size(); first += kIdChunk) {
      const std::size_t count = std::min(kIdChunk, mailIds.size() - first);
      // This statement has no other parameters, so numbering starts at ?1.
      const std::string sql = "DELETE FROM t_email_attachment WHERE email_id IN (" + placeholders(0, count) + ");";
      CppSQLite3Statement statement = db_->compileStatement(sql.c_str());
      for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), mailIds[first + i]);
      // The total is the sum of the rows deleted by every chunk.
      deleted += statement.execDML();
      statement.finalize();
    }
    return deleted;
  } DBM_CATCH_RETURN("db err", -1)
}

// Each attachment has its own try block, so one failure is logged and the rest are still written.
// The method returns -1 if any attachment failed, otherwise 0. A zero id inserts a new row, and
// the new id is not reported back.
int DBManager::saveAttachment(const std::vector<AttachRecord>& attachments) {
  int result = 0;
  for (const AttachRecord& a : attachments) {
    try {
      if (a.id != 0) {
        dbm::execBound(*db_,
                       "UPDATE t_email_attachment SET account_id = ?1, folder_id = ?2, email_id = ?3, name = ?4, "
                       "size = ?5, suffix = ?6, content_id = ?7, is_inline = ?8, base64str = ?9, \"index\" = ?10 "
                       "WHERE id = ?11;",
                       a.account_id, a.folder_id, a.email_id, a.name, a.size, a.suffix, a.content_id, a.is_inline,
                       a.base64str, a.index, a.id);
      } else {
        dbm::execBound(*db_,
                       "INSERT INTO t_email_attachment (account_id, folder_id, email_id, name, size, suffix, "
                       "content_id, is_inline, base64str, \"index\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);",
                       a.account_id, a.folder_id, a.email_id, a.name, a.size, a.suffix, a.content_id, a.is_inline,
                       a.base64str, a.index);
      }
    } catch (const CppSQLite3Exception& e) {
      LOG_ERROR("db error, errcode : %d  msg: %s", e.errorCode(), e.errorMessage());
      result = -1;
    }
  }
  return result;
}

int DBManager::updateUid(int mailId, const std::string& uid) {
  try {
    // Returns 0 whether or not a row had that id.
    dbm::execBound(*db_, "UPDATE t_email SET uid = ?1 WHERE id = ?2;", uid, mailId);
    return 0;
  } DBM_CATCH_RETURN("updateUid err", -1)
}

int DBManager::updateMailExtInfo(const MailRecord& mail) {
  try {
    // Only size, flag, isread and istop are written. The call returns 0 even when no row matched.
    dbm::execBound(*db_, "UPDATE t_email SET size = ?1, flag = ?2, isread = ?3, istop = ?4 WHERE id = ?5;", mail.size,
                   mail.flag, mail.isread, mail.istop, mail.id);
    return 0;
  } DBM_CATCH_RETURN("updateUid err", -1)
}

// Returns 1 and sets `risk` only when the row exists and its risk is not NULL. It returns 0
// otherwise, leaving `risk` as the caller gave it.
int DBManager::getEmailRiskValue(int mailId, int& risk) {
  try {
    CppSQLite3Statement statement =
        db_->compileStatement("SELECT risk FROM t_email WHERE id = ?1 AND risk IS NOT NULL LIMIT 1;");
    dbm::bindAll(statement, mailId);
    CppSQLite3Query query = statement.execQuery();
    int found = 0;
    if (!query.eof()) {
      risk = query.getIntField(0);
      found = 1;
    }
    query.finalize();
    statement.finalize();
    return found;
  } DBM_CATCH_RETURN("db query error", -1)
}

int DBManager::setEmailRiskValue(int mailId, int risk) {
  try {
    // Writes the risk value that getEmailRiskValue reads back.
    return dbm::execBound(*db_, "UPDATE t_email SET risk = ?1 WHERE id = ?2;", risk, mailId);
  } DBM_CATCH_RETURN("db insert error", -1)
}
