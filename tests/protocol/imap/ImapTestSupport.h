#pragma once
// Fixtures of the IMAP protocol tests: the store's keyed user folder (store/StoreTestSupport.h), one
// private Dovecot per test suite with a user of its own per test, IMAP accounts pointing at it, and
// receivers that keep what the protocol reported.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/MCSessionObjects.h"
#include "mailcore/session/MCSessionTypes.h"
#include "protocol/imap/IMAPTaskQueue.h"
#include "protocol/imap/ImapProtocol.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/StoreTestSupport.h"
#include "support/KeyServerProcess.h"
#include "support/TestSupport.h"
#include "support/peers/DovecotPeer.h"
#include "support/peers/LineServer.h"

namespace imaptest {

// Counts what a session wrote and read (command lines, not secrets).
class LineCounter : public mailcore::ConnectionLogger {
 public:
  void log(void* /*sender*/, mailcore::ConnectionLogType type, mailcore::Data* buffer) override {
    if (buffer == nullptr || type != mailcore::ConnectionLogTypeSent) return;
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(buffer->str());
  }
  int countSent(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : sent_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

using Recorder = storetest::ProgressRecorder;

// How many lines of the file are exactly `line` (a crash child's progress log).
inline int countLines(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  int count = 0;
  for (std::string read; std::getline(in, read);) count += read == line ? 1 : 0;
  return count;
}

// What the process has logged into its current log file. The file is read through the descriptor
// the log writes to: its path is relative to the user data folder of the test that made the log,
// which a later test's working directory no longer holds.
inline std::string loggedText() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("/logs/plimo.log") != std::string::npos) return testsupport::readFile(entry.path());
  }
  return testsupport::logText();
}

// The front-end events of one type pushed since `from` (the queue is process-wide).
inline std::vector<std::string> frontTexts(const std::string& type) {
  std::vector<std::string> texts;
  FrontMessageQueue* queue = FrontMessageQueue::getInstance();
  while (auto message = queue->front()) {
    if (message->type == type) texts.push_back(message->msg);
    queue->remove(message->id);
  }
  return texts;
}

// Passes a client's commands to Dovecot and its answers back, line by line. `intercept` sees each
// command first and returns true when it answered (or dropped) the command itself. One connection at
// a time unless told to serve them concurrently.
class Relay {
 public:
  enum class Step { kPass, kAnswered, kDrop };
  using Intercept = std::function<Step(const std::string& command, testpeers::LineConnection& client)>;
  Relay(std::uint16_t port, Intercept intercept,
        testpeers::LineServer::Serving serving = testpeers::LineServer::Serving::OneAtATime)
      : server_([port, intercept](testpeers::LineConnection& client) {
          testpeers::LineClient up(port);
          std::string line;
          if (!up.ok() || !up.readLine(line) || !client.send(line + "\r\n")) return;
          while (client.readLine(line)) {
            const Step step = intercept ? intercept(line, client) : Step::kPass;
            if (step == Step::kDrop) return;
            if (step == Step::kAnswered) continue;
            const std::string tag = line.substr(0, line.find(' '));
            if (!up.send(line + "\r\n")) return;
            std::string answer;
            do {
              if (!up.readLine(answer) || !client.send(answer + "\r\n")) return;
            } while (answer.compare(0, tag.size() + 1, tag + " ") != 0);
          }
        }, 0, serving) {}
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }

 private:
  testpeers::LineServer server_;
};

class ImapTest : public storetest::StoreTest {
 public:  // the table cases of the tests call these through the fixture
  static void SetUpTestSuite() { peer_ = new testpeers::DovecotPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    StoreTest::SetUp();
    ::setenv("SSL_CERT_FILE", peer_->pki().caFile().c_str(), 1);
    IMAPTaskQueue::Options options;
    options.tick = std::chrono::milliseconds(5);
    options.idleLimit = 40;
    options.waitUnit = std::chrono::milliseconds(50);
    registerImapTransport(options);
    static std::atomic<int> counter{0};
    user_ = "u" + std::to_string(++counter) + "@example.test";
    peer().addUser(user_, password_);
    frontTexts("");  // events of earlier tests
  }

 protected:
  void TearDown() override {
    ImapProtocol::setClockForTesting(nullptr);
    StoreTest::TearDown();
  }

  static testpeers::DovecotPeer& peer() { return *peer_; }
  // Makes a fresh server user the fixture's own (a case of a table that needs an empty mailbox).
  void switchToNewUser() {
    static std::atomic<int> counter{0};
    user_ = "v" + std::to_string(++counter) + "@example.test";
    peer().addUser(user_, password_);
    manager_ = nullptr;
    // The server notices a changed user file by its time stamp, which may not have moved yet.
    EXPECT_TRUE(storetest::eventually([this] {
      mailcore::AutoreleasePool pool;
      mailcore::ErrorCode error = mailcore::ErrorNone;
      otherClient()->loginIfNeeded(&error);
      return error == mailcore::ErrorNone;
    }, std::chrono::seconds(5)));
  }

