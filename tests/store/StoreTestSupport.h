#pragma once
// Fixtures of the mail-store tests: a private working directory with a user data directory whose
// main.db is keyed with the SM4 page cipher, rows written straight through DBManager, and a test
// receiving protocol that counts its lives and records what reaches the "server".

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/DBManager.h"
#include "protocol/IncomeProtocol.h"
#include "protocol/ProtocolFactories.h"
#include "runtime/AbstractCallback.h"
#include "runtime/IniFile.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "support/TestSupport.h"

namespace storetest {

constexpr const char* kMachineId = "0F8BFBFF000906EA";

// One flag change as the server would have seen it.
struct StoredFlag {
  std::string folder;
  std::uint32_t uid;
  int op;
  int flag;
  bool operator==(const StoredFlag& o) const {
    return folder == o.folder && uid == o.uid && op == o.op && flag == o.flag;
  }
};

// What every TestProtocol of the process did; reset by the fixture.
struct ProtocolLog {
  std::atomic<int> made{0};
  std::atomic<int> deleted{0};
  std::atomic<int> fetchResult{0};
  std::mutex mutex;
  std::vector<int> fetchedFolders;
  std::vector<StoredFlag> storedFlags;

  void reset() {
    made = 0;
    deleted = 0;
    fetchResult = 0;
    std::lock_guard<std::mutex> lock(mutex);
    fetchedFolders.clear();
    storedFlags.clear();
  }
};

inline ProtocolLog& protocolLog() {
  static ProtocolLog* log = new ProtocolLog;
  return *log;
}

// A receiving protocol without a server: FetchMsgList reports one text event and answers the
// configured result; StoreFlag records its arguments.
class TestProtocol : public IncomeProtocol {
 public:
  TestProtocol() { ++protocolLog().made; }
  ~TestProtocol() override { ++protocolLog().deleted; }
  int DetectiveHost(AccountRecord&) override { return 2; }
  int DetectiveHost2(AccountRecord&) override { return 1; }
  int LoginTest(AccountRecord&, bool) override { return 0; }
  std::string getLastResponse() override { return ""; }
  int FetchMsgList(int folderId) override {
    {
      std::lock_guard<std::mutex> lock(protocolLog().mutex);
      protocolLog().fetchedFolders.push_back(folderId);
    }
    if (callback() != nullptr) {
      ProgressEvent event(kProgressText, 0, 0);
      event.text = "fetched " + std::to_string(folderId);
      callback()->notify(event);
    }
    return protocolLog().fetchResult.load();
  }
  void cancel(bool) override {}
  int FetchMsg(int, const std::string&) override { return 0; }
  int StoreFlag(const std::string& folder, std::uint32_t uid, int op, int flag) override {
    std::lock_guard<std::mutex> lock(protocolLog().mutex);
    protocolLog().storedFlags.push_back({folder, uid, op, flag});
    return 0;
  }
};

inline void registerTestProtocols() {
  for (int kind : {1, 2}) {
    protocol_factories::registerIncomeProtocol(kind, [](const AccountRecord&) -> std::unique_ptr<IncomeProtocol> {
      return std::make_unique<TestProtocol>();
    });
  }
}

// Keeps the events a receive reported.
class RecordingCallback : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back({event.type, event.current, event.total, event.text});
  }
  struct Event {
    int type, current, total;
    std::string text;
  };
  std::vector<Event> events;

 private:
  std::mutex mutex_;
};

// Every event of a receiving protocol, in order, with the stored mails' uids for the mail events.
class ProgressRecorder : public AbstractCallback {
 public:
  void notify(const ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    types.push_back(event.type);
    texts.push_back(event.text);
    totals.push_back(event.total);
    currents.push_back(event.current);
    if (event.mail != nullptr) mailUids.push_back(event.mail->uid);
  }
  int count(int type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int t : types) n += t == type ? 1 : 0;
    return n;
  }
  std::vector<std::string> textsOf(int type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) found.push_back(texts[i]);
    }
    return found;
  }
  std::vector<int> types, totals, currents;
  std::vector<std::string> texts, mailUids;

 private:
  mutable std::mutex mutex_;
};

// The secrets the account manager handed to the security bridge.
struct KeyEntry {
  std::string email, pin, storeKey;
  bool operator==(const KeyEntry& o) const { return email == o.email && pin == o.pin && storeKey == o.storeKey; }
};

