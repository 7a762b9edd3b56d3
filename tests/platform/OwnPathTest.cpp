// A folder the service keeps its user's files in is opened only when it is the user's own and no
// link leads there; one that others could write to is made private on the way.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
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

// The folders a path leads through are judged for the user the service runs as; here an invented
// user (uid and private group 4321), whatever user runs the tests.
constexpr uid_t kUser = 4321;
constexpr gid_t kUserGroup = 4321;
constexpr gid_t kSharedGroup = 100;

bool onlyTheUsersGroupIsPrivate(gid_t group, uid_t user) { return group == kUserGroup && user == kUser; }

platform::PathUser invented() {
  platform::PathUser user;
  user.uid = kUser;
  user.gid = kUserGroup;
  user.groupIsPrivate = &onlyTheUsersGroupIsPrivate;
  return user;
}

TEST(FoldersOnPathTest, AFolderPassesWhenNoOtherUserCanReplaceWhatItHolds) {
  platform::PathUser sharingPrimaryGroup = invented();
  sharingPrimaryGroup.gid = kSharedGroup;  // the user's primary group, but others are in it too
  const struct {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool groupShared;     // judged for a user whose primary group is no private one
    const char* reason;   // null: passes
  } cases[] = {
      {0, 0, 0755, false, nullptr},
      {kUser, kUserGroup, 0755, false, nullptr},
      {kUser, kUserGroup, 0700, false, nullptr},
      {kNobody, kNobody, 0755, false, "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {kNobody, kNobody, 01777, false, "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {kNobody, kUserGroup, 0700, false, "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {0, kUserGroup, 0775, false, nullptr},
      {kUser, kUserGroup, 0775, false, nullptr},
      {0, kSharedGroup, 0775, false,
       "can be written by group 100, not this user's private group, without the sticky bit (mode 0775)"},
      {kUser, kSharedGroup, 0775, true,
       "can be written by group 100, not this user's private group, without the sticky bit (mode 0775)"},
      {kUser, kSharedGroup, 0755, true, nullptr},
      {0, 0, 0777, false, "can be written by others without the sticky bit (mode 0777)"},
      {kUser, kUserGroup, 0757, false, "can be written by others without the sticky bit (mode 0757)"},
      {kUser, kUserGroup, 0777, false, "can be written by others without the sticky bit (mode 0777)"},
      {0, 0, 01777, false, nullptr},
      {0, kSharedGroup, 01775, false, nullptr},
      {kUser, kUserGroup, 01777, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "owner " << c.owner << " group " << c.group << " mode " << std::oct
                                    << c.mode);
    struct stat info {};
    info.st_mode = S_IFDIR | c.mode;
    info.st_uid = c.owner;
    info.st_gid = c.group;
    EXPECT_EQ(platform::foreignWriterReason(info, c.groupShared ? sharingPrimaryGroup : invented()),
              c.reason == nullptr ? "" : c.reason);
  }
}

// Every folder from "/" down is checked, links followed from folders that pass. Made by root, and
// given to the invented user or to nobody.
TEST(FoldersOnPathTest, EveryFolderOnTheWayAndWhereLinksLeadIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
  testsupport::TempDir dir;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string root = real;
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } folders[] = {
      {"root755", 0, 0, 0755},         {"user755", kUser, kUserGroup, 0755}, {"nobody755", kNobody, kNobody, 0755},
      {"own775", 0, kUserGroup, 0775}, {"other775", 0, kNobody, 0775},       {"open777", 0, 0, 0777},
      {"sticky1777", 0, 0, 01777},     {"nobody755/mine", kUser, kUserGroup, 0700},
  };
  for (const auto& f : folders) {
    const std::string path = root + "/" + f.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), f.owner, f.group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0) << path;
  }
  testsupport::writeFile(root + "/root755/file", "x");
  const struct {
    const char* link;
    std::string target;
  } links[] = {
      {"user755/to-root755", "../root755"},    {"user755/to-open777", root + "/open777"},
      {"user755/to-nobody755", "../nobody755"}, {"open777/to-root755", root + "/root755"},
      {"sticky1777/to-root755", "../root755"}, {"user755/loop", "loop"},
      {"user755/up", ".."},
  };
  for (const auto& l : links) ASSERT_EQ(::symlink(l.target.c_str(), (root + "/" + l.link).c_str()), 0) << l.link;

  const struct {
    const char* path;
    int error;
    const char* faulty;  // the folder named, relative to the root; null: none
    const char* reason;
  } cases[] = {
      {"root755", 0, nullptr, nullptr},
      {"user755/missing/more", 0, nullptr, nullptr},
      {"own775/userdata", 0, nullptr, nullptr},
      {"sticky1777/userdata", 0, nullptr, nullptr},
      {"root755/file/userdata", 0, nullptr, nullptr},
      {"nobody755", EPERM, "nobody755", "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {"nobody755/mine", EPERM, "nobody755", "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {"other775/userdata", EPERM, "other775",
       "can be written by group 65534, not this user's private group, without the sticky bit (mode 0775)"},
      {"open777/userdata", EPERM, "open777", "can be written by others without the sticky bit (mode 0777)"},
      // A link in a folder that passes leads to a folder checked like any other.
      {"user755/to-root755/userdata", 0, nullptr, nullptr},
      {"user755/to-open777/userdata", EPERM, "open777",
       "can be written by others without the sticky bit (mode 0777)"},
      {"user755/to-nobody755/mine", EPERM, "nobody755",
       "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {"user755/up/open777/userdata", EPERM, "open777",
       "can be written by others without the sticky bit (mode 0777)"},
      {"user755/../open777", EPERM, "open777", "can be written by others without the sticky bit (mode 0777)"},
      // In a folder that others may write to, the link is not followed: its folder is refused.
      {"open777/to-root755/userdata", EPERM, "open777",
       "can be written by others without the sticky bit (mode 0777)"},
      // In a sticky folder others cannot replace the link, which root or the user made.
      {"sticky1777/to-root755/userdata", 0, nullptr, nullptr},
      {"user755/loop/userdata", ELOOP, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_EQ(platform::checkFoldersOnPath(root + "/" + c.path, invented(), &why), c.error) << why;
    if (c.faulty != nullptr) {
      EXPECT_EQ(why, root + "/" + c.faulty + " " + c.reason);
    }
  }
  std::string why;
  EXPECT_EQ(platform::checkFoldersOnPath("relative/userdata", invented(), &why), EINVAL);
  // Nothing was changed on the way.
  EXPECT_EQ(modeOf(root + "/open777"), 0777u);
  EXPECT_EQ(modeOf(root + "/nobody755"), 0755u);
}

TEST(FoldersOnPathTest, AnotherUsersPrimaryGroupIsNotPrivate) {
  const struct passwd* nobody = ::getpwuid(kNobody);
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
  EXPECT_FALSE(platform::systemGroupIsPrivate(nobody->pw_gid, ::geteuid() == kNobody ? 0 : ::geteuid()));
  EXPECT_FALSE(platform::systemGroupIsPrivate(4000000000u, ::geteuid()));  // unknown: its members too
}

}  // namespace
