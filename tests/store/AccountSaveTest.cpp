// Saving new and existing accounts, the display name, the log-in test and the server probe.
#include <algorithm>

#include "StoreTestSupport.h"
#include "protocol/IncomeShared.h"
#include "protocol/OutcomeProtocol.h"
#include "runtime/CryptUtil.h"
#include "runtime/SysUtil.h"

namespace {

using storetest::RecordingCallback;
using storetest::StoreTest;

// Holds the arguments of one downloadKey call.
struct Download {
  std::string email, pin, code;
};

class AccountSaveTest : public StoreTest {
 protected:
  // Every key download returns downloadResult. In these tests 1 leads to a successful save, while
  // the other values used are passed back by saveAccount. An empty storeKey makes a new account's
  // save fail with -1. Each call starts the manager again over the same database, so cases inside
  // one test restart it.
  AccountManager& startWith(int downloadResult, std::string storeKey = "protected-store-key") {
    AccountManager::Options opts = options();
    opts.downloadKey = [this, downloadResult](const std::string& e, const std::string& p, const std::string& c) {
      downloads_.push_back({e, p, c});
      return downloadResult;
    };
    opts.newLocalStoreKey = [storeKey](const std::string&) { return storeKey; };
    return start(opts);
  }

  // The password "secret" is what the key hand-over and the key download expect as the PIN.
  static AccountRecord newAccount(const std::string& email) {
    AccountRecord record;
    record.email = email;
    record.account = email;
    record.display_name = "New";
    record.password = "secret";
    record.income_server = 2;
    record.income_host = "imap.example.com";
    record.income_port = 993;
    record.outcome_host = "smtp.example.com";
    record.outcome_port = 465;
    record.smCertPath = "/cert";
    record.smEnhanced = "1";
    return record;
  }

  std::vector<std::string> storedAccountEmails() {
    std::vector<AccountRecord*> rows;
    // queryAccounts hands out heap rows, and the caller must delete each one.
    db().queryAccounts(rows);
    std::vector<std::string> emails;
    for (AccountRecord* row : rows) {
      if (!AccountManager::isBuiltinSpecial(*row)) emails.push_back(row->email);
      delete row;
    }
    return emails;
  }

  AccountRecord storedAccount(const std::string& email) {
    std::vector<AccountRecord*> rows;
    db().queryAccounts(rows);
    AccountRecord found;
    for (AccountRecord* row : rows) {
      // The address must match exactly, and a later match overwrites an earlier one. If nothing
      // matches, a default record is returned.
      if (row->email == email) found = *row;
      delete row;
    }
    return found;
  }

  int listedAccounts(AccountManager& manager) {
    int count = 0;
    for (AccountRecord* account : manager.getAccounts()) count += AccountManager::isBuiltinSpecial(*account) ? 0 : 1;
    return count;
  }

  std::vector<Download> downloads_;
};

TEST_F(AccountSaveTest, NewAccountStoresRowSettingsAndHandsTheKeyOver) {
  AccountManager& manager = startWith(1);
  AccountRecord input = newAccount("new@example.com");
  // For a new account, lastuidl carries the verification code for the key download. It is not kept
  // as the account's server state.
  input.lastuidl = "123456";
  ASSERT_EQ(manager.saveAccount(input), 0);

  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(downloads_[0].code, "123456");
  ASSERT_EQ(storedAccountEmails(), std::vector<std::string>{"new@example.com"});
  const AccountRecord row = storedAccount("new@example.com");
  EXPECT_EQ(row.lastuidl, "") << "the verification code is not kept as server state";
  const int id = row.id;

  std::vector<AccountConfRecord> confs;
  db().queryAccountConf(id, confs);
  std::vector<std::string> keys;
  for (const AccountConfRecord& conf : confs) keys.push_back(conf.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"SYNC_SENT", "SM_LOCAL_PRIVATE_KEY", "SM_LOCAL_STORE_SM4KEY", "SM_CERT_PATH",
                                            "SM_CERT_KEY", "SM_KEY_PWD", "SM_ENHANCED"}));
  AccountRecord* live = manager.getAccountById(id);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->getConf("SM_LOCAL_STORE_SM4KEY"), "protected-store-key");
  // Decoding the stored PIN against the CPU id gives back the account password.
  EXPECT_EQ(CryptUtil::xorBase64(live->getConf("SM_LOCAL_PRIVATE_KEY"), SysUtil::getCpuId(), false), "secret");
  EXPECT_EQ(live->smCertPath, "/cert");
  EXPECT_EQ(live->isshow, 1);
  EXPECT_NE(manager.folderManagerOf(id), nullptr);
  const std::vector<storetest::KeyEntry> entries = keyEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), storetest::KeyEntry{"new@example.com", "secret", "protected-store-key"}),
            entries.end());
}

