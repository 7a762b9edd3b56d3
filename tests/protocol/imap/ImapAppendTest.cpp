// An append that may have reached the server before looks for its message's X-P-CUID first, so a
// task run again after a crash or a lost answer does not leave the message twice.
#include "ImapTestSupport.h"
#include "protocol/OutcomeProtocol.h"
#include "protocol/smtp/SmtpTransport.h"
#include "store/CFolderManager.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "support/KeyServerProcess.h"

namespace {

using imaptest::ImapTest;

class ImapAppendTest : public ImapTest {
 protected:
  // The account's identity registered at a key server, its key downloaded and its local-store key
  // in main.db, so that its mail files can be written; returns once they can.
  void enrolForMailFiles(int accountId, const std::string& email) {
    ASSERT_TRUE(FileUtil::copyDirectory(testsupport::sourceDir() + "/config", work() / "config"));
    server_ = std::make_unique<testsupport::KeyServerProcess>(work() / "server");
    ASSERT_EQ(0, SecurityTool::writeDefaultSetupIni("data/setup.ini"));
    IniFile setup("data/setup.ini");
    setup.setValue("setup", "m_IBCAddress", server_->address());
    setup.setValue("setup", "m_SOAPTimeout", "5");
    ASSERT_EQ(0, setup.save());
    const std::string pin = "pin-of-" + email;
    ASSERT_EQ(1, SecurityTool::registerMailId(email, pin));
    ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(server_->latestCode(email)));
    const std::string storeKey = SecurityTool::newLocalStoreKey(email);
    db().saveAccountConf({0, accountId, "SM_LOCAL_STORE_SM4KEY", storeKey});
    db().saveAccountConf({0, accountId, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(pin, SysUtil::getCpuId(), true)});
    // The manager with the real bridge, which logs the account's key in.
    AccountManager::Options options;
    options.db = &db();
    options.deleteDelayStep = std::chrono::hours(1);
    accounts_ = &start(options);
    const std::string probe = work() / "probe.eml";
    ASSERT_TRUE(storetest::eventually([&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, email, probe) == 1; }));
  }
  void TearDown() override {
    ImapTest::TearDown();
    server_.reset();
  }
  std::unique_ptr<testsupport::KeyServerProcess> server_;
  AccountManager* accounts_ = nullptr;

  std::uint32_t serverCount(const std::string& folder) {
    mailcore::AutoreleasePool pool;
    mailcore::ErrorCode error = mailcore::ErrorNone;
    mailcore::IMAPFolderStatus* status =
        otherClient()->folderStatus(mailcore::String::stringWithStdString(folder), &error);
    return status != nullptr ? status->messageCount() : 0;
  }
};

TEST_F(ImapAppendTest, AnAppendThatMayHaveRunLooksForItsClientIdFirst) {
  const int id = addImapAccount();
  enrolForMailFiles(id, user());
  const auto inbox = accounts_->folderManagerOf(id)->folder("INBOX");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();
  mailcore::AutoreleasePool pool;
  const std::string raw =
      "From: " + user() + "\r\nTo: bob@example.test\r\nSubject: sent once\r\nX-P-CUID: S1234-cuid\r\n\r\nbody\r\n";
  const CFolder::MailPtr mail = inbox->saveMailData(mailcore::Data::dataWithStdString(raw), false, "S1234-cuid");
  ASSERT_TRUE(mail);
  ASSERT_EQ(mail->getEmailInfo(false)->cuid, "S1234-cuid");
  auto protocol = std::make_unique<ImapProtocol>(*accounts_->getAccountById(id));

  EXPECT_EQ(protocol->Append(inbox->id(), mail->id(), true), 0);
  EXPECT_EQ(serverCount("INBOX"), 1u);
  // The uid the server gave is the mail's at once, before any receive of the folder.
  std::uint32_t serverUid = 0;
  EXPECT_TRUE(CFolder::serverUidNumber(mail->getEmailInfo(false)->uid, serverUid));
  EXPECT_EQ(inbox->getMailHandle(mail->getEmailInfo(false)->uid), mail);
  EXPECT_EQ(protocol->Append(inbox->id(), mail->id(), true), 0);  // found: not appended again
  EXPECT_EQ(serverCount("INBOX"), 1u);
  EXPECT_EQ(protocol->Append(inbox->id(), mail->id(), false), 0);  // a first run does not look
  EXPECT_EQ(serverCount("INBOX"), 2u);
}

// A mail sent through the account manager of an IMAP account: its Sent copy is uploaded once, and
// the next receive of the Sent folder takes the server's copy for the local one.
TEST_F(ImapAppendTest, SentCopyIsUploadedOnceAndJoinedByTheNextReceive) {
  // A sink that offers no login: the account's name and password are the IMAP server's.
  testpeers::LineServer sink(testpeers::conversation(
      {"S: 220 ok", "C: EHLO *", "S: 250 ok", "C: MAIL FROM:*", "S: 250 ok", "C: RCPT TO:<bob@example.test>",
       "S: 250 ok", "C: DATA", "S: 354 go ahead", "C*: .", "S: 250 queued", "C: QUIT", "S: 221 bye"},
      testpeers::ClientLeaving::Allowed));
  smtp_transport::registerTransport();
  const int id = addImapAccount();
  enrolForMailFiles(id, user());
  AccountRecord* account = accounts_->getAccountById(id);
  account->outcome_host = "127.0.0.1";
  account->outcome_port = sink.port();
  imaptest::Recorder events;
  ASSERT_EQ(accounts_->folderManagerOf(id)->updateFolders(1, &events), 0);  // the server's folder list
  const CFolderManager::FolderPtr sent = accounts_->folderManagerOf(id)->folderFlag(kFolderSent);
  ASSERT_TRUE(sent);
  sent->waitFolderInit();

  MailRecord mail;
  mail.subject = "uploaded once";
  mail.to = "bob@example.test";
  mail.body = "<p>hello</p>";
  EXPECT_EQ(accounts_->sendMail(id, mail, {}, {}, nullptr), 0);
  EXPECT_EQ(sink.connections(), 1);
  EXPECT_TRUE(storetest::eventually([&] { return serverCount(sent->folderInfo().folder_name) == 1; }));

  FolderRecord request;
  request.account_id = id;
  request.id = sent->id();
  accounts_->FetchMsgList(request, nullptr);
  const auto local = sent->listMail();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local.begin()->second->getEmailInfo(false)->cuid, mail.cuid);
  EXPECT_EQ(serverCount(sent->folderInfo().folder_name), 1u);
  outcome_protocols::registerMakers({});
}

}  // namespace
