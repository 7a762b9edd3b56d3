// The scan of mails stored by an account whose key came from the key server program: mail files
// sealed and read back through the security bridge with the real engine, the cache in main.db.
#include <cstring>

#include "mailcore/MCObject.h"
#include "riskscanner/RiskScannerTestSupport.h"
#include "runtime/CryptUtil.h"
#include "runtime/SysUtil.h"
#include "security/SecurityTool.h"
#include "store/StoreTestSupport.h"
#include "support/KeyServerProcess.h"

namespace {

using risktest::rawMessage;
using storetest::eventually;
using storetest::StoreTest;

constexpr char kEmail[] = "alice@example.test";
constexpr char kPin[] = "pin-of-alice";
// Returned by cached() when the database holds no risk value; it differs from any value these
// tests store.
constexpr int kNoCache = -7;

// Sender differs from From (0x2000) and there is an exe (0x20000000), so a full scan gives
// 0x20002000.
const std::string kRiskyMessage =
    rawMessage({"From: Alice <alice@example.test>", "Sender: agent@relay.example.org", "Subject: risky"},
               "<p>see</p>", {"setup.exe"});

class RiskStoredMailTest : public StoreTest {
 protected:
  // The account's keys come from a running key server: register, activate with the server's latest
  // code, create a local store key, then save it and the PIN entry as account settings before the
  // manager starts. The probe loop waits until sealing into the inbox works, since the scans below
  // need the sealed files to be readable.
  void SetUp() override {
    StoreTest::SetUp();
    risktest::stageWordLists();
    server_ = std::make_unique<testsupport::KeyServerProcess>(work() / "server");
    ASSERT_TRUE(storetest::useKeyServer(server_->address()));
    ASSERT_EQ(1, SecurityTool::registerMailId(kEmail, kPin));
    ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(server_->latestCode(kEmail)));
    const std::string storeKey = SecurityTool::newLocalStoreKey(kEmail);
    ASSERT_FALSE(storeKey.empty());
    account_ = addAccount(kEmail, 1);
    db().saveAccountConf({0, account_, "SM_LOCAL_STORE_SM4KEY", storeKey});
    db().saveAccountConf({0, account_, "SM_LOCAL_PRIVATE_KEY", CryptUtil::xorBase64(kPin, SysUtil::getCpuId(), true)});
    addFolder(account_, "inbox", kFolderInbox);
    sent_ = addFolder(account_, "Sent", kFolderSent);
    drafts_ = addFolder(account_, "Drafts", kFolderDrafts);

    AccountManager::Options options;
    options.db = &db();
    options.deleteDelayStep = std::chrono::hours(1);
    manager_ = &start(options);
    inbox_ = folder("inbox");
    const std::string probe = FileUtil::joinPath(inbox_->getStorePath(), "probe.eml");
    ASSERT_TRUE(eventually([&] { return SecurityTool::SM4CryptEncryptToFile("x", 1, kEmail, probe) == 1; }))
        << "the account's key entry was never logged in";
  }

  // The store is torn down before the key server process is stopped.
  void TearDown() override {
    StoreTest::TearDown();
    server_.reset();
  }

  // Waits for the folder's initialisation and returns null, with a failure, when the folder is
  // missing.
  CFolderManager::FolderPtr folder(const std::string& name) {
    CFolderManager::FolderPtr found = manager_->folderManagerOf(account_)->folder(name);
    EXPECT_TRUE(found) << name;
    if (found) found->waitFolderInit();
    return found;
  }

