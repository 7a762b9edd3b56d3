/*
 * Tests that writeCallerFile writes to a new name or over an existing regular file. For a symlink
 * (dangling or not), a directory or a FIFO it returns -1000 and leaves the target alone. A second
 * test shows mayReplaceAt looks the name up relative to an open directory descriptor.
 */
#include "runtime/CallerFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace {

TEST(CallerFileTest, WritesAnewOrOverAFileButNeverAtALinkOrAnotherKind) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "victim", "keep");
  testsupport::writeFile(dir / "old", "old text");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // Opening a FIFO for writing blocks with no reader, so the test would hang if the FIFO were
  // opened rather than refused.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int result;
  };
  for (const Case& c : {Case{"new", 0}, Case{"old", 0}, Case{"link", -1000}, Case{"dangling", -1000},
                        Case{"folder", -1000}, Case{"fifo", -1000}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caller_file::writeCallerFile(dir / c.name, "written", 7), c.result);
    if (c.result == 0) {
      EXPECT_EQ(testsupport::readFile(dir / c.name), "written");
    }
  }
  // victim keeping "keep" and nowhere not existing show that neither link was followed.
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "keep");
  EXPECT_FALSE(testsupport::pathExists(dir / "nowhere"));
  struct stat info {};
  for (const char* link : {"link", "dangling"}) {
    // lstat, not stat, confirms each link is still a link and was not replaced by a file.
    ASSERT_EQ(::lstat((dir / link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
  }
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(CallerFileTest, TheNameIsLookedUpInTheGivenFolder) {
  testsupport::TempDir dir;
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "link").c_str()), 0);
  // mayReplaceAt takes both the directory descriptor with a bare name and the full path; the link
  // case must be refused.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_TRUE(caller_file::mayReplaceAt(folder, "missing", dir / "missing"));
  EXPECT_FALSE(caller_file::mayReplaceAt(folder, "link", dir / "link"));
  ::close(folder);
}

}  // namespace