// A log-in request need not carry the field (its absence reads 0, the hidden local account's mark):
// the stored row of a new account is a visible one, so that the next start lists it as this one did.
TEST_F(AccountSaveTest, ANewAccountIsStoredVisibleWhateverTheRequestCarried) {
  AccountManager& manager = startWith(1);
  // Each requested mark is tried: left out (0), visible (1) and deleted. The row is stored visible
  // in every case.
  for (const int requested : {0, 1, static_cast<int>(AccountManager::kDeletedShow)}) {
    const std::string email = "shown" + std::to_string(requested) + "@example.com";
    AccountRecord input = newAccount(email);
    input.isshow = requested;
    ASSERT_EQ(manager.saveAccount(input), 0) << requested;
    const AccountRecord row = storedAccount(email);
    EXPECT_EQ(row.isshow, 1) << requested;
    const AccountRecord* live = manager.getAccountById(row.id);
    ASSERT_NE(live, nullptr) << requested;
    EXPECT_EQ(live->isshow, row.isshow) << requested;
  }
}

TEST_F(AccountSaveTest, FailuresBeforeStoringLeaveNothing) {
  struct Case {
    int download;
    std::string storeKey;
    int expected;
  };
  // Download results 15123 and -2 are passed back unchanged. A successful download followed by an
  // empty store key gives -1. In every case nothing may be stored or listed.
  for (const Case& c : {Case{15123, "k", 15123}, Case{-2, "k", -2}, Case{1, "", -1}}) {
    AccountManager& manager = startWith(c.download, c.storeKey);
    EXPECT_EQ(manager.saveAccount(newAccount("fail@example.com")), c.expected) << c.download;
    EXPECT_TRUE(storedAccountEmails().empty());
    EXPECT_EQ(listedAccounts(manager), 0);
  }
}

TEST_F(AccountSaveTest, ASecondNewAccountOfOneAddressIsRefused) {
  AccountManager& manager = startWith(1);
  ASSERT_EQ(manager.saveAccount(newAccount("twice@example.com")), 0);
  // The duplicate is caught without regard to case and before any download, so only the first
  // save's download is recorded.
  EXPECT_EQ(manager.saveAccount(newAccount("TWICE@example.com")), -1);
  EXPECT_EQ(storedAccountEmails().size(), 1u);
  EXPECT_EQ(downloads_.size(), 1u);
}

TEST_F(AccountSaveTest, ExistingAccountTakesTheNewSettings) {
  const int id = addAccount("old@example.com", 1);
  AccountManager& manager = startWith(1);
  AccountRecord input = newAccount("old@example.com");
  input.id = id;
  input.income_server = 1;
  input.display_name = "Renamed";
  input.smKeyPwd = "kp";
  ASSERT_EQ(manager.saveAccount(input), 0);
  // An existing account (with its id set) gets no key download.
  EXPECT_TRUE(downloads_.empty());
  AccountRecord* live = manager.getAccountById(id);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->display_name, "Renamed");
  EXPECT_EQ(live->income_host, "imap.example.com");
  EXPECT_EQ(live->getConf("SM_KEY_PWD"), "kp");
  AccountRecord unknown = input;
  unknown.id = 4711;
  // An id the manager does not know is refused.
  EXPECT_EQ(manager.saveAccount(unknown), -1);
}

