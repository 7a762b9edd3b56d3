// A child process receives the inbox of a Dovecot account into its user data directory and is
// killed with SIGKILL during the header synchronisation and during the body downloads. After a
// restart and a receive run to its end every server message is stored once, with the server's flags
// and, where bodies are received, one file each.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
constexpr char kGroupsVariable[] = "PLIMO_IMAP_CRASH_GROUPS";
constexpr char kHeadersVariable[] = "PLIMO_IMAP_CRASH_HEADERS";
constexpr char kProgressLog[] = "progress.log";
constexpr char kHeaderLine[] = "header";
constexpr char kBodyLine[] = "body";

// Sleeps until the parent's SIGKILL: the child's work goes no further.
[[noreturn]] void holdUntilKilled() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Writes one line per stored header or finished download at once, so that the parent knows how far
// the child got. With a limit (-1: none), the thread that tells stored headers holds at the next one
// after it.
class ProgressLog : public AbstractCallback {
 public:
  explicit ProgressLog(int headerLimit) : headerLimit_(headerLimit), out_(kProgressLog, std::ios::app) {}
  void notify(const ProgressEvent& event) override {
    if (event.type != kProgressItem || event.mail == nullptr) return;
    if (headerLimit_ >= 0 && ++headersTold_ > headerLimit_) holdUntilKilled();
    write(kHeaderLine);
  }
  void write(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << std::endl;
  }

 private:
  const int headerLimit_;
  std::atomic<int> headersTold_{0};
  std::mutex mutex_;
  std::ofstream out_;
};

class ImapCrashTest : public KeyedImapTest {
 protected:
  int linesOf(const std::string& kind) { return imaptest::countLines(work() / kProgressLog, kind); }

  // Runs the child's receive and kills it a moment after the log holds `count` lines of `kind`. The
  // parent's moment can come late, so `hold` ("NAME=n") stops the child's work at a point it cannot
  // pass: however quickly it works, it is killed before the last of it.
  void runChildUntilKilled(int id, const std::string& kind, int count, std::mt19937& random, const std::string& hold) {
    const std::vector<std::string> environment = {std::string(kWorkVariable) + "=" + work().path(),
                                                  std::string(kAccountVariable) + "=" + std::to_string(id), hold};
    const pid_t pid = testsupport::spawnSelf("ImapCrashChild.ReceivesUntilKilled", environment, work() / "child.out");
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

  // Each child is killed at a random moment after it has stored and told the bodies of one FETCH,
  // before the next group's commit: `messages` must need three groups or more.
  void killTwiceDuringBodyDownloads(int messages, int size, unsigned seed) {
    peer().fillMaildir(user(), "", messages, size);
    const int id = enrolledAccount("2");
    addServerFlags(1, messages, 4, mailcore::MessageFlagSeen);
    std::mt19937 random(seed);
    const std::string hold = std::string(kGroupsVariable) + "=1";
    runChildUntilKilled(id, kBodyLine, 1, random, hold);
    const int first = linesOf(kBodyLine);
    ASSERT_LT(first, messages);
    runChildUntilKilled(id, kBodyLine, first + 1, random, hold);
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
  // The first child tells half the headers at most, the second all but the last.
  const auto holdAfter = [](int headers) { return std::string(kHeadersVariable) + "=" + std::to_string(headers); };
  runChildUntilKilled(id, kHeaderLine, std::max(1, messages / 100), random, holdAfter(messages / 2));
  const int first = linesOf(kHeaderLine);
  ASSERT_LT(first, messages);
  addServerFlags(1, 1, 1, mailcore::MessageFlagFlagged);
  runChildUntilKilled(id, kHeaderLine, first + std::max(1, messages / 4), random, holdAfter(messages - 1 - first));
  ASSERT_LT(linesOf(kHeaderLine), messages) << "the second child finished before it was killed";

  receiveToTheEnd(id, false);
  expectStoredAsOnServer(id, "INBOX", false);
}

TEST_F(ImapCrashTest, KillsDuringBodyDownloadsLeaveOneFileForEachServerMessage) {
  killTwiceDuringBodyDownloads(std::max(testsupport::scaled(300), 3 * static_cast<int>(ImapProtocol::kGroupMails)), 3000,
                               20261215);
}

// Bodies of a few hundred kilobytes: the downloads of one command are bounded by their bytes, and
// the kills come while the bodies of one command are being stored.
TEST_F(ImapCrashTest, KillsWhileTheBodiesOfOneFetchAreStoredLeaveOneFileForEachServerMessage) {
  killTwiceDuringBodyDownloads(std::max(testsupport::scaled(120), 60), 300000, 20261216);  // 27 to a group of kGroupBytes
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
  } else if (const char* groups = std::getenv(kGroupsVariable)) {
    const int allowed = std::atoi(groups);
    auto committed = std::make_shared<std::atomic<int>>(0);
    store_crash_points::setHandler([allowed, committed](const char* at) {
      if (std::string(at) == store_crash_points::kGroupRowsWritten && ++*committed > allowed) holdUntilKilled();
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
  const char* headerLimit = std::getenv(kHeadersVariable);
  ProgressLog log(headerLimit == nullptr ? -1 : std::atoi(headerLimit));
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
