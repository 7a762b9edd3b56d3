#pragma once
// Fixtures of the POP3 protocol tests: the store's keyed user folder with the key server
// (store/ReceiveTestSupport.h), one
// private Dovecot per test suite with a user of its own per test, POP3 accounts pointing at it, a
// second client's view of the mailbox, and a receiver that keeps what the protocol reported.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mailcore/MCData.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCPOPSession.h"
#include "protocol/ProtocolFactories.h"
#include "protocol/pop3/Pop3Protocol.h"
#include "runtime/CryptUtil.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/ReceiveTestSupport.h"
#include "support/peers/DovecotPeer.h"

namespace pop3test {

using Recorder = storetest::ProgressRecorder;

// Counts the command lines a session wrote (secrets are never handed on).
class LineCounter : public mailcore::ConnectionLogger {
 public:
  void log(void* /*sender*/, mailcore::ConnectionLogType type, mailcore::Data* buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++events_;
    if (buffer != nullptr && type == mailcore::ConnectionLogTypeSent) sent_.push_back(buffer->str());
  }
  int countSent(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : sent_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  int events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
  int events_ = 0;
};

class Pop3Test : public receivetest::ReceiveTest {
 public:
  static void SetUpTestSuite() { peer_ = new testpeers::DovecotPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ReceiveTest::SetUp();
    ::setenv("SSL_CERT_FILE", peer_->pki().caFile().c_str(), 1);
    registerPop3Transport();
    static std::atomic<int> counter{0};
    user_ = "p" + std::to_string(++counter) + "@example.test";
    peer().addUser(user_, password_);
  }

 protected:
  void TearDown() override {
    protocol_factories::setProbeRedirect(nullptr);
    if (HasFailure()) printLogErrors();
    ReceiveTest::TearDown();
  }

  static testpeers::DovecotPeer& peer() { return *peer_; }
  // The service log's failures, to tell why a test failed.
  void printLogErrors() const {
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
  }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // A POP3 account of this test's user on the peer; its id. Settings go into t_account_conf. Each
  // account has an address of its own, registered at the key server with its local-store key, so
  // that its mail files can be written.
  int addPop3Account(int incomeSsl = 0, int incomeAuth = 0, const std::string& password = "",
                     const std::map<std::string, std::string>& settings = {}) {
    static std::atomic<int> counter{0};
    const std::string email = "a" + std::to_string(++counter) + "-" + user_;
    const std::string pin = "pin-of-" + email;
    EXPECT_EQ(1, SecurityTool::registerMailId(email, pin));
    EXPECT_EQ(1, SecurityTool::activeAndDownloadEx(server_->latestCode(email)));
    const std::string storeKey = SecurityTool::newLocalStoreKey(email);
    AccountRecord account;
    account.email = email;
    account.display_name = email;
    account.income_server = 1;
    account.income_host = testpeers::DovecotPeer::host();
    account.income_port = incomeSsl == 1 || incomeSsl == 3 ? peer().pop3sPort() : peer().pop3Port();
    account.income_ssl = incomeSsl;
    account.income_auth = incomeAuth;
    account.account = user_;
    account.password = password.empty() ? password_ : password;
    const int id = db().saveAccount(account);
    db().saveAccountConf({0, id, "SM_LOCAL_STORE_SM4KEY", storeKey});
    db().saveAccountConf({0, id, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(pin, SysUtil::getCpuId(), true)});
    emails_.push_back(email);
    for (const auto& setting : settings) {
      AccountConfRecord conf;
      conf.account_id = id;
      conf.key = setting.first;
      conf.val = setting.second;
      EXPECT_GT(db().saveAccountConf(conf), 0);
    }
    manager_ = nullptr;  // the next manager loads the new account
    return id;
  }

  // The account manager with the real security bridge; returns once every account's mail files can
  // be written (the engine's log-in runs on its own thread).
  AccountManager& manager() {
    if (manager_ != nullptr) return *manager_;
    AccountManager::Options options;
    options.db = &db();
    options.deleteDelayStep = std::chrono::hours(1);
    manager_ = &start(options);
    const std::string probe = work() / "probe.eml";
    for (const std::string& email : emails_) {
      EXPECT_TRUE(storetest::eventually([&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, email, probe) == 1; }))
          << "the key entry of " << email << " was never logged in";
    }
    ::unlink(probe.c_str());
    return *manager_;
  }

  // The next manager() loads the store again, as a restart does.
  void resetManager() { manager_ = nullptr; }

  std::shared_ptr<CFolder> inboxOf(int accountId) {
    CFolderManager* folders = manager().folderManagerOf(accountId);
    if (folders == nullptr) return nullptr;
    auto folder = folders->folder(std::string("inbox"));
    if (folder) folder->waitFolderInit();
    return folder;
  }

  std::unique_ptr<Pop3Protocol> protocolFor(int accountId) {
    AccountRecord* account = manager().getAccountById(accountId);
    return account != nullptr ? std::make_unique<Pop3Protocol>(*account) : nullptr;
  }

  // The uids of the inbox's mails that are not deleted, and how often each occurs.
  std::multiset<std::string> storedUids(int accountId) {
    std::multiset<std::string> uids;
    for (const auto& entry : inboxOf(accountId)->listMail()) {
      const CMail::Record record = entry.second->getEmailInfo(false);
      if (record->done != 5) uids.insert(record->uid);
    }
    return uids;
  }

  void deliver(const std::string& subject, std::size_t bodySize = 64) {
    peer().addMaildirMessage(user_, "", testpeers::makeTestMessage(subject, "bob@example.test", user_, bodySize));
  }
  void deliverRaw(const std::string& raw) { peer().addMaildirMessage(user_, "", raw); }

  // Python's poplib as a second client of the same mailbox: `script` runs with `p` logged in, and
  // what it prints is the result.
  std::string poplib(const std::string& script) {
    const std::string command = "/usr/bin/python3 -c 'import poplib\np = poplib.POP3(\"127.0.0.1\", " +
                                std::to_string(peer().pop3Port()) + ", timeout=10)\np.user(\"" + user_ +
                                "\")\np.pass_(\"" + password_ + "\")\n" + script + "\np.quit()'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
      EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return output;
  }
  // The server's listing as the second client sees it: number -> UIDL.
  std::map<unsigned, std::string> serverListing() {
    std::istringstream lines(poplib("for line in p.uidl()[1]: print(line.decode())"));
    std::map<unsigned, std::string> listing;
    unsigned number = 0;
    for (std::string uid; lines >> number >> uid;) listing[number] = uid;
    return listing;
  }
  std::multiset<std::string> serverUids() {
    std::multiset<std::string> uids;
    for (const auto& entry : serverListing()) uids.insert(entry.second);
    return uids;
  }
  // The second client deletes one message by number (and quits, so the server removes it).
  void otherClientDeletes(unsigned number) { poplib("p.dele(" + std::to_string(number) + ")"); }
  // How many logins of this test's user the server's log shows.
  int serverLogins() {
    const std::string log = peer().log();
    int n = 0;
    const std::string mark = "Login: user=<" + user_ + ">";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  }

 private:
  static testpeers::DovecotPeer* peer_;
  std::string user_;
  std::string password_ = "pw-of-user";
  AccountManager* manager_ = nullptr;
  std::vector<std::string> emails_;
};

inline testpeers::DovecotPeer* Pop3Test::peer_ = nullptr;

}  // namespace pop3test
