// main.db schema version 7: a new database, the upgrades from every older version, a newer version,
// and failures that must leave the database as it was.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "DBManagerTestSupport.h"

namespace {

using dbtest::scalarInt;
using dbtest::scalarText;

bool hasColumn(CppSQLite3DB& db, const std::string& table, const std::string& column) {
  return scalarInt(db, "SELECT count(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "';") == 1;
}

// Looks the object up in sqlite_master by its type, such as "table" or "index", and its exact
// name; a view named t_tag does not count as a table.
bool hasObject(CppSQLite3DB& db, const std::string& type, const std::string& name) {
  return scalarInt(db, "SELECT count(*) FROM sqlite_master WHERE type = '" + type + "' AND name = '" + name + "';") == 1;
}

// The schema of version 1, as the oldest installations created it.
const char* const kVersion1Schema =
    "CREATE TABLE t_account (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, email varchar(100) COLLATE NOCASE, "
    "display_name varchar(200) COLLATE NOCASE, income_server INTEGER, income_host varchar(50) COLLATE NOCASE, "
    "income_port INTEGER, income_ssl INTEGER, income_auth INTEGER, outcome_host varchar(50) COLLATE NOCASE, "
    "outcome_port INTEGER, outcome_ssl INTEGER, outcome_auth INTEGER, account varchar(100) COLLATE NOCASE, "
    "password varchar(200), isshow INTEGER, remaintofetch INTEGER, lastuidl varchar(120));"
    "CREATE TABLE t_account_conf (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, account_id INTEGER, "
    "\"key\" varchar(100) COLLATE NOCASE, val TEXT);"
    "CREATE TABLE t_folder (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, account_id INTEGER, "
    "folder_name varchar(100) COLLATE NOCASE, pretty_name varchar(100) COLLATE NOCASE, flag INTEGER, "
    "seperator varchar(20), path varchar(500) COLLATE NOCASE, isoffline INTEGER, isshow INTEGER, "
    "totalcount INTEGER, unreadcount INTEGER, sort INTEGER, pwd varchar(100));"
    "CREATE TABLE t_email (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, account_id INTEGER, folder_id INTEGER, "
    "subject TEXT COLLATE NOCASE, \"from\" varchar(100) COLLATE NOCASE, \"to\" TEXT COLLATE NOCASE, "
    "cc TEXT COLLATE NOCASE, bcc TEXT COLLATE NOCASE, date datetime, size INTEGER, message_id varchar(200), "
    "priority INTEGER, flag INTEGER, body TEXT COLLATE NOCASE, comment TEXT COLLATE NOCASE, hasattach INTEGER, "
    "isread INTEGER, encrypted INTEGER, signed INTEGER, receipt_wanted INTEGER, receipt_done INTEGER, "
    "create_date datetime, send_time datetime, type INTEGER, uid varchar(120), done INTEGER, "
    "source_file varchar(255) COLLATE NOCASE, tag varchar(100), istop INTEGER DEFAULT 0, tag_id INTEGER);"
    "CREATE TABLE t_email_attachment (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, account_id INTEGER, "
    "folder_id INTEGER, email_id INTEGER, name varchar(500) COLLATE NOCASE, size INTEGER, "
    "suffix varchar(20) COLLATE NOCASE, content_id varchar(100), is_inline INTEGER, base64str TEXT, "
    "\"index\" INTEGER);"
    "CREATE TABLE t_contact_group (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "group_name varchar(200) COLLATE NOCASE, parent_id INTEGER, sort INTEGER, pwd varchar(100));"
    "INSERT INTO t_contact_group (group_name, parent_id, sort) VALUES ('所有联系人', 0, 0);"
    "CREATE TABLE t_contact (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, group_id INTEGER, "
    "display_name varchar(200) COLLATE NOCASE, email varchar(100) COLLATE NOCASE, tel varchar(50) COLLATE NOCASE, "
    "remark TEXT COLLATE NOCASE, company varchar(100) COLLATE NOCASE, depart varchar(100) COLLATE NOCASE, "
    "title varchar(100) COLLATE NOCASE, website varchar(255) COLLATE NOCASE, qq varchar(20) COLLATE NOCASE, "
    "wechat varchar(50) COLLATE NOCASE);"
    "CREATE TABLE t_tag (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name varchar(100) COLLATE NOCASE, "
    "color varchar(20), shortcut varchar(50));"
    "CREATE TABLE t_sys (\"key\" TEXT, val TEXT);"
    "CREATE TABLE version (value INTEGER);";

// The mail file of the fixture under the old "user1\" prefix; upgrades from versions 1 to 4 must
// rewrite it to start with "data\", and upgrades from 5 on must leave it unchanged.
const char* const kUser1Mail = "user1\\alice@example.com\\INBOX\\00000000000000000001.eml";
// The INBOX folder under the same prefix, stored as store_path only by fixtures of version 3 and
// later.
const char* const kUser1Folder = "user1\\alice@example.com\\INBOX";

// Writes a database of the given old version with one account, folder, mail, contact and tag.
void makeFixture(CppSQLite3DB& db, int version) {
  // Every fixture starts from the version 1 tables, including the default contact group row with
  // id 1, and then adds what each later step added.
  db.execDML(kVersion1Schema);
  // On these fresh AUTOINCREMENT tables the account, folder, contact and tag get id 1, which the
  // mail row and the later checks rely on.
  db.execDML(
      "INSERT INTO t_account (email, display_name, income_server, isshow) VALUES ('alice@example.com', 'Alice', 2, 1);"
      "INSERT INTO t_folder (account_id, folder_name, pretty_name, flag, isshow) VALUES (1, 'INBOX', '收件箱', 16, 1);"
      "INSERT INTO t_contact (group_id, display_name, email) VALUES (1, 'Bob', 'bob@example.com');"
      "INSERT INTO t_tag (name, color, shortcut) VALUES ('old', 'red', '');");
  // The mail points at account 1 and folder 1 and carries the old path, so the test can see
  // whether step 5 moved it.
  const std::string mail = std::string(
                               "INSERT INTO t_email (account_id, folder_id, subject, uid, done, source_file) "
                               "VALUES (1, 1, 'hello', '7', 1, '") +
                           kUser1Mail + "');";
  db.execDML(mail.c_str());
  // Each "version >= n" block adds what step n adds, so a fixture of version v holds exactly the
  // changes of steps 2 to v; step 5 changes only paths, so it has no block here.
  if (version >= 2) db.execDML("ALTER TABLE t_email ADD COLUMN body_text TEXT COLLATE NOCASE;");
  if (version >= 3) {
    db.execDML("ALTER TABLE t_folder ADD COLUMN store_path varchar(500);");
    // Only one folder exists, so every store_path becomes kUser1Folder.
    db.execDML((std::string("UPDATE t_folder SET store_path = '") + kUser1Folder + "';").c_str());
  }
  if (version >= 4) {
    db.execDML(
        "CREATE TABLE t_imap_task (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_type INTEGER, "
        "priority INTEGER, retyrNum INTEGER, account_id INTEGER, folder_id INTEGER, email_id INTEGER, "
        "uid INTEGER, ext text);"
        "ALTER TABLE t_email ADD COLUMN cuid varchar(64);");
  }
  // The special account gets id 2 here because alice already has id 1.
  if (version >= 6) {
    db.execDML(
        "INSERT INTO t_account (email, display_name, income_server, isshow) "
        "VALUES ('BUILTIN_SPECIAL_ACCOUNT_0', '快捷文件夹', 0, 1);");
  }
  // One row in version is what DBManager reports as the starting version, checked right after
  // opening.
  db.execDML(("INSERT INTO version (value) VALUES (" + std::to_string(version) + ");").c_str());
}

using SchemaTest = dbtest::DbTest;

TEST_F(SchemaTest, NewDatabaseHoldsExactlyTheFirstRows) {
  DBManager& db = open();
  // A file that has no schema yet reports version 0 until VersionCheck creates it.
  EXPECT_EQ(db.getDBVersion(), 0);
  db.VersionCheck();
  EXPECT_EQ(db.getDBVersion(), 7);
  // DBManager is closed before the raw connection reads the file, so the checks see everything it
  // wrote.
  db_.reset();
  auto check = raw();
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM version;"), 1);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account;"), 1);
  // ifnull gives "N" for each NULL, so the trailing "NNN" shows that income_host, password and
  // remaintofetch are left unset on the special account.
  EXPECT_EQ(scalarText(*check,
                       "SELECT id || '|' || email || '|' || display_name || '|' || income_server || '|' || isshow || '|' "
                       "|| ifnull(income_host, 'N') || ifnull(password, 'N') || ifnull(remaintofetch, 'N') FROM t_account;"),
            "1|BUILTIN_SPECIAL_ACCOUNT_0|快捷文件夹|0|1|NNN");
  EXPECT_EQ(scalarText(*check,
                       "SELECT id || '|' || group_name || '|' || parent_id || '|' || sort || '|' || ifnull(pwd, 'N') "
                       "FROM t_contact_group;"),
            "1|所有联系人|0|0|N");
  // group_concat joins the tags in row order, so ids 1 to 3 and their colours must all match, and
  // the empty shortcut shows up as nothing between the last colon and the separator.
  EXPECT_EQ(scalarText(*check, "SELECT group_concat(id || ':' || name || ':' || color || ':' || shortcut, ';') FROM t_tag;"),
            "1:重要:rgba(255, 69, 0, 1):;2:工作:rgba(255, 215, 0, 1):;3:延后:rgba(199, 21, 133, 1):");
  // These tables must exist but hold no rows; only t_account, t_contact_group and t_tag get first
  // rows.
  for (const char* table : {"t_account_conf", "t_folder", "t_email", "t_email_attachment", "t_contact", "t_sys",
                            "t_imap_task"}) {
    EXPECT_TRUE(hasObject(*check, "table", table)) << table;
    EXPECT_EQ(scalarInt(*check, std::string("SELECT count(*) FROM ") + table + ";"), 0) << table;
  }
  for (const char* index : {"conf_index1", "folder_index1", "email_index1", "email_index2", "attach_index1",
                            "attach_index2", "contact_index1", "email_index3", "contact_email_index"}) {
    EXPECT_TRUE(hasObject(*check, "index", index)) << index;
  }
  // risk is the column of step 7, so a new database must already carry it without running any
  // upgrade step.
  EXPECT_TRUE(hasColumn(*check, "t_email", "risk"));
}

