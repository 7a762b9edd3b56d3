// Start-up of the account list, deletion, receiving and the hidden local account.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "StoreTestSupport.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/SysUtil.h"
#include "store/StoreNames.h"

namespace {

using storetest::eventually;
using storetest::KeyEntry;
using storetest::RecordingCallback;
using storetest::StoreTest;

// Gives the store root of an account under the "data" folder, using the same naming rule as the
// code under test. Both the address and the id go into it.
std::string rootOf(const std::string& email, int id) { return store_names::accountStoreRoot("data", email, id); }

// Returns the folder names in the order listFolder gives them.
std::vector<std::string> folderNames(AccountManager& manager, int accountId) {
  std::vector<std::string> names;
  for (const FolderRecord& folder : manager.listFolder(accountId)) names.push_back(folder.folder_name);
  return names;
}

bool isDir(const std::string& path) {
  struct stat info {};
  // A missing path counts as not a directory, because a failed stat short-circuits the check.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Fills the database before start() reads it. It adds a live POP3 account and a live IMAP account,
// plus three accounts marked deleted. Each deleted account has an inbox directory holding one mail
// file and the matching mail row. The IMAP account gets an INBOX and an offline Drafts folder. The
// POP3 account gets its PIN, store key and enhanced-mode settings.
class StartupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    pop3_ = addAccount("pop@example.com", 1);
    imap_ = addAccount("imap@example.com", 2);
    for (int i = 0; i < 3; ++i) {
      // The first deleted account shares the POP3 account's address.
      const std::string email = i == 0 ? "pop@example.com" : "gone" + std::to_string(i) + "@example.com";
      deleted_.push_back(addAccount(email, 1, AccountManager::kDeletedShow));
      deletedEmails_.push_back(email);
      // The path includes the deleted account's own id, so the directory of the deleted account
      // that shares an address stays separate from the live POP3 account's root.
      const std::string dir = FileUtil::joinPath(rootOf(email, deleted_.back()), "inbox");
      ASSERT_TRUE(FileUtil::makeDirs(dir));
      const int folder = addFolder(deleted_.back(), "inbox", 16, 0, dir);
      const std::string file = FileUtil::joinPath(dir, "00000000010000000001.eml");
      testsupport::writeFile(file, "cipher text");
      addMail(deleted_.back(), folder, "1", 4, 0, "2024-01-01 10:00:00", 0, file);
    }
    // The IMAP account's folders are known from an earlier run.
    inbox_ = addFolder(imap_, "INBOX", 16, 1);
    drafts_ = addFolder(imap_, "Drafts", 512, 2);
    FolderRecord offline;
    db().getFolderByName(imap_, "Drafts", offline);
    offline.isoffline = 1;
    db().updateFolder(offline);
    // Secrets of the POP3 account.
    AccountConfRecord pin{0, pop3_, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64("pin-1", SysUtil::getCpuId(), true)};
    db().saveAccountConf(pin);
    db().saveAccountConf({0, pop3_, "SM_LOCAL_STORE_SM4KEY", "protected-key"});
    db().saveAccountConf({0, pop3_, "SM_ENHANCED", "5"});
  }

  int pop3_ = 0, imap_ = 0, inbox_ = 0, drafts_ = 0;
  std::vector<int> deleted_;
  std::vector<std::string> deletedEmails_;
};

TEST_F(StartupTest, UnreadableDatabaseGivesNoAccountAndStaysAsItIs) {
  ASSERT_EQ(::mkdir("other", 0700), 0);
  std::string garbage(8192, '\0');
  // Writes a fixed pattern of bytes that DBManager cannot open as a database, which the assert
  // below checks.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 % 251);
  testsupport::writeFile("other/main.db", garbage);
  auto* unreadable = new DBManager("other", [] { return std::string("0F8BFBFF000906EA"); });
  storetest::keepAlive().push_back(unreadable);  // account work may still look at it after the test
  ASSERT_FALSE(unreadable->isUsable());
  AccountManager::Options options = this->options();
  options.db = unreadable;
  AccountManager& manager = start(options);
  EXPECT_TRUE(manager.getAccounts().empty());
  // The whole file is compared byte for byte, so startup must neither rewrite nor repair a
  // database it cannot read.
  EXPECT_TRUE(testsupport::readFile("other/main.db") == garbage);
}

