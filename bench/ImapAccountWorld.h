#pragma once
// IMAP accounts of a benchmark run: a private Dovecot, enrolled identities, an encrypted main.db on
// disk holding one IMAP account per server user, and the account manager over it with the IMAP
// transport registered. Raw sessions of the same users give the floors.

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineWorld.h"
#include "database/DBManager.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "protocol/imap/IMAPTaskQueue.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "support/peers/DovecotPeer.h"

namespace benchsupport {

inline double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "<what>: <ours> s, floor <floor> s, ratio <r> (goal <= <goal>: met|missed)" from the medians.
inline void printMedianRatio(const char* what, const std::vector<double>& ours, const std::vector<double>& floor,
                             double goal) {
  const double a = medianOf(ours);
  const double b = medianOf(floor);
  const double ratio = b > 0 ? a / b : 0;
  std::printf("%s: %.4f s, floor %.4f s, ratio %.2f (goal <= %.1f: %s)\n", what, a, b, ratio, goal,
              ratio <= goal ? "met" : "missed");
}

class ImapAccountWorld : public EngineWorld {
 public:
  static constexpr const char* kPassword = "bench-password";
  static constexpr const char* kPin = "pin-of-bench";

  ImapAccountWorld(const std::string& pattern, const std::string& configDir) : EngineWorld(pattern, configDir) {
    const char* level = std::getenv("BENCH_LOG_LEVEL");
    // The service's own default (DEBUG) unless a level is asked for.
    Logger::getInstance()->setLevel(level != nullptr ? std::atoi(level) : 6);
    peer = std::make_unique<testpeers::DovecotPeer>();
    db = new DBManager(root + "/data", [] { return SysUtil::getCpuId(); });
    db->VersionCheck();
    IMAPTaskQueue::Options options;
    registerImapTransport(options);
  }

  // The run's folders go with it; the process ends right after (the managers are never destroyed).
  ~ImapAccountWorld() {
    peer.reset();
    server.reset();
    std::error_code ignored;
    if (::chdir("/") == 0) std::filesystem::remove_all(root, ignored);
  }
  ImapAccountWorld(const ImapAccountWorld&) = delete;
  ImapAccountWorld& operator=(const ImapAccountWorld&) = delete;

  // A server user with an enrolled identity and an IMAP account of the same address that
  // receives every message of a folder: headers only, or with the bodies downloaded after them.
  int addAccount(const std::string& user, bool bodies = false) {
    peer->addUser(user, kPassword);
    enrol(user, kPin);
    AccountRecord account;
    account.email = user;
    account.display_name = user;
    account.account = user;
    account.password = kPassword;
    account.income_server = 2;
    account.income_host = testpeers::DovecotPeer::host();
    account.income_port = peer->imapPort();
    account.isshow = 1;
    const int id = db->saveAccount(account);
    if (id <= 0) throw std::runtime_error("saveAccount " + user);
    db->saveAccountConf({0, id, "SM_LOCAL_STORE_SM4KEY", SecurityTool::newLocalStoreKey(user)});
    db->saveAccountConf({0, id, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});
    db->saveAccountConf({0, id, "fetchset", bodies ? "4" : "1"});
    db->saveAccountConf({0, id, "maxFetchNum", "0"});
    users.push_back(user);
    return id;
  }

  // Builds the account manager over the accounts added so far and waits until each is logged in.
  AccountManager& start() {
    AccountManager::Options options;
    options.db = db;
    manager = new AccountManager(options);
    for (const std::string& user : users) {
      const std::string probe = root + "/probe";
      int i = 0;
      while (SecurityTool::SM4CryptEncryptToFile("x", 1, user, probe) != 1) {
        if (++i == 600) throw std::runtime_error("the account " + user + " was never logged in");
        ::usleep(50000);
      }
    }
    return *manager;
  }

  CFolderManager::FolderPtr folder(int accountId, const std::string& name) {
    CFolderManager* folders = manager->folderManagerOf(accountId);
    CFolderManager::FolderPtr found = folders != nullptr ? folders->folder(name) : nullptr;
    if (!found) throw std::runtime_error("no folder " + name + " in account " + std::to_string(accountId));
    found->waitFolderInit();
    return found;
  }

  // Gives `to` the same INBOX messages as `from` (hard links: Maildir files never change in place),
  // before the server has seen either.
  void cloneInbox(const std::string& from, const std::string& to) {
    const std::string source = peer->folder() + "/mail/" + from + "/Maildir/cur";
    const std::string home = peer->folder() + "/mail/" + to;
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    for (const std::string& dir : {home, home + "/Maildir", home + "/Maildir/cur", home + "/Maildir/new",
                                   home + "/Maildir/tmp"}) {
      FileUtil::makeDirs(dir);
      if (nobody != nullptr && nogroup != nullptr && ::chown(dir.c_str(), nobody->pw_uid, nogroup->gr_gid) != 0) {
        throw std::runtime_error("chown " + dir);
      }
    }
    DIR* listing = ::opendir(source.c_str());
    if (listing == nullptr) throw std::runtime_error("opendir " + source);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::link((source + "/" + name).c_str(), (home + "/Maildir/cur/" + name).c_str()) != 0) {
        ::closedir(listing);
        throw std::runtime_error("link " + name);
      }
    }
    ::closedir(listing);
  }

  // A logged-out session of a server user.
  mailcore::IMAPSession* session(const std::string& user) const {
    auto* made = mailcore::autoreleased(new mailcore::IMAPSession);
    made->setHostname(mailcore::String::stringWithStdString(testpeers::DovecotPeer::host()));
    made->setPort(peer->imapPort());
    made->setConnectionType(mailcore::ConnectionTypeClear);
    made->setUsername(mailcore::String::stringWithStdString(user));
    made->setPassword(mailcore::String::stringWithStdString(kPassword));
    made->setTimeout(60);
    return made;
  }

  std::unique_ptr<testpeers::DovecotPeer> peer;
  DBManager* db = nullptr;               // lives until the process ends, as the service's does
  AccountManager* manager = nullptr;     // likewise
  std::vector<std::string> users;
};

}  // namespace benchsupport