// open() closes the first DBManager before it reopens, so the second VersionCheck meets a version
// 7 file and must insert no second copy of the first rows.
TEST_F(SchemaTest, SecondCheckChangesNothing) {
  open().VersionCheck();
  open().VersionCheck();
  db_.reset();
  auto check = raw();
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account;"), 1);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_tag;"), 3);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM version;"), 1);
}

// The two indexes are dropped from a database that is already at version 7, so no upgrade step
// runs; they must come back on the next check anyway.
TEST_F(SchemaTest, CurrentDatabaseWithoutTheListingIndexGetsIt) {
  open().VersionCheck();
  db_.reset();
  raw()->execDML("DROP INDEX email_index3; DROP INDEX contact_email_index;");
  open().VersionCheck();
  db_.reset();
  EXPECT_TRUE(hasObject(*raw(), "index", "email_index3"));
  EXPECT_TRUE(hasObject(*raw(), "index", "contact_email_index"));
}

// The view takes the name t_tag, so creating the schema fails partway through.
TEST_F(SchemaTest, FailedCreationLeavesNothingAndTheNextStartSucceeds) {
  {
    auto setup = raw();
    setup->execDML("CREATE VIEW t_tag AS SELECT 1 AS id;");  // its first rows cannot be inserted
  }
  open().VersionCheck();
  // The failed creation leaves the version at 0, and the next line shows that no table was left
  // behind either.
  EXPECT_EQ(db_->getDBVersion(), 0);
  db_.reset();
  {
    auto check = raw();
    EXPECT_FALSE(hasObject(*check, "table", "t_account"));
    check->execDML("DROP VIEW t_tag;");
  }
  // After the view is gone, the same call creates the whole schema with exactly one account, one
  // contact group and three tags.
  open().VersionCheck();
  EXPECT_EQ(db_->getDBVersion(), 7);
  db_.reset();
  auto check = raw();
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account;"), 1);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_contact_group;"), 1);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_tag;"), 3);
}

