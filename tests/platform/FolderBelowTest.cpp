// What the service lists, writes and removes below the user data folder goes through the folder
// holding it, reached from the user data folder without following a link: a link on the way or in
// place of a folder, or another user's folder, is refused and left as it is, and what it leads to
// stays untouched; a link inside a tree being removed goes itself, never what it leads to.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FolderBelow.h"
#include "support/TestSupport.h"

namespace folderbelowtest {

constexpr uid_t kAnotherUser = 54321;

// "base" in `dir` with "store/inbox/1.eml" and what another user could have put in the way:
// "elsewhere/1.eml" (theirs), links to it and to "store" in and around the tree.
void makeStore(const testsupport::TempDir& dir) {
  std::filesystem::create_directories(dir / "base/store/inbox/deep");
  std::filesystem::create_directories(dir / "elsewhere");
  testsupport::writeFile(dir / "base/store/inbox/1.eml", "mine");
  testsupport::writeFile(dir / "base/store/inbox/deep/2.eml", "mine");
  testsupport::writeFile(dir / "elsewhere/1.eml", "theirs");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "base/store/planted").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "base/store").c_str(), (dir / "base/way").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "base/store/inbox/deep/out").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere/1.eml").c_str(), (dir / "base/store/inbox/link.eml").c_str()), 0);
}

TEST(FolderBelowTest, NothingIsReachedThroughALink) {
  const struct {
    const char* call;
    const char* path;  // in the base
    int error;
    const char* why;  // after the path in `dir`
  } cases[] = {
      {"remove", "store/planted/1.eml", ELOOP, "base/store/planted is a symbolic link"},
      {"remove", "way/inbox/1.eml", ELOOP, "base/way/inbox lies beyond the symbolic link "},
      {"removeFolder", "store/planted", ELOOP, "base/store/planted is a symbolic link"},
      {"removeTree", "store/planted", ELOOP, "base/store/planted is a symbolic link"},
      {"removeTree", "way/inbox", ELOOP, "base/way is a symbolic link"},
      {"removeTree", "../elsewhere", EPERM, "base/.. leads out of "},
      {"list", "store/planted", ELOOP, "base/store/planted is a symbolic link"},
      {"list", "way", ELOOP, "base/way is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.path);
    testsupport::TempDir dir;
    makeStore(dir);
    const std::string base = dir / "base";
    const std::string path = base + "/" + c.path;
    std::string why;
    int error = 0;
    const std::string call = c.call;
    if (call == "remove") error = platform::removeBelow(base, path, &why);
    if (call == "removeFolder") {
      const std::string::size_type slash = path.rfind('/');
      const platform::FolderBelow folder(base, path.substr(0, slash));
      error = folder.error() != 0 ? folder.error() : folder.removeFolder(path.substr(slash + 1), &why);
      if (folder.error() != 0) why = folder.why();
    }
    if (call == "removeTree") error = platform::removeTreeBelow(base, path, &why);
    if (call == "list") {
      const platform::FolderBelow folder(base, path);
      error = folder.error();
      why = folder.why();
    }
    EXPECT_EQ(error, c.error) << why;
    EXPECT_TRUE(platform::isRefusalBelow(error));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(testsupport::readFile(dir / "elsewhere/1.eml"), "theirs");
    EXPECT_EQ(testsupport::readFile(dir / "base/store/inbox/1.eml"), "mine");
  }
}

// A tree is removed by descriptors: a link in it goes itself, and a folder of another user's stays
// with all it holds, named, while the rest goes.
TEST(FolderBelowTest, ATreeGoesWithoutFollowingItsLinksAndLeavesAnotherUsersFolder) {
  testsupport::TempDir dir;
  makeStore(dir);
  const std::string base = dir / "base";
  EXPECT_EQ(platform::removeTreeBelow(base, base + "/store/inbox", nullptr), 0);
  EXPECT_FALSE(testsupport::pathExists(base + "/store/inbox"));
  EXPECT_EQ(testsupport::readFile(dir / "elsewhere/1.eml"), "theirs");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  std::filesystem::create_directories(base + "/store/sent/foreign");
  testsupport::writeFile(base + "/store/sent/foreign/kept.eml", "theirs");
  testsupport::writeFile(base + "/store/sent/2.eml", "mine");
  ASSERT_EQ(::chown((base + "/store/sent/foreign").c_str(), kAnotherUser, kAnotherUser), 0);
  std::string why;
  EXPECT_EQ(platform::removeTreeBelow(base, base + "/store/sent", &why), EPERM);
  EXPECT_NE(why.find(base + "/store/sent/foreign"), std::string::npos) << why;
  EXPECT_EQ(testsupport::readFile(base + "/store/sent/foreign/kept.eml"), "theirs");
  EXPECT_FALSE(testsupport::pathExists(base + "/store/sent/2.eml"));

  const platform::FolderBelow foreign(base, base + "/store/sent/foreign");
  EXPECT_EQ(foreign.error(), EPERM) << foreign.why();
}

// Folders are made one by one through no link and listed through their descriptor.
TEST(FolderBelowTest, FoldersAreMadeAndListedThroughTheirDescriptor) {
  testsupport::TempDir dir;
  makeStore(dir);
  const std::string base = dir / "base";
  const platform::FolderBelow made(base, base + "/pending/7", platform::MissingBelow::Made);
  ASSERT_EQ(made.error(), 0) << made.why();
  testsupport::writeFile(base + "/pending/7/1.move", "entry");
  std::string why;
  std::vector<std::string> names;
  ASSERT_EQ(made.list(&names, &why), 0) << why;
  EXPECT_EQ(names, std::vector<std::string>{"1.move"});

  const platform::FolderBelow missing(base, base + "/pending/8");
  EXPECT_EQ(missing.error(), ENOENT);
  const platform::FolderBelow notMade(base, base + "/store/planted/new", platform::MissingBelow::Made);
  EXPECT_EQ(notMade.error(), ELOOP) << notMade.why();
  EXPECT_FALSE(testsupport::pathExists(dir / "elsewhere/new"));
}

}  // namespace folderbelowtest