TEST_F(StartupTest, Pop3AccountGetsTheFiveDefaultFoldersWithDirectories) {
  AccountManager& manager = start();
  const std::vector<FolderRecord> folders = manager.listFolder(pop3_);
  // The order of names fixes the index pairing with expected below. Because this is an ASSERT, the
  // loop can rely on exactly five folders.
  ASSERT_EQ(folderNames(manager, pop3_), (std::vector<std::string>{"inbox", "draft", "sentbox", "junk", "deleted"}));
  const std::vector<std::pair<std::string, int>> expected = {
      {"收件箱", 16}, {"草稿箱", 512}, {"已发件箱", 32}, {"垃圾箱", 1024}, {"已删除邮件", 256}};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(folders[i].pretty_name, expected[i].first);
    EXPECT_EQ(folders[i].flag, expected[i].second);
    EXPECT_TRUE(store_names::isInside(rootOf("pop@example.com", pop3_), folders[i].store_path))
        << folders[i].store_path;
    EXPECT_TRUE(isDir(folders[i].store_path)) << folders[i].store_path;
  }
  // The value comes from the SM_ENHANCED setting stored in SetUp. The IMAP account has no such
  // setting and reads "0".
  EXPECT_EQ(manager.getAccountById(pop3_)->smEnhanced, "5");
  EXPECT_EQ(manager.getAccountById(imap_)->smEnhanced, "0");
}

// Id 1 is the built-in special account, which uses the store identity "BUILTIN_SPECIAL_ACCOUNT_0".
// Its temporary folder is given a leftover file and a mail row before startup. Startup must empty
// the folder in the background, which is why the checks poll, but it must keep the directory
// itself. The three search views have no store of their own.
TEST_F(StartupTest, SpecialAccountGetsItsViewsAndAnEmptiedTemporaryFolder) {
  const int special = 1;
  const std::string tempDir = FileUtil::joinPath(rootOf("BUILTIN_SPECIAL_ACCOUNT_0", special), "~local_store_temp");
  ASSERT_TRUE(FileUtil::makeDirs(tempDir));
  const int temp = addFolder(special, "~local_store_temp", 0, 0, tempDir);
  testsupport::writeFile(FileUtil::joinPath(tempDir, "left.eml"), "old");
  addMail(special, temp, "S1", 4);

  AccountManager& manager = start();
  EXPECT_EQ(folderNames(manager, special),
            (std::vector<std::string>{"~local_store_temp", "unread", "security", "starred"}));
  ASSERT_TRUE(eventually([&] { return !FileUtil::fileExists(FileUtil::joinPath(tempDir, "left.eml")); }));
  EXPECT_TRUE(eventually([&] { return isDir(tempDir); }));
  std::vector<MailRecord> left;
  db().queryMailIndexByFolder(special, temp, left);
  EXPECT_TRUE(left.empty());
  for (const FolderRecord& folder : manager.listFolder(special)) {
    if (folder.folder_name != "~local_store_temp") {
      EXPECT_EQ(folder.store_path, "no store path");
    }
  }
}

TEST_F(StartupTest, KeyEntriesOnlyForUsableAccountsAndOneEngineLogin) {
  start();
  // Only the two live accounts get entries; the deleted and special accounts get none. The IMAP
  // account has no stored secrets, so its PIN and key are empty.
  EXPECT_EQ(keyEntries(),
            (std::vector<KeyEntry>{{"pop@example.com", "pin-1", "protected-key"}, {"imap@example.com", "", ""}}));
  // A single engine login is expected for the whole start, not one per account.
  EXPECT_TRUE(eventually([&] { return storetest::bridgeLog().engineLogins.load() == 1; }));
}

