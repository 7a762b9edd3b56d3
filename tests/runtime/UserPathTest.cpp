// Files of the user that older versions kept in the installation folder (the working directory) are
// taken into the user data directory once; the installation's file is left as it is.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RuntimeTestLog.h"
#include "UserFolderFixture.h"
#include "runtime/FileUtil.h"
#include "runtime/UserPath.h"
#include "support/AclSupport.h"
#include "support/TestSupport.h"

namespace {

class AdoptInstallationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::useTemporaryLogFolder();
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(mkdir((root_ / "install").c_str(), 0700), 0);
    ASSERT_EQ(chdir((root_ / "install").c_str()), 0);
    previousUserPath_ = get_user_path();
    assign_user_path(root_ / "user");
  }
  void TearDown() override {
    assign_user_path(previousUserPath_);
    ASSERT_EQ(chdir(previous_), 0);
  }

  std::string installed(const std::string& name) const { return root_ / ("install/" + name); }
  std::string users(const std::string& name) const { return root_ / ("user/" + name); }

  testsupport::TempDir root_;
  std::string previousUserPath_;
  char previous_[4096] = {0};
};

TEST_F(AdoptInstallationFileTest, CopiesOnceIntoAMissingFileAndNeverChangesTheInstallation) {
  const struct {
    const char* name;
    const char* installation;  // null: no such file in the installation
    const char* user;          // null: no such file of the user's yet
    const char* expected;      // the user's file afterwards; null: none
  } cases[] = {
      {"filters.xml", "<filter>old</filter>", nullptr, "<filter>old</filter>"},
      {"spam_filter/classify_data/black.txt", "listed\r\n", nullptr, "listed\r\n"},  // folders made
      {"kept.xml", "installation's", "user's own", "user's own"},
      {"none.xml", nullptr, nullptr, nullptr},
      {"mine.xml", nullptr, "user's own", "user's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installation != nullptr) {
      const std::string path = installed(c.name);
      ASSERT_TRUE(FileUtil::makeDirs(path.substr(0, path.rfind('/'))));
      testsupport::writeFile(path, c.installation);
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    if (c.user != nullptr) {
      const std::string path = users(c.name);
      ASSERT_TRUE(FileUtil::makeDirs(path.substr(0, path.rfind('/'))));
      testsupport::writeFile(path, c.user);
    }
    EXPECT_EQ(adopt_installation_file(c.name), users(c.name));
    if (c.expected == nullptr) {
      EXPECT_FALSE(testsupport::pathExists(users(c.name)));
    } else {
      EXPECT_EQ(testsupport::readFile(users(c.name)), c.expected);
    }
    if (c.installation != nullptr) {
      EXPECT_EQ(testsupport::readFile(installed(c.name)), c.installation);
      if (c.user == nullptr) {
        struct stat info {};
        ASSERT_EQ(stat(users(c.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);  // the user's lists are private
      }
    }
  }
  // Once the user has the file, a changed installation file is not copied again.
  testsupport::writeFile(users("filters.xml"), "<filter>changed</filter>");
  adopt_installation_file("filters.xml");
  EXPECT_EQ(testsupport::readFile(users("filters.xml")), "<filter>changed</filter>");
}

// The user data folder and what lies directly in it must be this user's own and reached without a
// link; a folder others could write to is made 0700, and then everything in it is checked too.
class CheckUserFolderTest : public testsupport::UserFolderFixture {};

TEST_F(CheckUserFolderTest, LinksAnywhereTheyCouldBePlantedAreRefused) {
  const std::string elsewhere = make("elsewhere", 0700);
  const struct {
    const char* user;     // the user data folder
    mode_t userMode;      // its mode before the check (0: it is the link itself)
    const char* link;     // the link planted, relative to the root
    const char* refusal;  // the answer's end; null: accepted
  } cases[] = {
      {"u1", 0, "u1", "u1 is a symbolic link"},
      {"u2", 0700, "u2/logs", "u2/logs is a symbolic link"},
      {"u3", 0700, "u3/main.db", "u3/main.db is a symbolic link"},
      {"u4", 0700, "u4/mail/x", nullptr},                         // deeper in a closed folder: the user's own
      {"u5", 0777, "u5/mail/x", "u5/mail/x is a symbolic link"},  // anyone could have put it there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    if (c.userMode != 0) {
      make(c.user, c.userMode);
      make(std::string(c.user) + "/mail", 0700);
    }
    ASSERT_EQ(symlink(elsewhere.c_str(), (root_ / c.link).c_str()), 0);
    std::vector<std::string> warnings;
    const std::string refusal = check_user_folder(root_ / c.user, &warnings);
    EXPECT_EQ(refusal, c.refusal == nullptr ? std::string() : root_ / c.refusal);
    // A trailing "/" does not lead through the link either.
    if (c.userMode == 0) {
      EXPECT_NE(check_user_folder(root_ / (std::string(c.user) + "/"), &warnings), "");
    }
  }
  EXPECT_EQ(modeOf(elsewhere), 0700u);
}

TEST_F(CheckUserFolderTest, FoldersOpenToOthersAreMadePrivateWithAWarning) {
  const std::string user = make("user", 0777);
  make("user/logs", 0775);
  make("user/spam_filter", 0700);
  make("user/spam_filter/data", 0757);
  make("user/CrossDomain", 0755);
  std::vector<std::string> warnings;
  EXPECT_EQ(check_user_folder(user, &warnings), "");
  EXPECT_EQ(modeOf(user), 0700u);
  EXPECT_EQ(modeOf(user + "/logs"), 0700u);
  EXPECT_EQ(modeOf(user + "/spam_filter/data"), 0700u);
  EXPECT_EQ(modeOf(user + "/CrossDomain"), 0755u);  // no one else could write to it
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          user + " could be written by group or others (mode 0777): made 0700",
                          user + "/logs could be written by group or others (mode 0775): made 0700",
                          user + "/spam_filter/data could be written by group or others (mode 0757): made 0700"}));
  warnings.clear();
  EXPECT_EQ(check_user_folder(user, &warnings), "");
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(check_user_folder(root_ / "missing", &warnings), "");
}

