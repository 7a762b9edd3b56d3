#pragma once
// Fixtures of the IMAP protocol tests: the store's keyed user folder (store/StoreTestSupport.h), one
// private Dovecot per test suite with a user of its own per test, IMAP accounts pointing at it, and
// receivers that keep what the protocol reported.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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
#include "runtime/FrontMessageQueue.h"
#include "store/StoreTestSupport.h"
#include "support/peers/DovecotPeer.h"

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

}  // namespace imaptest