TEST_F(StartupTest, DeletedAccountsGoInListOrderAndKeepTheirRecords) {
  AccountManager::Options shortened = options();
  // Shortens the delay between the background deletions so the ordering can be seen within the
  // polling time.
  shortened.deleteDelayStep = std::chrono::milliseconds(200);
  AccountManager& manager = start(shortened);
  std::vector<int> order;
  // Each poll records an account the first time its mail file is found missing. The find check
  // keeps later polls from adding the same account twice. The recorded order must match the order
  // the accounts were created in.
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
      const bool gone = !FileUtil::fileExists(
          FileUtil::joinPath(rootOf(deletedEmails_[i], deleted_[i]), "inbox", "00000000010000000001.eml"));
      if (gone && std::find(order.begin(), order.end(), deleted_[i]) == order.end()) order.push_back(deleted_[i]);
    }
    return order.size() == deleted_.size();
  }));
  EXPECT_EQ(order, deleted_);
  // Passes once no row in the database carries the deleted mark 222. The manager must still list
  // every one of those accounts as deleted.
  ASSERT_TRUE(eventually([&] {
    std::vector<AccountRecord*> rows;
    db().queryAccounts(rows);
    const bool anyLeft = std::any_of(rows.begin(), rows.end(), [](AccountRecord* r) { return r->isshow == 222; });
    for (AccountRecord* r : rows) delete r;
    return !anyLeft;
  }));
  for (std::size_t i = 0; i < deleted_.size(); ++i) {
    const AccountRecord* record = manager.getAccountById(deleted_[i]);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(manager.isDeleted(*record));
    EXPECT_FALSE(FileUtil::fileExists(rootOf(deletedEmails_[i], deleted_[i])));
  }
  // The live POP3 account of the same address keeps its store.
  EXPECT_TRUE(isDir(rootOf("pop@example.com", pop3_)));
}

TEST_F(StartupTest, FetchMsgListAnswersAndSendsOneRefreshEventOnMismatch) {
  AccountManager& manager = start();
  FolderRecord request;
  request.account_id = imap_;
  request.id = inbox_;
  // The totalcount does not match the folder's actual count. That mismatch is what triggers the
  // extra refresh event, which carries the folder id and the real total of 0.
  request.totalcount = 3;  // the folder holds 0
  RecordingCallback callback;
  // FetchMsgList returns what the protocol's fetch returns, here the scripted 7.
  storetest::protocolLog().fetchResult = 7;
  EXPECT_EQ(manager.FetchMsgList(request, &callback), 7);
  ASSERT_EQ(callback.events.size(), 2u);
  EXPECT_EQ(callback.events[0].text, "fetched " + std::to_string(inbox_));
  EXPECT_EQ(callback.events[1].type, kProgressRefresh);
  EXPECT_EQ(callback.events[1].current, inbox_);
  EXPECT_EQ(callback.events[1].total, 0);

  RecordingCallback quiet;
  request.totalcount = 0;
  storetest::protocolLog().fetchResult = 0;
  EXPECT_EQ(manager.FetchMsgList(request, &quiet), 0);
  EXPECT_EQ(quiet.events.size(), 1u);
  // Every protocol object that was made has also been destroyed by the time the call returns.
  EXPECT_EQ(storetest::protocolLog().made.load(), storetest::protocolLog().deleted.load());

  struct Case {
    int account, folder, result;
  };
  const int made = storetest::protocolLog().made.load();
  // An unknown account or a deleted account gives -1. The offline Drafts folder and an unknown
  // folder id give 0 without reaching the server. None of these cases may create a protocol
  // object.
  for (const Case& c : {Case{999, 0, -1}, Case{deleted_[1], 0, -1}, Case{imap_, drafts_, 0}, Case{imap_, 4242, 0}}) {
    FolderRecord r;
    r.account_id = c.account;
    r.id = c.folder;
    EXPECT_EQ(manager.FetchMsgList(r, &callback), c.result) << c.account << "/" << c.folder;
  }
  EXPECT_EQ(storetest::protocolLog().made.load(), made) << "no server contact for refused requests";

  // The whole POP3 account receives its inbox.
  FolderRecord whole;
  whole.account_id = pop3_;
  // The request has only an account id and no callback. The fetch then goes to that POP3 account's
  // inbox, which is what the last fetched folder must be.
  EXPECT_EQ(manager.FetchMsgList(whole, nullptr), 0);
  // The protocol log is filled from other threads, so its mutex must be held while reading
  // fetchedFolders.
  std::lock_guard<std::mutex> lock(storetest::protocolLog().mutex);
  EXPECT_EQ(storetest::protocolLog().fetchedFolders.back(), manager.folderManagerOf(pop3_)->folder("inbox")->id());
}

