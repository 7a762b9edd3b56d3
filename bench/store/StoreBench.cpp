// Index load, memory and the first page of one large folder, as ratios to the raw floor measured in
// the same run: 100,000 mails in an encrypted main.db, once in a plain folder and once in an inbox
// (whose records load with the index). Each measurement runs in a child process of its own, so that
// memory growth is not hidden by what an earlier measurement left in the allocator.
//
//   store_bench [mails]

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "database/DBManager.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"
#include "BenchMails.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"

namespace {

constexpr const char* kMachineId = "0F8BFBFF000906EA";

// One data directory holding one account with one large folder.
struct Setup {
  std::string dataDir;
  int account = 0;
  int folder = 0;
};

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

long rssBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

int g_logLevel = 7;

DBManager* openDb(const std::string& dataDir) {
  assign_user_path(dataDir);
  Logger::getInstance()->setLevel(g_logLevel);
  return new DBManager(dataDir, [] { return std::string(kMachineId); });
}

std::vector<double> createStore(const std::string& dataDir, int mails, bool inbox) {
  if (!FileUtil::makeDirs(dataDir)) std::abort();
  DBManager* db = openDb(dataDir);
  db->VersionCheck();
  AccountRecord account;
  account.email = "sender@example.com";
  account.income_server = 2;
  const int accountId = db->saveAccount(account);
  const std::string parent;
  const std::string name = inbox ? "INBOX" : "Archive";
  db->addFolder(accountId, name, name, &parent, inbox ? 16 : 0, "");
  FolderRecord folder;
  db->getFolderByName(accountId, name, folder);
  {
    DBManager::Transaction transaction(*db);
    for (int n = 0; n < mails; ++n) db->saveMailInfo(benchsupport::makeMail(accountId, folder.id, n));
    transaction.commit();
  }
  // A first start makes the special account's folders, so the measured starts only load.
  AccountManager::Options options;
  options.db = db;
  options.setKeyEntry = [](const std::string&, const std::string&, const std::string&) {};
  options.engineLogin = [] {};
  auto* manager = new AccountManager(options);
  for (const auto& each : manager->folderManagerOf(accountId)->folders()) each->waitStartupWork();
  return {double(accountId), double(folder.id)};
}

// Runs `measure` in a child process and returns the numbers it wrote.
template <class Measure>
std::vector<double> inChild(Measure measure) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::vector<double> values = measure();
    const ssize_t written = ::write(fds[1], values.data(), values.size() * sizeof(double));
    ::_exit(written == static_cast<ssize_t>(values.size() * sizeof(double)) ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<double> values(8);
  const ssize_t got = ::read(fds[0], values.data(), values.size() * sizeof(double));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  values.resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(double) : 0);
  return values;
}

// The floor: the bare index query (and, for the inbox, the records by plain query) held in vectors.
std::vector<double> floorLoad(const Setup& setup, bool withRecords) {
  const int folder = setup.folder;
  DBManager* db = openDb(setup.dataDir);
  malloc_trim(0);
  const long before = rssBytes();
  const double start = nowMs();
  std::vector<MailRecord> index;
  db->queryMailIndexByFolder(setup.account, folder, index);
  std::vector<MailRecord> records;
  if (withRecords) db->queryMailsByFolder(setup.account, folder, records);
  const double took = nowMs() - start;
  const long grown = rssBytes() - before;
  if (index.empty()) std::abort();
  // One query of the 20 newest rows by id, as the first page needs them.
  std::vector<int> ids;
  for (std::size_t i = 0; i < index.size(); ++i) ids.push_back(index[i].id);
  std::sort(ids.rbegin(), ids.rend());
  ids.resize(20);
  // The first run, as the listing's first page is.
  std::vector<MailRecord> page;
  const double pageStart = nowMs();
  db->queryMailsByIds(ids, page);
  const double pageMs = nowMs() - pageStart;
  return {took, static_cast<double>(grown), pageMs};
}