// One starting version and the two paths an upgrade from it must leave.
struct UpgradeCase {
  int from;
  const char* storePath;   // of the INBOX after the upgrade
  const char* sourceFile;  // of the mail after the upgrade
};

// gtest prints the parameter with this in failure messages, rather than as raw bytes.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << "version " << c.from; }

class UpgradeTest : public dbtest::DbTest, public ::testing::WithParamInterface<UpgradeCase> {};

// The fixture is written through a raw connection that is closed at the end of the block, before
// DBManager opens the file.
TEST_P(UpgradeTest, ReachesVersion7KeepingRows) {
  const UpgradeCase& c = GetParam();
  {
    auto setup = raw();
    makeFixture(*setup, c.from);
  }
  DBManager& db = open();
  // ASSERT stops the test here, since with a wrong starting version the later checks would not
  // test the intended steps.
  ASSERT_EQ(db.getDBVersion(), c.from);
  db.VersionCheck();
  EXPECT_EQ(db.getDBVersion(), 7);
  db_.reset();

  auto check = raw();
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM version;"), 1);
  // body_text, cuid and risk come from steps 2, 4 and 7, so each starting version must end up with
  // all three.
  for (const char* column : {"body_text", "cuid", "risk"}) EXPECT_TRUE(hasColumn(*check, "t_email", column)) << column;
  EXPECT_TRUE(hasColumn(*check, "t_folder", "store_path"));
  EXPECT_TRUE(hasObject(*check, "table", "t_imap_task"));
  EXPECT_EQ(scalarText(*check, "SELECT subject || '|' || uid FROM t_email;"), "hello|7");
  EXPECT_EQ(scalarText(*check, "SELECT display_name FROM t_contact;"), "Bob");
  EXPECT_EQ(scalarText(*check, "SELECT name FROM t_tag;"), "old");
  // alice keeps id 1, so the upgrade keeps the existing account rows and their ids.
  EXPECT_EQ(scalarText(*check, "SELECT id FROM t_account WHERE email = 'alice@example.com';"), "1");
  // Exactly one special account, whether the fixture had it (version 6) or not (versions 1 to 5).
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account WHERE email = 'BUILTIN_SPECIAL_ACCOUNT_0';"), 1);
  EXPECT_EQ(scalarText(*check, "SELECT store_path FROM t_folder;"), c.storePath);
  EXPECT_EQ(scalarText(*check, "SELECT source_file FROM t_email;"), c.sourceFile);
}