// A save request need not carry isshow (its absence reads 0, the hidden local account's mark) and a
// deletion is final: an existing account shows what it showed, in memory, in its row and after a
// restart. The hidden local account is no mail account; a save that would make it one is refused.
TEST_F(AccountSaveTest, AnExistingAccountKeepsWhatItShowsWhateverTheSaveCarries) {
  const int shown = addAccount("shown@example.com", 2);
  const int gone = addAccount("gone@example.com", 1);
  AccountManager& manager = startWith(1);
  // Creates the hidden local account so that its id can be tested below.
  const FolderRecord tmp = manager.getSysTmpFolder();
  ASSERT_GT(tmp.id, 0);
  const int local = tmp.account_id;
  ASSERT_EQ(manager.deleteAccount(gone), 0);
  struct Case {
    const char* name;
    int id;
    std::string email;
    int requested;
    int result;
    int shows;
  };
  const int deleted = AccountManager::kDeletedShow;
  const std::vector<Case> cases = {
      {"a visible account with 0 (the field left out)", shown, "shown@example.com", 0, 0, 1},
      {"a visible account with 222", shown, "shown@example.com", deleted, 0, 1},
      {"a visible account with 1", shown, "shown@example.com", 1, 0, 1},
      {"the hidden local account with 1", local, AccountManager::kLocalAccountEmail, 1, -1, 0},
      {"a deleted account with 1", gone, "gone@example.com", 1, 0, deleted},
      {"a deleted account with 0", gone, "gone@example.com", 0, 0, deleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRecord input = newAccount(c.email);
    input.id = c.id;
    input.isshow = c.requested;
    // Per the case rows, saves of a visible or deleted account return 0, but neither the in-memory
    // record nor the stored row takes the requested mark.
    EXPECT_EQ(manager.saveAccount(input), c.result);
    ASSERT_NE(manager.getAccountById(c.id), nullptr);
    EXPECT_EQ(manager.getAccountById(c.id)->isshow, c.shows);
    EXPECT_EQ(storedAccount(c.email).isshow, c.shows);
  }
  // The refused save of the local account must leave it without a mail server, both in the row and
  // in memory.
  EXPECT_EQ(storedAccount(AccountManager::kLocalAccountEmail).income_server, 0);
  EXPECT_EQ(manager.getAccountById(local)->income_server, 0);
  ASSERT_NE(manager.findLocalAccount(), nullptr);
  EXPECT_EQ(manager.findLocalAccount()->id, local);

  AccountManager& restarted = startWith(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(restarted.getAccountById(c.id), nullptr);
    EXPECT_EQ(restarted.getAccountById(c.id)->isshow, c.shows);
  }
  ASSERT_NE(restarted.findLocalAccount(), nullptr);
  EXPECT_EQ(restarted.findLocalAccount()->id, local);
  // After the restart, asking again returns the same tmp folder in the same local account rather
  // than making new ones.
  const FolderRecord again = restarted.getSysTmpFolder();
  EXPECT_EQ(std::make_pair(again.id, again.account_id), std::make_pair(tmp.id, local));
}

// Earlier builds stored the isshow of a save request as it came: a mail account (POP3 or IMAP)
// stored hidden is shown again at the next start, row and record. Only the
// local account, which has no mail server, stays hidden; a deleted account stays deleted.
TEST_F(AccountSaveTest, AMailAccountStoredHiddenIsShownAgainAtTheStart) {
  struct Case {
    const char* email;
    int incomeServer;
    int storedShow;
    int shows;
  };
  const std::vector<Case> cases = {
      {"hidden-imap@example.com", 2, 0, 1},
      {"hidden-pop@example.com", 1, 0, 1},
      {AccountManager::kLocalAccountEmail, 0, 0, 0},
      {"deleted-imap@example.com", 2, static_cast<int>(AccountManager::kDeletedShow), AccountManager::kDeletedShow},
  };
  std::vector<int> ids;
  // Rows are written straight into the database before start, so the start is what has to correct
  // them.
  for (const Case& c : cases) ids.push_back(addAccount(c.email, c.incomeServer, c.storedShow));
  AccountManager& manager = startWith(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.email);
    ASSERT_NE(manager.getAccountById(ids[i]), nullptr);
    EXPECT_EQ(manager.getAccountById(ids[i])->isshow, c.shows);
    EXPECT_EQ(storedAccount(c.email).isshow, c.shows);
  }
  ASSERT_NE(manager.findLocalAccount(), nullptr);
  EXPECT_EQ(manager.findLocalAccount()->id, ids[2]);
}

TEST_F(AccountSaveTest, DisplayName) {
  const int id = addAccount("name@example.com", 1);
  AccountManager& manager = startWith(1);
  AccountRecord input;
  input.id = id;
  input.display_name = "Shown";
  EXPECT_EQ(manager.modifyAccountDisplayName(input), 0);
  EXPECT_EQ(manager.getAccountById(id)->display_name, "Shown");
  EXPECT_EQ(storedAccount("name@example.com").display_name, "Shown");
  input.id = 4711;
  // For an unknown id this call returns 1, not the -1 that saveAccount gives.
  EXPECT_EQ(manager.modifyAccountDisplayName(input), 1);
}

