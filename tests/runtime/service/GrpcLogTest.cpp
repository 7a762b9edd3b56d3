// gRPC's own lines reach standard error one line each, whatever a peer made them quote.
#include <gtest/gtest.h>
#include <grpc/support/log.h>

#include <string>

#include "runtime/service/RpcServer.h"
#include "support/TestSupport.h"

namespace {

TEST(GrpcLog, EachLineOfGrpcIsOneLineOnStandardError) {
  testsupport::TempDir dir;
  gpr_log_verbosity_init();  // what starting gRPC does: errors are written from then on
  tellGrpcLogOnStandardError();
  {
    testsupport::StandardErrorToFile redirect(dir / "stderr");
    gpr_log("/src/core/ext/transport/chttp2/parsing.cc", 42, GPR_LOG_SEVERITY_ERROR, "bad header %s",
            "x\r\nE1217 02:00:00.000000000 1 forged.cc:1] forged\x1b[2K");
  }
  gpr_set_log_function(nullptr);
  EXPECT_EQ(testsupport::readFile(dir / "stderr"),
            "grpc E parsing.cc:42] bad header x\\r\\nE1217 02:00:00.000000000 1 forged.cc:1] forged\\x1b[2K\n");
}

}  // namespace
