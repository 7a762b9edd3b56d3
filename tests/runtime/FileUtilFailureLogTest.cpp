/*
 * Checks that a failed call of the file layer lands in the log as one line naming the system call,
 * the path or paths and the error text, while a missing file read by readWholeFile leaves no line.
 * The log is pointed at a temporary folder before the failure log is installed, once for the
 * suite. Each test causes one failure in its own temporary folder, then searches the log text for
 * the line that starts with the expected call.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/RuntimeTestLog.h"
#include "support/TestSupport.h"

namespace {

// A failed call of the file layer reaches the service's log as one line naming the call, the path
// and the reason.
class FileUtilFailureLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::useTemporaryLogFolder();
    Logger::installFailureLog();
  }

  // The text of the log line that holds `start`, from `start` to the record's call-site suffix.
  static std::string logLine(const std::string& start) {
    const std::string log = testsupport::logText();
    // rfind takes the last match, so in the one log the whole suite shares, the current test's
    // line wins over an older line with the same start.
    const std::size_t at = log.rfind(start);
    // On no match the whole log is returned as the line, so the failing expectation prints what
    // was actually logged.
    if (at == std::string::npos) return "(no line with " + start + " in:\n" + log + ")";
    // The line ends at the first tab or newline after `start`, e.g. "open(/t/absent) failed: No
    // such file or directory" before its tab; with neither, find_first_of gives npos and substr
    // keeps the rest of the log.
    return log.substr(at, log.find_first_of("\t\n", at) - at);
  }

  testsupport::TempDir dir_;
};

TEST_F(FileUtilFailureLog, FailedRenameNamesBothPathsAndTheReason) {
  const std::string target = dir_ / "sub";
  std::filesystem::create_directories(target + "/inner");
  EXPECT_FALSE(FileUtil::writeFileAtomic(target, "x"));
  const std::string line = logLine("rename(" + target + ".tmp");
  EXPECT_NE(line.find(", " + target + ") failed: Is a directory"), std::string::npos) << line;
}

TEST_F(FileUtilFailureLog, FailedOpenNamesThePathAndTheReason) {
  const std::string target = dir_ / "missing/folder.ini";
  EXPECT_FALSE(FileUtil::writeFileAtomic(target, "x"));
  const std::string line = logLine("open(" + target + ".tmp");
  EXPECT_NE(line.find(") failed: No such file or directory"), std::string::npos) << line;

  EXPECT_FALSE(FileUtil::copyFile(dir_ / "absent", dir_ / "copy"));
  EXPECT_EQ(logLine("open(" + (dir_ / "absent") + ")"),
            "open(" + (dir_ / "absent") + ") failed: No such file or directory");
}

TEST_F(FileUtilFailureLog, FailedWriteNamesThePathAndTheReason) {
  constexpr rlim_t kRoom = 1 << 20;  // for the log to grow, not for the new file
  const std::string target = dir_ / "big.bin";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // The size limit is the current log size plus 1 MiB, so the log can still take the failure line
  // but the 2 MiB file cannot be written.
  small.rlim_cur = testsupport::logText().size() + kRoom;
  // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which by default ends the process; ignored, the
  // write fails with EFBIG ("File too large") instead.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = FileUtil::writeFileAtomic(target, std::string(2 * kRoom, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  const std::string line = logLine("write(" + target + ".tmp");
  EXPECT_NE(line.find(") failed: File too large"), std::string::npos) << line;
}

TEST_F(FileUtilFailureLog, AMissingFileIsAnAnswerNotAFailure) {
  const std::string path = dir_ / "not-yet";
  std::string out;
  EXPECT_FALSE(FileUtil::readWholeFile(path, out));
  EXPECT_EQ(testsupport::logText().find(path), std::string::npos);
}

}  // namespace