TEST_F(StartupTest, GetEmailListRefusesUnknownAndDeleted) {
  AccountManager& manager = start();
  // Starts with one element so the test can tell whether a refused call left the output untouched.
  std::vector<CFolder::MailPtr> out(1);
  EXPECT_EQ(manager.getEmailList(imap_, 4242, 20, 0, out), -1);
  EXPECT_EQ(manager.getEmailList(deleted_[1], 0, 20, 0, out), -1);
  EXPECT_EQ(out.size(), 1u) << "the list stays as it was";
  EXPECT_EQ(manager.getEmailList(imap_, inbox_, 20, 0, out), 0);
  // A successful call replaces the contents, and here the inbox is empty.
  EXPECT_TRUE(out.empty());
}

class AccountLookupTest : public StoreTest {};

// isAccountExist compares addresses without regard to case. It ignores the account whose id is
// passed in; -1 ignores none. Once an account is deleted, its address no longer counts.
TEST_F(AccountLookupTest, IsAccountExistComparesWithoutCaseAndSkipsDeleted) {
  const int five = addAccount("same@example.com", 1);
  const int seven = addAccount("other@example.com", 1);
  AccountManager& manager = start();
  EXPECT_FALSE(manager.isAccountExist(five, "SAME@EXAMPLE.COM")) << "only the account itself holds it";
  EXPECT_TRUE(manager.isAccountExist(five, "OTHER@example.COM"));
  EXPECT_TRUE(manager.isAccountExist(-1, "Same@Example.com"));
  manager.deleteAccount(seven);
  EXPECT_FALSE(manager.isAccountExist(five, "OTHER@EXAMPLE.COM"));
}