  // A mail of the folder whose sealed file holds `message` (no file when `sealed` is false).
  std::shared_ptr<CMail> store(const CFolderManager::FolderPtr& folder, const std::string& message,
                               const std::function<void(MailRecord&)>& edit = {}, bool sealed = true) {
    const std::string uid = std::to_string(++uids_);
    // The uid is zero-padded to four digits after sixteen zeros; uid 7 gives
    // "00000000000000000007.eml".
    const std::string file =
        FileUtil::joinPath(folder->getStorePath(), "0000000000000000" + std::string(4 - uid.size(), '0') + uid + ".eml");
    // With sealed false the database row points at a file that does not exist yet.
    if (sealed) {
      EXPECT_EQ(SecurityTool::SM4CryptEncryptToFile(message.data(), message.size(), kEmail, file), 1);
    }
    MailRecord mail;
    mail.account_id = account_;
    mail.folder_id = folder->id();
    mail.subject = "stored " + uid;
    mail.from = kEmail;
    mail.uid = uid;
    mail.cuid = uid;
    mail.done = 4;
    mail.size = static_cast<int>(message.size());
    mail.source_file = file;
    if (edit) edit(mail);
    const int id = db().saveMailInfo(mail);
    EXPECT_GT(id, 0);
    auto object = std::make_shared<CMail>(id, folder);
    object->setState(4, false);
    folder->addMailObject(id, object, false, uid, uid);
    return object;
  }

  // 1 means the database holds a value; anything else gives kNoCache.
  int cached(const CMail& mail) {
    int risk = kNoCache;
    return db().getEmailRiskValue(mail.id(), risk) == 1 ? risk : kNoCache;
  }

  std::unique_ptr<testsupport::KeyServerProcess> server_;
  AccountManager* manager_ = nullptr;
  CFolderManager::FolderPtr inbox_;
  int account_ = 0, sent_ = 0, drafts_ = 0, uids_ = 0;
};

// The first scan reports the reasons in attachment-then-header order and caches the word. The
// second scan rebuilds its points from the cached word alone: empty reasons, bit order, and
// generic texts, so the exe text differs from the scan's.
TEST_F(RiskStoredMailTest, FirstScanIsCachedAndTheCacheIsRestoredAfterwards) {
  const auto mail = store(inbox_, kRiskyMessage);
  const CEmailRiskScanner scanned(mail.get(), false);
  EXPECT_EQ(scanned.riskValue(), 0x20002000u);
  ASSERT_EQ(scanned.points().size(), 2u);
  EXPECT_EQ(scanned.points()[0].reason, "setup.exe");
  EXPECT_EQ(scanned.points()[1].reason, "agent@relay.example.org");
  EXPECT_EQ(cached(*mail), 0x20002000);

  const CEmailRiskScanner restored(mail.get(), false);
  EXPECT_EQ(restored.riskValue(), 0x20002000u);
  EXPECT_EQ(risktest::pointsOf(restored), (std::vector<risktest::Point>{
                                              {0x2000, "", "警告：发件人和真实发件人不一致(代发)！"},
                                              {0x20000000, "", "警告：附件文件为可执行文件，运行可能带来安全风险！"}}));
}

// A cached word is taken as it is, even one the content would not give. Forcing rescans the mail
// and overwrites the cache.
TEST_F(RiskStoredMailTest, CachedWordIsUsedUnlessARescanIsForced) {
  const auto mail = store(inbox_, kRiskyMessage);
  ASSERT_EQ(db().setEmailRiskValue(mail->id(), 0x2001), 1);
  const CEmailRiskScanner restored(mail.get(), false);
  EXPECT_EQ(restored.riskValue(), 0x2001u);
  EXPECT_EQ(risktest::pointsOf(restored), (std::vector<risktest::Point>{
                                              {0x1, "", "警告：回复地址和真实发件人地址不一致！"},
                                              {0x2000, "", "警告：发件人和真实发件人不一致(代发)！"}}));

  const CEmailRiskScanner forced(mail.get(), true);
  EXPECT_EQ(forced.riskValue(), 0x20002000u);
  EXPECT_EQ(cached(*mail), 0x20002000);
}

