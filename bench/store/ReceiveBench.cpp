// Storing received mail (parse, SM4 file, rows) for a logged-in account on an encrypted main.db, as
// ratios to floors measured in the same run:
// - 1 MiB messages against the SM4 bound: SECryptEncrypt of the same bytes (goal: at most 2, that
//   is at least half the bound's speed);
// - 4 KiB messages against the durable floor: one atomic file write of the same bytes and one
//   synchronous commit of one row (goal: at most 2);
// - the parse benchmark's mixed mail in mails/s and MB/s, stored synchronously and asynchronously.
//
//   store_receive_bench [mixed mails]   (STORE_BENCH_LOG_LEVEL sets the log level, default 7 INFO)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineWorld.h"
#include "RatioReporter.h"
#include "database/DBManager.h"
#include "ferrix/KeyServer.h"
#include "ferrix/ferrix.h"
#include "mailcore/MixedMail.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/Logger.h"
#include "runtime/SysUtil.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

namespace {

constexpr char kEmail[] = "bench@example.test";
constexpr char kPin[] = "pin-of-bench";

std::string messageOfSize(std::size_t size, int seed) {
  std::string raw = "From: Sender <sender@example.test>\r\nTo: bench@example.test\r\nSubject: bench " +
                    std::to_string(seed) + "\r\nMessage-ID: <" + std::to_string(seed) +
                    "@bench.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int i = 0; raw.size() < size; ++i) raw += "line " + std::to_string(i) + " of the body of a received mail\r\n";
  raw.resize(size);
  return raw;
}

// One key server, engine, main.db and logged-in account for the whole run.
struct World : benchsupport::EngineWorld {
  DBManager* db = nullptr;
  CFolderManager::FolderPtr inbox;
  std::string storeKey;  // the account's clear local-store key, for the SM4 bound
  int nextUid = 1;

  World() : EngineWorld("/tmp/plimo-receive-bench-XXXXXX", PLIMO_CONFIG_DIR) {
    const char* level = std::getenv("STORE_BENCH_LOG_LEVEL");
    Logger::getInstance()->setLevel(level != nullptr ? std::atoi(level) : 7);
    enrol(kEmail, kPin);
    const std::string protectedKey = SecurityTool::newLocalStoreKey(kEmail);
    storeKey = SecurityTool::decryptLocalStoreKey(kEmail, protectedKey);

    db = new DBManager(root + "/data", [] { return SysUtil::getCpuId(); });
    db->VersionCheck();
    AccountRecord account;
    account.email = kEmail;
    account.display_name = kEmail;
    account.income_server = 2;
    account.isshow = 1;
    const int accountId = db->saveAccount(account);
    db->saveAccountConf({0, accountId, "SM_LOCAL_STORE_SM4KEY", protectedKey});
    db->saveAccountConf({0, accountId, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});
    const std::string parent;
    db->addFolder(accountId, "INBOX", "INBOX", &parent, 16, root + "/data/store/INBOX");
    AccountManager::Options managerOptions;
    managerOptions.db = db;
    auto* manager = new AccountManager(managerOptions);
    inbox = manager->folderManagerOf(accountId)->folder("INBOX");
    inbox->waitFolderInit();
    for (int i = 0; i < 600 && SecurityTool::SM4CryptEncryptToFile("x", 1, kEmail, root + "/probe") != 1; ++i) {
      ::usleep(50000);
    }
    if (SecurityTool::SM4CryptEncryptToFile("x", 1, kEmail, root + "/probe") != 1) {
      throw std::runtime_error("the account was never logged in");
    }
  }

  CFolder::MailPtr store(const std::string& raw, bool async) {
    mailcore::AutoreleasePool pool;
    return inbox->saveMailData(mailcore::Data::dataWithStdString(raw), async, std::to_string(nextUid++));
  }
};

World& world() {
  static World* instance = new World();
  return *instance;
}

constexpr std::size_t kLarge = 1 << 20;
constexpr std::size_t kSmall = 4096;

void storeMessage(benchmark::State& state, std::size_t size) {
  World& w = world();
  const std::string raw = messageOfSize(size, 1);
  for (auto _ : state) {
    if (!w.store(raw, false)) state.SkipWithError("saveMailData");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void StoreLarge(benchmark::State& state) { storeMessage(state, kLarge); }
void StoreSmall(benchmark::State& state) { storeMessage(state, kSmall); }

// The SM4 bound: the store cipher over the same bytes, nothing else.
void Sm4Bound(benchmark::State& state) {
  World& w = world();
  const std::string raw = messageOfSize(kLarge, 1);
  std::vector<unsigned char> out(raw.size() + FERRIX_STORE_OVERHEAD);
  for (auto _ : state) {
    unsigned int size = static_cast<unsigned int>(out.size());
    if (SECryptEncrypt(FERRIX_ALGORITHM_SM4_STORE, w.storeKey.data(), static_cast<unsigned>(w.storeKey.size()),
                       out.data(), &size, reinterpret_cast<const unsigned char*>(raw.data()),
                       static_cast<unsigned>(raw.size())) != 1) {
      state.SkipWithError("SECryptEncrypt");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

// The durable floor: the bytes written whole (temporary name, sync, rename, folder sync) and one
// row committed with the synchronous level the store runs at.
void DurableFloor(benchmark::State& state) {
  World& w = world();
  const std::string raw = messageOfSize(kSmall, 1);
  const std::string dir = w.root + "/floor";
  FileUtil::makeDirs(dir);
  const std::string file = dir + "/floor.eml";
  MailRecord row;
  row.account_id = 1;
  row.folder_id = 9999;
  row.subject = "floor";
  row.done = 4;
  for (auto _ : state) {
    if (!FileUtil::writeFileAtomic(file, raw)) state.SkipWithError("writeFileAtomic");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    row.id = 0;
    row.uid = std::to_string(state.iterations());
    if (w.db->saveMailInfo(row) <= 0) state.SkipWithError("saveMailInfo");
  }
}

#define STORE_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
STORE_BENCH(StoreLarge);
STORE_BENCH(Sm4Bound);
STORE_BENCH(StoreSmall);
STORE_BENCH(DurableFloor);

// The mixed mail stored one after the other; the asynchronous run ends when every file is written.
void mixedRun(const std::vector<std::string>& messages, bool async) {
  World& w = world();
  std::size_t bytes = 0;
  for (const std::string& raw : messages) bytes += raw.size();
  std::vector<CFolder::MailPtr> stored;
  stored.reserve(messages.size());
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& raw : messages) stored.push_back(w.store(raw, async));
  for (const CFolder::MailPtr& mail : stored) {
    while (mail && mail->state() != kMailFileStored) ::usleep(100);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mixed mail stored %s: %zu mails, %.1f mails/s, %.2f MB/s\n", async ? "asynchronously" : "synchronously",
              messages.size(), static_cast<double>(messages.size()) / seconds,
              static_cast<double>(bytes) / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::size_t mixed = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  world();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("store 1 MiB / SM4 bound", "StoreLarge", "Sm4Bound", 2.0);
  reporter.printRatio("store 4 KiB / durable floor", "StoreSmall", "DurableFloor", 2.0);
  std::vector<std::string> messages;
  {
    mailcore::AutoreleasePool pool;
    messages = mixedmail::mixedMessages(mixed, PLIMO_CORPUS_DIR);
  }
  mixedRun(messages, false);
  mixedRun(messages, true);
  world().server->stop();
  return 0;
}
