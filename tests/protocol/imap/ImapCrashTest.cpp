// A child process receives the inbox of a Dovecot account into its user data directory and is
// killed with SIGKILL during the header synchronisation and during the body downloads. After a
// restart and a receive run to its end every server message is stored once, with the server's flags
// and, where bodies are received, one file each.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "ImapTestSupport.h"
#include "runtime/AbstractCallback.h"
#include "store/StoreCrashPoints.h"

namespace {

using imaptest::frontTexts;
using imaptest::KeyedImapTest;
using storetest::eventually;

constexpr char kWorkVariable[] = "PLIMO_IMAP_CRASH_WORK";
constexpr char kAccountVariable[] = "PLIMO_IMAP_CRASH_ACCOUNT";
constexpr char kPointVariable[] = "PLIMO_IMAP_CRASH_POINT";
constexpr char kProgressLog[] = "progress.log";
constexpr char kHeaderLine[] = "header";
constexpr char kBodyLine[] = "body";

// Writes one line per stored header or finished download at once, so that the parent knows how far
// the child got.
class ProgressLog : public AbstractCallback {
 public:
  ProgressLog() : out_(kProgressLog, std::ios::app) {}
  void notify(const ProgressEvent& event) override {
    if (event.type == kProgressItem && event.mail != nullptr) write(kHeaderLine);
  }
  void write(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << std::endl;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

class ImapCrashTest : public KeyedImapTest {
 protected:
  int linesOf(const std::string& kind) { return imaptest::countLines(work() / kProgressLog, kind); }

  // Runs the child's receive and kills it a moment after the log holds `count` lines of `kind`.
  void runChildUntilKilled(int id, const std::string& kind, int count, std::mt19937& random) {
    const pid_t pid = testsupport::spawnSelf(
        "ImapCrashChild.ReceivesUntilKilled",
        {std::string(kWorkVariable) + "=" + work().path(), std::string(kAccountVariable) + "=" + std::to_string(id)},
        work() / "child.out");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return linesOf(kind) >= count; }, std::chrono::minutes(3)))
        << linesOf(kind) << " " << kind << " lines";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
  }

  // Runs the child's receive until it kills itself the `nth` time its store reaches `point`.
  void runChildUntilPoint(int id, const char* point, int nth) {
    const pid_t pid = testsupport::spawnSelf(
        "ImapCrashChild.ReceivesUntilKilled",
        {std::string(kWorkVariable) + "=" + work().path(), std::string(kAccountVariable) + "=" + std::to_string(id),
         std::string(kPointVariable) + "=" + point + ":" + std::to_string(nth)},
        work() / "child.out");
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
  }

  // A restart: a new manager loads the store, and one receive and its downloads run to their end.
  void receiveToTheEnd(int id, bool bodies) {
    manager_ = &start();
    receiveFolder(id, "INBOX");
    if (!bodies) return;
    const auto inbox = folder(id, "INBOX");
    EXPECT_TRUE(eventually([&] {
      std::vector<MailRecord> rows;
      db().queryMailsByFolder(id, inbox->id(), rows);
      for (const MailRecord& row : rows) {
        if (row.done != kMailFileStored && row.done != kMailDeleted) return false;
      }
      return !rows.empty();
    }, std::chrono::minutes(3)));
  }

  void killTwiceDuringBodyDownloads(int messages, int size, unsigned seed) {
    peer().fillMaildir(user(), "", messages, size);
    const int id = enrolledAccount("2");
    addServerFlags(1, messages, 4, mailcore::MessageFlagSeen);
    std::mt19937 random(seed);
    runChildUntilKilled(id, kBodyLine, std::max(1, messages / 10), random);
    const int first = linesOf(kBodyLine);
    ASSERT_LT(first, messages);
    // Bodies are told a command's worth at a time: the second child dies right after its first.
    runChildUntilKilled(id, kBodyLine, first + 1, random);
    ASSERT_LT(linesOf(kBodyLine), messages) << "the second child finished before it was killed";

    receiveToTheEnd(id, true);
    expectStoredAsOnServer(id, "INBOX", true);
  }

  void addServerFlags(std::uint32_t first, std::uint32_t last, std::uint32_t step, int flags) {
    mailcore::AutoreleasePool pool;
    auto* uids = mailcore::IndexSet::indexSet();
    for (std::uint32_t uid = first; uid <= last; uid += step) uids->addIndex(uid);
    mailcore::ErrorCode error = mailcore::ErrorNone;
    otherClient()->storeFlagsByUID(MCSTR("INBOX"), uids, mailcore::IMAPStoreFlagsRequestKindAdd,
                                   static_cast<mailcore::MessageFlag>(flags), &error);
    ASSERT_EQ(error, mailcore::ErrorNone);
  }
};