 public:
  const std::string& user() const { return user_; }

  // An IMAP account of this test's user on the peer; its id.
  int addImapAccount(int incomeSsl = 0, int incomeAuth = 0, const std::string& password = "",
                     const std::string& host = testpeers::DovecotPeer::host(), const std::string& login = "",
                     std::uint16_t port = 0) {
    AccountRecord account;
    account.email = login.empty() ? user_ : login;
    account.display_name = account.email;
    account.income_server = 2;
    account.income_host = host;
    account.income_port = incomeSsl == 1 || incomeSsl == 3 ? peer().imapsPort() : peer().imapPort();
    if (port != 0) account.income_port = port;
    account.income_ssl = incomeSsl;
    account.income_auth = incomeAuth;
    account.account = account.email;
    account.password = password.empty() ? password_ : password;
    return db().saveAccount(account);
  }

  // The account manager over main.db with the IMAP transport registered.
  AccountManager& manager() {
    if (manager_ == nullptr) manager_ = &start();
    return *manager_;
  }

  // A restart of the service over the same main.db: the task queues of the running manager stop (as
  // they would with the process that held them), then a new manager loads the store and its queues
  // start on their stored tasks at once, before any folder has loaded its mails.
  AccountManager& restartManager() {
    stopTaskQueues();
    manager_ = &start();
    return *manager_;
  }
  void stopTaskQueues() {
    for (AccountRecord* account : manager().getAccounts()) {
      if (auto* queue = dynamic_cast<IMAPTaskQueue*>(account->imapTaskManager)) queue->requestStop();
    }
  }

  std::shared_ptr<CFolder> folderOf(int accountId, const std::string& name) {
    CFolderManager* folders = manager().folderManagerOf(accountId);
    if (folders == nullptr) return nullptr;
    auto folder = folders->folder(name);
    if (folder) folder->waitFolderInit();
    return folder;
  }

  std::unique_ptr<ImapProtocol> protocolFor(int accountId) {
    AccountRecord* account = manager().getAccountById(accountId);
    return account != nullptr ? std::make_unique<ImapProtocol>(*account) : nullptr;
  }

  // Another client of the same user: folder -> (uid -> flags), and its own flag changes.
  mailcore::IMAPSession* otherClient() {
    auto* session = new mailcore::IMAPSession;
    session->setHostname(mailcore::String::stringWithStdString(testpeers::DovecotPeer::host()));
    session->setPort(peer().imapPort());
    session->setConnectionType(mailcore::ConnectionTypeClear);
    session->setUsername(mailcore::String::stringWithStdString(user_));
    session->setPassword(mailcore::String::stringWithStdString(password_));
    session->setTimeout(10);
    return mailcore::autoreleased(session);
  }
  std::map<std::uint32_t, int> serverFlags(const std::string& folder) {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    mailcore::Array* messages = otherClient()->fetchMessagesByUID(
        mailcore::String::stringWithStdString(imapServerName(folder)), mailcore::IMAPMessagesRequestKindFlags,
        mailcore::IndexSet::indexSetWithRange(mailcore::RangeMake(1, UINT64_MAX)), nullptr, &error);
    std::map<std::uint32_t, int> flags;
    for (unsigned i = 0; messages != nullptr && i < messages->count(); ++i) {
      auto* message = messages->at<mailcore::IMAPMessage>(i);
      flags[message->uid()] = static_cast<int>(message->flags());
    }
    return flags;
  }
  void otherClientAddsFlags(const std::string& folder, std::uint32_t uid, int flags) {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    otherClient()->storeFlagsByUID(mailcore::String::stringWithStdString(imapServerName(folder)),
                                   mailcore::IndexSet::indexSetWithIndex(uid), mailcore::IMAPStoreFlagsRequestKindAdd,
                                   static_cast<mailcore::MessageFlag>(flags), &error);
    ASSERT_EQ(error, mailcore::ErrorNone);
  }

  void deliver(const std::string& folder, const std::string& subject, const std::string& extraHeaders = "",
               const std::string& flags = "") {
    peer().addMaildirMessage(user_, folder,
                             testpeers::makeTestMessage(subject, "bob@example.test", user_, 64, extraHeaders), flags);
  }

 private:
  static testpeers::DovecotPeer* peer_;
  std::string user_;
  std::string password_ = "pw-of-user";
  AccountManager* manager_ = nullptr;
};

inline testpeers::DovecotPeer* ImapTest::peer_ = nullptr;

// Tests that write mail files: a key server of their own and an account whose key is enrolled there.
class KeyedImapTest : public ImapTest {
 public:
  void SetUp() override {
    ImapTest::SetUp();
    ASSERT_TRUE(FileUtil::copyDirectory(testsupport::sourceDir() + "/config", work() / "config"));
    keyServer_ = std::make_unique<testsupport::KeyServerProcess>(work() / "keyserver");
    ASSERT_TRUE(storetest::useKeyServer(keyServer_->address()));
  }
  void TearDown() override {
    ImapTest::TearDown();
    keyServer_.reset();
  }

