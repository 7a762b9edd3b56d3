// A folder the service keeps its user's files in is opened only when it is the user's own and no
// link leads there; one that others could write to is made private on the way.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/OwnPath.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(OwnFolderTest, OpensOnlyAFolderOfThisUserAndTightensAnOpenOne) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((dir / "readable").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "readable").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "closed").c_str(), (dir / "link").c_str()), 0);
  testsupport::writeFile(dir / "file", "x");
  const struct {
    const char* name;
    int error;
    mode_t tightenedFrom;
    mode_t after;  // the folder's mode afterwards, when opened
  } cases[] = {
      {"closed", 0, 0, 0700},    {"open", 0, 01777, 0700},  {"readable", 0, 0, 0755},
      {"link", ELOOP, 0, 0},     {"link/", ELOOP, 0, 0},   {"file", ENOTDIR, 0, 0},
      {"missing", ENOENT, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::OwnFolder folder = platform::openOwnFolder(AT_FDCWD, dir / c.name, c.name);
    EXPECT_EQ(folder.error, c.error) << folder.why;
    EXPECT_EQ(folder.tightenedFrom, c.tightenedFrom);
    EXPECT_EQ(folder.fd >= 0, c.error == 0);
    if (folder.fd >= 0) ::close(folder.fd);
    if (c.error == 0) {
      EXPECT_EQ(modeOf(dir / c.name), c.after);
    }
  }
  EXPECT_EQ(modeOf(dir / "closed"), 0700u);  // nothing went through the link
}

TEST(OwnFolderTest, AFolderOrEntryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0777), 0);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
  platform::OwnFolder folder = platform::openOwnFolder(AT_FDCWD, dir / "theirs", "theirs");
  EXPECT_EQ(folder.error, EPERM);
  EXPECT_EQ(folder.why, "theirs belongs to uid 65534, not to this user (uid 0)");
  EXPECT_EQ(modeOf(dir / "theirs"), 0777u);  // left as it is
  std::string why;
  EXPECT_EQ(platform::checkOwnEntry(AT_FDCWD, dir / "theirs", "theirs", &why), EPERM);
  EXPECT_EQ(platform::checkOwnEntry(AT_FDCWD, dir.path(), "mine", &why), 0);
}

}  // namespace