// Sent and drafts folders, signed or encrypted mails, and sizes above 0xF00000 (15728640 bytes)
// give an empty result with or without force, and nothing is cached.
TEST_F(RiskStoredMailTest, MailsOutsideTheScanAreNeitherScannedNorCached) {
  struct Case {
    const char* what;
    CFolderManager::FolderPtr folder;
    std::function<void(MailRecord&)> edit;
  };
  const std::vector<Case> cases = {
      {"sent", folder("Sent"), {}},
      {"drafts", folder("Drafts"), {}},
      {"signed", inbox_, [](MailRecord& m) { m.issigned = 1; }},
      {"encrypted", inbox_, [](MailRecord& m) { m.encrypted = 1; }},
      {"over 15 MiB", inbox_, [](MailRecord& m) { m.size = 0xF00000 + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto mail = store(c.folder, kRiskyMessage, c.edit);
    for (bool force : {false, true}) {
      const CEmailRiskScanner scanner(mail.get(), force);
      EXPECT_EQ(scanner.riskValue(), 0u);
      EXPECT_TRUE(scanner.points().empty());
    }
    EXPECT_EQ(cached(*mail), kNoCache);
  }
  // At the limit itself the mail is scanned.
  const auto limit = store(inbox_, kRiskyMessage, [](MailRecord& m) { m.size = 0xF00000; });
  EXPECT_EQ(CEmailRiskScanner(limit.get(), false).riskValue(), 0x20002000u);
}

// An unreadable file gives 0 and leaves no cache, so a later scan reads the file once it exists
// and caches the result.
TEST_F(RiskStoredMailTest, UnreadableMessageIsNotCachedAndScannedOnceReadable) {
  const auto mail = store(inbox_, kRiskyMessage, {}, false);
  EXPECT_EQ(CEmailRiskScanner(mail.get(), false).riskValue(), 0u);
  EXPECT_EQ(cached(*mail), kNoCache);
  // The file arrives (its receive ended, or the identity logged in).
  const std::string file = mail->getEmailInfo(false)->source_file;
  ASSERT_EQ(SecurityTool::SM4CryptEncryptToFile(kRiskyMessage.data(), kRiskyMessage.size(), kEmail, file), 1);
  EXPECT_EQ(CEmailRiskScanner(mail.get(), false).riskValue(), 0x20002000u);
  EXPECT_EQ(cached(*mail), 0x20002000);
}

// A postmaster bounce is cached as 0, unlike the unreadable case, which leaves no cache.
TEST_F(RiskStoredMailTest, BounceFromPostmasterIsCachedAsZero) {
  const auto mail = store(
      inbox_, rawMessage({"From: postmaster@example.test", "Subject: 退信: undeliverable"}, "<p>x</p>", {"a.exe"}));
  EXPECT_EQ(CEmailRiskScanner(mail.get(), false).riskValue(), 0u);
  EXPECT_EQ(cached(*mail), 0);
}

// A null mail and a mail whose folder pointer is empty both give 0.
TEST_F(RiskStoredMailTest, NullMailAndMailWithoutFolderGiveTheEmptyResult) {
  EXPECT_EQ(CEmailRiskScanner(nullptr, true).riskValue(), 0u);
  CMail orphan(999, std::weak_ptr<CFolder>());
  EXPECT_EQ(CEmailRiskScanner(&orphan, true).riskValue(), 0u);
}

// securityStatus gives the word and the texts in bit order, so 0x2000 comes before 0x20000000.
// With force it gives the scan's texts; without force it gives the texts rebuilt from the cache.
TEST_F(RiskStoredMailTest, SecurityStatusAnswersTheWordAndTheOverviewInBitOrder) {
  const auto mail = store(inbox_, kRiskyMessage);
  const MailSecurityStatus status = CEmailRiskScanner::securityStatus(mail.get(), true);
  EXPECT_EQ(status.point, 0x20002000u);
  EXPECT_EQ(status.overview, (std::vector<std::string>{
                                 "警告：发件人和真实发件人不一致(代发)！",
                                 "警告：附件文件为exe文件, 其可以执行，并带来安全风险！"}));
  // From the cache: the restored texts.
  EXPECT_EQ(CEmailRiskScanner::securityStatus(mail.get(), false).overview,
            (std::vector<std::string>{"警告：发件人和真实发件人不一致(代发)！",
                                      "警告：附件文件为可执行文件，运行可能带来安全风险！"}));
}

}  // namespace
