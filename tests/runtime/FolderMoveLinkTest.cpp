// The move of an older data folder into the user data folder follows no symbolic link: a link
// planted where a folder or file of the move would go (or in the source) would otherwise have the
// service, running as root, move the user's files into another user's folder. The link is named in
// the log and left, and so is what would have moved through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/RuntimeTestLog.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kMoveTestStranger = 65534;

// Every entry below `folder` with the content of each file, to see it untouched.
std::vector<std::string> treeOf(const std::string& folder) {
  std::vector<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    tree.push_back(entry.is_regular_file() ? name + "=" + testsupport::readFile(entry.path()) : name);
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

// A folder outside the test's temporary one, removed with all it holds at the end.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

struct MoveLinkCase {
  const char* what;
  const char* sourceFile;  // below the old folder, moved unless the link stops it
  const char* link;        // "user1/..." or "data/...": replaced by a link to the other user's folder or file
  const char* linkTarget;  // below the other user's folder ("" for the folder itself)
  const char* notDone;     // what the log says was not done at the link
};

class FolderMoveLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::useTemporaryLogFolder();
    Logger::installFailureLog();
  }
};

TEST_F(FolderMoveLinkTest, ALinkOnEitherSideIsNamedAndLeft) {
  const MoveLinkCase cases[] = {
      {"in place of a folder", "ibc/key", "data/ibc", "", "moved into"},
      {"at a folder on the way", "store/inbox/1.eml", "data/store", "", "moved into"},
      {"in place of a file", "main.db", "data/main.db", "keep", "moved into"},
      {"in place of the destination", "main.db", "data", "", "moved into"},
      {"in the source", "ibc/key", "user1/ibc", "", "moved"},
  };
  for (const MoveLinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string theirs = dir / "theirs";
    fs::create_directories(theirs);
    testsupport::writeFile(FileUtil::joinPath(theirs, "keep"), "theirs");
    if (::geteuid() == 0) {
      for (const std::string& path : {theirs, FileUtil::joinPath(theirs, "keep")}) {
        ASSERT_EQ(::chown(path.c_str(), kMoveTestStranger, kMoveTestStranger), 0) << path;
      }
    }
    const std::vector<std::string> theirsBefore = treeOf(theirs);
    const std::string source = dir / "user1";
    const std::string sourceFile = FileUtil::joinPath(source, c.sourceFile);
    fs::create_directories(fs::path(sourceFile).parent_path());
    testsupport::writeFile(sourceFile, "own");
    testsupport::writeFile(dir / "user1/settings.ini", "moved");
    const std::string link = dir / c.link;
    const std::string linkTarget = FileUtil::joinPath(theirs, c.linkTarget);
    if (fs::exists(link)) fs::remove_all(link);
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(::symlink(linkTarget.c_str(), link.c_str()), 0);
    const std::size_t logStart = testsupport::logText().size();

    const int moved = FileUtil::moveDirectory(source, dir / "data");
    EXPECT_EQ(moved, std::string(c.link) == "data" ? 2 : 0);
    EXPECT_EQ(treeOf(theirs), theirsBefore);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), linkTarget);
    if (std::string(c.link).rfind("user1", 0) == 0) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir / "data") / fs::path(c.link).lexically_relative("user1"))));
    } else {
      EXPECT_EQ(testsupport::readFile(sourceFile), "own");  // left where it was
    }
    if (moved == 0) {
      EXPECT_EQ(testsupport::readFile(dir / "data/settings.ini"), "moved");
    }
    const std::string log = testsupport::logText().substr(logStart);
    EXPECT_NE(log.find(link + " is a symbolic link: not " + c.notDone), std::string::npos) << log;
  }
}

// From another file system each file is copied, as no rename reaches across: the same rules hold,
// and the copy keeps the file's mode.
TEST_F(FolderMoveLinkTest, AMoveAcrossFileSystemsCopiesThroughNoLink) {
  const std::string shared = "/dev/shm";
  struct stat sharedInfo {};
  struct stat tempInfo {};
  testsupport::TempDir dir;
  if (::stat(shared.c_str(), &sharedInfo) != 0 || ::stat(dir.path().c_str(), &tempInfo) != 0 ||
      sharedInfo.st_dev == tempInfo.st_dev) {
    GTEST_SKIP() << "no second file system at " << shared;
  }
  std::string pattern = shared + "/plimo-move-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const RemovedAtEnd removed{pattern};
  const std::string source = pattern + "/user1";
  fs::create_directories(source + "/ibc");
  testsupport::writeFile(source + "/ibc/key", "key");
  ASSERT_EQ(::chmod((source + "/ibc/key").c_str(), 0640), 0);
  testsupport::writeFile(source + "/main.db", "db");
  testsupport::writeFile(dir / "theirs", "theirs");
  fs::create_directories(dir / "data");
  ASSERT_EQ(::symlink((dir / "theirs").c_str(), (dir / "data/main.db").c_str()), 0);
  const std::size_t logStart = testsupport::logText().size();

  EXPECT_EQ(FileUtil::moveDirectory(source, dir / "data"), 0);
  EXPECT_EQ(testsupport::readFile(dir / "data/ibc/key"), "key");
  struct stat keyInfo {};
  ASSERT_EQ(::lstat((dir / "data/ibc/key").c_str(), &keyInfo), 0);
  EXPECT_EQ(keyInfo.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(source + "/ibc"));
  EXPECT_EQ(testsupport::readFile(source + "/main.db"), "db");
  EXPECT_EQ(testsupport::readFile(dir / "theirs"), "theirs");
  EXPECT_TRUE(fs::is_symlink(dir / "data/main.db"));
  const std::string log = testsupport::logText().substr(logStart);
  EXPECT_NE(log.find(dir / "data/main.db is a symbolic link: not moved into"), std::string::npos) << log;
}

}  // namespace
