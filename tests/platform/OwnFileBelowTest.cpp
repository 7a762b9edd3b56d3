// A file the service keeps below the user data folder is read only when no symbolic link stands
// anywhere on its way below that folder, whether the kernel looks the path up at once or the
// folders are walked one by one (where openat2 is refused); a path elsewhere is opened as before.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/OwnFileBelow.h"
#include "support/TestSupport.h"

namespace ownfilebelowtest {

constexpr uid_t kOtherUser = 54321;

// The user data folder "base" in `dir` with "a/b/file" (the user's own, "mine") and what may stand
// in for a folder on the way: "outside/file" (what a link would lead to, "theirs"), links to "a/b"
// and to "outside", a link as the file, and a FIFO.
void makeTree(const testsupport::TempDir& dir) {
  const std::string base = dir / "base";
  for (const std::string& folder : {base, base + "/a", base + "/a/b", dir / "outside"}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  }
  testsupport::writeFile(base + "/a/b/file", "mine");
  testsupport::writeFile(dir / "outside/file", "theirs");
  ASSERT_EQ(::symlink((base + "/a/b").c_str(), (base + "/a/own").c_str()), 0);
  ASSERT_EQ(::symlink("b", (base + "/a/relative").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (base + "/a/out").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (base + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/a/b/file").c_str(), (base + "/a/b/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((base + "/a/b/fifo").c_str(), 0600), 0);
  if (::geteuid() == 0) {
    // Another user's link to another user's folder, as one who could once write there would leave it.
    ASSERT_EQ(::chown((dir / "outside").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::lchown((base + "/a/out").c_str(), kOtherUser, kOtherUser), 0);
  }
}

// What is read through `fd` (closed), or the empty text.
std::string readAndClose(int fd) {
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

TEST(OwnFileBelowTest, NoLinkIsFollowedAtAnyComponentBelowTheBase) {
  testsupport::TempDir dir;
  makeTree(dir);
  const std::string base = dir / "base";
  const struct {
    const char* below;
    int error;
    const char* why;  // after the file's path; with "@": after it, the path of the link refused below `base`
  } cases[] = {
      {"a/b/file", 0, nullptr},
      {"./a//b/./file", 0, nullptr},
      {"a/../a/b/file", 0, nullptr},
      {"a/own/file", ELOOP, " lies beyond the symbolic link @a/own"},
      {"a/relative/file", ELOOP, " lies beyond the symbolic link @a/relative"},
      {"a/out/file", ELOOP, " lies beyond the symbolic link @a/out"},
      {"elsewhere/file", ELOOP, " lies beyond the symbolic link @elsewhere"},
      {"a/b/link", ELOOP, " is a symbolic link"},
      {"a/b/fifo", EPERM, " is not a regular file"},
      {"a/../../outside/file", EPERM, " leads out of "},
      {"a/b/missing", ENOENT, nullptr},
      {"a/b/file/more", ENOTDIR, nullptr},
  };
  for (const platform::BelowLookup lookup : {platform::BelowLookup::Kernel, platform::BelowLookup::Walk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.below) + (lookup == platform::BelowLookup::Walk ? " (walked)" : ""));
      const std::string path = base + "/" + c.below;
      std::string why;
      struct stat info {};
      errno = 0;
      const int fd = platform::openOwnFileBelow(base, path, &why, &info, lookup);
      if (c.error == 0) {
        ASSERT_GE(fd, 0) << why;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(readAndClose(fd), "mine");
        continue;
      }
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << why;
      if (c.why == nullptr) {
        EXPECT_NE(why.find(std::strerror(c.error)), std::string::npos) << why;
        continue;
      }
      std::string expected = path + c.why;
      const std::size_t at = expected.find('@');
      if (at != std::string::npos) expected.replace(at, 1, base + "/");
      EXPECT_EQ(why.rfind(expected, 0), 0u) << why;
    }
  }
}

// A path not below the base keeps the checks of its last component alone; a base given relative to
// the working directory holds the files below it whichever way their path is given.
TEST(OwnFileBelowTest, OnlyThePartBelowTheBaseIsLookedUpWithoutLinks) {
  testsupport::TempDir dir;
  makeTree(dir);
  std::string why;
  const std::string through = dir / "base/a/own/file";
  int fd = platform::openOwnFileBelow(dir / "other", through, &why);
  ASSERT_GE(fd, 0) << why;
  EXPECT_EQ(readAndClose(fd), "mine");
  fd = platform::openOwnFileBelow(std::string(), through, &why);
  ASSERT_GE(fd, 0) << why;
  EXPECT_EQ(readAndClose(fd), "mine");

  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const int relativeFd = platform::openOwnFileBelow("base", through, &why);
  const int errorOfRelative = errno;
  const int bothRelativeFd = platform::openOwnFileBelow("base/", "base/a/b/file", &why);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(relativeFd, -1);
  EXPECT_EQ(errorOfRelative, ELOOP);
  ASSERT_GE(bothRelativeFd, 0) << why;
  EXPECT_EQ(readAndClose(bothRelativeFd), "mine");
}

// A path written while the folder was reached through a link (an earlier StorePath) lies in the
// folder by what the folder is, not by its spelling: the first of its prefixes that is the folder
// decides, and the rest is looked up without following a link, so a link planted in place of a
// folder below it is refused whichever way the path is spelled.
TEST(OwnFileBelowTest, APathOfAnotherSpellingLiesInTheFolderItReaches) {
  testsupport::TempDir dir;
  makeTree(dir);
  const std::string base = dir / "base";
  ASSERT_EQ(::symlink(base.c_str(), (dir / "via").c_str()), 0);
  ASSERT_EQ(::symlink("via", (dir / "via2").c_str()), 0);
  // A link below the folder back to it: the prefix through it is the folder too, but a later one.
  ASSERT_EQ(::symlink(base.c_str(), (base + "/a/up").c_str()), 0);
  const struct {
    const char* path;  // in `dir`
    int placed;
    const char* below;  // the names below the folder, joined
    int opened;
  } cases[] = {
      {"via/a/b/file", 0, "a/b/file", 0},
      {"via2/a/b/file", 0, "a/b/file", 0},
      {"via/a/out/file", 0, "a/out/file", ELOOP},
      {"via2/elsewhere/file", 0, "elsewhere/file", ELOOP},
      {"via/a/own/file", 0, "a/own/file", ELOOP},
      {"via/a/up/a/b/file", 0, "a/up/a/b/file", ELOOP},
      {"base/a/out/file", 0, "a/out/file", ELOOP},
      {"via", 0, "", EISDIR},
      {"outside/file", EXDEV, "", 0},
      {"missing/a/b/file", EXDEV, "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir / c.path;
    platform::PlaceBelow place;
    std::string why;
    ASSERT_EQ(platform::placeBelow(base, path, &place, &why), c.placed) << why;
    std::string joined;
    for (const std::string& name : place.names) joined += (joined.empty() ? "" : "/") + name;
    EXPECT_EQ(joined, c.below);
    const int fd = platform::openOwnFileBelow(base, path, &why);
    const int error = errno;
    if (c.opened == 0) {
      ASSERT_GE(fd, 0) << why;
      EXPECT_EQ(readAndClose(fd), c.placed == 0 ? "mine" : "theirs");
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, c.opened) << why;
    if (c.opened == ELOOP) {
      EXPECT_NE(why.find(path + " lies beyond the symbolic link " + base + "/"), std::string::npos) << why;
    }
  }
}

}  // namespace ownfilebelowtest
