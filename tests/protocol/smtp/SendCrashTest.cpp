// A send killed with SIGKILL while the server holds its DATA: after a new start the mail is in
// Drafts, whole and readable, and not in Sent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ReceiveTestSupport.h"
#include "protocol/smtp/SmtpTestSupport.h"
#include "protocol/smtp/SmtpTransport.h"
#include "runtime/UserPath.h"
#include "store/AccountManager.h"
#include "store/CFolderManager.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"

namespace {

using storetest::eventually;

// The work directory and the sink's port reach the child process through these two environment
// variables.
constexpr char kEmail[] = "alice@example.test";
constexpr char kWorkVariable[] = "PLIMO_SEND_CRASH_WORK";
constexpr char kPortVariable[] = "PLIMO_SEND_CRASH_PORT";
// The parent finds the kept draft by this subject.
constexpr char kSubject[] = "kept through a crash";

class SendCrashTest : public receivetest::ReceiveTest {};

TEST_F(SendCrashTest, KilledDuringDataLeavesTheMailInDrafts) {
  // The sink asks for no login and stalls after its 354 reply, so the child stays inside DATA.
  testpeers::LineServer slowSink(
      [play = testpeers::conversation({"S: 220 slow ESMTP", "C: EHLO *", "S: 250 slow",
                                       "C: MAIL FROM:<alice@example.test>", "S: 250 ok",
                                       "C: RCPT TO:<bob@example.test>", "S: 250 ok", "C: DATA", "S: 354 go ahead"},
                                      testpeers::ClientLeaving::Allowed)](testpeers::LineConnection& c) {
        play(c);
        c.stall();
      },
      4096);
  // The account and folders go into the database before the child starts, so the child loads them
  // from the shared work directory.
  const int account = enrolAccount(kEmail, 1);
  const int drafts = addFolder(account, "Drafts", kFolderDrafts);
  const int sent = addFolder(account, "Sent", kFolderSent);

  const std::string out = work() / "child.out";
  // Runs the child test in a new process, its output written to child.out for the failure message.
  const int pid = testsupport::spawnSelf(
      "SendCrashChild.SendsUntilKilled",
      {std::string(kWorkVariable) + "=" + work().path(),
       std::string(kPortVariable) + "=" + std::to_string(slowSink.port())},
      out);
  ASSERT_GT(pid, 0);
  // Polls for up to 60 seconds until the sink has seen the DATA command.
  const bool inData = eventually(
      [&] {
        for (const std::string& line : slowSink.received()) {
          if (line == "DATA") return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the kill and wait, so a failure still leaves no child running.
  ASSERT_TRUE(inData) << testsupport::readFile(out);

  // A new manager over the same database plays the new start.
  AccountManager::Options options;
  options.db = &db();
  options.deleteDelayStep = std::chrono::hours(1);
  AccountManager& manager = start(options);
  const CFolderManager::FolderPtr draftFolder = manager.folderManagerOf(account)->folder(drafts);
  const CFolderManager::FolderPtr sentFolder = manager.folderManagerOf(account)->folder(sent);
  draftFolder->waitFolderInit();
  sentFolder->waitFolderInit();
  EXPECT_TRUE(sentFolder->listMail().empty());
  const auto kept = draftFolder->listMail();
  ASSERT_EQ(kept.size(), 1u);
  CMail& mail = *kept.begin()->second;
  EXPECT_EQ(mail.getEmailInfo(false)->subject, kSubject);
  std::string message;
  // The stored message is polled for until readable, since the file may come up after the folder
  // lists the mail.
  ASSERT_TRUE(eventually([&] {
    message = fileMessage(mail);
    return !message.empty();
  }));
  EXPECT_NE(message.find(std::string("Subject: ") + kSubject), std::string::npos);
}

// The child: sends one mail to the slow sink and waits there until it is killed.
TEST(SendCrashChild, SendsUntilKilled) {
  // Without the variable the test was started directly and skips.
  const char* work = std::getenv(kWorkVariable);
  if (work == nullptr) GTEST_SKIP() << "started by SendCrashTest only";
  // Moving into the parent's work directory makes the relative "data" path the parent's database.
  ASSERT_EQ(::chdir(work), 0);
  assign_user_path("data");
  auto* db = new DBManager("data", [] { return std::string(storetest::kMachineId); });
  db->VersionCheck();
  smtp_transport::registerTransport();
  AccountManager::Options options;
  options.db = db;
  options.deleteDelayStep = std::chrono::hours(1);
  auto* manager = new AccountManager(options);
  AccountRecord* account = nullptr;
  for (AccountRecord* record : manager->getAccounts()) {
    if (record->email == kEmail) account = record;
  }
  ASSERT_NE(account, nullptr);
  // Polls until the security engine writes an encrypted file for the account.
  ASSERT_TRUE(eventually([&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, kEmail, "probe.eml") == 1; }));
  const AccountRecord settings = smtptest::sinkAccount(std::atoi(std::getenv(kPortVariable)));
  account->outcome_host = settings.outcome_host;
  account->outcome_port = settings.outcome_port;
  account->account.clear();  // the slow sink asks for no login
  MailRecord mail;
  mail.subject = kSubject;
  mail.to = "bob@example.test";
  // A 2 MiB body keeps the mail large while the sink stalls.
  mail.body = "<p>" + std::string(2 * 1024 * 1024, 'x') + "</p>";
  manager->sendMail(account->id, mail, {}, {}, nullptr);
  // Reaching this line means sendMail returned before the kill.
  FAIL() << "the send ended before the kill";
}

}  // namespace
