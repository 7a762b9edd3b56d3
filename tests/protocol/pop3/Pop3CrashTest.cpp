// A child process receives a mailbox of 1,000 messages and is killed with SIGKILL in the middle.
// After a restart and a second receive every server message is in the inbox exactly once, nothing
// was deleted on the server and no half-stored mail is left.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Pop3TestSupport.h"

namespace pop3test {
namespace {

constexpr char kWorkVariable[] = "PLIMO_POP3_CRASH_WORK";
constexpr char kAccountVariable[] = "PLIMO_POP3_CRASH_ACCOUNT";
constexpr char kStoredLog[] = "stored.log";
constexpr int kMessages = 1000;

// Writes one line per stored mail, at once, so that the parent knows how far the child got.
class StoredLog : public AbstractCallback {
 public:
  StoredLog() : out_(kStoredLog, std::ios::app) {}
  void notify(const ProgressEvent& event) override {
    if (event.type == kProgressItem && event.mail != nullptr) out_ << event.mail->uid << std::endl;
  }

 private:
  std::ofstream out_;
};

class Pop3CrashTest : public Pop3Test {
 protected:
  int storedLines() {
    std::ifstream in(work() / kStoredLog);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // Runs the child's receive and kills it once it has stored `killAfter` mails (and a little more).
  void runChildUntilKilled(int accountId, int killAfter) {
    const pid_t pid = testsupport::spawnSelf(
        "Pop3CrashChild.ReceivesUntilKilled",
        {std::string(kWorkVariable) + "=" + work().path(), std::string(kAccountVariable) + "=" + std::to_string(accountId)},
        work() / "child.out");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(storetest::eventually([&] { return storedLines() >= killAfter; }, std::chrono::seconds(120)));
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
  }
};

TEST_F(Pop3CrashTest, AReceiveKilledInTheMiddleIsCompletedByTheNextOneWithoutDuplicates) {
  peer().fillMaildir(user(), "", kMessages, 1500);
  const std::multiset<std::string> server = serverUids();
  ASSERT_EQ(server.size(), static_cast<std::size_t>(kMessages));
  const int id = addPop3Account();
  manager();  // the account's key entry is logged in once before the child starts
  runChildUntilKilled(id, 200);
  const int storedByChild = storedLines();
  EXPECT_LT(storedByChild, kMessages);

  // A restart: a new manager loads the store, and a receive completes it.
  resetManager();
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
  EXPECT_TRUE(storetest::eventually([&] { return storedUids(id) == server; }, std::chrono::seconds(60)));
  EXPECT_EQ(serverUids(), server);
  std::vector<MailRecord> rows;
  ASSERT_EQ(db().queryMailsByFolder(id, inboxOf(id)->id(), rows), 0);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(storetest::eventually([&] {
    rows.clear();
    db().queryMailsByFolder(id, inboxOf(id)->id(), rows);
    for (const MailRecord& row : rows) {
      if (row.done != 4 || !FileUtil::fileExists(row.source_file)) return false;
    }
    return true;
  }));
}

// The child: receives the account's mailbox until the parent kills it.
TEST(Pop3CrashChild, ReceivesUntilKilled) {
  const char* work = std::getenv(kWorkVariable);
  if (work == nullptr) GTEST_SKIP() << "started by Pop3CrashTest only";
  AccountManager* manager = storetest::startChildManager(work);
  ASSERT_NE(manager, nullptr);
  const int id = std::atoi(std::getenv(kAccountVariable));
  AccountRecord* account = manager->getAccountById(id);
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(storetest::storeKeyLoggedIn(account->email));
  registerPop3Transport();
  Pop3Protocol protocol(*account);
  StoredLog log;
  protocol.setCallback(&log);
  protocol.FetchMsgList(0);
  // Reaching here means the parent was too slow to kill: it reports that.
}

}  // namespace
}  // namespace pop3test
