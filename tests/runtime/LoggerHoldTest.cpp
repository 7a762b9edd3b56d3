// A log held until the user data directory is accepted: records written before wait in memory, no
// folder or file is made for them, and they reach the log of the accepted folder (or standard error
// when the start is refused) in their order and with their own time. The log is a process-wide
// singleton made at the first record, so each case runs in a fresh process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "runtime/Logger.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* kFolderVariable = "PLIMO_TEST_HELD_LOG_FOLDER";
constexpr const char* kEndVariable = "PLIMO_TEST_HELD_LOG_END";

std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// The time text a record of the log begins with ("2026-12-16 11:50:01:123"), and its message.
struct HeldRecord {
  std::string time;
  std::string rest;
};

HeldRecord recordOf(const std::string& text, const std::string& message) {
  const std::size_t at = text.find(message);
  if (at == std::string::npos) return HeldRecord();
  const std::size_t begin = text.rfind("\n\n", at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 2;
  return HeldRecord{text.substr(start, 23), text.substr(start + 23, at + message.size() - start - 23)};
}

TEST(LoggerHold, RecordsWaitForTheAcceptedFolderInTheirOrderAndWithTheirTime) {
  for (const char* end : {"open", "refuse"}) {
    SCOPED_TRACE(end);
    testsupport::TempDir dir;
    const std::string run = dir / "run";
    testsupport::writeFile(dir / "child.out", "");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    const pid_t pid = testsupport::spawnSelf("LoggerHoldChild.*",
                                             {std::string(kFolderVariable) + "=" + run, std::string(kEndVariable) + "=" + end},
                                             dir / "child.out");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string output = testsupport::readFile(dir / "child.out");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    ASSERT_NE(output.find("[       OK ] LoggerHoldChild."), std::string::npos) << output;

    if (std::string(end) == "refuse") {
      // Nothing was made anywhere: the records are on standard error.
      EXPECT_EQ(entriesOf(run), std::set<std::string>{});
      EXPECT_NE(output.find(":INFO: held 1\t<"), std::string::npos) << output;
      EXPECT_NE(output.find(":WARN: held 2\t<"), std::string::npos) << output;
      continue;
    }
    // Only the accepted folder holds anything: the placeholder "user1" was never made.
    EXPECT_EQ(entriesOf(run), std::set<std::string>{"accepted"});
    const std::string log = testsupport::readFile(run + "/accepted/logs/plimo.log");
    const HeldRecord first = recordOf(log, "held 1");
    const HeldRecord second = recordOf(log, "held 2");
    const HeldRecord after = recordOf(log, "after");
    EXPECT_EQ(first.rest, ":INFO: held 1") << log;
    EXPECT_EQ(second.rest, ":WARN: held 2") << log;
    EXPECT_EQ(after.rest, ":INFO: after") << log;
    EXPECT_LT(log.find("held 1"), log.find("held 2"));
    EXPECT_LT(log.find("held 2"), log.find("after"));
    // Each keeps the time it was written at, not the time the log was opened.
    EXPECT_LT(second.time, after.time) << log;
    EXPECT_EQ(output.find("held 1"), std::string::npos) << output;
  }
}

// The child: logs from the start on, then the folder is accepted (or the start refused).
TEST(LoggerHoldChild, LogsBeforeTheFolderIsAccepted) {
  const char* folder = std::getenv(kFolderVariable);
  const char* end = std::getenv(kEndVariable);
  if (folder == nullptr || end == nullptr) GTEST_SKIP() << "started by LoggerHold only";
  ASSERT_EQ(::chdir(folder), 0);
  assign_user_path("user1");  // the placeholder a start begins with
  Logger::holdUntilOpened();
  LOG_INFO("held %d", 1);
  std::thread([] { LOG_WARN("held %d", 2); }).join();
  EXPECT_EQ(entriesOf("."), std::set<std::string>{});
  // Long enough for the log's milliseconds to tell the records apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (std::string(end) == "refuse") {
    Logger::tellHeldOnStandardError();
    return;
  }
  assign_user_path("accepted");
  Logger::openHeldLog();
  LOG_INFO("after");
}

}  // namespace
