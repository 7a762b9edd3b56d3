// A file is replaced whole through a temporary file beside it, made anew and never through a link,
// with exactly the mode asked for; a temporary file a killed writer left is removed once no process
// of its number runs, without being opened, and only then. A folder held open below another is
// reached and checked as every folder below the user data folder is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FolderBelow.h"
#include "platform/OwnedFd.h"
#include "platform/ReplacementFile.h"
#include "support/TestSupport.h"

namespace replacementfiletest {

// Lists the folder through listEntries on a descriptor of it, turning a listing failure into a
// test failure; the descriptor closes when fd goes out of scope.
std::vector<std::string> namesIn(const std::string& folder) {
  const platform::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  std::string why;
  EXPECT_EQ(platform::listEntries(fd.get(), folder, &names, &why), 0) << why;
  return names;
}

// Uses lstat, so a symbolic link or FIFO counts as present without being followed or opened.
bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Forks a child that exits at once and reaps it, so the returned number belongs to no running
// process unless the system reuses it.
pid_t endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ReplacementFileTest, ReplacesTheFileWholeWithExactlyTheModeAskedFor) {
  testsupport::TempDir dir;
  const std::string folder = dir / "f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testsupport::writeFile(folder + "/target", "old");
  const platform::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A umask of 0277 would turn 0640 into 0400, so finding 0640 afterwards shows the mode is set as
  // asked and not filtered through the umask; the old umask is restored after the loop.
  const mode_t umask = ::umask(0277);
  std::string before = "old";
  // Each pass appends one '+', so the target goes from "old" to "old+" to "old++", once per
  // durability.
  for (const auto durability : {platform::Durability::Synced, platform::Durability::Unsynced}) {
    const std::string content = before + "+";
    platform::ReplacementFile file(fd.get(), folder, "target", 0640);
    file.write(content.data(), 2);
    // After a partial write the target still reads the old content: nothing reaches it before
    // commit.
    EXPECT_EQ(testsupport::readFile(folder + "/target"), before);
    file.write(content.data() + 2, content.size() - 2);
    EXPECT_EQ(file.commit(durability), 0) << file.why();
    EXPECT_TRUE(file.replaced());
    EXPECT_EQ(testsupport::readFile(folder + "/target"), content);
    before = content;
  }
  ::umask(umask);
  struct stat info {};
  ASSERT_EQ(::stat((folder + "/target").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // Both commits left no temporary file beside the target.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"target"});
  {
    // An object destroyed without commit leaves the target as it was, and its temporary is removed
    // too.
    platform::ReplacementFile dropped(fd.get(), folder, "target", 0600);
    dropped.write("never", 5);
  }
  EXPECT_EQ(testsupport::readFile(folder + "/target"), "old++");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"target"});
}

TEST(ReplacementFileTest, TheProcessTemporaryIsMadeAnewNeverThroughALink) {
  testsupport::TempDir dir;
  const std::string folder = dir / "f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testsupport::writeFile(dir / "victim", "victim");
  // The per-process temporary is named target.tmp followed by this process number; a symbolic link
  // planted at that exact name points at a file outside the folder.
  const std::string temporary = folder + "/target.tmp" + std::to_string(::getpid());
  ASSERT_EQ(::symlink((dir / "victim").c_str(), temporary.c_str()), 0);
  const platform::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  platform::ReplacementFile file(fd.get(), folder, "target", 0600, platform::TemporaryName::OfProcess);
  file.write("mine", 4);
  ASSERT_EQ(file.commit(platform::Durability::Synced), 0) << file.why();
  // The commit still lands in the target, the linked file keeps its content, and the link itself
  // is gone.
  EXPECT_EQ(testsupport::readFile(folder + "/target"), "mine");
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "victim");
  EXPECT_FALSE(present(temporary));
}

