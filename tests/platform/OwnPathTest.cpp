// A folder the service keeps its user's files in is opened only when it is the user's own and no
// link leads there; one that others could write to is made private on the way.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/OwnPath.h"
#include "support/AclSupport.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t kNobodyUid = 65534;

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
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobodyUid, kNobodyUid), 0);
  platform::OwnFolder folder = platform::openOwnFolder(AT_FDCWD, dir / "theirs", "theirs");
  EXPECT_EQ(folder.error, EPERM);
  EXPECT_EQ(folder.why, "theirs belongs to uid 65534, not to this user (uid 0)");
  EXPECT_EQ(modeOf(dir / "theirs"), 0777u);  // left as it is
  std::string why;
  EXPECT_EQ(platform::checkOwnEntry(AT_FDCWD, dir / "theirs", "theirs", &why), EPERM);
  EXPECT_EQ(platform::checkOwnEntry(AT_FDCWD, dir.path(), "mine", &why), 0);
}

// A file the service keeps for its user is opened to read only when it is the user's own regular
// file that no one else may write, reached without following a link and without waiting: a second
// name does not stop it. A FIFO no writer holds would hold a blocking open for good.
TEST(OwnFileToReadTest, OnlyTheUsersOwnRegularFileNoOneElseMayWriteIsOpened) {
  testsupport::TempDir dir;
  const std::string own = dir / "own";
  testsupport::writeFile(own, "mine");
  ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
  ASSERT_EQ(::link(own.c_str(), (dir / "second").c_str()), 0);
  ASSERT_EQ(::symlink(own.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"writable", "acl"}) {
    testsupport::writeFile(dir / name, "x");
    ASSERT_EQ(::chmod((dir / name).c_str(), 0602), 0);
  }
  ASSERT_EQ(::chmod((dir / "acl").c_str(), 0600), 0);
  const std::string acl = testsupport::aclValue(testsupport::aclWith(0600, {{testsupport::kAclUser, 6, kNobodyUid}}, 6));
  ASSERT_EQ(::setxattr((dir / "acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  const bool root = ::geteuid() == 0;
  // The user's private group may write (a umask of 002 gives that to every file the service makes);
  // another group may not.
  testsupport::writeFile(dir / "private-group", "mine");
  ASSERT_EQ(::chmod((dir / "private-group").c_str(), 0660), 0);
  const bool groupIsPrivate = platform::systemGroupIsPrivate(::getegid(), ::geteuid());
  if (root) {
    testsupport::writeFile(dir / "other-group", "x");
    ASSERT_EQ(::chown((dir / "other-group").c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod((dir / "other-group").c_str(), 0660), 0);
    testsupport::writeFile(dir / "theirs", "x");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobodyUid, kNobodyUid), 0);
    ASSERT_EQ(::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  }
  const std::string uid = std::to_string(::geteuid());
  const struct {
    const char* name;
    int error;
    const char* why;  // after the path
  } cases[] = {
      {"own", 0, ""},
      {"second", 0, ""},
      {"link", ELOOP, " is a symbolic link"},
      {"fifo", EPERM, " is not a regular file"},
      {"writable", EPERM, " can be written by others (mode 0602)"},
      {"acl", EPERM, " can be written by uid 65534 through its ACL (mode 0660)"},
      {"private-group", groupIsPrivate ? 0 : EPERM, " can be written by group "},
      {"other-group", EPERM, " can be written by group 100, not this user's private group (mode 0660)"},
      {"missing", ENOENT, ""},
      {"theirs", EPERM, " belongs to uid 65534, not to this user (uid "},
      {"device", EPERM, " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (!root && (std::strcmp(c.name, "theirs") == 0 || std::strcmp(c.name, "device") == 0 ||
                  std::strcmp(c.name, "other-group") == 0)) {
      continue;
    }
    std::string why;
    struct stat info {};
    errno = 0;
    const int fd = platform::openOwnFileToRead(path, &why, &info);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << why;
      char text[8] = {};
      EXPECT_EQ(::read(fd, text, sizeof text), 4);
      EXPECT_STREQ(text, "mine");
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      ::close(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, c.error);
    if (c.error == ENOENT) {
      EXPECT_EQ(why, "open(" + path + ") failed: " + std::strerror(ENOENT));
    } else {
      EXPECT_EQ(why.rfind(path + c.why, 0), 0u) << why;
    }
  }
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
      {kNobodyUid, kNobodyUid, 0755, false, "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {kNobodyUid, kNobodyUid, 01777, false, "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {kNobodyUid, kUserGroup, 0700, false, "belongs to uid 65534, neither to root nor to this user (uid 4321)"},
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
      {"root755", 0, 0, 0755},         {"user755", kUser, kUserGroup, 0755}, {"nobody755", kNobodyUid, kNobodyUid, 0755},
      {"own775", 0, kUserGroup, 0775}, {"other775", 0, kNobodyUid, 0775},       {"open777", 0, 0, 0777},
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

// A named user other than root and the user, or a named group other than the user's private one,
// that may write through the folder's access ACL is another writer, as others' bits are.
TEST(FoldersOnPathTest, AnAclEntryOfAnotherUserOrGroupIsAnotherWriter) {
  using testsupport::kAclGroup;
  using testsupport::kAclUser;
  const struct {
    const char* name;
    std::vector<testsupport::AclEntry> named;
    std::uint16_t mask;
    const char* writer;  // what aclForeignWriter finds
  } cases[] = {
      {"root and the user", {{kAclUser, 7, 0}, {kAclUser, 7, kUser}}, 7, ""},
      {"the user's private group", {{kAclGroup, 7, kUserGroup}}, 7, ""},
      {"nobody", {{kAclUser, 7, 0}, {kAclUser, 2, kNobodyUid}}, 7, "uid 65534 through its ACL"},
      {"a shared group", {{kAclGroup, 6, kSharedGroup}}, 7, "group 100 through its ACL"},
      {"nobody, masked", {{kAclUser, 7, kNobodyUid}}, 5, ""},
      {"nobody, reading", {{kAclUser, 5, kNobodyUid}, {kAclGroup, 5, kSharedGroup}}, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string writer = "stale";
    std::string why;
    const std::string acl = testsupport::namedAclValue(0755, c.named, c.mask);
    EXPECT_EQ(platform::aclForeignWriter(acl, invented(), &writer, &why), 0) << why;
    EXPECT_EQ(writer, c.writer);
    struct stat info {};
    info.st_mode = S_IFDIR | 0775;
    info.st_uid = 0;
    info.st_gid = kUserGroup;
    EXPECT_EQ(platform::foreignWriterReason(info, invented(), writer),
              writer.empty() ? "" : "can be written by " + writer + " without the sticky bit (mode 0775)");
    info.st_mode |= S_ISVTX;  // the sticky bit keeps them from replacing what they do not own
    EXPECT_EQ(platform::foreignWriterReason(info, invented(), writer), "");
  }
  std::string writer;
  std::string why;
  EXPECT_EQ(platform::aclForeignWriter(std::string("\x01\x00\x00\x00", 4), invented(), &writer, &why), EINVAL);
  EXPECT_EQ(why, "holds an access ACL of unknown form (4 bytes, version 1)");
}

// Folders made by root and given to the invented user or to nobody, walked for the invented user.
class FolderWalkTest : public ::testing::Test {
 protected:
  struct Made {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  struct Link {
    const char* link;
    std::string target;
    uid_t owner;
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to other users";
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
  }
  void make(const std::vector<Made>& folders) const {
    for (const Made& f : folders) {
      const std::string path = root_ + "/" + f.name;
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      ASSERT_EQ(::chown(path.c_str(), f.owner, f.group), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), f.mode), 0) << path;
    }
  }
  void link(const std::vector<Link>& links) const {
    for (const Link& l : links) {
      const std::string path = root_ + "/" + l.link;
      ASSERT_EQ(::symlink(l.target.c_str(), path.c_str()), 0) << path;
      ASSERT_EQ(::lchown(path.c_str(), l.owner, l.owner), 0) << path;
    }
  }
  // Every path of the table walked: its answer, and the reason ending `why` (after the root).
  struct Case {
    const char* path;
    int error;
    std::string why;  // empty: not checked
  };
  void expect(const std::vector<Case>& cases, const platform::PathWalk& walk = platform::PathWalk()) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      std::string why;
      EXPECT_EQ(platform::checkFoldersOnPath(root_ + "/" + c.path, invented(), &why, walk), c.error) << why;
      if (!c.why.empty()) {
        EXPECT_EQ(why, root_ + "/" + c.why);
      }
    }
  }
  // The entries below the root, links not followed, in order.
  std::vector<std::string> entries() const {
    std::vector<std::string> found;
    const std::string command = "cd " + root_ + " && find . | LC_ALL=C sort";
    FILE* listing = ::popen(command.c_str(), "r");
    char line[PATH_MAX];
    while (listing != nullptr && std::fgets(line, sizeof line, listing) != nullptr) {
      found.emplace_back(line, std::strcspn(line, "\n"));
    }
    if (listing != nullptr) ::pclose(listing);
    return found;
  }

  testsupport::TempDir dir_;
  std::string root_;
};

constexpr const char* kOpenReason = " can be written by others without the sticky bit (mode 0777)";

// A link is followed only when root or the user made it, or when no one else may write to the folder
// holding it: in a sticky folder another user may remove their own link and put anything there.
TEST_F(FolderWalkTest, LinksAreFollowedOnlyWhereNoOneElseCouldHavePutThem) {
  make({{"user755", kUser, kUserGroup, 0755}, {"sticky1777", 0, 0, 01777}, {"shared1775", 0, kSharedGroup, 01775},
        {"sticky1777/sub", 0, 0, 0755}, {"sticky1777/open", 0, 0, 0777}, {"target", 0, 0, 0755}});
  link({{"user755/nobodys", "../target", kNobodyUid},
        {"sticky1777/nobodys", root_ + "/target", kNobodyUid},
        {"shared1775/nobodys", "../target", kNobodyUid},
        {"sticky1777/users", "../target", kUser},
        {"sticky1777/roots", "../target", 0},
        {"user755/to-sub", root_ + "/sticky1777/sub", kUser},
        {"target/up", "..", kNobodyUid}});
  const std::string nobodysLink = ", neither root's nor this user's, in a folder another user may write to";
  expect({
      {"user755/nobodys/userdata", 0, ""},  // only the user may write to user755: they let it be
      {"sticky1777/users/userdata", 0, ""},
      {"sticky1777/roots/userdata", 0, ""},
      {"sticky1777/nobodys/userdata", EPERM,
       ("sticky1777/nobodys is a symbolic link of uid 65534" + nobodysLink)},
      {"shared1775/nobodys/userdata", EPERM,
       ("shared1775/nobodys is a symbolic link of uid 65534" + nobodysLink)},
      {"sticky1777/nobodys", EPERM, ""},  // the last folder too, when it is judged
      // After a link a ".." goes to the parent of the folder it led to: here the sticky folder.
      {"user755/to-sub/../nobodys/userdata", EPERM,
       ("sticky1777/nobodys is a symbolic link of uid 65534" + nobodysLink)},
      {"user755/to-sub/missing/../../open/userdata", EPERM, std::string("sticky1777/open") + kOpenReason},
      {"user755/nobodys/up/sticky1777/nobodys", EPERM, ""},
  });
}

// Where the path is missing, the rest is judged as it will be once made; nothing is made on a
// refused path, and made folders are made from the checked folder above them.
TEST_F(FolderWalkTest, TheWholePathIsJudgedBeforeAnythingIsMade) {
  make({{"good", kUser, kUserGroup, 0755}, {"open", 0, 0, 0777}, {"theirs", kNobodyUid, kNobodyUid, 0755}});
  const std::vector<std::string> before = entries();
  const std::vector<Case> refused = {
      {"good/missing/../../open/userdata", EPERM, std::string("open") + kOpenReason},
      {"good/missing/../../theirs/userdata", EPERM,
       "theirs belongs to uid 65534, neither to root nor to this user (uid 4321)"},
      {"good/a/b/../../../open/userdata", EPERM, std::string("open") + kOpenReason},
  };
  expect(refused);
  platform::PathWalk making;
  making.missing = platform::MissingFolders::Made;
  making.judgeLast = false;
  expect(refused, making);
  EXPECT_EQ(entries(), before);

  expect({{"good/missing/../made/userdata", 0, ""}, {"good/deeper/still/userdata", 0, ""}}, making);
  const std::vector<std::string> made = {".",           "./good",       "./good/deeper", "./good/deeper/still",
                                         "./good/deeper/still/userdata", "./good/made",  "./good/made/userdata",
                                         "./good/missing", "./open",     "./theirs"};
  EXPECT_EQ(entries(), made);
  for (const char* path : {"good/missing", "good/made/userdata", "good/deeper/still"}) {
    EXPECT_EQ(modeOf(root_ + "/" + path), 0700u) << path;
  }
  // The last folder is the caller's: a link there is neither followed nor made through.
  ASSERT_EQ(::symlink((root_ + "/good/elsewhere").c_str(), (root_ + "/good/link").c_str()), 0);
  expect({{"good/link", 0, ""}}, making);
  EXPECT_FALSE(testsupport::pathExists(root_ + "/good/elsewhere"));
}

// A folder that cannot be made ends the walk with the call, the path and the error, so that the start
// can say why it stops before any log is open.
TEST_F(FolderWalkTest, AFolderThatCannotBeMadeIsReported) {
  make({{"good", kUser, kUserGroup, 0755}});
  testsupport::writeFile(root_ + "/good/file", "");
  platform::PathWalk making;
  making.missing = platform::MissingFolders::Made;
  making.judgeLast = false;
  for (const char* below : {"userdata", "a/userdata"}) {
    std::string why;
    EXPECT_EQ(platform::checkFoldersOnPath(root_ + "/good/file/" + below, invented(), &why, making), ENOTDIR);
    EXPECT_EQ(why, "mkdirat(" + root_ + "/good/file/" + std::string(below).substr(0, std::string(below).find('/')) +
                       ") failed: Not a directory");
  }
  // Judged alone, nothing lies beyond something that is no folder.
  expect({{"good/file/userdata", 0, ""}});
}

// A folder made takes the default ACL of the one it is made in; made 0700, the entries it took are
// masked, so the check of the made folders lets them be.
TEST_F(FolderWalkTest, FoldersMadeUnderADefaultAclTakeItMasked) {
  make({{"good", kUser, kUserGroup, 0755}});
  const std::string value = testsupport::namedAclValue(0755, {{testsupport::kAclUser, 7, kNobodyUid}}, 7);
  ASSERT_EQ(::setxattr((root_ + "/good").c_str(), "system.posix_acl_default", value.data(), value.size(), 0), 0)
      << std::strerror(errno);
  platform::PathWalk making;
  making.missing = platform::MissingFolders::Made;
  making.judgeLast = false;
  expect({{"good/made/userdata", 0, ""}}, making);
  for (const char* made : {"good/made", "good/made/userdata"}) {
    EXPECT_EQ(modeOf(root_ + "/" + made), 0700u) << made;
    EXPECT_GT(::getxattr((root_ + "/" + made).c_str(), "system.posix_acl_access", nullptr, 0), 0) << made;
  }
}

// A folder another user may write to through its ACL is judged as one they may write to through its
// mode bits: refused without the sticky bit, and no link of theirs followed in it with it.
TEST_F(FolderWalkTest, AnAclThatLetsAnotherUserWriteCounts) {
  using testsupport::kAclGroup;
  using testsupport::kAclUser;
  // Named entries show their mask in the group bits: the owning group is the user's, not to count.
  make({{"nobodys-acl", 0, kUserGroup, 0755},
        {"users-acl", 0, kUserGroup, 0755},
        {"group-acl", kUser, kUserGroup, 0755},
        {"sticky-acl", 0, kUserGroup, 01755},
        {"target", 0, 0, 0755}});
  ASSERT_EQ(testsupport::setNamedAcl(root_ + "/nobodys-acl", 0755, {{kAclUser, 7, kNobodyUid}}, 7), 0);
  ASSERT_EQ(testsupport::setNamedAcl(root_ + "/users-acl", 0755, {{kAclUser, 7, kUser}, {kAclGroup, 7, kUserGroup}}, 7),
            0);
  ASSERT_EQ(testsupport::setNamedAcl(root_ + "/group-acl", 0755, {{kAclGroup, 7, kSharedGroup}}, 7), 0);
  ASSERT_EQ(testsupport::setNamedAcl(root_ + "/sticky-acl", 0755, {{kAclUser, 7, kNobodyUid}}, 7), 0);
  link({{"sticky-acl/nobodys", "../target", kNobodyUid}, {"users-acl/nobodys", "../target", kNobodyUid}});
  expect({
      {"nobodys-acl/userdata", EPERM,
       "nobodys-acl can be written by uid 65534 through its ACL without the sticky bit (mode 0775)"},
      {"group-acl/userdata", EPERM,
       "group-acl can be written by group 100 through its ACL without the sticky bit (mode 0775)"},
      {"users-acl/nobodys/userdata", 0, ""},
      {"sticky-acl/userdata", 0, ""},
      {"sticky-acl/nobodys/userdata", EPERM, ""},
  });
  EXPECT_EQ(modeOf(root_ + "/nobodys-acl"), 0775u);  // nothing changed
}

TEST(FoldersOnPathTest, AnotherUsersPrimaryGroupIsNotPrivate) {
  const struct passwd* nobody = ::getpwuid(kNobodyUid);
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
  EXPECT_FALSE(platform::systemGroupIsPrivate(nobody->pw_gid, ::geteuid() == kNobodyUid ? 0 : ::geteuid()));
  EXPECT_FALSE(platform::systemGroupIsPrivate(4000000000u, ::geteuid()));  // unknown: its members too
}

}  // namespace
