// Opened temporary attachments: only files inside the temporary folder are taken, and each goes once
// it can be deleted (a file already gone counts as deleted).
#include <gtest/gtest.h>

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

}  // namespace
