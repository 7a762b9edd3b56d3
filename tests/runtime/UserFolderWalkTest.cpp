// The start looks at every folder below the user data folder, however deep and whatever the modes
// above it: a folder anyone may write to is closed and judged wherever it lies, another user's folder
// is refused anywhere, the walk needs no stack frame per level, and a tree too deep or too wide for
// the descriptors it holds is refused saying so.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "UserFolderFixture.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t kNobody = 65534;

class UserFolderWalkTest : public testsupport::UserFolderFixture {
 protected:
  // A chain of `depth` folders "d" made below `base`, each with `mode`: the deepest one's path.
  static std::string makeChain(const std::string& base, int depth, mode_t mode) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    std::string path = base;
    for (int level = 0; level < depth && fd >= 0; ++level) {
      EXPECT_EQ(mkdirat(fd, "d", mode), 0) << path;
      const int below = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      EXPECT_EQ(fchmod(below, mode), 0) << path;
      close(fd);
      fd = below;
      path += "/d";
    }
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) close(fd);
    return path;
  }

  // The mode of every folder of a chain, from `base`'s first "d" down to `deepest`, that differs
  // from `mode`: the first such path, or empty.
  static std::string firstChainModeOtherThan(const std::string& base, const std::string& deepest, mode_t mode) {
    for (std::string path = base + "/d"; path.size() <= deepest.size(); path += "/d") {
      if (modeOf(path) != mode) return path;
    }
    return std::string();
  }

  static std::string uidText() { return "(uid " + std::to_string(geteuid()) + ")"; }
};

// What another user, or the user, left in an open folder.
enum class Planted { OwnFiles, NobodysFile, NobodysFileInAClosedFolder, Link, SecondName, NobodysFolder };

// Below a closed user data folder and a closed folder in it, a folder anyone may write to (a mail
// folder in its account) is closed and judged as one right below the user data folder: refused for
// another user's entry, a link or a second name of a file, its mode put back; served, made 0700,
// when it holds only the user's own files. Another user's folder below closed ones is refused.
TEST_F(UserFolderWalkTest, AnOpenFolderBelowClosedOnesIsClosedAndJudged) {
  const std::string elsewhere = make("elsewhere", 0700);
  const struct {
    const char* user;
    mode_t userMode;
    Planted planted;        // in "<user>/account/mail", mode 0777 below "account", mode 0755
    const char* refusal;    // after "<user>/account/"; null: accepted
  } cases[] = {
      {"u1", 0755, Planted::OwnFiles, nullptr},
      {"u2", 0711, Planted::NobodysFile, "mail/1.eml belongs to uid 65534, not to this user "},
      {"u3", 0700, Planted::NobodysFileInAClosedFolder, "mail/sub/2.eml belongs to uid 65534, not to this user "},
      {"u4", 0700, Planted::Link, "mail/logs is a symbolic link"},
      {"u5", 0755, Planted::SecondName, "mail/1.eml has 2 links: another name of it may lie anywhere on the file "
                                        "system"},
      {"u6", 0700, Planted::NobodysFolder, "theirs belongs to uid 65534, not to this user "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const bool nobodys = c.planted == Planted::NobodysFile || c.planted == Planted::NobodysFileInAClosedFolder ||
                         c.planted == Planted::NobodysFolder;
    if (nobodys && geteuid() != 0) continue;  // needs root to give an entry to another user
    const std::string user = make(c.user, c.userMode);
    const std::string account = make(std::string(c.user) + "/account", 0755);
    const std::string mail = make(std::string(c.user) + "/account/mail", 0777);
    testsupport::writeFile(mail + "/1.eml", "Subject: one\r\n\r\n");
    ASSERT_EQ(chmod((mail + "/1.eml").c_str(), 0600), 0);
    make(std::string(c.user) + "/account/mail/sub", 0700);
    testsupport::writeFile(mail + "/sub/2.eml", "Subject: two\r\n\r\n");
    if (c.planted == Planted::NobodysFile) {
      ASSERT_EQ(chown((mail + "/1.eml").c_str(), kNobody, kNobody), 0);
    }
    if (c.planted == Planted::NobodysFileInAClosedFolder) {
      ASSERT_EQ(chown((mail + "/sub/2.eml").c_str(), kNobody, kNobody), 0);
    }
    if (c.planted == Planted::Link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), (mail + "/logs").c_str()), 0);
    }
    if (c.planted == Planted::SecondName) {
      ASSERT_EQ(link((mail + "/1.eml").c_str(), (elsewhere + "/" + c.user).c_str()), 0);
    }
    if (c.planted == Planted::NobodysFolder) {
      const std::string theirs = make(std::string(c.user) + "/account/theirs", 0755);
      ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    }
    std::vector<std::string> warnings;
    const std::string refusal = check_user_folder(user, &warnings);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(warnings, std::vector<std::string>{mail + " could be written by group or others (mode 0777): made 0700"});
      EXPECT_EQ(modeOf(mail), 0700u);
    } else {
      const std::string expected = account + "/" + c.refusal;
      EXPECT_EQ(refusal, nobodys ? expected + uidText() : expected);
      EXPECT_EQ(modeOf(mail), 0777u);
    }
    EXPECT_EQ(modeOf(user), c.userMode);
    EXPECT_EQ(modeOf(account), 0755u);
    EXPECT_EQ(modeOf(mail + "/sub"), 0700u);
  }
}

