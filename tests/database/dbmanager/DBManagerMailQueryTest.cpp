// Mail and attachment queries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DBManagerTestSupport.h"
#include "database/DBManagerInternal.h"

namespace {

using dbtest::scalarInt;
using dbtest::scalarText;

// Each test works on db_, which openCurrent has opened after the base fixture's setup.
class MailQueryTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    openCurrent();
  }
  DBManager& db() { return *db_; }

  // Saves a mail for account 2 whose uid, cuid and bodies are derived from the subject, so
  // distinct subjects give distinct rows. Tests take the saveMailInfo result as the row id; for
  // example, store("one") gives uid "u-one" and body_text "body of one".
  int store(const std::string& subject, int folderId = 1, const std::string& date = "2024-01-01 10:00:00") {
    MailRecord mail;
    mail.account_id = 2;
    mail.folder_id = folderId;
    mail.subject = subject;
    mail.from = "Alice <alice@example.com>";
    mail.date = date;
    mail.uid = "u-" + subject;
    mail.done = 1;
    mail.body = "<p>body of " + subject + "</p>";
    mail.body_text = "body of " + subject;
    mail.cuid = "c-" + subject;
    return db().saveMailInfo(mail);
  }

  // Searches account 2 and answers the subjects in result order; folderId 0 searches every folder.
  // A non-zero status fails the calling test through EXPECT_EQ, not through the return value.
  std::vector<std::string> search(const std::string& keyword, std::vector<std::string> columns = {"subject"},
                                  bool matchAll = false, int folderId = 0) {
    std::vector<MailRecord> mails;
    EXPECT_EQ(db().searchEmail(2, folderId, keyword, columns, matchAll, mails), 0);
    std::vector<std::string> subjects;
    for (const MailRecord& m : mails) subjects.push_back(m.subject);
    return subjects;
  }
};

using Subjects = std::vector<std::string>;

// saveMailInfo on a record that carries an id updates that row. Tag, pin and risk, which are set
// through their own setters, survive even though the saved record has istop 0 and an empty tag.
TEST_F(MailQueryTest, SaveInsertsThenUpdatesKeepingTheMarks) {
  const int id = store("first");
  EXPECT_GT(id, 0);
  ASSERT_EQ(db().setMailTag(id, "重要", 1), 1);
  ASSERT_EQ(db().setMailFlag(id, true, 4), 1);
  ASSERT_EQ(db().setEmailRiskValue(id, 3), 1);
  MailRecord mail;
  // Reading the row with its body fills mail.id, so the next save is an update.
  ASSERT_EQ(db().queryMailByID(id, mail, true), 0);
  mail.subject = "changed";
  mail.istop = 0;
  mail.tag = "";
  EXPECT_EQ(db().saveMailInfo(mail), id);
  MailRecord reread;
  db().queryMailByID(id, reread, true);
  EXPECT_EQ(reread.subject, "changed");
  EXPECT_EQ(reread.tag, "重要");
  EXPECT_EQ(reread.tag_id, 1);
  EXPECT_EQ(reread.istop, 1);
  int risk = 0;
  EXPECT_EQ(db().getEmailRiskValue(id, risk), 1);
  EXPECT_EQ(risk, 3);
}