// The security-bridge calls of the account managers (detached threads may call after a test).
struct BridgeLog {
  std::mutex mutex;
  std::vector<KeyEntry> keyEntries;
  std::vector<std::string> forgottenKeys;
  std::vector<std::string> loggedOut;
  std::atomic<int> engineLogins{0};
  std::atomic<int> screenLockClears{0};
};

inline BridgeLog& bridgeLog() {
  static auto* log = new BridgeLog;
  return *log;
}

// What the tests made that lives until the process ends (reachable, so never reported as leaked).
inline std::vector<void*>& keepAlive() {
  static auto* kept = new std::vector<void*>;
  return *kept;
}

// A fresh working directory with the user data directory "data" and a keyed main.db at version 7.
// Managers and databases made here live until the process ends, as the service's do (detached
// threads may still look at them).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The log is the program's, made once (as in the service) in the folder TestMain gives it, not
    // in this test's: each case reads what it added.
    logMark_ = testsupport::programLogMark();
    previousUserPath_ = get_user_path();
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    ASSERT_EQ(::mkdir("data", 0700), 0);
    assign_user_path("data");
    db_ = new DBManager("data", [] { return std::string(kMachineId); });
    keepAlive().push_back(db_);
    db_->VersionCheck();
    protocolLog().reset();
    registerTestProtocols();
  }

  void TearDown() override {
    // Every folder's start-up work has ended before the directory goes.
    for (AccountManager* manager : managers_) {
      for (AccountRecord* account : manager->getAccounts()) {
        if (CFolderManager* folders = manager->folderManagerOf(account->id)) {
          for (const auto& folder : folders->folders()) folder->waitStartupWork();
        }
      }
    }
    protocol_factories::registerIncomeProtocol(1, {});
    protocol_factories::registerIncomeProtocol(2, {});
    assign_user_path(previousUserPath_);
    if (::chdir("/") != 0) ADD_FAILURE() << "chdir";
  }

  // What was logged since the test began.
  std::string log() const { return testsupport::logTextSince(logMark_); }

  DBManager& db() { return *db_; }

  int addAccount(const std::string& email, int incomeServer, int isshow = 1) {
    AccountRecord account;
    account.email = email;
    account.display_name = email;
    account.income_server = incomeServer;
    account.isshow = isshow;
    return db().saveAccount(account);
  }

  int addFolder(int accountId, const std::string& name, int flag = 0, int sort = 0, const std::string& storePath = "") {
    const std::string parent;
    EXPECT_GT(db().addFolder(accountId, name, name, &parent, flag, storePath), 0);
    FolderRecord folder;
    EXPECT_EQ(db().getFolderByName(accountId, name, folder), 0);
    if (sort != 0) {
      folder.sort = sort;
      db().updateFolder(folder);
    }
    return folder.id;
  }

  int addMail(int accountId, int folderId, const std::string& uid, int done = 4, int isread = 0,
              const std::string& date = "2024-01-01 10:00:00", int flag = 0, const std::string& sourceFile = "") {
    MailRecord mail;
    mail.account_id = accountId;
    mail.folder_id = folderId;
    mail.subject = "mail " + uid;
    mail.from = "Alice <alice@example.com>";
    mail.to = "bob@example.com";
    mail.date = date;
    mail.uid = uid;
    mail.cuid = uid;
    mail.done = done;
    mail.isread = isread;
    mail.flag = flag;
    mail.source_file = sourceFile;
    return db().saveMailInfo(mail);
  }

  // The bridge calls are recorded in bridgeLog(); deleted accounts wait an hour unless a test
  // shortens the step.
  AccountManager::Options options() {
    AccountManager::Options options;
    options.db = db_;
    options.deleteDelayStep = std::chrono::hours(1);
    options.setKeyEntry = [](const std::string& e, const std::string& p, const std::string& k) {
      std::lock_guard<std::mutex> lock(bridgeLog().mutex);
      bridgeLog().keyEntries.push_back({e, p, k});
    };
    options.engineLogin = [] { ++bridgeLog().engineLogins; };
    options.forgetKey = [](const std::string& e) {
      std::lock_guard<std::mutex> lock(bridgeLog().mutex);
      bridgeLog().forgottenKeys.push_back(e);
    };
    options.logoutIdentity = [](const std::string& e) {
      std::lock_guard<std::mutex> lock(bridgeLog().mutex);
      bridgeLog().loggedOut.push_back(e);
    };
    options.clearScreenLock = [] { ++bridgeLog().screenLockClears; };
    return options;
  }

  AccountManager& start() { return start(options()); }
  AccountManager& start(AccountManager::Options options) {
    managers_.push_back(new AccountManager(std::move(options)));
    keepAlive().push_back(managers_.back());
    return *managers_.back();
  }

  std::vector<KeyEntry> keyEntries() {
    std::lock_guard<std::mutex> lock(bridgeLog().mutex);
    return bridgeLog().keyEntries;
  }
  std::vector<std::string> forgottenKeys() {
    std::lock_guard<std::mutex> lock(bridgeLog().mutex);
    return bridgeLog().forgottenKeys;
  }
  std::vector<std::string> loggedOutIdentities() {
    std::lock_guard<std::mutex> lock(bridgeLog().mutex);
    return bridgeLog().loggedOut;
  }

  const testsupport::TempDir& work() const { return work_; }

 private:
  testsupport::TempDir work_;
  std::size_t logMark_ = 0;
  std::string previousUserPath_;
  DBManager* db_ = nullptr;
  std::vector<AccountManager*> managers_;
};

