// A child process moves mail between two folders of a Dovecot account through the store, one mail
// or a batch, local-only mails and the server's, and is killed with SIGKILL at each named moment of
// a move and at a random moment of a batch. After a restart and a receive of both folders every
// mail is there exactly once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "ImapTestSupport.h"
#include "store/StoreCrashPoints.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace move_crash_test {

namespace {

using imaptest::KeyedImapTest;
using storetest::eventually;

constexpr char kMoveWorkVariable[] = "PLIMO_MOVE_CRASH_WORK";
constexpr char kAccountVariable[] = "PLIMO_MOVE_CRASH_ACCOUNT";
constexpr char kStepVariable[] = "PLIMO_MOVE_CRASH_STEP";
constexpr char kProgressLog[] = "moves.log";
constexpr char kMovingLine[] = "moving";
constexpr char kOtherFolder[] = "Archive";

constexpr std::int64_t kLargeMail = 10485760;  // from here on a move copies the mail before the server moves it

bool isLocalOnly(const MailRecord& row) { return row.uid.rfind("local-", 0) == 0; }

// The kind of single move a mail takes.
std::string singleKind(const MailRecord& row) {
  if (isLocalOnly(row)) return "local";
  return row.size >= kLargeMail ? "large" : "server";
}

std::vector<MailRecord> liveRows(DBManager& db, int account, int folderId) {
  std::vector<MailRecord> rows;
  db.queryMailsByFolder(account, folderId, rows);
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const MailRecord& r) { return r.done == kMailDeleted; }),
             rows.end());
  return rows;
}

// One step of the child: which mails it moves where, and the crash point that ends it ("" for a
// kill by the parent).
struct Step {
  std::string kind;  // "local", "server", "large" (one mail) or "batch"
  std::string from;
  std::string to;
  std::string point;
  int nth;
  std::string encode() const { return kind + ":" + from + ":" + to + ":" + point + ":" + std::to_string(nth); }
  static Step decode(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
      parts.push_back(text.substr(start, colon - start));
    }
    parts.push_back(text.substr(start));
    return {parts.at(0), parts.at(1), parts.at(2), parts.at(3), std::atoi(parts.at(4).c_str())};
  }
};

class MoveCrashTest : public KeyedImapTest {
 protected:
  int movingLines() { return imaptest::countLines(work() / kProgressLog, kMovingLine); }

  void runChild(int id, const Step& step, std::mt19937& random) {
    const int before = movingLines();
    const pid_t pid = testsupport::spawnSelf(
        "MoveCrashChild.MovesUntilKilled",
        {std::string(kMoveWorkVariable) + "=" + work().path(), std::string(kAccountVariable) + "=" + std::to_string(id),
         std::string(kStepVariable) + "=" + step.encode()},
        work() / "child.out");
    ASSERT_GT(pid, 0);
    int status = 0;
    if (step.point.empty()) {
      EXPECT_TRUE(eventually([&] { return movingLines() > before; }, std::chrono::minutes(1)));
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;  // the batch may have ended before the kill
    }
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(1));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << step.encode() << ": child ended with " << status << "\n" << testsupport::readFile(work() / "child.out");
  }

  // A restart, a receive of both folders, and the moves a kill interrupted finished.
  void restartAndReceive(int id) {
    manager_ = &start();
    receiveFolder(id, "INBOX");
    receiveFolder(id, kOtherFolder);
    const std::string journal = FileUtil::joinPath("data", "pending-moves", std::to_string(id));
    const auto left = [&] {
      std::string names;
      std::error_code error;
      for (std::filesystem::directory_iterator it(journal, error), end; !error && it != end; it.increment(error)) {
        names += it->path().filename().string() + " ";
      }
      return names;
    };
    EXPECT_TRUE(eventually([&] { return left().empty(); })) << "still pending: " << left();
  }

  // Every mail once in the two folders together; the server's mails as the server lists them.
  void expectEachMailOnce(int id, const std::multiset<std::string>& expected, const std::string& after) {
    std::multiset<std::string> found;
    for (const char* name : {"INBOX", kOtherFolder}) {
      const auto stored = folder(id, name);
      ASSERT_TRUE(stored);
      const std::map<std::uint32_t, int> server = serverFlags(name);
      std::set<std::string> serverUids;
      for (const MailRecord& row : liveRows(db(), id, stored->id())) {
        found.insert(row.message_id);
        if (isLocalOnly(row)) continue;
        EXPECT_TRUE(serverUids.insert(row.uid).second) << after << ": uid " << row.uid << " twice in " << name;
        EXPECT_EQ(server.count(static_cast<std::uint32_t>(std::stoul(row.uid))), 1u)
            << after << ": uid " << row.uid << " of " << name << " is not on the server";
      }
      EXPECT_EQ(serverUids.size(), server.size()) << after << ": " << name;
    }
    EXPECT_EQ(found, expected) << after;
  }
};