// The store: one more folder object over the started account (whose start-up work has ended), so
// that only its index load runs while the clock runs.
std::vector<double> storeLoad(const Setup& setup) {
  const int folderId = setup.folder;
  DBManager* db = openDb(setup.dataDir);
  AccountManager::Options options;
  options.db = db;
  options.setKeyEntry = [](const std::string&, const std::string&, const std::string&) {};
  options.engineLogin = [] {};
  auto* manager = new AccountManager(options);  // lives until the child ends, as in the service
  CFolderManager* folders = manager->folderManagerOf(setup.account);
  for (const auto& each : folders->folders()) each->waitStartupWork();
  const FolderRecord record = folders->folder(folderId)->folderInfo();
  malloc_trim(0);
  const long before = rssBytes();
  const double start = nowMs();
  CFolderManager::FolderPtr folder = CFolder::create(folders, 100, record, record.store_path);
  folder->waitFolderInit();
  const double took = nowMs() - start;
  const long grown = rssBytes() - before;
  const double pageStart = nowMs();
  const auto page = folder->listMail(20, 0);
  const double pageMs = nowMs() - pageStart;
  if (page.size() != 20) std::abort();
  return {took, static_cast<double>(grown), pageMs};
}

void report(const char* name, const std::vector<double>& floor, const std::vector<double>& store, double loadLimit,
            double memLimit, double pageLimit) {
  if (floor.size() != 3 || store.size() != 3) {
    std::printf("%s: a measurement failed\n", name);
    return;
  }
  const double loadRatio = store[0] / floor[0];
  const double memRatio = store[1] / floor[1];
  const double pageRatio = store[2] / floor[2];
  std::printf("%s\n", name);
  std::printf("  index load   %9.1f ms   floor %9.1f ms   ratio %5.2f  (limit %.1f)%s\n", store[0], floor[0], loadRatio,
              loadLimit, loadRatio <= loadLimit ? "" : "  OVER");
  std::printf("  RSS growth   %9.1f MB   floor %9.1f MB   ratio %5.2f  (limit %.1f)%s\n", store[1] / 1048576.0,
              floor[1] / 1048576.0, memRatio, memLimit, memRatio <= memLimit ? "" : "  OVER");
  std::printf("  first page   %9.3f ms   floor %9.3f ms   ratio %5.2f  (limit %.1f)%s\n", store[2], floor[2], pageRatio,
              pageLimit, pageRatio <= pageLimit ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const int mails = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100000;
  char pattern[] = "/tmp/plimo-store-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr || ::chdir(dir) != 0) return 1;
  ::setenv("TZ", "UTC", 1);
  // Logged at INFO, as a service started with a log level runs; DEBUG adds a file write per line.
  if (const char* level = std::getenv("STORE_BENCH_LOG_LEVEL")) g_logLevel = std::atoi(level);
  std::printf("log level %d\n", g_logLevel);

  std::printf("creating %d mails in a plain folder and in an inbox (encrypted main.db)...\n", mails);
  std::fflush(stdout);
  Setup plain{"plain"}, inbox{"inbox"};
  for (Setup* setup : {&plain, &inbox}) {
    const std::vector<double> ids = inChild([&] { return createStore(setup->dataDir, mails, setup == &inbox); });
    if (ids.size() != 2) return 1;
    setup->account = int(ids[0]);
    setup->folder = int(ids[1]);
  }

  const auto plainFloor = inChild([&] { return floorLoad(plain, false); });
  const auto plainStore = inChild([&] { return storeLoad(plain); });
  const auto inboxFloor = inChild([&] { return floorLoad(inbox, true); });
  const auto inboxStore = inChild([&] { return storeLoad(inbox); });
  report("plain folder", plainFloor, plainStore, 1.5, 1.5, 3.0);
  report("inbox (records load with the index)", inboxFloor, inboxStore, 1.5, 1.5, 3.0);
  if (inboxStore.size() == 3) std::printf("inbox RSS growth: %.1f MB (aim <= 150 MB)\n", inboxStore[1] / 1048576.0);

  std::error_code error;
  std::filesystem::remove_all(dir, error);
  if (error) std::fprintf(stderr, "could not remove %s: %s\n", dir, error.message().c_str());
  return 0;
}
