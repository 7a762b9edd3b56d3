// Protected mail shown decrypted in memory: signed only, encrypted, encrypted for another identity,
// a file of an older installation, an account without a local-store key. Mail made by the real
// engine with keys from the key server program.
#include "ReceiveTestSupport.h"
#include "ferrix/ferrix.h"
#include "mailcore/MCMessageParser.h"
#include "security/EngineBuffer.h"
#include "support/TestSupport.h"

namespace {

using receivetest::ReceiveTest;

constexpr char kAlice[] = "alice@example.test";
constexpr char kBob[] = "bob@example.test";
constexpr char kSecret[] = "the quarterly figures";

class MailDecryptTest : public ReceiveTest {
 protected:
  void SetUp() override {
    ReceiveTest::SetUp();
    {
      // The mail library sets up GMime first, as its parser does in the service, so that the set-up's
      // lifetime allocations are not reported as leaks when the engine's mail calls come first.
      mailcore::AutoreleasePool pool;
      mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString("Subject: x\r\n\r\n"));
    }
    account_ = enrolAccount(kAlice, 2);
    addFolder(account_, "INBOX", kFolderInbox, 0, work() / "store/INBOX");
    manager_ = &startLoggedIn(kAlice);
    inbox_ = manager_->folderManagerOf(account_)->folder("INBOX");
    ASSERT_TRUE(inbox_);
    inbox_->waitFolderInit();
  }

  // A message to `to` protected by the engine (1 signed, 10 encrypted, 11 both) and stored.
  CFolder::MailPtr protectedMail(const std::string& to, int operation, const std::string& uid,
                                 const std::string& from = kAlice) {
    const std::string source = work() / ("source-" + uid + ".eml");
    testsupport::writeFile(source, "From: <" + from + ">\r\nTo: " + to +
                                       "\r\nSubject: figures\r\nMessage-ID: <" + uid +
                                       "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                                       "charset=utf-8\r\n\r\n" + kSecret + "\r\n");
    const std::string target = work() / ("protected-" + uid + ".eml");
    EXPECT_EQ(1, SecurityTool::encryMailFile(source, target, operation, operation % 10 != 0 ? from : ""));
    return store(*inbox_, testsupport::readFile(target), uid);
  }

  AccountManager* manager_ = nullptr;
  int account_ = 0;
  CFolderManager::FolderPtr inbox_;
};

TEST_F(MailDecryptTest, SignedAndEncryptedMailShowTheirClearBodyUntilTheHeaderIsMappedAgain) {
  struct Case {
    int operation;
    int encrypted, issigned;
    bool signers;
  };
  const Case cases[] = {{1, 0, 1, true}, {10, 1, 0, false}, {11, 1, 1, true}};
  int uid = 0;
  for (const Case& c : cases) {
    CFolder::MailPtr mail = protectedMail(kAlice, c.operation, std::to_string(++uid));
    ASSERT_TRUE(mail);
    const CMail::Record stored = mail->getEmailInfo(true);
    EXPECT_EQ(stored->encrypted, c.encrypted) << c.operation;
    EXPECT_EQ(stored->issigned, c.issigned) << c.operation;
    if (c.encrypted != 0) {
      EXPECT_EQ(stored->body.find(kSecret), std::string::npos);
    }

    ASSERT_EQ(mail->decryMail(), 1) << c.operation;
    const CMail::Record shown = mail->getEmailInfo(true);
    EXPECT_NE(shown->body.find(kSecret), std::string::npos) << c.operation;
    EXPECT_TRUE(shown->decrypted);
    EXPECT_EQ(shown->encrypted, 0);
    EXPECT_EQ(shown->issigned, 0);
    EXPECT_EQ(shown->keptBody, stored->body);
    EXPECT_EQ(mail->getSigners().find("alice") != std::string::npos ||
                  mail->getSigners().find("ALICE") != std::string::npos,
              c.signers)
        << mail->getSigners();
    EXPECT_EQ(mail->getDecryptAccounts(), "");
    // Nothing of the clear message reached the row or the file.
    MailRecord row;
    db().queryMailByID(mail->id(), row, true);
    EXPECT_EQ(row.body, stored->body);
    EXPECT_EQ(row.encrypted, c.encrypted);

    // The view stays, also after a reset, until the header is mapped again.
    EXPECT_EQ(mail->decryMail(), 1);
    mail->resetDecryptState();
    EXPECT_EQ(mail->decryMail(), 1);
    EXPECT_NE(mail->getEmailInfo(true)->body.find(kSecret), std::string::npos);
  }
}

TEST_F(MailDecryptTest, MailForAnotherIdentityNamesItsRecipients) {
  ASSERT_EQ(1, SecurityTool::registerMailId(kBob, "pin-of-bob"));
  ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(server_->latestCode(kBob)));
  // Bob's key is his own: it is not logged in where Alice reads her mail.
  const int handle = SecurityTool::getEngineHandle();
  Logout(handle);
  LogoutWithUser(handle, kBob);
  ASSERT_EQ(SecurityTool::kKeyNotReady, SecurityTool::isKeyReady(kBob));
  // Sent by Bob to himself: the sender's own copy must not make it readable here either.
  CFolder::MailPtr mail = protectedMail(kBob, 10, "7", kBob);
  ASSERT_TRUE(mail);
  const int rc = mail->decryMail();
  EXPECT_NE(rc, 1);
  EXPECT_NE(mail->getDecryptAccounts().find("bob"), std::string::npos) << mail->getDecryptAccounts();
  EXPECT_EQ(mail->getSigners(), "");
  EXPECT_FALSE(mail->getEmailInfo(false)->decrypted);
  EngineBuffer out;
  EXPECT_EQ(mail->decryMail(out), rc);
}

TEST_F(MailDecryptTest, OldFilesAndMissingKeys) {
  // A file of an older installation is read but never handed to the engine: 0, and this account
  // as the one that could not decrypt it.
  CFolder::MailPtr mail = protectedMail(kAlice, 10, "8");
  ASSERT_TRUE(mail);
  const std::string file = mail->getEmailInfo(false)->source_file;
  testsupport::writeFile(file, CryptUtil::desEncryptString(testsupport::readFile(work() / "protected-8.eml")));
  EXPECT_EQ(mail->decryMail(), 0);
  EXPECT_EQ(mail->getDecryptAccounts(), kAlice);
  EXPECT_FALSE(mail->getEmailInfo(false)->decrypted);

  // An account without a local-store key: -11, nothing shown.
  const int pop = addAccount("nokey@example.test", 1);
  AccountManager::Options options;
  options.db = &db();
  options.deleteDelayStep = std::chrono::hours(1);
  // Alice is logged in already: her key entry stays, and no second log-in thread outlives the test.
  options.engineLogin = [] {};
  options.setKeyEntry = [](const std::string&, const std::string&, const std::string&) {};
  CFolderManager::FolderPtr inbox = start(options).folderManagerOf(pop)->folder("inbox");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();
  MailRecord record = *mail->getEmailInfo(true);
  record.id = 0;
  record.encrypted = 1;
  record.decrypted = false;
  CFolder::MailPtr copy = inbox->saveMailData(record, "1", kMailFileStored);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->decryMail(), SecurityTool::kNoStoreKey);
  EXPECT_EQ(copy->getDecryptAccounts(), "nokey@example.test");
}

}  // namespace
