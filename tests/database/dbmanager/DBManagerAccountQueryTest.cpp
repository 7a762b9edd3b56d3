// Account, setting and folder queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DBManagerTestSupport.h"
#include "runtime/CryptUtil.h"

namespace {

using dbtest::scalarInt;
using dbtest::scalarText;

// Each test starts on a freshly opened database of the current schema. raw() is used to read and
// change tables directly, beside the DBManager under test.
class AccountQueryTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    openCurrent();
  }
  DBManager& db() { return *db_; }

  // done defaults to 1. The saveMailInfo result is used as the new mail's id.
  int addMail(int accountId, int folderId, int done = 1) {
    MailRecord mail;
    mail.account_id = accountId;
    mail.folder_id = folderId;
    mail.done = done;
    mail.subject = "s";
    return db().saveMailInfo(mail);
  }
  void addAttachment(int accountId, int folderId, int mailId) {
    AttachRecord a;
    a.account_id = accountId;
    a.folder_id = folderId;
    a.email_id = mailId;
    a.name = "a.txt";
    // saveAttachment takes a list and answers 0 on success.
    ASSERT_EQ(db().saveAttachment({a}), 0);
  }
};

TEST_F(AccountQueryTest, NewAccountTakesItsAddressAsDisplayNameAndStoresCipherText) {
  AccountRecord account;
  account.email = "alice@example.com";
  // The quote and SQL comment check that the password is stored as a value and not spliced into
  // the statement.
  account.password = "s3cret'; --";
  account.income_server = 2;
  const int id = db().saveAccount(account);
  EXPECT_EQ(id, 2);  // after the built-in special account
  auto check = raw();
  EXPECT_EQ(scalarText(*check, "SELECT display_name FROM t_account WHERE id = 2;"), "alice@example.com");
  const std::string stored = scalarText(*check, "SELECT password FROM t_account WHERE id = 2;");
  EXPECT_NE(stored, account.password);
  // The stored value is the CryptUtil AES Base64 of the password, and queryAccounts decrypts it
  // back below.
  EXPECT_EQ(stored, CryptUtil::aesEncryptToBase64(account.password));

  std::vector<AccountRecord*> accounts;
  db().queryAccounts(accounts);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]->email, "BUILTIN_SPECIAL_ACCOUNT_0");
  EXPECT_EQ(accounts[0]->password, "");
  EXPECT_EQ(accounts[1]->password, "s3cret'; --");
  EXPECT_EQ(accounts[1]->income_server, 2);
  // queryAccounts hands out heap records that the caller must delete.
  for (AccountRecord* a : accounts) delete a;
}

TEST_F(AccountQueryTest, UpdateReturnsTheIdAndNeverChangesTheAddress) {
  AccountRecord account;
  account.email = "bob@example.com";
  account.id = db().saveAccount(account);
  account.email = "other@example.com";
  account.display_name = "Bob";
  EXPECT_EQ(db().saveAccount(account), account.id);
  auto check = raw();
  EXPECT_EQ(scalarText(*check, "SELECT email || '|' || display_name FROM t_account WHERE id = 2;"),
            "bob@example.com|Bob");
  // Saving with an id that no row has updates nothing and answers 0.
  account.id = 99;
  EXPECT_EQ(db().saveAccount(account), 0);
}