// An update of a row that does not exist stores nothing, so it must not answer an id: a mail
// announced under it would have no row.
TEST_F(MailQueryTest, AnUpdateOfAMissingRowFails) {
  const int id = store("gone");
  // deleteEmailWithData removes the row outright, unlike deleteEmail's marker; the count of 0
  // below depends on it.
  ASSERT_EQ(db().deleteEmailWithData(2, 1, id), 0);
  MailRecord mail;
  mail.id = id;
  mail.uid = "u-gone";
  mail.subject = "back";
  EXPECT_EQ(db().saveMailInfo(mail), -1);
  EXPECT_EQ(db().saveDownloadedMail(mail), -1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email;"), 0);
}

// A downloaded message's row: a known mail keeps its marks, comment, tag and read-receipt answer; a
// removal marker stays one; a new mail is inserted whole.
TEST_F(MailQueryTest, ADownloadWritesOnlyWhatTheMessageSays) {
  // A mail with read, flag, comment, tag and receipt set through the setters, then overwritten by
  // a downloaded copy that carries none of them.
  const int id = store("header");
  ASSERT_EQ(db().setMailRead(id, true, 1 | 4), 1);
  ASSERT_EQ(db().setMailFlag(id, true, 1 | 4), 1);
  ASSERT_EQ(db().setMailComment(id, "call back"), 1);
  ASSERT_EQ(db().setMailTag(id, "work", 7), 1);
  ASSERT_EQ(db().updateReceiptStatus(id), 1);
  MailRecord download;
  download.id = id;
  download.account_id = 2;
  download.folder_id = 1;
  download.uid = "u-header";
  download.subject = "downloaded";
  download.done = 4;
  download.source_file = "/store/m.eml";
  EXPECT_EQ(db().saveDownloadedMail(download), id);
  MailRecord row;
  ASSERT_EQ(db().queryMailByID(id, row, false), 0);
  EXPECT_EQ(std::make_pair(row.subject, row.done), std::make_pair(std::string("downloaded"), 4));
  EXPECT_EQ(row.source_file, "/store/m.eml");
  EXPECT_EQ(std::make_pair(row.isread, row.istop), std::make_pair(1, 1));
  EXPECT_EQ(row.flag, 1 | 4);
  EXPECT_EQ(row.comment, "call back");
  EXPECT_EQ(std::make_pair(row.tag, row.tag_id), std::make_pair(std::string("work"), 7));
  EXPECT_EQ(row.receipt_done, 1);

  // deleteEmail turns the row into a removal marker (done 5), so the next download must answer 0
  // and leave subject and source_file empty.
  ASSERT_EQ(db().deleteEmail(2, 1, id), 0);
  download.subject = "again";
  EXPECT_EQ(db().saveDownloadedMail(download), 0);
  ASSERT_EQ(db().queryMailByID(id, row, false), 0);
  EXPECT_EQ(row.done, 5);
  EXPECT_EQ(row.subject, "");
  EXPECT_EQ(row.source_file, "");

  // With id 0 the download is inserted as a new row, comment included, under a larger id.
  download.id = 0;
  download.comment = "new";
  const int fresh = db().saveDownloadedMail(download);
  EXPECT_GT(fresh, id);
  ASSERT_EQ(db().queryMailByID(fresh, row, false), 0);
  EXPECT_EQ(std::make_pair(row.subject, row.comment), std::make_pair(std::string("again"), std::string("new")));
}

// A uid of "0" is kept as the text "0" and is not dropped as empty.
TEST_F(MailQueryTest, UidZeroIsStored) {
  MailRecord mail;
  mail.uid = "0";
  const int id = db().saveMailInfo(mail);
  EXPECT_GT(id, 0);
  EXPECT_EQ(scalarText(*raw(), "SELECT uid FROM t_email;"), "0");
}

// Without the body flag, body, body_text and signers keep whatever the record held, while the
// other columns are overwritten. An unknown id still answers 0 and leaves the record as it was, so
// 0 does not mean the row was found.
TEST_F(MailQueryTest, QueryByIdLoadsTheBodyOnlyWhenAsked) {
  const int id = store("one");
  MailRecord mail;
  mail.body = "kept";
  mail.body_text = "kept too";
  mail.signers = "in memory";
  EXPECT_EQ(db().queryMailByID(id, mail, false), 0);
  EXPECT_EQ(mail.subject, "one");
  EXPECT_EQ(mail.body, "kept");
  EXPECT_EQ(mail.body_text, "kept too");
  EXPECT_EQ(mail.cuid, "c-one");
  EXPECT_EQ(mail.signers, "in memory");
  EXPECT_EQ(db().queryMailByID(id, mail, true), 0);
  EXPECT_EQ(mail.body, "<p>body of one</p>");
  EXPECT_EQ(mail.body_text, "body of one");
  MailRecord none;
  none.subject = "untouched";
  EXPECT_EQ(db().queryMailByID(12345, none, true), 0);
  EXPECT_EQ(none.subject, "untouched");
}

// Dates sort newest first: 2024-06 is ahead of 2023-12, which is ahead of 2023-05. The folder 2
// mail stays out, and columns outside the index, such as subject, stay empty.
TEST_F(MailQueryTest, FolderIndexIsNewestFirstWithFiveFields) {
  store("old", 1, "2023-05-01 08:00:00");
  store("new", 1, "2024-06-01 08:00:00");
  store("middle", 1, "2023-12-24 20:00:00");
  store("elsewhere", 2, "2025-01-01 00:00:00");
  std::vector<MailRecord> index;
  EXPECT_EQ(db().queryMailIndexByFolder(2, 1, index), 0);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].uid, "u-new");
  EXPECT_EQ(index[1].uid, "u-middle");
  EXPECT_EQ(index[2].uid, "u-old");
  EXPECT_EQ(index[0].cuid, "c-new");
  EXPECT_EQ(index[0].done, 1);
  EXPECT_EQ(index[0].subject, "");  // index columns only
}

