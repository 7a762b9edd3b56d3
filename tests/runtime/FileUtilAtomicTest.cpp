#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/FileUtil.h"
#include "support/TestSupport.h"

namespace {

TEST(FileUtilAtomic, ReplacesWholeFileWithPrivateMode) {
  testsupport::TempDir dir;
  const std::string path = dir / "setup.ini";
  testsupport::writeFile(path, "old content that is longer");
  ASSERT_TRUE(FileUtil::writeFileAtomic(path, "new"));
  EXPECT_EQ(testsupport::readFile(path), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(FileUtilAtomic, FailedWriteKeepsOldFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "folder.ini";
  testsupport::writeFile(path, "old");
  // A target that is a folder cannot be replaced by a file.
  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(FileUtil::writeFileAtomic(dir / "sub", "x"));
  // A folder that cannot be written: the old file survives.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(FileUtil::writeFileAtomic(path, "new"));
    ::chmod(dir.path().c_str(), 0700);
  }
  EXPECT_FALSE(FileUtil::writeFileAtomic(dir / "missing/folder.ini", "new"));
  EXPECT_EQ(testsupport::readFile(path), "old");
}

TEST(FileUtilMakeDirs, CreatesEveryLevelAndRefusesFiles) {
  testsupport::TempDir dir;
  EXPECT_TRUE(FileUtil::makeDirs(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(FileUtil::makeDirs(dir / "a/b/c"));
  testsupport::writeFile(dir / "file", "x");
  EXPECT_FALSE(FileUtil::makeDirs(dir / "file/b"));
}

}  // namespace