TEST_F(AccountQueryTest, FoldersAreFoundByNameIgnoringCase) {
  FolderRecord inbox;
  inbox.account_id = 2;
  inbox.folder_name = "INBOX";
  inbox.store_path = "data/a/INBOX";
  EXPECT_EQ(db().saveFolder(inbox), 1);
  const std::string quoted = "it's \"odd\"";
  EXPECT_EQ(db().addFolder(2, "Inbox", "second", nullptr, 0, ""), 1);
  EXPECT_EQ(db().addFolder(2, quoted, quoted, &quoted, 3, "x"), 1);

  struct Case {
    const char* asked;
    const char* found;  // null: nothing
  };
  const Case cases[] = {{"inbox", "INBOX"}, {"INBOX", "INBOX"}, {"it's \"odd\"", "it's \"odd\""},
                        {"' OR 1=1 --", nullptr}, {"", nullptr}};
  // getFolderByName answers 0 whether or not it finds a folder, and only fills the record on a
  // match. That is why a miss is detected by the name staying "untouched". Matching ignores case,
  // and the injection text and the empty name match nothing.
  for (const Case& c : cases) {
    FolderRecord folder;
    folder.folder_name = "untouched";
    EXPECT_EQ(db().getFolderByName(2, c.asked, folder), 0) << c.asked;
    EXPECT_EQ(folder.folder_name, c.found ? c.found : "untouched") << c.asked;
  }
  FolderRecord odd;
  db().getFolderByName(2, quoted, odd);
  EXPECT_EQ(odd.path, quoted);
  EXPECT_EQ(odd.flag, 3);
  // The separator reads back as "/", even though "x" was passed to addFolder.
  EXPECT_EQ(odd.seperator, "/");

  std::vector<FolderRecord> folders;
  EXPECT_EQ(db().queryFolder(2, folders), 0);
  ASSERT_EQ(folders.size(), 3u);
  // Folders come back in insertion order. The folder added with a null path reads back with path
  // "/" and is shown (isshow 1).
  EXPECT_EQ(folders[0].store_path, "data/a/INBOX");
  EXPECT_EQ(folders[1].folder_name, "Inbox");
  EXPECT_EQ(folders[1].path, "/");
  EXPECT_EQ(folders[1].isshow, 1);

  folders[1].pretty_name = "renamed";
  folders[1].unreadcount = 4;
  EXPECT_EQ(db().updateFolder(folders[1]), 1);
  // setFolderPrettyName answers 0 on success, while updateFolder answers 1. The non-ASCII name
  // must round-trip unchanged.
  EXPECT_EQ(db().setFolderPrettyName(folders[0].id, "收件箱"), 0);
  std::vector<FolderRecord> reread;
  db().queryFolder(2, reread);
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(reread[1].unreadcount, 4);
  EXPECT_EQ(reread[1].pretty_name, "renamed");
  EXPECT_EQ(reread[0].pretty_name, "收件箱");
}

TEST_F(AccountQueryTest, QueryFolderReportsADatabaseErrorWithOne) {
  raw()->execDML("DROP TABLE t_folder;");
  std::vector<FolderRecord> folders;
  // With the table gone, the methods report failure differently: queryFolder with 1,
  // getFolderByName and updateFolder with -1.
  EXPECT_EQ(db().queryFolder(2, folders), 1);
  FolderRecord folder;
  EXPECT_EQ(db().getFolderByName(2, "INBOX", folder), -1);
  EXPECT_EQ(db().updateFolder(folder), -1);
  EXPECT_THROW(db().saveFolder(folder), CppSQLite3Exception);  // preparing lets it pass
}

TEST_F(AccountQueryTest, SettingsRoundTrip) {
  AccountConfRecord conf;
  conf.account_id = 2;
  conf.key = "SYNC_SENT";
  conf.val = "1";
  // A record without an id is inserted and gets a new id. The same id then updates that row and is
  // answered again.
  const int id = db().saveAccountConf(conf);
  EXPECT_GT(id, 0);
  conf.id = id;
  conf.val = "0";
  EXPECT_EQ(db().saveAccountConf(conf), id);
  std::vector<AccountConfRecord> confs{AccountConfRecord{}};
  // queryAccountConf empties the vector before filling it, so the default element put in
  // beforehand is gone.
  EXPECT_EQ(db().queryAccountConf(2, confs), 0);
  ASSERT_EQ(confs.size(), 1u);
  EXPECT_EQ(confs[0].val, "0");
  // Clearing answers 1 even for account 0, which has no settings.
  EXPECT_EQ(db().clearAccountConf(0), 1);
  EXPECT_EQ(db().clearAccountConf(2), 1);
  EXPECT_EQ(db().queryAccountConf(2, confs), 0);
  EXPECT_TRUE(confs.empty());
}

// A reading that fails after the query was prepared is answered -1, never as an empty list.
TEST_F(AccountQueryTest, SettingsThatCannotBeReadAnswerMinusOne) {
  raw()->execDML("DROP TABLE t_account_conf;");
  // The second row's value overflows while it is read (SQLite's abs of the smallest integer).
  raw()->execDML(
      "CREATE VIEW t_account_conf AS SELECT 1 AS id, 2 AS account_id, 'SM_CERT_PATH' AS \"key\", 'c' AS val "
      "UNION ALL SELECT 2, 2, 'SM_CERT_KEY', abs(-9223372036854775807 - 1);");
  std::vector<AccountConfRecord> confs;
  EXPECT_EQ(db().queryAccountConf(2, confs), -1);
  // At most the first row may have been appended before the read failed.
  EXPECT_LE(confs.size(), 1u);
}