TEST_F(MoveCrashTest, KillsAtEachMomentOfAMoveLeaveEveryMailOnce) {
  for (int n = 1; n <= 8; ++n) deliver("", "server mail " + std::to_string(n));
  peer().addMaildirMessage(user(), "", testpeers::makeTestMessage("large mail", "bob@example.test", user(),
                                                                    static_cast<std::size_t>(kLargeMail) + 4096));
  deliver(kOtherFolder, "archived mail");
  const int id = enrolledAccount("1");
  ASSERT_EQ(manager_->folderManagerOf(id)->updateFolders(1, nullptr), 0);
  receiveFolder(id, "INBOX");
  receiveFolder(id, kOtherFolder);
  const auto inbox = folder(id, "INBOX");
  ASSERT_TRUE(inbox);
  // A large mail is copied from its body here.
  for (const MailRecord& row : liveRows(db(), id, inbox->id())) {
    if (singleKind(row) != "large") continue;
    ASSERT_EQ(protocol(id)->FetchMsg("INBOX", std::stoul(row.uid)), 0);
    // The record says 4 after the row does.
    ASSERT_TRUE(eventually(
        [&] { return inbox->getMailById(static_cast<unsigned>(row.id))->getEmailInfo(false)->done == kMailFileStored; },
        std::chrono::minutes(1)));
  }
  for (int n = 1; n <= 6; ++n) {
    mailcore::AutoreleasePool pool;
    const std::string subject = "local mail " + std::to_string(n);
    const auto raw = testpeers::makeTestMessage(subject, "me@example.test", user(), 300);
    ASSERT_TRUE(inbox->saveMailData(mailcore::Data::dataWithStdString(raw), false, "local-" + std::to_string(n)));
  }
  std::multiset<std::string> expected;
  for (const char* name : {"INBOX", kOtherFolder}) {
    for (const MailRecord& row : liveRows(db(), id, folder(id, name)->id())) expected.insert(row.message_id);
  }
  ASSERT_EQ(expected.size(), 16u);

  namespace points = store_crash_points;
  const Step steps[] = {
      {"local", "INBOX", kOtherFolder, points::kCopyStored, 1},
      {"local", "INBOX", kOtherFolder, points::kBeforeSourceRemoved, 1},
      {"server", "INBOX", kOtherFolder, points::kAfterServerMove, 1},
      {"large", "INBOX", kOtherFolder, points::kCopyStored, 1},
      {"batch", "INBOX", kOtherFolder, points::kBatchCopyStored, 2},
      {"batch", "INBOX", kOtherFolder, points::kBatchAfterServerMove, 1},
      {"batch", kOtherFolder, "INBOX", "", 0},
      {"batch", "INBOX", kOtherFolder, "", 0},
      {"batch", kOtherFolder, "INBOX", "", 0},
  };
  std::mt19937 random(20261216);
  for (const Step& step : steps) {
    runChild(id, step, random);
    restartAndReceive(id);
    expectEachMailOnce(id, expected, step.encode());
    if (HasFailure()) return;
  }
}

