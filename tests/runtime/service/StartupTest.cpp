#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "runtime/UserPath.h"
#include "runtime/service/PlimoMain.h"
#include "support/TestSupport.h"

namespace {

TEST(Startup, PortOfAddressNamesTheInstanceMutex) {
  const struct {
    const char* address;
    const char* port;
  } cases[] = {
      {"127.0.0.1:50051", "50051"},
      {"127.0.0.1:6000", "6000"},
      {"localhost", "localhost"},       // no ":": the whole address
      {"127.0.0.1:", "127.0.0.1"},      // a trailing empty piece is dropped
      {"", ""},
      {":", ""},
      {"[::1]:7000", "7000"},
  };
  for (const auto& c : cases) EXPECT_EQ(portOfAddress(c.address), c.port) << c.address;
}

// An installation folder inside a temporary root: "../logs" is the root's "logs".
class CleanOldLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    for (const char* dir : {"install", "logs", "userdata", "userdata/logs"}) {
      ASSERT_EQ(mkdir((root_ / dir).c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir((root_ / "install").c_str()), 0);
    assign_user_path(root_ / "userdata");
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  // `count` files named prefix + number + suffix, last modified `ageDays` ago.
  void makeFiles(const std::string& folder, const std::string& prefix, const std::string& suffix,
                 int count, int ageDays) {
    for (int i = 0; i < count; ++i) {
      const std::string path = root_ / folder + "/" + prefix + std::to_string(i) + suffix;
      testsupport::writeFile(path, "x");
      const timeval when[2] = {{std::time(nullptr) - ageDays * 86400L, 0},
                               {std::time(nullptr) - ageDays * 86400L, 0}};
      ASSERT_EQ(utimes(path.c_str(), when), 0);
    }
  }
  bool exists(const std::string& relative) const { return testsupport::pathExists(root_ / relative); }

  testsupport::TempDir root_;
  char previous_[4096] = {0};
};

TEST_F(CleanOldLogsTest, ThirtyOldFilesAreKept) {
  makeFiles("logs", "log", ".txt", 30, 365);
  makeFiles("userdata/logs", "engine", ".txt", 30, 365);
  cleanOldLogs(30);
  EXPECT_TRUE(exists("logs/log0.txt"));
  EXPECT_TRUE(exists("logs/log29.txt"));
  EXPECT_TRUE(exists("userdata/logs/engine0.txt"));
}

TEST_F(CleanOldLogsTest, ThirtyOneFilesLoseTheOldOnes) {
  makeFiles("logs", "log", ".txt", 31, 365);
  makeFiles("logs", "recent", ".txt", 1, 365);  // does not match "log*": kept
  makeFiles("userdata/logs", "engine", ".txt", 30, 365);
  makeFiles("userdata/logs", "engine-new", ".txt", 1, 1);
  makeFiles("userdata/logs", "plimo", ".log", 1, 365);
  cleanOldLogs(30);
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(exists("logs/log" + std::to_string(i) + ".txt")) << i;
  EXPECT_TRUE(exists("logs/recent0.txt"));
  EXPECT_FALSE(exists("userdata/logs/engine0.txt"));
  EXPECT_TRUE(exists("userdata/logs/engine-new0.txt"));
  EXPECT_TRUE(exists("userdata/logs/plimo0.log"));
}

TEST_F(CleanOldLogsTest, MissingFoldersAreNoError) {
  ASSERT_EQ(rmdir((root_ / "logs").c_str()), 0);
  assign_user_path(root_ / "nowhere");
  cleanOldLogs(30);
  EXPECT_FALSE(exists("nowhere"));
}

}  // namespace
