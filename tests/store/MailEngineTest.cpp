// Mail files of an account logged in with a key downloaded from the key server program, written
// and read through the security bridge with the real engine.
#include <cstring>

#include "ReceiveTestSupport.h"
#include "mailcore/MCData.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "support/KeyServerProcess.h"

namespace {

using storetest::eventually;

constexpr char kEmail[] = "alice@example.test";
constexpr char kPin[] = "pin-of-alice";
constexpr char kMessage[] =
    "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: sealed\r\n\r\nwords that never reach the "
    "disk\r\n";

class MailEngineTest : public receivetest::ReceiveTest {
 protected:
  // Registers the identity at the key server and downloads its key, as adding the account does.
  void enrol() {
    ASSERT_EQ(1, SecurityTool::registerMailId(kEmail, kPin));
    const std::string code = server_->latestCode(kEmail);
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(code));
  }
};

TEST_F(MailEngineTest, AccountLoggedInAtStartUpWritesAndReadsItsMailFiles) {
  enrol();
  const std::string storeKey = SecurityTool::newLocalStoreKey(kEmail);
  ASSERT_FALSE(storeKey.empty());
  const int account = addAccount(kEmail, 1);
  db().saveAccountConf({0, account, "SM_LOCAL_STORE_SM4KEY", storeKey});
  db().saveAccountConf({0, account, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});

  // The real bridge: the stored secrets go to the engine and its log-in thread logs them in.
  AccountManager::Options options;
  options.db = &db();
  options.deleteDelayStep = std::chrono::hours(1);
  AccountManager& manager = start(options);
  CFolderManager::FolderPtr inbox = manager.folderManagerOf(account)->folder("inbox");
  ASSERT_TRUE(inbox);
  inbox->waitFolderInit();

  const std::string file = FileUtil::joinPath(inbox->getStorePath(), "00000000010000000001.eml");
  ASSERT_TRUE(eventually([&] {
    return SecurityTool::SM4CryptEncryptToFile(kMessage, std::strlen(kMessage), kEmail, file) == 1;
  })) << "the account's key entry was never logged in";
  EXPECT_EQ(testsupport::readFile(file).find("never reach the disk"), std::string::npos);

  const int id = addMail(account, inbox->id(), "1", 4, 0, "2024-01-01 10:00:00", 0, file);
  auto mail = std::make_shared<CMail>(id, inbox);
  mail->setState(4, false);
  inbox->addMailObject(id, mail, true, "1", "");
  const auto page = inbox->listMail(20, 0);
  ASSERT_EQ(page.size(), 1u);
  mailcore::AutoreleasePool pool;
  mailcore::Data* data = page[0]->getMailData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->str(), kMessage);
}

}  // namespace