TEST_F(MoveCrashTest, AServerMoveWhoseAnswerWasLostIsSettledByTheNextListing) {
  deliver("", "answer lost");
  deliver("", "stays");
  deliver(kOtherFolder, "archived mail");
  // The account's connections go through a relay that lets the server move the mail and then drops
  // the connection before the answer.
  imaptest::Relay relay(peer().imapPort(), [this](const std::string& command, testpeers::LineConnection&) {
    if (command.find("UID MOVE") == std::string::npos) return imaptest::Relay::Step::kPass;
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    otherClient()->moveMessages(MCSTR("INBOX"), mailcore::IndexSet::indexSetWithIndex(1),
                                mailcore::String::stringWithUTF8Characters(kOtherFolder), nullptr, &error);
    EXPECT_EQ(error, mailcore::ErrorNone);
    return imaptest::Relay::Step::kDrop;
  });
  const int id = enrolledAccount("1");
  CFolderManager* folders = manager_->folderManagerOf(id);
  ASSERT_EQ(folders->updateFolders(1, nullptr), 0);
  receiveFolder(id, "INBOX");
  receiveFolder(id, kOtherFolder);
  const auto inbox = folder(id, "INBOX");
  const auto archive = folder(id, kOtherFolder);
  std::multiset<std::string> expected;
  int lost = 0;
  for (const auto& stored : {inbox, archive}) {
    for (const MailRecord& row : liveRows(db(), id, stored->id())) {
      expected.insert(row.message_id);
      if (row.subject == "answer lost") lost = row.id;
    }
  }
  ASSERT_NE(lost, 0);

  // Only the move goes through the relay (it serves one connection at a time).
  manager_->getAccountById(id)->income_port = relay.port();
  folders->refreshSessions();
  EXPECT_NE(folders->moveMailResult(lost, inbox->id(), archive->id()), 0);
  manager_->getAccountById(id)->income_port = peer().imapPort();
  folders->refreshSessions();
  // Nothing is known yet: the mail stays until the source's listing tells.
  EXPECT_TRUE(inbox->getMailById(static_cast<unsigned>(lost)));
  receiveFolder(id, "INBOX");
  receiveFolder(id, kOtherFolder);
  EXPECT_FALSE(inbox->getMailById(static_cast<unsigned>(lost)));
  expectEachMailOnce(id, expected, "after the lost answer");
}

// The child: receives both folders, then makes the step's move until a crash point or the parent
// kills it.
TEST(MoveCrashChild, MovesUntilKilled) {
  const char* work = std::getenv(kMoveWorkVariable);
  if (work == nullptr) GTEST_SKIP() << "started by MoveCrashTest only";
  const Step step = Step::decode(std::getenv(kStepVariable));
  if (!step.point.empty()) {
    store_crash_points::setHandler([step, reached = std::make_shared<std::atomic<int>>(0)](const char* name) {
      if (step.point == name && ++*reached == step.nth) ::raise(SIGKILL);
    });
  }
  registerImapTransport();
  AccountManager* manager = storetest::startChildManager(work);
  ASSERT_NE(manager, nullptr);
  const int id = std::atoi(std::getenv(kAccountVariable));
  AccountRecord* account = manager->getAccountById(id);
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(storetest::storeKeyLoggedIn(account->email, std::chrono::seconds(60)));
  CFolderManager* folders = manager->folderManagerOf(id);
  const auto source = folders->folder(step.from);
  const auto destination = folders->folder(step.to);
  ASSERT_TRUE(source && destination);
  for (const auto& receiving : {source, destination}) {
    receiving->waitFolderInit();
    ImapProtocol protocol(*account);
    receiving->setFetchStatus(1, &protocol);
    ASSERT_EQ(protocol.FetchMsgList(receiving->id()), 0);
  }
  const std::vector<MailRecord> rows = liveRows(*manager->db(), id, source->id());
  std::vector<MailOp> batch;
  int single = 0;
  for (const MailRecord& row : rows) {
    if (step.kind == "batch") {
      MailOp op;
      op.mailId = row.id;
      op.folderId = source->id();
      op.dstFolderId = destination->id();
      batch.push_back(op);
    }
    if (single == 0 && singleKind(row) == step.kind) single = row.id;
  }
  std::ofstream log(kProgressLog, std::ios::app);
  log << kMovingLine << std::endl;
  if (step.kind == "batch") {
    ASSERT_GT(batch.size(), 1u);
    folders->moveMailex(batch, false);
    for (const MailOp& op : batch) EXPECT_EQ(op.tagId, 0) << op.mailId << " " << op.text;
  } else {
    ASSERT_NE(single, 0);
    EXPECT_EQ(folders->moveMailResult(single, source->id(), destination->id()), 0);
  }
}

}  // namespace

}  // namespace move_crash_test
