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

// The forms of a group of files synced together: deferred files are renamed into place, in-place
// files keep their inode (no second file), a missing in-place target is created; one sync of their
// file system, and a path that cannot be opened names the call, the path and the reason.
TEST(FileUtilAtomic, DeferredAndInPlaceWritesThenOneSync) {
  testsupport::TempDir dir;
  const std::string reserved = dir / "reserved.eml";
  testsupport::writeFile(reserved, "");
  struct stat before {};
  ASSERT_EQ(::stat(reserved.c_str(), &before), 0);
  ASSERT_EQ(FileUtil::writeFile(reserved, "in place", 8, FileUtil::Durability::InPlace), 0);
  struct stat after {};
  ASSERT_EQ(::stat(reserved.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(FileUtil::writeFile(reserved, "short", 5, FileUtil::Durability::InPlace), 0);
  EXPECT_EQ(testsupport::readFile(reserved), "short");
  ASSERT_EQ(FileUtil::writeFile(dir / "new.eml", "created", 7, FileUtil::Durability::InPlace), 0);
  ASSERT_EQ(FileUtil::writeFile(dir / "deferred.eml", "renamed", 7, FileUtil::Durability::Deferred), 0);
  EXPECT_EQ(testsupport::readFile(dir / "new.eml"), "created");
  EXPECT_EQ(testsupport::readFile(dir / "deferred.eml"), "renamed");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
  EXPECT_NE(FileUtil::writeFile(dir / "missing/x.eml", "x", 1, FileUtil::Durability::InPlace), 0);

  std::string failure;
  EXPECT_TRUE(FileUtil::syncFileSystemsOf({dir.path(), dir / "new.eml"}, &failure)) << failure;
  EXPECT_FALSE(FileUtil::syncFileSystemsOf({dir.path(), dir / "gone"}, &failure));
  EXPECT_EQ(failure, "open(" + (dir / "gone") + ") failed: No such file or directory");
  EXPECT_TRUE(FileUtil::syncFilesOf({dir / "new.eml", dir / "deferred.eml"}, &failure)) << failure;
  EXPECT_FALSE(FileUtil::syncFilesOf({dir / "new.eml", dir / "gone"}, &failure));
  EXPECT_EQ(failure, "open(" + (dir / "gone") + ") failed: No such file or directory");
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