TEST_F(ImapCrashTest, KillsDuringTheHeaderSyncLeaveEachServerMessageStoredOnce) {
  const int messages = testsupport::scaled(5000);
  peer().fillMaildir(user(), "", messages, 200);
  const int id = enrolledAccount("1");
  addServerFlags(1, messages, 3, mailcore::MessageFlagSeen);
  addServerFlags(2, messages, 50, mailcore::MessageFlagFlagged);
  std::mt19937 random(20261214);
  // Inside the batch of 100, then inside one of the batches of 1,000 of the second run.
  runChildUntilKilled(id, kHeaderLine, std::max(1, messages / 100), random);
  const int first = linesOf(kHeaderLine);
  ASSERT_LT(first, messages);
  addServerFlags(1, 1, 1, mailcore::MessageFlagFlagged);
  runChildUntilKilled(id, kHeaderLine, first + std::max(1, messages / 4), random);
  ASSERT_LT(linesOf(kHeaderLine), messages) << "the second child finished before it was killed";

  receiveToTheEnd(id, false);
  expectStoredAsOnServer(id, "INBOX", false);
}

TEST_F(ImapCrashTest, KillsDuringBodyDownloadsLeaveOneFileForEachServerMessage) {
  killTwiceDuringBodyDownloads(testsupport::scaled(300), 3000, 20261215);
}

// Bodies of a few hundred kilobytes: the downloads of one command are bounded by their bytes, and
// the kills come while the bodies of one command are being stored.
TEST_F(ImapCrashTest, KillsWhileTheBodiesOfOneFetchAreStoredLeaveOneFileForEachServerMessage) {
  killTwiceDuringBodyDownloads(testsupport::scaled(120), 300000, 20261216);
}

// The bodies of one FETCH are made durable together: killed once all files of a group are synced
// but before its rows are committed, and once right after a group's commit, the store still holds
// every server message once, and the next receive brings each missing body.
TEST_F(ImapCrashTest, KillsBetweenAGroupsFilesAndItsCommitLeaveOneFileForEachServerMessage) {
  const int messages = testsupport::scaled(120);
  peer().fillMaildir(user(), "", messages, 3000);
  const int id = enrolledAccount("3");
  runChildUntilPoint(id, store_crash_points::kFileWritten, 20);
  runChildUntilPoint(id, store_crash_points::kRowCommitted, 30);
  EXPECT_LT(linesOf(kBodyLine), messages);
  receiveToTheEnd(id, true);
  expectStoredAsOnServer(id, "INBOX", true);
}

// The child: receives the account's inbox, then logs each finished download until the parent kills it.
TEST(ImapCrashChild, ReceivesUntilKilled) {
  const char* work = std::getenv(kWorkVariable);
  if (work == nullptr) GTEST_SKIP() << "started by ImapCrashTest only";
  IMAPTaskQueue::Options queue;
  queue.tick = std::chrono::milliseconds(5);
  queue.waitUnit = std::chrono::milliseconds(50);
  registerImapTransport(queue);
  if (const char* point = std::getenv(kPointVariable)) {
    const std::string text = point;
    const std::string name = text.substr(0, text.find(':'));
    const int nth = std::atoi(text.substr(text.find(':') + 1).c_str());
    auto reached = std::make_shared<std::atomic<int>>(0);
    store_crash_points::setHandler([name, nth, reached](const char* at) {
      if (name == at && ++*reached == nth) ::raise(SIGKILL);
    });
  }
  AccountManager* manager = storetest::startChildManager(work);
  ASSERT_NE(manager, nullptr);
  const int id = std::atoi(std::getenv(kAccountVariable));
  AccountRecord* account = manager->getAccountById(id);
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(storetest::storeKeyLoggedIn(account->email, std::chrono::seconds(60)));
  const auto inbox = manager->folderManagerOf(id)->folder("INBOX");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();
  ProgressLog log;
  ImapProtocol protocol(*account);
  protocol.setCallback(&log);
  inbox->setFetchStatus(1, &protocol);
  protocol.FetchMsgList(inbox->id());
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t n = frontTexts("MsgDone").size(); n > 0; --n) log.write(kBodyLine);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reaching here means the parent never killed it: the parent reports that.
}

}  // namespace