  // The test's user enrolled at the key server and an IMAP account of it holding its local-store key:
  // the account's id. The pin and the store key go to callers that hand the key over themselves.
  int addEnrolledAccount(std::string* pinOut = nullptr, std::string* storeKeyOut = nullptr,
                         const std::string& host = testpeers::DovecotPeer::host()) {
    const std::string pin = "pin-" + user();
    EXPECT_EQ(1, SecurityTool::registerMailId(user(), pin));
    EXPECT_EQ(1, SecurityTool::activeAndDownloadEx(keyServer_->latestCode(user())));
    const std::string storeKey = SecurityTool::newLocalStoreKey(user());
    const int id = addImapAccount(0, 0, "", host);
    db().saveAccountConf({0, id, "SM_LOCAL_STORE_SM4KEY", storeKey});
    db().saveAccountConf({0, id, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(pin, SysUtil::getCpuId(), true)});
    if (pinOut != nullptr) *pinOut = pin;
    if (storeKeyOut != nullptr) *storeKeyOut = storeKey;
    return id;
  }

  // An account of the test's user whose key is downloaded and whose store key is logged in, so that
  // its mail files can be written; fetchset "1" receives headers only.
  int enrolledAccount(const std::string& fetchset = "1") {
    const int id = addEnrolledAccount();
    db().saveAccountConf({0, id, "fetchset", fetchset});
    AccountManager::Options options = this->options();
    options.setKeyEntry = nullptr;
    options.engineLogin = nullptr;
    options.forgetKey = nullptr;
    options.clearScreenLock = nullptr;
    manager_ = &start(options);
    // The engine logs the store key in on a thread of its own; mail files need it.
    EXPECT_TRUE(storetest::storeKeyLoggedIn(user()));
    return id;
  }

  std::shared_ptr<CFolder> folder(int id, const std::string& name) {
    auto found = manager_->folderManagerOf(id)->folder(name);
    if (found) found->waitFolderInit();
    return found;
  }

  std::unique_ptr<ImapProtocol> protocol(int id) {
    return std::make_unique<ImapProtocol>(*manager_->getAccountById(id));
  }

  // One receive of the folder through a fresh protocol, as the front end's receive runs it.
  void receiveFolder(int id, const std::string& name) {
    const auto stored = folder(id, name);
    ASSERT_TRUE(stored) << name;
    auto p = protocol(id);
    stored->setFetchStatus(1, p.get());
    ASSERT_EQ(p->FetchMsgList(stored->id()), 0) << name;
  }

  // The folder's rows against the server: each server uid stored once and nothing else, message ids
  // unique, seen and flagged as on the server; with bodies, every row in state 4 with a file of its
  // own and no file without a row.
  void expectStoredAsOnServer(int id, const std::string& name, bool bodies) {
    const auto stored = folder(id, name);
    ASSERT_TRUE(stored);
    std::vector<MailRecord> rows;
    ASSERT_EQ(db().queryMailsByFolder(id, stored->id(), rows), 0);
    const std::map<std::uint32_t, int> server = serverFlags(name);
    std::map<std::string, int> perUid;
    std::set<std::string> messageIds;
    std::set<std::string> files;
    for (const MailRecord& row : rows) {
      if (row.done == kMailDeleted) continue;
      ++perUid[row.uid];
      EXPECT_TRUE(messageIds.insert(row.message_id).second) << "message id twice: " << row.message_id;
      const auto onServer = server.find(static_cast<std::uint32_t>(std::strtoul(row.uid.c_str(), nullptr, 10)));
      if (onServer == server.end()) {
        ADD_FAILURE() << "uid " << row.uid << " is not on the server";
        continue;
      }
      EXPECT_EQ(row.isread, (onServer->second & mailcore::MessageFlagSeen) != 0 ? 1 : 0) << "uid " << row.uid;
      EXPECT_EQ(row.istop, (onServer->second & mailcore::MessageFlagFlagged) != 0 ? 1 : 0) << "uid " << row.uid;
      if (!bodies) continue;
      EXPECT_EQ(row.done, kMailFileStored) << "uid " << row.uid;
      EXPECT_TRUE(FileUtil::fileExists(row.source_file)) << "uid " << row.uid << " " << row.source_file;
      EXPECT_TRUE(files.insert(std::filesystem::path(row.source_file).filename().string()).second)
          << "one file for two rows: " << row.source_file;
    }
    EXPECT_EQ(perUid.size(), server.size());
    for (const auto& [uid, count] : perUid) EXPECT_EQ(count, 1) << "uid " << uid;
    if (!bodies) return;
    for (const auto& entry : std::filesystem::directory_iterator(stored->getStorePath())) {
      EXPECT_EQ(files.count(entry.path().filename().string()), 1u) << "a file without a row: " << entry.path();
    }
  }

 protected:
  AccountManager* manager_ = nullptr;
  std::unique_ptr<testsupport::KeyServerProcess> keyServer_;
};


}  // namespace imaptest
