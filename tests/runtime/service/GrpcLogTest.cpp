// gRPC's own lines reach standard error one line each, whatever a peer made them quote.
#include <gtest/gtest.h>
#include <grpc/support/log.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/service/RpcServer.h"
#include "support/TestSupport.h"

namespace {

TEST(GrpcLog, EachLineOfGrpcIsOneLineOnStandardError) {
  testsupport::TempDir dir;
  gpr_log_verbosity_init();  // what starting gRPC does: errors are written from then on
  tellGrpcLogOnStandardError();
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  gpr_log("/src/core/ext/transport/chttp2/parsing.cc", 42, GPR_LOG_SEVERITY_ERROR, "bad header %s",
          "x\r\nE1217 02:00:00.000000000 1 forged.cc:1] forged\x1b[2K");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  gpr_set_log_function(nullptr);
  EXPECT_EQ(testsupport::readFile(dir / "stderr"),
            "grpc E parsing.cc:42] bad header x\\r\\nE1217 02:00:00.000000000 1 forged.cc:1] forged\\x1b[2K\n");
}

}  // namespace