TEST_F(AccountLookupTest, DeletingTheLastUsableAccountClearsTheScreenLock) {
  const int a = addAccount("a@example.com", 1);
  const int b = addAccount("b@example.com", 2);
  AccountManager& manager = start();
  // Deleting an unknown id still returns 0.
  EXPECT_EQ(manager.deleteAccount(12345), 0);
  EXPECT_EQ(manager.deleteAccount(a), 0);
  // The screen lock is cleared only when the last live account is deleted, so it is cleared once,
  // not after each deletion.
  EXPECT_EQ(storetest::bridgeLog().screenLockClears.load(), 0);
  EXPECT_TRUE(manager.hasUsableAccount());
  EXPECT_EQ(manager.deleteAccount(b), 0);
  EXPECT_EQ(storetest::bridgeLog().screenLockClears.load(), 1);
  EXPECT_FALSE(manager.hasUsableAccount());
  // Both addresses have their keys dropped, in the order the accounts were deleted.
  EXPECT_EQ(forgottenKeys(), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  // Stored as deleted, settings gone.
  std::vector<AccountRecord*> rows;
  db().queryAccounts(rows);
  for (AccountRecord* row : rows) {
    if (row->id == a || row->id == b) {
      // The rows stay in the database with the deleted mark, while their account settings are
      // removed.
      EXPECT_EQ(row->isshow, 222);
    }
    delete row;
  }
  std::vector<AccountConfRecord> confs;
  db().queryAccountConf(a, confs);
  EXPECT_TRUE(confs.empty());
}

// Whatever happened to its key, a deleted account's identity is logged out of the engine, unless an
// account of the same address (added since) still uses it.
TEST_F(AccountLookupTest, DeletingAnAccountLogsItsIdentityOut) {
  const int a = addAccount("a@example.com", 1);
  const int again = addAccount("again@example.com", 1);
  AccountManager& manager = start();
  EXPECT_EQ(manager.deleteAccount(a), 0);
  EXPECT_EQ(loggedOutIdentities(), (std::vector<std::string>{"a@example.com"}));

  // The first deletion of this account logs its identity out, since no other account uses that
  // address yet.
  EXPECT_EQ(manager.deleteAccount(again), 0);
  AccountRecord readded;
  readded.email = "AGAIN@example.com";
  readded.income_server = 1;
  readded.isshow = 1;
  // Adds the same address again in different case. From then on the new account holds that
  // identity.
  const int id = manager.appendAccount(readded);
  ASSERT_GT(id, 0);
  EXPECT_EQ(manager.deleteAccount(again), 0);  // the old record once more: the new account keeps it
  EXPECT_EQ(loggedOutIdentities(), (std::vector<std::string>{"a@example.com", "again@example.com"}));
  // The new account's identity is logged out with its own capitalisation.
  EXPECT_EQ(manager.deleteAccount(id), 0);
  EXPECT_EQ(loggedOutIdentities(),
            (std::vector<std::string>{"a@example.com", "again@example.com", "AGAIN@example.com"}));
}

// With only the built-in special account present, there is no live account and no key entry. The
// hidden local account does not exist until something asks for it.
TEST_F(AccountLookupTest, OnlyTheSpecialAccountMeansNoUsableAccountAndNoKeys) {
  AccountManager& manager = start();
  EXPECT_FALSE(manager.hasUsableAccount());
  EXPECT_TRUE(keyEntries().empty());
  EXPECT_EQ(manager.findLocalAccount(), nullptr);
}

class LocalAccountTest : public StoreTest {};

TEST_F(LocalAccountTest, SysTmpFolderIsMadeOnceAsAPlainFolder) {
  addAccount("user@example.com", 1);
  AccountManager& manager = start();
  // The first call creates the hidden local account and its "tmp" folder. The second call must
  // find both instead of creating new ones.
  const FolderRecord first = manager.getSysTmpFolder();
  const FolderRecord second = manager.getSysTmpFolder();
  ASSERT_GT(first.id, 0);
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(first.account_id, second.account_id);
  EXPECT_EQ(first.folder_name, "tmp");
  const AccountRecord* local = manager.findLocalAccount();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->id, first.account_id);
  EXPECT_EQ(local->isshow, 0);
  EXPECT_EQ(local->display_name, "本地文件夹");
  EXPECT_EQ(folderNames(manager, local->id), (std::vector<std::string>{"tmp"})) << "no search views";
  EXPECT_TRUE(isDir(first.store_path));
  EXPECT_TRUE(store_names::isInside(manager.folderManagerOf(local->id)->getStoreRoot(), first.store_path));
  // The local account stores its mail under the special account's key identity, which is why it
  // needs no key entry of its own.
  EXPECT_EQ(manager.folderManagerOf(local->id)->getStoreKeyIdentity(), "BUILTIN_SPECIAL_ACCOUNT_0");
  EXPECT_EQ(keyEntries().size(), 1u) << "the hidden account gets no key entry";
}

}  // namespace