TEST(ReplacementFileTest, AFailedStepNamesItsCallAndPathAndLeavesTheTargetAlone) {
  testsupport::TempDir dir;
  const std::string folder = dir / "f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testsupport::writeFile(folder + "/target", "old");
  ASSERT_EQ(::mkdir((folder + "/folder").c_str(), 0700), 0);
  testsupport::writeFile(folder + "/folder/inside", "x");
  const platform::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    // A full folder in place of the target: the rename fails.
    platform::ReplacementFile file(fd.get(), folder, "folder", 0600);
    file.write("new", 3);
    EXPECT_NE(file.commit(platform::Durability::Synced), 0);
    EXPECT_FALSE(file.replaced());
    // failedCall names the step, and why() starts with the call and the temporary path, then names
    // the target and the system's reason.
    EXPECT_STREQ(file.failedCall(), "rename");
    EXPECT_EQ(file.why().find("rename(" + folder + "/folder.tmp"), 0u) << file.why();
    EXPECT_NE(file.why().find(", " + folder + "/folder) failed: "), std::string::npos) << file.why();
    // A name whose folder x does not exist fails already in the constructor, when the temporary is
    // opened, with ENOENT.
    platform::ReplacementFile gone(fd.get(), folder, "x/target", 0600);
    EXPECT_EQ(gone.error(), ENOENT);
    EXPECT_EQ(gone.why().find("open(" + folder + "/x/target.tmp"), 0u) << gone.why();
  }
  // Once both objects are gone, the folder holds only target and folder: no temporary is left, and
  // the target keeps its content.
  EXPECT_EQ(namesIn(folder).size(), 2u);
  EXPECT_EQ(testsupport::readFile(folder + "/target"), "old");
}

TEST(ReplacementFileTest, OnlyTheTemporariesOfWritersThatNoLongerRunAreRemoved) {
  testsupport::TempDir dir;
  const std::string folder = dir / "f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The child pauses forever, standing for a writer that is still running; it is killed only after
  // the removal.
  const pid_t running = ::fork();
  if (running == 0) {
    for (;;) ::pause();
  }
  const std::string ended = std::to_string(endedProcess());
  const std::string gone[] = {"a.tmp" + ended, "b.tmp" + ended};
  // Kept: temporaries of a running process and of this one, numbers with a leading zero, a sign or
  // ten extra digits, a base name not passed in, and names lacking the digits or the .tmp part.
  const std::string kept[] = {"a.tmp" + std::to_string(running), "a.tmp" + std::to_string(::getpid()),
                              "a.tmp0" + ended,  "a.tmp-" + ended, "a.tmp" + ended + "0000000000",
                              "c.tmp" + ended,   "a.tmp",          "a" + ended};
  for (const std::string& name : kept) testsupport::writeFile(folder + "/" + name, "kept");
  testsupport::writeFile(folder + "/" + gone[0], "stale");
  ASSERT_EQ(::mkfifo((folder + "/" + gone[1]).c_str(), 0600), 0);  // opened, it would block
  const platform::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string why;
  // Only the base names a and b are considered, and only their temporaries whose number belongs to
  // no running process.
  EXPECT_EQ(platform::removeDeadWritersTemporaries(fd.get(), folder, {"a", "b"}, &why), 0) << why;
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  // Both stale entries are gone, the FIFO included, and every kept file still has its content.
  for (const std::string& name : gone) EXPECT_FALSE(present(folder + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(testsupport::readFile(folder + "/" + name), "kept") << name;
}

TEST(ReplacementFileTest, AFolderBelowAnotherIsMadeAndCheckedAsEveryFolderBelow) {
  testsupport::TempDir dir;
  const std::string base = dir / "base";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (base + "/link").c_str()), 0);
  // A FolderBelow of the base itself opens without error and serves as the parent of the others.
  const platform::FolderBelow top(base, base);
  ASSERT_EQ(top.error(), 0) << top.why();
  // MissingBelow::Made creates a folder that is absent; without it, an absent folder gives ENOENT.
  const platform::FolderBelow made(top, "made", platform::MissingBelow::Made);
  EXPECT_EQ(made.error(), 0) << made.why();
  EXPECT_EQ(made.path(), base + "/made");
  const platform::FolderBelow missing(top, "missing");
  EXPECT_EQ(missing.error(), ENOENT);
  // A symbolic link in place of a folder is refused with ELOOP even when making is allowed, and
  // why() names the link.
  const platform::FolderBelow link(top, "link", platform::MissingBelow::Made);
  EXPECT_EQ(link.error(), ELOOP);
  EXPECT_EQ(link.why(), base + "/link is a symbolic link");
  // A folder asked for below a failed one takes over its error and message and creates nothing, so
  // the link's target stays empty.
  const platform::FolderBelow below(link, "deeper", platform::MissingBelow::Made);
  EXPECT_EQ(below.error(), ELOOP);
  EXPECT_EQ(below.why(), link.why());
  EXPECT_FALSE(present(dir / "elsewhere/deeper"));
  // Only root can hand the folder to another owner; a folder owned by someone else is refused with
  // EPERM and gets no descriptor.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((base + "/made").c_str(), 54321, 54321), 0);
    const platform::FolderBelow theirs(top, "made");
    EXPECT_EQ(theirs.error(), EPERM);
    EXPECT_LT(theirs.fd(), 0);
  }
}

}  // namespace replacementfiletest