INSTANTIATE_TEST_SUITE_P(
    FromEveryVersion, UpgradeTest,
    ::testing::Values(
        // Step 3 builds the store path from the data directory; step 5 then moves "user1\" paths.
        UpgradeCase{1, "data/alice@example.com/INBOX", "data\\alice@example.com\\INBOX\\00000000000000000001.eml"},
        UpgradeCase{2, "data/alice@example.com/INBOX", "data\\alice@example.com\\INBOX\\00000000000000000001.eml"},
        UpgradeCase{3, "data\\alice@example.com\\INBOX", "data\\alice@example.com\\INBOX\\00000000000000000001.eml"},
        UpgradeCase{4, "data\\alice@example.com\\INBOX", "data\\alice@example.com\\INBOX\\00000000000000000001.eml"},
        // From 5 on the paths were already moved: what is there stays.
        UpgradeCase{5, kUser1Folder, kUser1Mail}, UpgradeCase{6, kUser1Folder, kUser1Mail}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return "Version" + std::to_string(info.param.from); });

// Step 5 must also match the "user1/" prefix with a forward slash, replacing it with "data/" and
// keeping the rest of the path as it was.
TEST_F(SchemaTest, ForwardSlashUser1PathsAreMovedToo) {
  {
    auto setup = raw();
    makeFixture(*setup, 4);
    setup->execDML(
        "UPDATE t_folder SET store_path = 'user1/alice@example.com/INBOX';"
        "UPDATE t_email SET source_file = 'user1/alice@example.com/INBOX/1.eml';");
  }
  open().VersionCheck();
  db_.reset();
  auto check = raw();
  EXPECT_EQ(scalarText(*check, "SELECT store_path FROM t_folder;"), "data/alice@example.com/INBOX");
  EXPECT_EQ(scalarText(*check, "SELECT source_file FROM t_email;"), "data/alice@example.com/INBOX/1.eml");
}