TEST_F(AccountSaveTest, LoginTestNeedsAReceivingProtocol) {
  AccountManager& manager = startWith(1);
  AccountRecord record = newAccount("login@example.com");
  std::string serverText = "unchanged";
  record.income_server = 0;
  // With no receiving protocol the call returns 1 without contacting a server, so the server text
  // is left as it was.
  EXPECT_EQ(manager.loginTest(record, serverText), 1);
  EXPECT_EQ(serverText, "unchanged");
  record.income_server = 2;
  EXPECT_EQ(manager.loginTest(record, serverText), 0);
}

// Answers the login tests with the scripted results in turn; the server text names the result.
class ScriptedLoginProtocol : public storetest::TestProtocol {
 public:
  // All protocol objects made after one scriptLoginTests call share the same list. The second
  // login test in a single login therefore takes the next scripted result.
  explicit ScriptedLoginProtocol(std::shared_ptr<std::vector<int>> results) : results_(std::move(results)) {}
  int LoginTest(AccountRecord&, bool) override {
    // Each test takes and removes the front result. Once the list is empty, tests return 0.
    last_ = results_->empty() ? 0 : results_->front();
    if (!results_->empty()) results_->erase(results_->begin());
    ++testsRun();
    return last_;
  }
  // For example, a test that returned 5 gives "NO 5". The outcome shows this text only when the
  // login fails.
  std::string getLastResponse() override { return "NO " + std::to_string(last_); }
  // A static counter, so it counts tests across every protocol object. Only scriptLoginTests
  // resets it.
  static int& testsRun() {
    static int count = 0;
    return count;
  }

 private:
  std::shared_ptr<std::vector<int>> results_;
  int last_ = 0;
};

void scriptLoginTests(std::vector<int> results) {
  ScriptedLoginProtocol::testsRun() = 0;
  auto shared = std::make_shared<std::vector<int>>(std::move(results));
  // Registers the scripted protocol for receiving protocol 2, the one newAccount uses, replacing
  // whatever was registered before.
  protocol_factories::registerIncomeProtocol(2, [shared](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
    return std::make_unique<ScriptedLoginProtocol>(shared);
  });
}

TEST_F(AccountSaveTest, ALoginThatWantsTheIdentitysKeyDownloadsItAndTestsOnceMore) {
  using Step = AccountManager::LoginStep;
  using Key = AccountManager::KeyDownload;
  constexpr int kNoKey = income_shared::kNoPrivateKey;
  struct Case {
    std::vector<int> tests;
    int download;
    int result;
    Step failedStep;
    std::string serverText;
    Key keyDownload;
    int testsRun;
    std::size_t downloads;
  };
  // Fields, in order: scripted test results, download result, expected result, failed step, server
  // text, key state, tests run and downloads. A test that wants the key triggers one download with
  // the address, password and code. If the download returns 1, a second test runs and the key is
  // Done. Any other download result is returned from the Download step, with the key still Needed
  // and no second test.
  const std::vector<Case> cases = {
      {{0}, 1, 0, Step::Test, "", Key::Needed, 1, 0},
      {{5}, 1, 5, Step::Test, "NO 5", Key::Needed, 1, 0},
      {{1}, 1, 1, Step::Test, "NO 1", Key::Needed, 1, 0},
      {{kNoKey, 0}, 1, 0, Step::Test, "", Key::Done, 2, 1},
      {{kNoKey}, 15123, 15123, Step::Download, "", Key::Needed, 1, 1},
      {{kNoKey}, 14517, 14517, Step::Download, "", Key::Needed, 1, 1},
      {{kNoKey, 5}, 1, 5, Step::Test, "NO 5", Key::Done, 2, 1},
      {{kNoKey, kNoKey}, 1, kNoKey, Step::Test, "NO 49", Key::Done, 2, 1},
  };
  const std::size_t forgotten = forgottenKeys().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tests[0] << "/" << c.download << "/" << c.tests.size());
    downloads_.clear();
    AccountManager& manager = startWith(c.download);
    scriptLoginTests(c.tests);
    AccountRecord record = newAccount("key@example.com");
    record.lastuidl = "654321";
    const AccountManager::LoginOutcome outcome = manager.loginFetchingKey(record);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.failedStep, c.failedStep);
    EXPECT_EQ(outcome.serverText, c.serverText);
    EXPECT_EQ(outcome.keyDownload, c.keyDownload);
    EXPECT_EQ(ScriptedLoginProtocol::testsRun(), c.testsRun);
    ASSERT_EQ(downloads_.size(), c.downloads);
    if (c.downloads == 1) {
      EXPECT_EQ(downloads_[0].email, "key@example.com");
      EXPECT_EQ(downloads_[0].pin, "secret");
      EXPECT_EQ(downloads_[0].code, "654321");
    }
    // loginFetchingKey never stores an account, even when the login succeeds.
    EXPECT_TRUE(storedAccountEmails().empty()) << "the log-in stores nothing";
    // A downloaded key is not dropped, even when the later login test fails.
    EXPECT_EQ(forgottenKeys().size(), forgotten) << "a downloaded key stays";
  }
}

