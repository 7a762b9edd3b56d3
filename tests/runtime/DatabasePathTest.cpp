// The user data folder's path as SQLite's unix layer will read it before it opens a database there:
// links followed, "." and ".." dropped, the working directory in front of a relative path. The
// start refuses a folder whose longest database file would not fit.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/DatabasePath.h"
#include "support/TestSupport.h"

namespace {

constexpr std::size_t kJournal = sizeof("/calendars.db-journal") - 1;

class DatabasePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[PATH_MAX];
    ASSERT_NE(realpath(root_.path().c_str(), real), nullptr);
    base_ = real;
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  // Makes folders below `under` (named after `tag`) until the path is `length` bytes long.
  static std::string deepFolder(const std::string& under, const std::string& tag, std::size_t length) {
    std::string path = under + "/" + tag;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    while (path.size() < length) {
      path += "/" + std::string(std::min<std::size_t>(200, length - path.size() - 1), 'd');
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    }
    return path;
  }

  testsupport::TempDir root_;
  std::string base_;
  char previous_[PATH_MAX] = {0};
};

TEST_F(DatabasePathTest, IsBuiltAsSqliteBuildsIt) {
  ASSERT_EQ(mkdir((base_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base_ + "/real/inner").c_str(), 0700), 0);
  ASSERT_EQ(symlink((base_ + "/real").c_str(), (base_ + "/absolute").c_str()), 0);
  ASSERT_EQ(symlink("real/inner", (base_ + "/relative").c_str()), 0);
  ASSERT_EQ(symlink("../absolute", (base_ + "/real/up").c_str()), 0);
  ASSERT_EQ(chdir((base_ + "/real").c_str()), 0);
  const struct {
    std::string given;
    std::string full;
  } cases[] = {
      {base_ + "/real/./inner/../inner", base_ + "/real/inner"},
      {base_ + "/absolute/inner", base_ + "/real/inner"},
      {base_ + "/relative/ud", base_ + "/real/inner/ud"},
      {base_ + "/real/up/up/inner", base_ + "/real/inner"},
      {base_ + "/missing/../real/missing/ud", base_ + "/real/missing/ud"},
      {"inner/ud", base_ + "/real/inner/ud"},
      {"../absolute/./ud", base_ + "/real/ud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(databaseFullPath(c.given).path, c.full);
  }
}

TEST_F(DatabasePathTest, AFolderWhoseLongestFileWouldNotFitIsRefused) {
  // SQLite's longest path name is raised to PATH_MAX: the kernel's own limit then decides.
  ASSERT_GE(databasePathLimit(), static_cast<std::size_t>(PATH_MAX));
  const std::size_t fits = PATH_MAX - 1 - kJournal;  // the journal's full path then has PATH_MAX - 1 bytes
  const std::string justFits = deepFolder(base_, "a", fits);
  const std::string oneMore = deepFolder(base_, "b", fits + 1);
  ASSERT_EQ(symlink(oneMore.c_str(), (base_ + "/short").c_str()), 0);
  // On its way the link's target goes beyond the limit, then back.
  ASSERT_EQ(symlink((std::string(40, 'x') + "/..").c_str(), (justFits + "/passing").c_str()), 0);
  const std::string above = justFits.substr(0, justFits.rfind('/'));
  const std::string lastName = justFits.substr(above.size() + 1);
  const std::string refused = "as the databases read it (links followed, \".\" and \"..\" dropped), the path ";
  const struct {
    std::string userDir;
    std::string workingDirectory;  // empty: left as it is
    std::string fault;             // empty: accepted
  } cases[] = {
      {justFits, "", ""},
      {oneMore, "", refused + oneMore.substr(0, 64) + "... is " + std::to_string(fits + 1) + " bytes long: with " +
                        "/calendars.db-journal it is " + std::to_string(PATH_MAX) + ", more than the " +
                        std::to_string(PATH_MAX - 1) + " bytes of a path they can open"},
      {base_ + "/short", "", refused + oneMore.substr(0, 64) + "... is " + std::to_string(fits + 1) +
                                 " bytes long: with /calendars.db-journal it is " + std::to_string(PATH_MAX) +
                                 ", more than the " + std::to_string(PATH_MAX - 1) + " bytes of a path they can open"},
      {oneMore + "/../x/..", "", ""},  // back to a folder that fits
      {lastName, above, ""},
      {lastName + "/x", above,
       refused + justFits.substr(0, 64) + "... is " + std::to_string(fits + 2) + " bytes long: with " +
           "/calendars.db-journal it is " + std::to_string(PATH_MAX + 1) + ", more than the " +
           std::to_string(PATH_MAX - 1) + " bytes of a path they can open"},
      {justFits + "/missing", "", refused + justFits.substr(0, 64) + "... is " + std::to_string(fits + 8) +
                                      " bytes long: with /calendars.db-journal it is " +
                                      std::to_string(PATH_MAX + 7) + ", more than the " +
                                      std::to_string(PATH_MAX - 1) + " bytes of a path they can open"},
      {justFits + "/passing", "", refused + justFits.substr(0, 64) + "... grows to " + std::to_string(fits + 41) +
                                   " bytes on the way, more than the " + std::to_string(PATH_MAX - 1) +
                                   " bytes of a path they can open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userDir.substr(0, 40) + "..." + std::to_string(c.userDir.size()));
    if (!c.workingDirectory.empty()) {
      ASSERT_EQ(chdir(c.workingDirectory.c_str()), 0);
    }
    EXPECT_EQ(databasePathFault(c.userDir), c.fault);
    ASSERT_EQ(chdir(previous_), 0);
  }
  // SQLite as built before, with 512 bytes: a folder of 497 bytes is too long.
  const std::string folder497 = deepFolder(base_, "c", 497);
  EXPECT_NE(databasePathFault(folder497, 512), "");
  EXPECT_EQ(databasePathFault(folder497.substr(0, 512 - kJournal - 10), 512), "");
}

}  // namespace