// The marker keeps uid and tag, sets flag 9 and done 5, and clears subject, body and the read
// mark. It also removes the mail's attachment rows, and searches skip it.
TEST_F(MailQueryTest, DeleteLeavesATombstone) {
  const int id = store("gone");
  AttachRecord a;
  a.account_id = 2;
  a.folder_id = 1;
  a.email_id = id;
  db().saveAttachment({a});
  ASSERT_EQ(db().setMailRead(id, true, 1), 1);
  db().setMailTag(id, "t", 2);
  EXPECT_EQ(db().deleteEmail(2, 1, id), 0);
  MailRecord mail;
  db().queryMailByID(id, mail, true);
  EXPECT_EQ(mail.flag, 9);
  EXPECT_EQ(mail.done, 5);
  EXPECT_EQ(mail.uid, "u-gone");
  EXPECT_EQ(mail.tag, "t");
  EXPECT_EQ(mail.subject, "");
  EXPECT_EQ(mail.isread, 0);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email WHERE subject IS NULL AND body IS NULL;"), 1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email_attachment;"), 0);
  EXPECT_EQ(search(""), Subjects{});

  // deleteEmailWithData leaves no marker, so only the first mail's row remains.
  const int other = store("removed with data");
  EXPECT_EQ(db().deleteEmailWithData(2, 1, other), 0);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email;"), 1);
}

