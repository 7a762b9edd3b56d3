#pragma once
// A temporary folder in which the tests of the start's user data folder check build the folders
// they judge.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "RuntimeTestLog.h"
#include "support/TestSupport.h"

namespace testsupport {

class UserFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override { useTemporaryLogFolder(); }

  // The folder `name` (relative to the temporary folder) made with exactly `mode`.
  std::string make(const std::string& name, mode_t mode) const {
    const std::string path = root_ / name;
    EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;  // past the umask
    return path;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  TempDir root_;
};

}  // namespace testsupport
