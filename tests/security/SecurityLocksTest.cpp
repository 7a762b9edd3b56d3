// Lock passwords: one-way codes compared by the database, with the older reversible form upgraded.
#include <sys/stat.h>
#include <unistd.h>

#include "database/CppSQLite3.h"
#include "database/DBManager.h"
#include "runtime/CryptUtil.h"
#include "runtime/Logger.h"
#include "security/SecurityTestSupport.h"

namespace securitytest {
namespace {

class SecurityLocksTest : public SecurityTest {
 protected:
  // main.db is the program's: each test starts from two folders and no lock at all, whatever the
  // tests before it set (the salt is the test's own, in its data folder).
  void SetUp() override {
    SecurityTest::SetUp();
    db().VersionCheck();
    inbox_ = folderId("INBOX", 16);
    sent_ = folderId("Sent", 32);
    ASSERT_NE(inbox_, sent_);
    ASSERT_EQ(0, db().setScreenLock(""));
    for (const int folder : {inbox_, sent_}) ASSERT_EQ(0, db().setFolderLock(folder, ""));
    ASSERT_EQ(0, db().setABookGroupLock(1, ""));
  }
  static DBManager& db() { return *DBManager::getInstance(); }
  // The id of the folder, added when missing.
  static int folderId(const std::string& name, int flag) {
    FolderRecord folder;
    if (db().getFolderByName(kAccount, name, folder) == 0 && folder.id > 0) return folder.id;
    db().addFolder(kAccount, name, name, nullptr, flag, "");
    db().getFolderByName(kAccount, name, folder);
    return folder.id;
  }
  std::string storedScreenLock() const {
    CppSQLite3DB raw;
    raw.open((programDataDir() + "/main.db").c_str());
    CppSQLite3Query query = raw.execQuery("SELECT val FROM t_sys WHERE \"key\" = 'screen_lock';");
    return query.eof() ? std::string() : query.getStringField(0);
  }

  static constexpr int kAccount = 2;
  int inbox_ = 0;
  int sent_ = 0;
};

TEST_F(SecurityLocksTest, ScreenLockSetCheckWrongEmpty) {
  EXPECT_EQ(0, SecurityTool::isScreenLockSet());
  EXPECT_EQ(1, SecurityTool::validScreenLockPwd(""));
  ASSERT_EQ(0, SecurityTool::setScreenLockPwd("open sesame"));
  EXPECT_EQ(1, SecurityTool::isScreenLockSet());
  EXPECT_EQ(0, SecurityTool::validScreenLockPwd("open sesame"));
  EXPECT_EQ(1, SecurityTool::validScreenLockPwd("open sesame "));
  EXPECT_EQ(1, SecurityTool::validScreenLockPwd(""));
  // The stored code is neither the password nor its reversible cipher text.
  const std::string stored = storedScreenLock();
  EXPECT_EQ(std::string::npos, stored.find("open sesame"));
  EXPECT_NE(CryptUtil::aesEncryptToBase64("open sesame"), stored);
  ASSERT_EQ(0, SecurityTool::setScreenLockPwd(""));
  EXPECT_EQ(0, SecurityTool::isScreenLockSet());
  EXPECT_EQ(1, SecurityTool::validScreenLockPwd(""));
}

// The salt is read only from the user's own file no one else may write: a salt another user could
// have chosen (behind a link, or in a file others may write) is not used, so no lock is set with it.
TEST_F(SecurityLocksTest, ASaltAnotherUserCouldChooseIsNotUsed) {
  Logger::installFailureLog();  // the refusal is reported below the logger
  const std::string salt = dataDir() + "/lock.salt";
  const std::string chosen = dataDir() + "/chosen.salt";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "writable by others");
    ::unlink(salt.c_str());
    ASSERT_TRUE(testsupport::plantChosenFile(salt, chosen, std::string(32, '0'), link));
    EXPECT_EQ(-1, SecurityTool::setScreenLockPwd("open sesame"));
    EXPECT_EQ(0, SecurityTool::isScreenLockSet());
    EXPECT_NE(log().find(salt + testsupport::chosenFileRefusal(link)), std::string::npos);
  }
}

TEST_F(SecurityLocksTest, AnOldFormCodeOpensOnceAndIsReplaced) {
  const std::string old = CryptUtil::aesEncryptToBase64("legacy");
  ASSERT_EQ(0, db().setScreenLock(old));
  ASSERT_EQ(0, db().setFolderLock(inbox_, old));
  EXPECT_EQ(1, SecurityTool::validScreenLockPwd("wrong"));
  EXPECT_EQ(old, storedScreenLock());
  EXPECT_EQ(0, SecurityTool::validScreenLockPwd("legacy"));
  EXPECT_NE(old, storedScreenLock());
  EXPECT_EQ(1, db().validScreenLock(old));
  EXPECT_EQ(0, SecurityTool::validScreenLockPwd("legacy"));
  EXPECT_EQ(0, SecurityTool::validFolderLockPwd(inbox_, "legacy"));
  EXPECT_EQ(1, db().validFolderLock(inbox_, old));
  EXPECT_EQ(0, SecurityTool::validFolderLockPwd(inbox_, "legacy"));
}

TEST_F(SecurityLocksTest, FolderAndGroupLocksCompareOnlyTheirOwnId) {
  ASSERT_EQ(0, SecurityTool::setFolderLockPwd(inbox_, "one"));
  ASSERT_EQ(0, SecurityTool::setFolderLockPwd(sent_, "two"));
  EXPECT_EQ(0, SecurityTool::validFolderLockPwd(inbox_, "one"));
  EXPECT_EQ(1, SecurityTool::validFolderLockPwd(sent_, "one"));
  EXPECT_EQ(0, SecurityTool::validFolderLockPwd(sent_, "two"));
  ASSERT_EQ(0, SecurityTool::setFolderLockPwd(sent_, "one"));
  EXPECT_EQ(0, SecurityTool::validFolderLockPwd(sent_, "one"));
  ASSERT_EQ(0, SecurityTool::setABookGroupLockPwd(1, "group"));
  EXPECT_EQ(0, SecurityTool::validABookGroupLockPwd(1, "group"));
  EXPECT_EQ(1, SecurityTool::validABookGroupLockPwd(1, "one"));
  ASSERT_EQ(0, SecurityTool::setFolderLockPwd(inbox_, ""));
  EXPECT_EQ(1, SecurityTool::validFolderLockPwd(inbox_, ""));
}

}  // namespace
}  // namespace securitytest