TEST_F(CheckUserFolderTest, WhatAnotherUserOwnsIsRefusedAndLeftAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* owned;  // what nobody owns
    const char* user;   // the user data folder checked
  } cases[] = {{"a", "a"}, {"b/logs", "b"}, {"c/setup.ini", "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owned);
    if (std::string(c.owned) != c.user) make(c.user, 0700);
    const std::string owned = root_ / c.owned;
    if (std::string(c.owned).find('.') != std::string::npos) {
      testsupport::writeFile(owned, "[setup]\r\n");
    } else {
      make(c.owned, 0777);
    }
    ASSERT_EQ(chown(owned.c_str(), kNobody, kNobody), 0);
    const mode_t before = modeOf(owned);
    std::vector<std::string> warnings;
    EXPECT_EQ(check_user_folder(root_ / c.user, &warnings),
              owned + " belongs to uid 65534, not to this user (uid 0)");
    EXPECT_EQ(modeOf(owned), before);
  }
}

// A shared folder named as the user data folder is not the user's: made private, it would be taken
// from everyone who shares it. It is refused and left as it is; so is everything inside a folder that
// holds what another user put there, whose mode changes only once all of it is judged.
TEST_F(CheckUserFolderTest, ASharedFolderIsRefusedAndLeftAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another group or user";
  constexpr gid_t kMail = 8;
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* user;
    gid_t group;
    mode_t mode;
    bool nobodysAcl;       // an access ACL entry lets nobody write
    const char* refusal;   // after "<folder> "
  } cases[] = {
      {"tmp", 0, 01777, false, "is a shared folder (sticky bit, mode 1777)"},
      {"closed-sticky", 0, 01700, false, "is a shared folder (sticky bit, mode 1700)"},
      {"mail", kMail, 02775, false,
       "is a shared folder (writable by group 8, not this user's private group, mode 2775)"},
      {"acl", 0, 0755, true, "is a shared folder (writable by uid 65534 through its ACL, mode 0775)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string user = make(c.user, c.mode);
    ASSERT_EQ(chown(user.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(user.c_str(), c.mode), 0);
    if (c.nobodysAcl) {
      ASSERT_EQ(testsupport::setNamedAcl(user, c.mode, {{testsupport::kAclUser, 7, kNobody}}, 7), 0);
    }
    const mode_t before = modeOf(user);
    std::vector<std::string> warnings;
    EXPECT_EQ(check_user_folder(user, &warnings), user + " " + c.refusal);
    EXPECT_EQ(modeOf(user), before);
    EXPECT_TRUE(warnings.empty());
  }
  // Open to others, but holding another user's file: refused before anything is made private.
  const std::string user = make("holding", 0777);
  make("holding/logs", 0777);
  testsupport::writeFile(user + "/logs/theirs.txt", "x");
  ASSERT_EQ(chown((user + "/logs/theirs.txt").c_str(), kNobody, kNobody), 0);
  std::vector<std::string> warnings;
  EXPECT_EQ(check_user_folder(user, &warnings),
            user + "/logs/theirs.txt belongs to uid 65534, not to this user (uid 0)");
  EXPECT_EQ(modeOf(user), 0777u);
  EXPECT_EQ(modeOf(user + "/logs"), 0777u);
  EXPECT_TRUE(warnings.empty());
}

// Inside the user data folder, a folder another user may write to through its ACL is made private
// as one open through its mode bits is: the mask emptied, nobody's entry left without effect.
TEST_F(CheckUserFolderTest, AFolderInsideOpenThroughItsAclIsMadePrivate) {
  constexpr uid_t kOther = 4321;
  const std::string user = make("user", 0700);
  const std::string mail = make("user/mail", 0755);
  ASSERT_EQ(testsupport::setNamedAcl(mail, 0755, {{testsupport::kAclUser, 7, kOther}}, 7), 0)
      << std::strerror(errno);
  make("user/mail/inbox", 0700);
  std::vector<std::string> warnings;
  EXPECT_EQ(check_user_folder(user, &warnings), "");
  EXPECT_EQ(warnings,
            std::vector<std::string>{mail + " could be written by uid 4321 through its ACL (mode 0775): made 0700"});
  EXPECT_EQ(modeOf(mail), 0700u);
  warnings.clear();
  EXPECT_EQ(check_user_folder(user, &warnings), "");  // the entry stays, masked
  EXPECT_TRUE(warnings.empty());
}

// Another user (nobody) holding a descriptor of a folder, opened while it could still reach it (or
// kept as its working directory), who plants an entry there when told: as one racing the start
// would, at the worst moment.
class Planter {
 public:
  enum Kind { OwnFile, HardLink, OwnFolder, SymbolicLink };

  // `source`: the file a hard link is made to, or the target of a symbolic link.
  Planter(const std::string& folder, Kind kind, const std::string& name, const std::string& source) {
    EXPECT_EQ(::pipe(go_), 0);
    EXPECT_EQ(::pipe(answer_), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go_[1]);  // told to go, or to end when the test closes its end
      ::close(answer_[0]);
      ::_exit(plantWhenTold(folder, kind, name, source));
    }
  }
  ~Planter() {
    ::close(go_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    ::close(go_[0]);
    ::close(answer_[0]);
    ::close(answer_[1]);
  }

  // Tells it to plant, and waits: whether the entry was made.
  bool plant() {
    char answer = 0;
    return ::write(go_[1], "g", 1) == 1 && ::read(answer_[0], &answer, 1) == 1 && answer == 'y';
  }

 private:
  static constexpr uid_t kNobody = 65534;

  int plantWhenTold(const std::string& folder, Kind kind, const std::string& name, const std::string& source) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const int file = kind == HardLink ? ::open(source.c_str(), O_PATH) : -1;
    char go = 0;
    if (dir < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::read(go_[0], &go, 1) != 1) {
      return 1;
    }
    bool made = false;
    if (kind == OwnFile) {
      const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      made = fd >= 0 && ::write(fd, "[setup]\r\nm_IBCAddress=127.0.0.1:1\r\n", 35) == 35;
    } else if (kind == HardLink) {
      const std::string through = "/proc/self/fd/" + std::to_string(file);
      made = ::linkat(AT_FDCWD, through.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    } else if (kind == OwnFolder) {
      made = ::mkdirat(dir, name.c_str(), 0777) == 0;
    } else {
      made = ::symlinkat(source.c_str(), dir, name.c_str()) == 0;
    }
    return ::write(answer_[1], made ? "y" : "n", 1) == 1 ? 0 : 1;
  }

  int go_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
  pid_t child_ = -1;
};

Planter* planter = nullptr;
std::string plantedIn;
bool planted = false;

void plantWhenListed(const std::string& path) {
  if (planter != nullptr && path == plantedIn && !planted) planted = planter->plant();
}

// Another user who can reach an open folder of the user's (by the path, or through a descriptor of a
// folder inside it, or as working directory there) and plants an entry while the start checks it:
// the start closes each folder before it lists what the folder holds, so that nothing planted is
// ever served unjudged. Here the entry comes right after a folder is listed.
TEST_F(CheckUserFolderTest, AnEntryPlantedWhileTheFolderIsCheckedIsNeverServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string rootsFile = root_ / "roots-file";
  testsupport::writeFile(rootsFile, "root's own\n");
  ASSERT_EQ(chmod(rootsFile.c_str(), 0666), 0);
  const std::string victim = make("victim", 0700);
  const struct {
    const char* user;      // the user data folder, with its mode
    mode_t userMode;
    const char* inside;    // folders inside it, each 0777; the deepest is where the entry is planted
    Planter::Kind kind;
    const char* name;
  } cases[] = {
      {"u1", 0777, "", Planter::OwnFile, "setup.ini"},
      {"u2", 0777, "", Planter::HardLink, "setup.ini"},
      {"u3", 0777, "", Planter::OwnFolder, "logs"},
      {"u4", 0777, "", Planter::SymbolicLink, "logs"},
      {"u5", 0700, "mail", Planter::OwnFile, "setup.ini"},  // reached without passing the closed folder
      {"u6", 0777, "mail/inbox", Planter::HardLink, "main.db"},
      {"u7", 0777, "mail/inbox", Planter::SymbolicLink, "logs"},
  };
  set_folder_listed_hook(&plantWhenListed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string user = make(c.user, c.userMode);
    testsupport::writeFile(user + "/main.db", "an earlier start's");
    std::string folder = user;
    std::istringstream inside(c.inside);
    for (std::string name; std::getline(inside, name, '/');) {
      folder = make(folder.substr(root_.path().size() + 1) + "/" + name, 0777);
    }
    Planter another(folder, c.kind, c.name, c.kind == Planter::HardLink ? rootsFile : victim);
    planter = &another;
    plantedIn = folder;
    planted = false;
    std::vector<std::string> warnings;
    const std::string refusal = check_user_folder(user, &warnings);
    planter = nullptr;
    EXPECT_FALSE(planted) << folder << "/" << c.name << " was planted, and the check answered \"" << refusal << "\"";
    EXPECT_EQ(refusal, "");
    EXPECT_FALSE(testsupport::pathExists(folder + "/" + c.name));
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  set_folder_listed_hook(nullptr);
  EXPECT_EQ(testsupport::readFile(rootsFile), "root's own\n");
  EXPECT_EQ(modeOf(victim), 0700u);
}

// In a folder anyone could have changed, a file of the user's may still be another user's to change:
// through a second name (a hard link made before its first name was removed, or a link to a file
// they may write) or through its mode bits or ACL. Such a folder is refused and left as it was.
TEST_F(CheckUserFolderTest, AFileInAnOpenFolderWithASecondNameOrAnotherWriterIsRefused) {
  constexpr uid_t kOther = 4321;
  const std::string elsewhere = make("elsewhere", 0700);
  const struct {
    const char* user;
    const char* file;       // in the user data folder's "logs"
    mode_t fileMode;
    bool secondName;        // linked from "elsewhere" too
    bool aclWriter;         // an ACL entry lets kOther write
    mode_t folderMode;      // of the user data folder
    const char* refusal;    // after the file's path; null: accepted
  } cases[] = {
      {"u1", "setup.ini", 0600, true, false, 0777, " has 2 links: another name of it may lie anywhere on the file system"},
      {"u2", "setup.ini", 0666, false, false, 0777, " can be written by others (mode 0666)"},
      {"u3", "setup.ini", 0644, false, true, 0777, " can be written by uid 4321 through its ACL (mode 0664)"},
      {"u4", "setup.ini", 0600, false, false, 0777, nullptr},
      {"u5", "setup.ini", 0600, true, false, 0700, nullptr},  // a closed folder: the user's own doing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string user = make(c.user, c.folderMode);
    make(std::string(c.user) + "/logs", 0700);
    const std::string file = user + "/logs/" + c.file;
    testsupport::writeFile(file, "[setup]\r\n");
    ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    if (c.secondName) {
      ASSERT_EQ(link(file.c_str(), (elsewhere + "/" + c.user).c_str()), 0);
    }
    if (c.aclWriter) {
      ASSERT_EQ(testsupport::setNamedAcl(file, c.fileMode, {{testsupport::kAclUser, 6, kOther}}, 6), 0)
          << std::strerror(errno);
    }
    std::vector<std::string> warnings;
    EXPECT_EQ(check_user_folder(user, &warnings), c.refusal == nullptr ? std::string() : file + c.refusal);
    EXPECT_EQ(modeOf(user), c.refusal == nullptr ? 0700u : c.folderMode);
  }
}

}  // namespace