TEST_F(AccountQueryTest, DeletingAnAccountRemovesEverythingOfIt) {
  AccountRecord account;
  account.email = "a@example.com";
  const int accountId = db().saveAccount(account);
  db().addFolder(accountId, "INBOX", "INBOX", nullptr, 16, "");
  const int mail = addMail(accountId, 1);
  addAttachment(accountId, 1, mail);
  addAttachment(accountId, 1, mail);
  addAttachment(7, 1, 99);
  // The account, its folder, its mail and both of its attachments go. The attachment of account 7
  // and the built-in account stay.
  EXPECT_EQ(db().DeleteAccount(accountId), 2);
  auto check = raw();
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_account;"), 1);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_folder;"), 0);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_email;"), 0);
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_email_attachment;"), 1);
}

TEST_F(AccountQueryTest, FolderDeletionIsAllOrNothing) {
  db().addFolder(2, "INBOX", "INBOX", nullptr, 16, "");
  db().addFolder(2, "Other", "Other", nullptr, 0, "");
  const int mail = addMail(2, 1);
  addAttachment(2, 1, mail);
  addMail(2, 2);
  // The trigger makes any folder delete fail, so deleteFolderWithData is tested with its last step
  // refused.
  raw()->execDML("CREATE TRIGGER keep BEFORE DELETE ON t_folder BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(db().deleteFolderWithData(2, 1), -1);
  {
    auto check = raw();
    // Nothing was removed, so the mail and attachment deletes are rolled back together with the
    // refused folder delete.
    EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_email;"), 2);
    EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_email_attachment;"), 1);
    check->execDML("DROP TRIGGER keep;");
  }
  // clearFolderWithData removes folder 1's mail and attachments but keeps the folder.
  // deleteFolderWithData then removes the folder itself.
  EXPECT_EQ(db().clearFolderWithData(2, 1), 0);
  EXPECT_EQ(db().deleteFolderWithData(2, 1), 0);
  EXPECT_EQ(db().deleteFolder(2, 2), 0);
  auto check = raw();
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_folder;"), 0);
  // deleteFolder removes only the folder row, so the mail in folder 2 stays.
  EXPECT_EQ(scalarText(*check, "SELECT group_concat(folder_id) FROM t_email;"), "2");
  EXPECT_EQ(scalarInt(*check, "SELECT count(*) FROM t_email_attachment;"), 0);
}

TEST_F(AccountQueryTest, SearchFolderConditionsSkipDeletedAccountsSentFoldersAndRemovedMails) {
  AccountRecord live;
  live.email = "live@example.com";
  ASSERT_EQ(db().saveAccount(live), 2);
  AccountRecord gone;
  gone.email = "gone@example.com";
  // An isshow of 222 marks the account as deleted.
  gone.isshow = 222;
  const int goneId = db().saveAccount(gone);
  db().addFolder(2, "INBOX", "INBOX", nullptr, 16, "");  // id 1
  db().addFolder(2, "Sent", "Sent", nullptr, 32, "");    // id 2
  MailRecord mail;
  mail.isread = 0;
  const auto store = [&](int account, int folder, int done) {
    // The id is reset so each call inserts a new mail rather than updating the previous one.
    mail.id = 0;
    mail.account_id = account;
    mail.folder_id = folder;
    mail.done = done;
    return db().saveMailInfo(mail);
  };
  const int shown = store(2, 1, 1);
  store(goneId, 1, 1);
  store(2, 2, 1);
  // done 5 marks a removed mail. Of the four mails, only the live account's INBOX mail with done 1
  // passes the fixed conditions.
  store(2, 1, 5);
  std::vector<MailRecord> mails;
  EXPECT_EQ(db().queryMailIDsUserCondtion(mails, "isread = 0"), 0);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].id, shown);
  EXPECT_EQ(mails[0].folder_id, 1);
  mails.clear();
  EXPECT_EQ(db().queryMailIDsUserCondtion(mails, "istop > 0"), 0);
  EXPECT_TRUE(mails.empty());
  // A condition carrying OR is answered -1 and adds nothing, so it cannot widen the search past
  // the fixed conditions.
  EXPECT_EQ(db().queryMailIDsUserCondtion(mails, "1=1 OR isread = 0"), -1);
  EXPECT_TRUE(mails.empty());
}

}  // namespace
