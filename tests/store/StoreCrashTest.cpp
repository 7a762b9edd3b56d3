// A child process stores received mail in a loop (whole files before rows for the synchronous form,
// rows in state 3 first for the asynchronous one) and is killed with SIGKILL at random moments and
// at named moments of a store. After each kill the parent loads the store again and checks it: every
// state-4 row has a file that decrypts to its own message, no state-3 row is left in the IMAP
// folder, no file lacks a row, every uid has one row, and a store the child was told had succeeded
// is there whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <random>
#include <set>
#include <sstream>

#include "ReceiveTestSupport.h"
#include "mailcore/MCString.h"
#include "store/StoreCrashPoints.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace store_crash_test {

namespace {

using receivetest::namesIn;
using receivetest::ReceiveTest;
using storetest::eventually;

constexpr char kEmail[] = "crash@example.test";
constexpr char kWorkVariable[] = "PLIMO_STORE_CRASH_WORK";
constexpr char kPointVariable[] = "PLIMO_STORE_CRASH_POINT";
constexpr char kFirstUidVariable[] = "PLIMO_STORE_CRASH_FIRST_UID";
constexpr char kDurableLog[] = "durable.log";

// The message of a uid: its uid in the subject, the body and a Base64 attachment of some size.
std::string messageOf(int uid) {
  std::string filler;
  for (int i = 0; i < 400; ++i) filler += "uid " + std::to_string(uid) + " line " + std::to_string(i) + "\r\n";
  mailcore::AutoreleasePool pool;
  const std::string attachment = mailcore::Data::dataWithStdString(filler)->base64String()->utf8();
  std::string wrapped;
  for (std::size_t i = 0; i < attachment.size(); i += 76) wrapped += attachment.substr(i, 76) + "\r\n";
  return "From: Sender <sender@example.test>\r\nTo: crash@example.test\r\nSubject: crash " + std::to_string(uid) +
         "\r\nMessage-ID: <" + std::to_string(uid) + "@crash.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"c\"\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\nbody of " +
         std::to_string(uid) + "\r\n--c\r\nContent-Type: text/plain; name=\"lines.txt\"\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"lines.txt\"\r\n\r\n" +
         wrapped + "--c--\r\n";
}

std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

class StoreCrashTest : public ReceiveTest {
 protected:
  // Runs the child until it is killed (at a random moment when `point` is empty, else by itself at
  // the `nth` time it reaches the point).
  void runChild(int firstUid, const std::string& point, int nth, std::mt19937& random) {
    const std::string out = work() / "child.out";
    const pid_t pid = testsupport::spawnSelf(
        "StoreCrashChild.StoresUntilKilled",
        {std::string(kWorkVariable) + "=" + work().path(),
         std::string(kPointVariable) + "=" + point + ":" + std::to_string(nth),
         std::string(kFirstUidVariable) + "=" + std::to_string(firstUid)},
        out);
    ASSERT_GT(pid, 0);

    const std::size_t before = durableUids().size();
    if (point.empty()) {
      // Some of its stores have succeeded: kill it somewhere in the next ones.
      EXPECT_TRUE(eventually([&] { return durableUids().size() > before; }, std::chrono::seconds(60)));
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
  }

  std::set<int> durableUids() {
    std::set<int> uids;
    std::ifstream in(work() / kDurableLog);
    for (int uid; in >> uid;) uids.insert(uid);
    return uids;
  }

  // Loads the store again as a new start does and checks it.
  void checkStore(int account) {
    AccountManager::Options options;
    options.db = &db();
    options.deleteDelayStep = std::chrono::hours(1);
    // Logged in since the first start: the key entries stay, and no log-in thread outlives the test.
    options.engineLogin = [] {};
    options.setKeyEntry = [](const std::string&, const std::string&, const std::string&) {};
    AccountManager& manager = start(options);
    CFolderManager::FolderPtr inbox = manager.folderManagerOf(account)->folder("INBOX");
    ASSERT_TRUE(inbox);
    inbox->waitFolderInit();
    std::vector<MailRecord> rows;
    db().queryMailsByFolder(account, inbox->id(), rows);
    std::map<std::string, int> perUid;
    std::set<std::string> named;
    for (const MailRecord& row : rows) {
      ++perUid[row.uid];
      EXPECT_EQ(row.done, kMailFileStored) << "uid " << row.uid;
      named.insert(lastComponent(row.source_file));
      std::string clear;
      ASSERT_TRUE(eventually([&] {
        clear.clear();
        return SecurityTool::SM4CryptDecryptFile(kEmail, row.source_file, clear) == 1;
      })) << "uid " << row.uid << " " << row.source_file;
      EXPECT_EQ(clear, messageOf(std::stoi(row.uid))) << "uid " << row.uid;
    }
    for (const auto& [uid, count] : perUid) EXPECT_EQ(count, 1) << "uid " << uid;
    for (const std::string& name : namesIn(inbox->getStorePath())) {
      EXPECT_EQ(named.count(name), 1u) << "a file without a row: " << name;
    }
    for (int uid : durableUids()) EXPECT_EQ(perUid.count(std::to_string(uid)), 1u) << "a durable store lost: " << uid;
    EXPECT_EQ(inbox->folderInfo().totalcount, static_cast<int>(rows.size()));
    EXPECT_FALSE(rows.empty());
    storedRows_ = rows.size();
  }

  std::size_t storedRows_ = 0;
};

TEST_F(StoreCrashTest, KillsAtRandomAndAtNamedMomentsLeaveAConsistentStore) {
  const int account = enrolAccount(kEmail, 2);
  addFolder(account, "INBOX", kFolderInbox, 0, work() / "store/INBOX");
  startLoggedIn(kEmail);
  std::mt19937 random(20261214);
  int firstUid = 1;
  const std::vector<std::pair<std::string, int>> runs = {
      {"", 0},
      {store_crash_points::kFileWritten, 3},
      {"", 0},
      {store_crash_points::kRowCommitted, 4},
      {"", 0},
      {store_crash_points::kAsyncFileWritten, 2},
      {"", 0},
      {store_crash_points::kRowCommitted, 1},
      {"", 0},
      {store_crash_points::kFileWritten, 6},
      {"", 0},
      {"", 0},
      {store_crash_points::kAsyncFileWritten, 5},
      {"", 0},
      {"", 0},
  };
  for (const auto& [point, nth] : runs) {
    runChild(firstUid, point, nth, random);
    checkStore(account);
    if (HasFatalFailure()) return;
    // Each run stores new uids and some of the last run's again.
    firstUid += 30;
  }
  std::cout << "rows after the last kill: " << storedRows_ << ", durable stores: " << durableUids().size() << std::endl;
}

// The child: stores until it is killed. Only runs when the parent started it.
TEST(StoreCrashChild, StoresUntilKilled) {
  const char* work = std::getenv(kWorkVariable);
  if (work == nullptr) GTEST_SKIP() << "started by StoreCrashTest only";
  ASSERT_EQ(::chdir(work), 0);
  assign_user_path("data");
  auto* db = new DBManager("data", [] { return std::string(storetest::kMachineId); });
  db->VersionCheck();
  const std::string point = std::getenv(kPointVariable);
  const std::string pointName = point.substr(0, point.find(':'));
  const int nth = std::atoi(point.substr(point.find(':') + 1).c_str());
  auto reached = std::make_shared<std::atomic<int>>(0);
  if (!pointName.empty()) {
    store_crash_points::setHandler([pointName, nth, reached](const char* name) {
      if (pointName == name && ++*reached == nth) ::raise(SIGKILL);
    });
  }
  AccountManager::Options options;
  options.db = db;
  options.deleteDelayStep = std::chrono::hours(1);
  auto* manager = new AccountManager(options);
  int account = 0;
  for (AccountRecord* record : manager->getAccounts()) {
    if (record->email == kEmail) account = record->id;
  }
  ASSERT_NE(account, 0);
  CFolderManager::FolderPtr inbox = manager->folderManagerOf(account)->folder("INBOX");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();
  const std::string probe = "probe.eml";
  ASSERT_TRUE(eventually([&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, kEmail, probe) == 1; }));
  const int first = std::atoi(std::getenv(kFirstUidVariable));
  std::ofstream durable(kDurableLog, std::ios::app);
  for (int i = 0;; ++i) {
    // Every fourth store repeats an earlier uid synchronously; otherwise new uids, synchronous and
    // asynchronous by turns (the asynchronous form is what the receivers use).
    const bool repeat = i % 4 == 3;
    const int uid = repeat ? std::max(1, first - 10 + i % 7) : first + i;
    const bool async = !repeat && i % 2 == 1;
    mailcore::AutoreleasePool pool;
    CFolder::MailPtr mail =
        inbox->saveMailData(mailcore::Data::dataWithStdString(messageOf(uid)), async, std::to_string(uid));
    ASSERT_TRUE(mail) << uid;
    if (!async && mail->state() == kMailFileStored) durable << uid << std::endl;
    if (i > 2000) break;
  }
}

}  // namespace

}  // namespace store_crash_test
