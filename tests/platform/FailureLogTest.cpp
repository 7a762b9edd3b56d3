/*
 * Checks that a failed platform call is reported as one line, "call(subjects) failed: " followed
 * by the system's text for the error, to a hook. The fixture swaps in a hook that collects lines
 * into a function-static list, clears that list before each test and puts the earlier hook back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FailureLog.h"
#include "platform/Process.h"

namespace {

std::vector<std::string>& reported() {
  static std::vector<std::string> lines;
  return lines;
}

void collect(const std::string& line) { reported().push_back(line); }

class FailureLog : public ::testing::Test {
 protected:
  void SetUp() override {
    reported().clear();
    // The hook in place is saved so that TearDown can restore it.
    previous_ = platform::setFailureLogHook(&collect);
  }
  void TearDown() override { platform::setFailureLogHook(previous_); }

  platform::FailureLogHook previous_ = nullptr;
};

TEST_F(FailureLog, LinesNameTheCallTheSubjectAndTheReason) {
  errno = EINTR;
  platform::logCallFailure("rename", "a", "b", ENOSPC);
  platform::logCallFailure("open", "/x/y", EACCES);
  EXPECT_EQ(errno, EINTR);  // the caller's errno survives the report
  EXPECT_EQ(reported(), (std::vector<std::string>{"rename(a, b) failed: No space left on device",
                                                  "open(/x/y) failed: Permission denied"}));
}

TEST_F(FailureLog, WithoutAHookNothingIsReported) {
  // A null hook turns reporting off.
  platform::setFailureLogHook(nullptr);
  platform::logCallFailure("open", "/x/y", EACCES);
  EXPECT_TRUE(reported().empty());
}

TEST_F(FailureLog, PlatformCallsReportWhyTheyFailed) {
  // spawnProcess returns the error and reports the call as posix_spawn with the program's path.
  EXPECT_EQ(platform::spawnProcess("/no/such/program", {}), ENOENT);
  EXPECT_EQ(reported(),
            std::vector<std::string>{"posix_spawn(/no/such/program) failed: No such file or directory"});
}

}  // namespace
