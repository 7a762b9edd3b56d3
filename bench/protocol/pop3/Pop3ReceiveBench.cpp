// Receiving a POP3 mailbox into the inbox of a logged-in account on an encrypted main.db, against
// the raw floor measured in the same run: a bare session's UIDL listing and RETR of the same
// messages, nothing stored. Goal: the receive takes at most 10 times the floor. The protocol's own
// part (listing, downloads, events, without storing) is reported beside it.
//
//   protocol_pop3_bench [messages [size]]   (default 2000 messages of about 3 KB)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineWorld.h"
#include "database/DBManager.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/MCSessionObjects.h"
#include "protocol/pop3/Pop3Protocol.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "support/peers/DovecotPeer.h"

namespace {

constexpr char kPin[] = "pin-of-bench";
constexpr char kUser[] = "bench@example.test";
constexpr char kPassword[] = "bench-password";

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A bare session lists the mailbox with UIDLs and downloads every message: the floor.
double rawFloor(const testpeers::DovecotPeer& peer, unsigned expected) {
  const auto start = std::chrono::steady_clock::now();
  mailcore::AutoreleasePool pool;
  mailcore::Ref<mailcore::POPSession> session(new mailcore::POPSession);
  session->setHostname(mailcore::String::stringWithStdString(testpeers::DovecotPeer::host()));
  session->setPort(peer.pop3Port());
  session->setConnectionType(mailcore::ConnectionTypeClear);
  session->setUsername(mailcore::String::stringWithStdString(kUser));
  session->setPassword(mailcore::String::stringWithStdString(kPassword));
  mailcore::ErrorCode error = mailcore::ErrorNone;
  mailcore::Array* messages = session->fetchMessages(&error);
  if (messages == nullptr || messages->count() != expected) throw std::runtime_error("listing");
  for (unsigned i = messages->count(); i-- > 0;) {
    mailcore::AutoreleasePool inner;
    auto* info = messages->at<mailcore::POPMessageInfo>(i);
    if (session->fetchMessage(info->index(), nullptr, &error) == nullptr) throw std::runtime_error("RETR");
  }
  session->disconnect();
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 3000;
  try {
    testpeers::DovecotPeer peer;
    peer.addUser(kUser, kPassword);
    peer.fillMaildir(kUser, "", count, size);
    benchsupport::EngineWorld world("/tmp/plimo-pop3-bench-XXXXXX", PLIMO_CONFIG_DIR);
    Logger::getInstance()->setLevel(6);  // NOTICE: the per-message INFO lines would be the bench
    world.enrol(kUser, kPin);
    const std::string protectedKey = SecurityTool::newLocalStoreKey(kUser);

    auto* db = new DBManager(world.root + "/data", [] { return SysUtil::getCpuId(); });
    db->VersionCheck();
    AccountRecord account;
    account.email = kUser;
    account.display_name = kUser;
    account.account = kUser;
    account.password = kPassword;
    account.income_server = 1;
    account.income_host = testpeers::DovecotPeer::host();
    account.income_port = peer.pop3Port();
    account.isshow = 1;
    const int accountId = db->saveAccount(account);
    db->saveAccountConf({0, accountId, "SM_LOCAL_STORE_SM4KEY", protectedKey});
    db->saveAccountConf({0, accountId, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});
    registerPop3Transport();
    AccountManager::Options options;
    options.db = db;
    auto* manager = new AccountManager(options);
    for (int i = 0; i < 600 && SecurityTool::SM4CryptEncryptToFile("x", 1, kUser, world.root + "/probe") != 1; ++i) {
      ::usleep(50000);
    }
    auto inbox = manager->folderManagerOf(accountId)->folder(std::string("inbox"));
    inbox->waitFolderInit();

    std::vector<double> floors;
    for (int i = 0; i < 3; ++i) floors.push_back(rawFloor(peer, static_cast<unsigned>(count)));
    std::sort(floors.begin(), floors.end());
    const double floor = floors[1];

    // The protocol's own part: the listing against the store and every download with its events,
    // nothing stored.
    auto downloadStart = std::chrono::steady_clock::now();
    {
      Pop3Protocol downloader(*manager->getAccountById(accountId));
      std::vector<Pop3MsgInfo> list;
      if (downloader.getTaskList(list) != 0 || list.size() != static_cast<std::size_t>(count)) {
        throw std::runtime_error("getTaskList");
      }
      for (const Pop3MsgInfo& entry : list) {
        mailcore::AutoreleasePool pool;
        mailcore::Data* data = nullptr;
        if (downloader.fetchBody(entry.index, &data) != 0 || data == nullptr) throw std::runtime_error("fetchBody");
      }
    }
    const double downloaded = seconds(downloadStart);

    const auto start = std::chrono::steady_clock::now();
    Pop3Protocol protocol(*manager->getAccountById(accountId));
    if (protocol.FetchMsgList(0) != 0) throw std::runtime_error("FetchMsgList");
    const double received = seconds(start);
    // The files are written on pool workers: the receive is done when every mail is whole on disk.
    auto allStored = [&] {
      for (const auto& entry : inbox->listMail()) {
        if (entry.second->getEmailInfo(false)->done != 4) return false;
      }
      return inbox->listMail().size() == static_cast<std::size_t>(count);
    };
    while (!allStored()) ::usleep(2000);
    const double stored = seconds(start);

    std::printf("messages: %d of %zu bytes\n", count, size);
    std::printf("floor (bare UIDL listing + RETR, median of 3): %.3f s, %.0f mails/s\n", floor, count / floor);
    std::printf("protocol downloads without storing: %.3f s, %.0f mails/s (%.2f x floor)\n", downloaded,
                count / downloaded, downloaded / floor);
    std::printf("receive returned: %.3f s, %.0f mails/s\n", received, count / received);
    std::printf("receive with every file written: %.3f s, %.0f mails/s\n", stored, count / stored);
    std::printf("ratio receive / floor: %.2f (goal <= 10)\n", stored / floor);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}