// A version above 7 must not be changed: the version stays 8, no risk column or special account is
// added, and the old path is not moved.
TEST_F(SchemaTest, NewerVersionIsLeftAsItIs) {
  {
    auto setup = raw();
    makeFixture(*setup, 4);
    setup->execDML("UPDATE version SET value = 8;");
  }
  open().VersionCheck();
  EXPECT_EQ(db_->getDBVersion(), 8);
  db_.reset();
  auto check = raw();
  EXPECT_FALSE(hasColumn(*check, "t_email", "risk"));
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account;"), 1);
  EXPECT_EQ(scalarText(*check, "SELECT source_file FROM t_email;"), kUser1Mail);
}

// The trigger aborts every UPDATE on t_folder, so step 3 fails while it fills store_path.
TEST_F(SchemaTest, FailedUpgradeKeepsTheOldVersionAndIsRetried) {
  {
    auto setup = raw();
    makeFixture(*setup, 2);
    // Step 3 rewrites every folder's store path; make that fail once.
    setup->execDML("CREATE TRIGGER block BEFORE UPDATE ON t_folder BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  }
  open().VersionCheck();
  // The whole upgrade is undone: the version stays 2, the column of step 3 and the table of step 4
  // are gone, and no special account was added.
  EXPECT_EQ(db_->getDBVersion(), 2);
  db_.reset();
  {
    auto check = raw();
    EXPECT_FALSE(hasColumn(*check, "t_folder", "store_path"));
    EXPECT_FALSE(hasObject(*check, "table", "t_imap_task"));
    EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account;"), 1);
    check->execDML("DROP TRIGGER block;");
  }
  // Once the trigger is gone, the next start runs the same steps again from version 2 and finishes
  // them.
  open().VersionCheck();
  EXPECT_EQ(db_->getDBVersion(), 7);
  db_.reset();
  auto check = raw();
  EXPECT_EQ(scalarText(*check, "SELECT store_path FROM t_folder;"), "data/alice@example.com/INBOX");
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account WHERE email = 'BUILTIN_SPECIAL_ACCOUNT_0';"), 1);
}

// The steps must tolerate work that is already in the file: existing columns are not added twice,
// and a special account that is already there is not inserted again.
TEST_F(SchemaTest, StepsRunAgainOverPartlyUpgradedData) {
  {
    auto setup = raw();
    // Version 3 whose columns of steps 4 and 7 and the special account exist already.
    makeFixture(*setup, 3);
    setup->execDML(
        "ALTER TABLE t_email ADD COLUMN cuid varchar(64);"
        "ALTER TABLE t_email ADD COLUMN risk INTEGER;"
        "INSERT INTO t_account (email, display_name, income_server, isshow) "
        "VALUES ('BUILTIN_SPECIAL_ACCOUNT_0', '快捷文件夹', 0, 1);");
  }
  open().VersionCheck();
  EXPECT_EQ(db_->getDBVersion(), 7);
  db_.reset();
  auto check = raw();
  // A count of 1 shows that step 6 did not insert the special account a second time.
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account WHERE email = 'BUILTIN_SPECIAL_ACCOUNT_0';"), 1);
}

}  // namespace