// Points the engine's settings ("data/setup.ini" of the working directory) at the key server.
inline ::testing::AssertionResult useKeyServer(const std::string& address) {
  const std::string ini = "data/setup.ini";
  if (SecurityTool::writeDefaultSetupIni(ini) != 0) return ::testing::AssertionFailure() << "cannot write " << ini;
  IniFile setup(ini);
  setup.setValue("setup", "m_IBCAddress", address);
  setup.setValue("setup", "m_SOAPTimeout", "5");
  if (setup.save() != 0) return ::testing::AssertionFailure() << "cannot save " << ini;
  return ::testing::AssertionSuccess();
}

// Waits until `done` holds, for at most `limit` (the work it waits for runs on other threads).
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the engine has logged the identity's store key in (it does so on a thread of its own):
// mail files of the identity can be written then.
inline bool storeKeyLoggedIn(const std::string& email, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually([&] { return SecurityTool::SM4CryptEncryptToFile("probe", 5, email, "probe.bin") == 1; }, limit);
}

// The start of a crash child in its parent's work directory: the user data directory and main.db
// there, and an account manager over them as the service makes one (the real security bridge).
// The transports the child needs are registered before. Lives until the process ends.
inline AccountManager* startChildManager(const std::string& work) {
  if (::chdir(work.c_str()) != 0) {
    ADD_FAILURE() << "chdir " << work;
    return nullptr;
  }
  assign_user_path("data");
  auto* db = new DBManager("data", [] { return std::string(kMachineId); });
  db->VersionCheck();
  AccountManager::Options options;
  options.db = db;
  options.deleteDelayStep = std::chrono::hours(1);
  return new AccountManager(options);
}

// One mail of a move, copy or deletion request.
// A small file system (tmpfs) mounted on an existing directory for the life of the object, so that
// writes into it run out of space for real; fill() leaves about `room` bytes free with a filler file
// that freeSpace() removes. Mounting needs the right to mount (the tests run as root); without it
// mounted() is false and why() says so.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, std::size_t bytes) : dir_(dir) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = "mount -t tmpfs on " + dir_ + " failed: " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_ && ::umount2(dir_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << dir_;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::size_t freeBytes() const {
    struct statvfs info {};
    if (::statvfs(dir_.c_str(), &info) != 0) return 0;
    return static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
  }
  void fill(std::size_t room) {
    const std::size_t free = freeBytes();
    if (free <= room) return;
    std::ofstream filler(dir_ + "/.filler", std::ios::binary | std::ios::app);
    const std::string block(free - room, 'f');
    filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  void freeSpace() { ::unlink((dir_ + "/.filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

inline MailOp mailOp(int operation, int mailId, int folderId, int dstFolderId) {
  MailOp op;
  op.operation = operation;
  op.mailId = mailId;
  op.folderId = folderId;
  op.dstFolderId = dstFolderId;
  return op;
}

}  // namespace storetest
