// The store's files below the user data folder are read, listed and removed without following a link
// anywhere below that folder, whichever way their stored path spells the folder: a path written
// while the folder was reached through a link (an earlier StorePath) still lies in it. What a link
// planted there leads to is never touched, and the log names the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/FileUtil.h"
#include "RuntimeTestLog.h"
#include "runtime/Logger.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class StoredPathLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::useTemporaryLogFolder();
    Logger::installFailureLog();
  }

  // "data" in `dir_`, once reached through the link "via" (the stored paths spell it so), then
  // named directly; "data/store/inbox" holds the user's mail, "elsewhere" another's.
  void SetUp() override {
    fs::create_directories(dir_ / "data/store/inbox");
    fs::create_directories(dir_ / "elsewhere");
    testsupport::writeFile(dir_ / "data/store/inbox/1.eml", "own");
    testsupport::writeFile(dir_ / "elsewhere/1.eml", "theirs");
    fs::create_directory_symlink(dir_ / "data", dir_ / "via");
  }

  // "data/store/inbox" replaced by a link to "elsewhere".
  void plantLink() {
    fs::rename(dir_ / "data/store/inbox", dir_ / "data/store/kept");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "data/store/inbox");
  }

  testsupport::TempDir dir_;
};

TEST_F(StoredPathLinkTest, AStoredPathOfAnotherSpellingIsStillBelowTheUserFolder) {
  const testsupport::UserFolderAt user(dir_ / "data");
  const std::string stored = dir_ / "via/store/inbox/1.eml";
  std::string text;
  ASSERT_TRUE(FileUtil::readOwnFile(stored, text));
  EXPECT_EQ(text, "own");

  plantLink();
  text.clear();
  EXPECT_FALSE(FileUtil::readOwnFile(stored, text));
  EXPECT_EQ(text, "");
  std::vector<std::string> names;
  EXPECT_FALSE(FileUtil::listStoredFolder(dir_ / "via/store/inbox", names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(FileUtil::removeStoredFile(stored), EPERM);
  EXPECT_EQ(FileUtil::removeStoredFolder(dir_ / "via/store/inbox"), EPERM);
  EXPECT_EQ(testsupport::readFile(dir_ / "elsewhere/1.eml"), "theirs");
  const std::string log = testsupport::logText();
  EXPECT_NE(log.find(stored + " lies beyond the symbolic link " + (dir_ / "data/store/inbox") + ": not read"),
            std::string::npos);
  EXPECT_NE(log.find(dir_ / "via/store/inbox is a symbolic link: not listed"), std::string::npos);
  EXPECT_NE(log.find(dir_ / "via/store/inbox is a symbolic link: not removed"), std::string::npos);
}

// A tree is deleted only through folders reached from the user data folder without a link: a link
// on the way, even to a folder inside it, is named and left alone with all it leads to.
TEST_F(StoredPathLinkTest, ATreeBeyondALinkIsNotDeleted) {
  const testsupport::UserFolderAt user(dir_ / "data");
  fs::create_directory_symlink(dir_ / "data/store", dir_ / "data/way");
  EXPECT_EQ(FileUtil::deleteDirectory(dir_ / "data/way/inbox"), EPERM);
  EXPECT_EQ(testsupport::readFile(dir_ / "data/store/inbox/1.eml"), "own");
  EXPECT_NE(testsupport::logText().find(dir_ / "data/way is a symbolic link: not removed"), std::string::npos);

  // Through another spelling of the folder, a link in place of the tree itself is left as well.
  plantLink();
  EXPECT_EQ(FileUtil::deleteDirectory(dir_ / "via/store/inbox"), EPERM);
  EXPECT_EQ(testsupport::readFile(dir_ / "elsewhere/1.eml"), "theirs");
  EXPECT_EQ(FileUtil::deleteDirectory(dir_ / "via/store/kept"), 0);
  EXPECT_FALSE(testsupport::pathExists(dir_ / "data/store/kept"));
}

}  // namespace
