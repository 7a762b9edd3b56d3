// A journal's entries are followed only when they are the user's own: an entry another user made or
// may write, or a link, could direct the changes the start finishes. Such an entry is removed as an
// unreadable one is, and the log names it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Logger.h"
#include "store/EntryJournal.h"
#include "support/TestSupport.h"

namespace {

TEST(EntryJournalTest, OnlyTheUsersOwnEntriesAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an entry to another user";
  Logger::installFailureLog();  // as the service does: the refusals are reported below the store
  const std::string logFile = Logger::getInstance()->filePath();
  testsupport::TempDir dir;
  JournalFiles journal(dir.path(), ".move", "move");
  const std::string own = journal.write("own");
  const std::string theirs = journal.write("theirs");
  const std::string writable = journal.write("writable");
  const std::string link = journal.write("link");
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);

  const std::vector<std::pair<std::string, std::string>> read = journal.read();
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{own, "own"}}));
  const std::string log = testsupport::readFile(logFile);
  for (const std::string& refused : {theirs, writable, link}) {
    EXPECT_NE(log.find(refused + " "), std::string::npos) << refused;
    EXPECT_NE(log.find("unreadable move entry " + refused + ": removed"), std::string::npos) << refused;
    struct stat info {};
    EXPECT_NE(::lstat(refused.c_str(), &info), 0) << refused;
  }
}

}  // namespace
