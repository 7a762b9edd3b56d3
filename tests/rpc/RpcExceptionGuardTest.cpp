#include "rpc/RpcExceptionGuard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

// Runs the test with a fresh user data directory, which holds the exception log, and a working
// directory of its own.
class RpcExceptionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    previousUserPath_ = get_user_path();
    assign_user_path(dir_.path());
  }
  void TearDown() override {
    assign_user_path(previousUserPath_);
    ASSERT_EQ(chdir(previous_), 0);
  }

  std::string exceptionLog() const { return testsupport::readFile(dir_ / "logs/GrpcException.log"); }

  testsupport::TempDir dir_;
  testsupport::TempDir work_;
  std::string previousUserPath_;
  char previous_[4096] = {0};
};

TEST_F(RpcExceptionGuardTest, HandlerStatusPassesUnchanged) {
  ASSERT_EQ(mkdir((dir_ / "logs").c_str(), 0700), 0);
  const grpc::Status ok = RpcExceptionGuard([] { return grpc::Status::OK; });
  EXPECT_TRUE(ok.ok());
  const grpc::Status notFound =
      RpcExceptionGuard([] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "none"); });
  EXPECT_EQ(notFound.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(notFound.error_message(), "none");
  EXPECT_FALSE(testsupport::pathExists(dir_ / "logs/GrpcException.log"));
}

TEST_F(RpcExceptionGuardTest, EveryKindOfExceptionBecomesUnknownAndOneLine) {
  ASSERT_EQ(mkdir((dir_ / "logs").c_str(), 0700), 0);
  const auto throwStd = []() -> grpc::Status { throw std::runtime_error("x"); };
  const auto throwInt = []() -> grpc::Status { throw 7; };
  const auto throwCode = []() -> grpc::Status { throw 0xC0000005u; };
  for (const grpc::Status& status :
       {RpcExceptionGuard(throwStd), RpcExceptionGuard(throwInt), RpcExceptionGuard(throwCode)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "Unexpected error in RPC handling");
    EXPECT_TRUE(status.error_details().empty());
  }
  const std::string line = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d : GRPC Exception ! \r\n";
  EXPECT_TRUE(std::regex_match(exceptionLog(), std::regex("(" + line + "){3}")));
}

TEST_F(RpcExceptionGuardTest, WithoutLogsFolderNothingIsCreated) {
  const grpc::Status status = RpcExceptionGuard([]() -> grpc::Status { throw 1; });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(testsupport::pathExists(dir_ / "logs"));
  EXPECT_FALSE(testsupport::pathExists(work_ / "logs"));
}

// The working directory is the installation, which may be shared or read-only: a "logs" folder
// there gets nothing.
TEST_F(RpcExceptionGuardTest, TheLineGoesToTheUserDataDirectoryNotTheWorkingDirectory) {
  ASSERT_EQ(mkdir((dir_ / "logs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((work_ / "logs").c_str(), 0700), 0);
  RpcExceptionGuard([]() -> grpc::Status { throw 1; });
  EXPECT_FALSE(testsupport::pathExists(work_ / "logs/GrpcException.log"));
  EXPECT_TRUE(testsupport::pathExists(dir_ / "logs/GrpcException.log"));
}

}  // namespace
