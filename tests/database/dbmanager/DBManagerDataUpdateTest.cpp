// "plimo dataupdate" on a freshly staged installation brings up an encrypted main.db.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

extern char** environ;

namespace {

// Starts the program with its path as argv[0] and one argument, passing on this process's
// environment, then waits for it. It answers the exit status, -1000 when the spawn fails, or -1001
// when the wait fails or the child ends by a signal. Both are negative, so neither can be mistaken
// for an exit status in 0..255.
int runAndWait(const std::string& program, const char* argument) {
  const std::string name = program;
  char* const argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(argument), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1000;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1001;
  return WEXITSTATUS(status);
}

TEST(DataUpdate, CreatesAnEncryptedMainDbAndEndsWith0) {
  testsupport::TempDir root;
  const std::string install = root / "install";
  const std::string userData = root / "userdata";
  // Each test gets its own copy of the staged installation, and links are copied as links rather
  // than followed.
  std::filesystem::copy(testsupport::stageDir(), install,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  // Points the copied installation at userdata; main.db, ibc/sec_db and logs/plimo.log are then
  // read from there.
  testsupport::writeFile(install + "/StorePath", userData);

  ASSERT_EQ(runAndWait(install + "/plimo", "dataupdate"), 0);

  const std::string database = testsupport::readFile(userData + "/main.db");
  // The file must hold at least one 4096-byte page, yet it lacks the plain SQLite header and the
  // built-in account's name cannot be read in it.
  ASSERT_GE(database.size(), 4096u);
  EXPECT_NE(database.compare(0, 15, "SQLite format 3"), 0);
  EXPECT_EQ(database.find("BUILTIN_SPECIAL_ACCOUNT_0"), std::string::npos);
  EXPECT_EQ(testsupport::readFile(userData + "/ibc/sec_db").size(), 128u);
  struct stat info {};
  ASSERT_EQ(::stat((userData + "/main.db").c_str(), &info), 0);
  // Only the owner may read and write the database file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second run finds version 7 and leaves the database as it is.
  ASSERT_EQ(runAndWait(install + "/plimo", "dataupdate"), 0);
  // The second run is judged by its log, which must carry none of the three error texts.
  const std::string log = testsupport::readFile(userData + "/logs/plimo.log");
  EXPECT_EQ(log.find("db update error"), std::string::npos);
  EXPECT_EQ(log.find("createDB error"), std::string::npos);
  EXPECT_EQ(log.find("db key refused"), std::string::npos);
}

}  // namespace