// What check_user_folder answers for `user` when run in a child process on a thread whose stack is
// `stackBytes` long ("accepted" when it accepts), or how the child ended otherwise (as a stack
// overflow would end it).
std::string checkOnASmallStack(const std::string& user, std::size_t stackBytes) {
  int answer[2];
  if (pipe(answer) != 0) return std::string("pipe failed: ") + std::strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    struct Job {
      std::string user;
      std::string refusal;
    } job{user, std::string()};
    pthread_attr_t attributes;
    pthread_t thread;
    const auto check = [](void* argument) -> void* {
      Job& run = *static_cast<Job*>(argument);
      std::vector<std::string> warnings;
      run.refusal = check_user_folder(run.user, &warnings);
      return nullptr;
    };
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, stackBytes) != 0 ||
        pthread_create(&thread, &attributes, check, &job) != 0 || pthread_join(thread, nullptr) != 0) {
      _exit(2);
    }
    const std::string text = job.refusal.empty() ? "accepted" : job.refusal;
    const bool written = write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 3);
  }
  close(answer[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(answer[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "ended with status " + std::to_string(WEXITSTATUS(status));
  return text;
}

// A chain of folders deeper than a small stack could hold one frame each for is walked whole: open
// ones are all closed and judged; once closed, each is still looked into, down to an open folder at
// the bottom holding a link. A walk that recursed would have a few hundred bytes a level.
TEST_F(UserFolderWalkTest, AChainDeeperThanASmallStackAllowsIsWalked) {
  constexpr std::size_t kStack = 128 * 1024;
  constexpr int kDepth = 600;
  const std::string user = make("user", 0777);
  const std::string deepest = makeChain(user, kDepth, 0777);
  EXPECT_EQ(checkOnASmallStack(user, kStack), "accepted");
  EXPECT_EQ(modeOf(user), 0700u);
  EXPECT_EQ(firstChainModeOtherThan(user, deepest, 0700), "");

  const std::string bottom = make(deepest.substr(root_.path().size() + 1) + "/open", 0777);
  ASSERT_EQ(symlink("/", (bottom + "/logs").c_str()), 0);
  EXPECT_EQ(checkOnASmallStack(user, kStack), bottom + "/logs is a symbolic link");
  EXPECT_EQ(modeOf(bottom), 0777u);
}

// What the refusal of a tree that would hold too many folders says after the path it stopped at.
const std::string kTooMany = " is not judged: the folders down to it are too deep or too wide to judge, as that "
                             "would hold more than 1000 folders open at once (each folder on the way down, and "
                             "each folder made 0700); ";

// The walk holds a descriptor for each folder on the way down and each folder it made 0700; past
// 1000 at once the tree is refused saying so, and how to get past it, and the modes changed are put
// back. Below a chain of 500 closed folders, the user data folder included, each of 501 open
// folders side by side is made 0700 and held: the 501st would be the 1001st held, and is refused.
// Without one of them, the tree is served.
TEST_F(UserFolderWalkTest, ATreeTooDeepOrTooWideIsRefusedSayingSo) {
  const std::string tooMany = kTooMany +
                              "500 of them were open to others and made 0700 here: close the folders others may "
                              "write to (chmod go-w, and no entry of an access ACL letting another user or group "
                              "write), as one no one else may write to is held only while the start looks below it";
  const std::string user = make("user", 0700);
  const std::string deepest = makeChain(user, 499, 0700);
  std::vector<std::string> open;
  for (int index = 0; index < 501; ++index) {
    open.push_back(make(deepest.substr(root_.path().size() + 1) + "/w" + std::to_string(index), 0777));
  }
  const auto notPutBack = [&open] {
    return std::count_if(open.begin(), open.end(), [](const std::string& path) { return modeOf(path) != 0777; });
  };
  std::vector<std::string> warnings;
  const std::string refusal = check_user_folder(user, &warnings);
  EXPECT_EQ(refusal.rfind(deepest + "/w", 0), 0u) << refusal;
  EXPECT_EQ(refusal.substr(refusal.size() - std::min(refusal.size(), tooMany.size())), tooMany);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(notPutBack(), 0);

  ASSERT_EQ(rmdir(open.back().c_str()), 0);
  open.pop_back();
  EXPECT_EQ(check_user_folder(user, &warnings), "");
  EXPECT_EQ(warnings.size(), 500u);
  EXPECT_EQ(static_cast<std::size_t>(notPutBack()), open.size());
  EXPECT_EQ(firstChainModeOtherThan(user, deepest, 0700), "");
}

// A chain of 1001 closed folders, the user data folder included, would hold 1001 at its bottom: it
// is refused saying so, and that it is to be less deep.
TEST_F(UserFolderWalkTest, AChainTooDeepIsRefusedSayingToNestLess) {
  const std::string user = make("user", 0700);
  const std::string deepest = makeChain(user, 1000, 0700);
  EXPECT_EQ(check_user_folder(user, nullptr), deepest + kTooMany + "put fewer folders inside one another");
}

// A folder no one else may write to is held only while the walk is below it: 1200 of them side by
// side in the user data folder are served, as are 1200 open ones below them once closed to others.
TEST_F(UserFolderWalkTest, ClosedFoldersSideBySideAreLetGoOnceLeft) {
  const std::string user = make("user", 0700);
  for (int index = 0; index < 1200; ++index) make("user/c" + std::to_string(index), 0700);
  EXPECT_EQ(check_user_folder(user, nullptr), "");
  for (int index = 0; index < 1200; ++index) make("user/c" + std::to_string(index) + "/open", 0777);
  std::vector<std::string> warnings;
  EXPECT_NE(check_user_folder(user, &warnings), "");
  for (int index = 0; index < 1200; ++index) {
    ASSERT_EQ(chmod((user + "/c" + std::to_string(index) + "/open").c_str(), 0700), 0);
  }
  EXPECT_EQ(check_user_folder(user, &warnings), "");
  EXPECT_TRUE(warnings.empty());
}

// An ordinary user who puts back the mode of a setgid folder of a group the user is not in gets it
// without the setgid bit: the kernel drops it, and says nothing. The refusal names the mode it could
// not put back. The check runs in a child process as an ordinary user of no group but its own.
TEST_F(UserFolderWalkTest, AModeThatCannotBePutBackIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user and give a folder to a group";
  constexpr uid_t kUser = 54321;
  constexpr gid_t kUsers = 100;  // a group the user is not in
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);  // for the user to reach its folder
  const std::string user = make("user", 0700);
  const std::string shared = make("user/shared", 0700);
  testsupport::writeFile(shared + "/theirs", "x");
  ASSERT_EQ(chown(user.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(shared.c_str(), kUser, kUsers), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02777), 0);
  ASSERT_EQ(chown((shared + "/theirs").c_str(), kNobody, kNobody), 0);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(2);
    std::vector<std::string> warnings;
    const std::string refusal = check_user_folder(user, &warnings);
    _exit(write(answer[1], refusal.data(), refusal.size()) == static_cast<ssize_t>(refusal.size()) ? 0 : 3);
  }
  close(answer[1]);
  std::string refusal;
  char buffer[4096];
  for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;) refusal.append(buffer, static_cast<std::size_t>(got));
  close(answer[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(refusal, shared + "/theirs belongs to uid 65534, not to this user (uid 54321); the mode 2777 of " + shared +
                         " could not be put back: it is 0777 now");
  EXPECT_EQ(modeOf(shared), 0777u);
}

}  // namespace
