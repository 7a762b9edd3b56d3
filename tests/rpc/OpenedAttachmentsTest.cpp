// Opened temporary attachments: only files inside the temporary folder are taken, and each goes once
// it can be deleted (a file already gone counts as deleted).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rpc/OpenedAttachments.h"
#include "support/TestSupport.h"

namespace {

TEST(OpenedAttachmentsTest, InsideComparesCanonicalComponents) {
  testsupport::TempDir work;
  const std::string tmp = work.path() + "/tmp/";
  std::filesystem::create_directories(tmp + "sub");
  struct Case {
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {tmp + "a.txt", true},
      {tmp + "sub/a.txt", true},
      {tmp + "../x", false},
      {tmp + "sub/../../x", false},
      {work.path() + "/tmpother/a.txt", false},
      {tmp, false},
      {"relative.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opened_attachments::isInside(c.path, tmp), c.inside) << c.path;
}

TEST(OpenedAttachmentsTest, QueuedFilesGoAndTheThreadEnds) {
  testsupport::TempDir work;
  const std::string tmp = work.path() + "/tmp/";
  std::filesystem::create_directories(tmp);
  const std::string opened = tmp + "opened.txt";
  std::ofstream(opened) << "x";
  const std::string outside = work.path() + "/kept.txt";
  std::ofstream(outside) << "x";
  opened_attachments::setPause(std::chrono::milliseconds(10));

  EXPECT_FALSE(opened_attachments::queue(outside, tmp));
  EXPECT_TRUE(opened_attachments::queue(opened, tmp));
  EXPECT_TRUE(opened_attachments::queue(tmp + "never-there.txt", tmp));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened_attachments::running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(opened_attachments::running());
  EXPECT_FALSE(std::filesystem::exists(opened));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(OpenedAttachmentsTest, HeldOpenLooksAtTheDescriptorsOfTheUsersProcesses) {
  testsupport::TempDir work;
  const std::string file = work.path() + "/held.txt";
  std::ofstream(file) << "x";
  EXPECT_FALSE(opened_attachments::heldOpen(file));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(opened_attachments::heldOpen(file));
  // Another name of the same file is the same file.
  ASSERT_EQ(::link(file.c_str(), (work.path() + "/other-name.txt").c_str()), 0);
  EXPECT_TRUE(opened_attachments::heldOpen(work.path() + "/other-name.txt"));
  ::close(fd);
  EXPECT_FALSE(opened_attachments::heldOpen(file));
  EXPECT_FALSE(opened_attachments::heldOpen(work.path() + "/missing.txt"));
}

// Waits (bounded) until the deletion thread has made `count` more passes.
bool waitForPasses(unsigned long count) {
  const unsigned long target = opened_attachments::passes() + count;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened_attachments::passes() < target && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return opened_attachments::passes() >= target;
}

TEST(OpenedAttachmentsTest, AFileHeldOpenStaysUntilItIsClosed) {
  testsupport::TempDir work;
  const std::string tmp = work.path() + "/tmp/";
  std::filesystem::create_directories(tmp);
  const std::string opened = tmp + "viewed.pdf";
  std::ofstream(opened) << "x";
  const int fd = ::open(opened.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  opened_attachments::setPause(std::chrono::milliseconds(10));
  ASSERT_TRUE(opened_attachments::queue(opened, tmp));
  ASSERT_TRUE(waitForPasses(3));
  EXPECT_TRUE(std::filesystem::exists(opened));
  EXPECT_TRUE(opened_attachments::running());
  ::close(fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened_attachments::running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(opened_attachments::running());
  EXPECT_FALSE(std::filesystem::exists(opened));
}

}  // namespace