// The attachment rows of a group of mails read and removed with one statement each, more mails than
// one statement binds included; other mails' rows and other folders' stay out.
TEST_F(MailQueryTest, AttachmentRowsOfManyMailsAtOnce) {
  // The mails get 0, 1, 2, 0, … attachments, from n % 3. Over n = 0..617 that is 206 cycles of 3,
  // which is 618, and n = 618, 619 add 0 and 1, so 619 rows in all.
  std::vector<int> group;
  std::vector<AttachRecord> rows;
  for (int n = 0; n < 620; ++n) {
    const int id = store("group " + std::to_string(n));
    group.push_back(id);
    for (int k = 0; k < n % 3; ++k) {
      AttachRecord a;
      a.account_id = 2;
      a.folder_id = 1;
      a.email_id = id;
      a.name = "part" + std::to_string(k);
      rows.push_back(a);
    }
  }
  const int outside = store("outside");
  AttachRecord kept;
  kept.account_id = 2;
  kept.folder_id = 1;
  kept.email_id = outside;
  kept.name = "kept";
  rows.push_back(kept);
  AttachRecord otherFolder = kept;
  otherFolder.folder_id = 7;
  // This row names the mail one id above the first group mail, but in folder 7. Reading folder 1
  // leaves it out, while removal by mail counts it, which gives expected + 1.
  otherFolder.email_id = group.front() + 1;
  otherFolder.name = "elsewhere";
  rows.push_back(otherFolder);
  ASSERT_EQ(db().saveAttachment(rows), 0);

  std::vector<AttachRecord> read;
  ASSERT_EQ(db().getAttachmentsOfMails(2, 1, group, read), 0);
  std::map<int, int> perMail;
  for (const AttachRecord& a : read) ++perMail[a.email_id];
  int expected = 0;
  for (int n = 0; n < 620; ++n) {
    expected += n % 3;
    EXPECT_EQ(perMail.count(group[static_cast<std::size_t>(n)]) ? perMail[group[static_cast<std::size_t>(n)]] : 0, n % 3);
  }
  EXPECT_EQ(static_cast<int>(read.size()), expected);

  // Removal goes by the mail alone, whatever folder its rows name.
  EXPECT_EQ(db().deleteAttachmentsOfMails(group), expected + 1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email_attachment;"), 1);
  // An empty id list removes nothing and answers 0.
  EXPECT_EQ(db().deleteAttachmentsOfMails({}), 0);
}

TEST_F(MailQueryTest, KeywordsMatchLiterally) {
  for (const char* subject : {"50% off", "500 off", "a_b", "axb", "back\\slash", "测试邮件", "Hello World",
                              "it's here"}) {
    store(subject);
  }
  struct Case {
    const char* keyword;
    Subjects found;
  };
  const Case cases[] = {
      {"%", {"50% off"}},
      {"0%", {"50% off"}},
      {"_", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"测试", {"测试邮件"}},
      {"hello", {"Hello World"}},
      {"WORLD", {"Hello World"}},
      {"' OR 1=1 --", {}},
      {"'", {"it's here"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.keyword), c.found) << c.keyword;
  EXPECT_EQ(search("").size(), 8u);
}

// "attach" matches only attachment names that are not inline, so "picture" and its inline
// report.png stay out. With matchAll, every listed column must match, and no mail has "report" in
// both places.
TEST_F(MailQueryTest, SearchCombinesColumnsAndAttachmentNames) {
  const int report = store("quarterly report");
  const int other = store("lunch");
  const int inlineOnly = store("picture");
  AttachRecord a;
  a.account_id = 2;
  a.folder_id = 1;
  a.email_id = other;
  a.name = "Report.pdf";
  AttachRecord inl = a;
  inl.email_id = inlineOnly;
  inl.name = "report.png";
  inl.is_inline = 1;
  ASSERT_EQ(db().saveAttachment({a, inl}), 0);
  (void)report;

  EXPECT_EQ(search("REPORT", {"subject", "attach"}, false), (Subjects{"quarterly report", "lunch"}));
  EXPECT_EQ(search("report", {"subject", "attach"}, true), Subjects{});
  EXPECT_EQ(search("alice", {"subject", "from"}, true), Subjects{});
  EXPECT_EQ(search("alice", {"from"}, true).size(), 3u);
  // Names that are no column are skipped; with none left, nothing matches.
  EXPECT_EQ(search("report", {"subject) OR (1=1", "subject"}), Subjects{"quarterly report"});
  EXPECT_EQ(search("report", {"nosuchcolumn"}), Subjects{});
  EXPECT_EQ(search("report", {"subject"}, false, 7), Subjects{});
}

// The attachment-name term as a test per mail, the form searches had before: the reference the
// search's results are held against.
std::string perMailCondition(const std::vector<std::string>& columns, bool matchAll) {
  std::string condition;
  for (const std::string& column : columns) {
    std::string term;
    if (column == "attach") {
      term = "EXISTS (SELECT 1 FROM t_email_attachment a WHERE a.email_id = t_email.id AND a.is_inline = 0 "
             "AND a.name LIKE ?1 ESCAPE '\\')";
    } else if (column == "subject" || column == "from" || column == "body_text") {
      term = "t_email.\"" + column + "\" LIKE ?1 ESCAPE '\\'";
    } else {
      continue;
    }
    if (!condition.empty()) condition += matchAll ? " and " : " or ";
    condition += term;
  }
  return condition;
}

// Runs a condition built on ?1 with the keyword as dbm::containsPattern gives it, for account 2,
// leaving out markers (done 5). Folder 0 adds no folder test, so ?3 is bound only when a folder is
// named. The ids come back in the order the query yields them.
std::vector<int> idsOf(CppSQLite3DB& db, const std::string& condition, const std::string& keyword, int folderId) {
  std::string sql = "SELECT id FROM t_email WHERE (" + condition + ") AND account_id = ?2 AND ";
  if (folderId != 0) sql += "folder_id = ?3 AND ";
  sql += "done IS NOT 5;";
  CppSQLite3Statement statement = db.compileStatement(sql.c_str());
  statement.bind(1, dbm::containsPattern(keyword).c_str());
  statement.bind(2, 2);
  if (folderId != 0) statement.bind(3, folderId);
  CppSQLite3Query query = statement.execQuery();
  std::vector<int> ids;
  for (; !query.eof(); query.nextRow()) ids.push_back(query.getIntField(0));
  query.finalize();
  statement.finalize();
  return ids;
}

// The plan must read t_email_attachment without a CORRELATED subquery; field 3 of an EXPLAIN QUERY
// PLAN row is its detail text. Both the "any" and the "all" forms are checked.
TEST_F(MailQueryTest, AttachmentNamesAreSearchedOnceForAllMails) {
  store("one");
  auto db = raw();
  for (const bool matchAll : {false, true}) {
    const std::string sql = "EXPLAIN QUERY PLAN SELECT id FROM t_email WHERE (" +
                            dbm::keywordCondition({"subject", "attach", "from"}, matchAll) +
                            ") AND account_id = 2 AND done IS NOT 5;";
    CppSQLite3Query plan = db->execQuery(sql.c_str());
    std::string steps;
    for (; !plan.eof(); plan.nextRow()) steps += std::string(plan.getStringField(3, "")) + "\n";
    plan.finalize();
    EXPECT_EQ(steps.find("CORRELATED"), std::string::npos) << steps;
    EXPECT_NE(steps.find("t_email_attachment"), std::string::npos) << steps;
  }
}

// The plan must answer from covering index email_index3 and use no TEMP B-TREE, so the result
// order comes straight from the index.
TEST_F(MailQueryTest, TheFolderIndexIsReadFromItsIndexAlone) {
  store("one");
  auto db = raw();
  CppSQLite3Query plan = db->execQuery((std::string("EXPLAIN QUERY PLAN ") + dbm::kFolderIndexQuery).c_str());
  std::string steps;
  for (; !plan.eof(); plan.nextRow()) steps += std::string(plan.getStringField(3, "")) + "\n";
  plan.finalize();
  EXPECT_NE(steps.find("COVERING INDEX email_index3"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;  // no sort: the index's order
}

// Several cases are covered: inline values 1 and 2 are both left out ("gif" finds nothing), the
// removed mail's attachment is not found, and wildcard lookalikes must not match. Each case is
// also compared id for id against the per-mail form.
TEST_F(MailQueryTest, AttachmentNameSearchFindsWhatThePerMailTestFound) {
  struct Mail {
    std::string subject;
    int folder;
    std::vector<std::pair<std::string, int>> attachments;  // name and is_inline
    bool removed;
  };
  const std::vector<Mail> mails = {
      {"quarterly report", 1, {}, false},
      {"two reports", 1, {{"Report-1.pdf", 0}, {"report-2.PDF", 0}, {"notes.txt", 0}}, false},
      {"inline only", 1, {{"report.png", 1}, {"chart.png", 0}}, false},
      {"shown in the text", 1, {{"report.gif", 2}}, false},
      {"wildcards", 1, {{"50% off_now.txt", 0}, {"back\\slash.doc", 0}}, false},
      {"lookalikes", 1, {{"500 offxnow.txt", 0}, {"backslash.doc", 0}}, false},
      {"测试邮件", 1, {{"测试报告.docx", 0}}, false},
      {"elsewhere", 2, {{"report.xls", 0}}, false},
      {"removed", 1, {{"report.zip", 0}}, true},
      {"plain", 1, {}, false},
  };
  for (const Mail& m : mails) {
    const int id = store(m.subject, m.folder);
    std::vector<AttachRecord> list;
    for (const auto& [name, isInline] : m.attachments) {
      AttachRecord a;
      a.account_id = 2;
      a.folder_id = m.folder;
      a.email_id = id;
      a.name = name;
      a.is_inline = isInline;
      list.push_back(a);
    }
    if (!list.empty()) {
      ASSERT_EQ(db().saveAttachment(list), 0);
    }
    if (m.removed) db().deleteEmail(2, m.folder, id);
  }
  // Rows no mail owns, and one owned by no mail at all.
  raw()->execDML("INSERT INTO t_email_attachment (account_id, folder_id, email_id, name, is_inline) VALUES "
                 "(2, 1, 9999, 'report-orphan.pdf', 0), (2, 1, NULL, 'report-null.pdf', 0), "
                 "(2, 1, 2, NULL, 0);");

  struct Case {
    std::string keyword;
    std::vector<std::string> columns;
    bool matchAll;
    int folder;
    Subjects expected;
  };
  const std::vector<Case> cases = {
      {"REPORT", {"attach"}, false, 0, {"two reports", "elsewhere"}},
      {"report", {"subject", "attach"}, false, 0, {"quarterly report", "two reports", "elsewhere"}},
      {"report", {"subject", "attach"}, true, 0, {"two reports"}},
      {"report", {"attach", "subject"}, false, 1, {"quarterly report", "two reports"}},
      {"%", {"attach"}, false, 0, {"wildcards"}},
      {"0% off_", {"attach"}, false, 0, {"wildcards"}},
      {"_", {"attach"}, false, 0, {"wildcards"}},
      {"\\", {"attach"}, false, 0, {"wildcards"}},
      {"报告", {"attach", "subject"}, false, 0, {"测试邮件"}},
      {"测试", {"attach", "subject"}, true, 0, {"测试邮件"}},
      {"chart", {"attach"}, false, 0, {"inline only"}},
      {"png", {"attach"}, false, 0, {"inline only"}},
      {"gif", {"attach"}, false, 0, {}},
      {"orphan", {"attach"}, false, 0, {}},
      {"null", {"attach"}, false, 0, {}},
      {"zip", {"attach"}, false, 0, {}},
      {"alice", {"from", "attach"}, false, 1, {"quarterly report", "two reports", "inline only", "shown in the text",
                                              "wildcards", "lookalikes", "测试邮件", "plain"}},
      {"alice", {"from", "attach"}, true, 0, {}},
  };
  auto db2 = raw();
  for (const Case& c : cases) {
    const std::string label = c.keyword + (c.matchAll ? " all" : " any") + " folder " + std::to_string(c.folder);
    EXPECT_EQ(search(c.keyword, c.columns, c.matchAll, c.folder), c.expected) << label;
    EXPECT_EQ(idsOf(*db2, dbm::keywordCondition(c.columns, c.matchAll), c.keyword, c.folder),
              idsOf(*db2, perMailCondition(c.columns, c.matchAll), c.keyword, c.folder))
        << label;
  }
}

// Until a risk is set, and for an unknown mail, the getter answers 0 and leaves the out value
// untouched, as the -7 shows. After setEmailRiskValue it answers 1.
TEST_F(MailQueryTest, RiskIsUnknownUntilScanned) {
  const int id = store("r");
  int risk = -7;
  EXPECT_EQ(db().getEmailRiskValue(id, risk), 0);
  EXPECT_EQ(risk, -7);
  EXPECT_EQ(db().getEmailRiskValue(999, risk), 0);
  EXPECT_EQ(db().setEmailRiskValue(id, 3), 1);
  EXPECT_EQ(db().getEmailRiskValue(id, risk), 1);
  EXPECT_EQ(risk, 3);
}

// The trigger aborts only the row named "bad". saveAttachment then answers -1, yet the first and
// third rows are stored, because each row is written separately. Saving a read-back row with its
// id renames it in place, and deleteAttachments answers the number of rows removed.
TEST_F(MailQueryTest, AttachmentsStoreOneByOne) {
  raw()->execDML(
      "CREATE TRIGGER refuse BEFORE INSERT ON t_email_attachment WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const int id = store("with attachments");
  std::vector<AttachRecord> list(3);
  const char* names[] = {"first.txt", "bad", "third.txt"};
  for (int i = 0; i < 3; ++i) {
    list[i].account_id = 2;
    list[i].folder_id = 1;
    list[i].email_id = id;
    list[i].name = names[i];
    list[i].index = i;
    list[i].suffix = "text/plain";
  }
  EXPECT_EQ(db().saveAttachment(list), -1);
  std::vector<AttachRecord> stored;
  EXPECT_EQ(db().getAttachments(2, 1, id, stored), 0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "first.txt");
  EXPECT_EQ(stored[1].name, "third.txt");
  EXPECT_EQ(stored[1].index, 2);
  EXPECT_EQ(stored[1].suffix, "text/plain");
  stored[0].name = "renamed.txt";
  EXPECT_EQ(db().saveAttachment({stored[0]}), 0);
  EXPECT_EQ(scalarText(*raw(), "SELECT name FROM t_email_attachment ORDER BY id LIMIT 1;"), "renamed.txt");
  EXPECT_EQ(db().deleteAttachments(id), 2);
}

// The trigger fails the update of mail "b". Mail "a" is then unchanged as well, so the batch is
// one transaction that is undone as a whole on any failure.
TEST_F(MailQueryTest, FlagUpdatesAreAllOrNothing) {
  std::vector<MailRecord> mails(2);
  mails[0].id = store("a");
  mails[1].id = store("b");
  for (MailRecord& m : mails) {
    m.isread = 1;
    m.istop = 1;
    m.flag = 131072;
  }
  raw()->execDML(
      "CREATE TRIGGER refuse BEFORE UPDATE OF flag ON t_email WHEN NEW.subject = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(db().batchUpdateFlag(mails), -1);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email WHERE flag = 131072;"), 0);
  raw()->execDML("DROP TRIGGER refuse;");
  EXPECT_EQ(db().batchUpdateFlag(mails), 0);
  EXPECT_EQ(scalarInt(*raw(), "SELECT count(*) FROM t_email WHERE flag = 131072 AND isread = 1 AND istop = 1;"), 2);
}

TEST_F(MailQueryTest, SmallSettersChangeOneColumn) {
  const int id = store("s");
  // Id 0 matches no row and answers 0. Id alone selects the row, so account 9 and folder 9 still
  // change it. updateUid and updateMailExtInfo answer 0 on success, where the other setters answer
  // 1.
  EXPECT_EQ(db().setMailInfoDoneFlag(2, 1, 0, 3), 0);
  EXPECT_EQ(db().setMailInfoDoneFlag(9, 9, id, 3), 1);
  EXPECT_EQ(db().setMailComment(id, "note"), 1);
  EXPECT_EQ(db().setMailBodyText(id, "plain"), 1);
  EXPECT_EQ(db().updateUid(id, "42"), 0);
  EXPECT_EQ(db().updateReceiptStatus(id), 1);
  MailRecord ext;
  ext.id = id;
  ext.size = 2048;
  ext.flag = 1;
  ext.isread = 1;
  EXPECT_EQ(db().updateMailExtInfo(ext), 0);
  MailRecord mail;
  db().queryMailByID(id, mail, true);
  EXPECT_EQ(mail.done, 3);
  EXPECT_EQ(mail.comment, "note");
  EXPECT_EQ(mail.body_text, "plain");
  EXPECT_EQ(mail.uid, "42");
  EXPECT_EQ(mail.receipt_done, 1);
  EXPECT_EQ(mail.size, 2048);
  EXPECT_EQ(mail.isread, 1);
}

// batchUpdateFlag opens its own transaction inside the outer one, and the outer commit keeps both
// writes. A Transaction that ends without commit undoes its writes, so "rolled back" is gone.
TEST_F(MailQueryTest, TransactionsGroupWritesAndNest) {
  {
    DBManager::Transaction outer(db());
    const int a = store("kept");
    std::vector<MailRecord> marks(1);
    marks[0].id = a;
    marks[0].flag = 4;
    EXPECT_EQ(db().batchUpdateFlag(marks), 0);  // its own transaction opens inside this one
    outer.commit();
  }
  {
    DBManager::Transaction dropped(db());
    store("rolled back");
  }
  EXPECT_EQ(search(""), Subjects{"kept"});
  EXPECT_EQ(scalarInt(*raw(), "SELECT flag FROM t_email;"), 4);
}

// While the transaction is open, the other thread's store blocks. Its write lands only after the
// rollback, so it survives alone.
TEST_F(MailQueryTest, AnotherThreadsWriteIsNotRolledBackWithATransaction) {
  std::atomic<bool> started{false};
  std::thread other;
  {
    DBManager::Transaction transaction(db());
    store("rolled back");
    other = std::thread([&] {
      started = true;
      store("other thread");  // waits until the transaction has ended
    });
    while (!started) std::this_thread::yield();
    // The yield only proves the thread has started; the sleep gives it time to block on the
    // connection before the transaction ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the connection
  }
  other.join();
  EXPECT_EQ(search(""), Subjects{"other thread"});
}

}  // namespace