TEST_F(AccountSaveTest, AnExistingAccountsLoginDownloadsNoKey) {
  AccountManager& manager = startWith(1);
  scriptLoginTests({income_shared::kNoPrivateKey});
  AccountRecord record = newAccount("old@example.com");
  // Setting an id makes this an existing account, so even a test that reports a missing private
  // key leads to no download.
  record.id = addAccount("old@example.com", 2);
  const AccountManager::LoginOutcome outcome = manager.loginFetchingKey(record);
  EXPECT_EQ(outcome.result, income_shared::kNoPrivateKey);
  EXPECT_EQ(outcome.failedStep, AccountManager::LoginStep::Test);
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(AccountSaveTest, TheSaveAfterALoginThatDownloadedTheKeyDoesNotDownloadItAgain) {
  AccountManager& manager = startWith(1);
  scriptLoginTests({income_shared::kNoPrivateKey, 0});
  AccountRecord record = newAccount("once@example.com");
  const AccountManager::LoginOutcome outcome = manager.loginFetchingKey(record);
  ASSERT_EQ(outcome.result, 0);
  // Passing on the Done state lets the save skip its own download. The key is still handed over
  // with the stored store key.
  ASSERT_EQ(manager.saveAccount(record, outcome.keyDownload), 0);
  EXPECT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(storedAccountEmails(), std::vector<std::string>{"once@example.com"});
  const std::vector<storetest::KeyEntry> entries = keyEntries();
  const storetest::KeyEntry handedOver{"once@example.com", "secret", "protected-store-key"};
  EXPECT_NE(std::find(entries.begin(), entries.end(), handedOver), entries.end());
}

class ProbeProtocol : public storetest::TestProtocol {
 public:
  int DetectiveHost2(AccountRecord& probe) override {
    probe.income_host = "pop." + probe.email.substr(probe.email.find('@') + 1);
    probe.income_port = 995;
    return 0;
  }
};

TEST_F(AccountSaveTest, ProbeTellsTwoTextsAndFillsTheServers) {
  AccountManager& manager = startWith(1);
  // Registered for receiving protocol 1, so the probe reports income_server 1.
  protocol_factories::registerIncomeProtocol(1, [](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
    return std::make_unique<ProbeProtocol>();
  });
  outcome_protocols::Makers sending;
  sending.detect = [](AccountRecord& probe) {
    probe.outcome_host = "smtp.example.org";
    probe.outcome_port = 465;
    return true;
  };
  outcome_protocols::registerMakers(std::move(sending));
  RecordingCallback callback;
  AccountRecord probe;
  manager.protocolDetect("who@example.org", probe, &callback);
  // Resets the sending makers so that later tests do not use this detector.
  outcome_protocols::registerMakers({});
  ASSERT_EQ(callback.events.size(), 2u);
  // The receiving server is probed first and the sending server second, with one progress text for
  // each.
  EXPECT_EQ(callback.events[0].text, "正在探测收信服务器...");
  EXPECT_EQ(callback.events[1].text, "正在探测发信服务器...");
  EXPECT_EQ(probe.email, "who@example.org");
  EXPECT_EQ(probe.income_server, 1);
  EXPECT_EQ(probe.income_host, "pop.example.org");
  EXPECT_EQ(probe.income_port, 995);
  EXPECT_EQ(probe.outcome_host, "smtp.example.org");
}

}  // namespace
