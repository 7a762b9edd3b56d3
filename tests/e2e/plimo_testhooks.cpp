// The core service with test hooks: an injected user name and a test-only service whose handlers
// throw, echo or crash. The end-to-end tests stage it in place of the real executable where they
// need one of these.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "plimo_test_hooks.grpc.pb.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/UserPath.h"
#include "runtime/service/PlimoMain.h"
#include "runtime/service/RpcServer.h"

namespace {

class TestHooksService : public plimotest::TestHooks::Service {
 public:
  grpc::Status Throw(grpc::ServerContext*, const plimotest::Blob*, plimotest::Blob*) override {
    return RpcExceptionGuard([]() -> grpc::Status { throw std::runtime_error("test hook"); });
  }

  grpc::Status ThrowStream(grpc::ServerContext*, const plimotest::Blob* request,
                           grpc::ServerWriter<plimotest::Blob>* writer) override {
    return RpcExceptionGuard([&]() -> grpc::Status {
      writer->Write(*request);
      throw 42;
    });
  }

  grpc::Status Echo(grpc::ServerContext*, const plimotest::Blob* request,
                    plimotest::Blob* response) override {
    return RpcExceptionGuard([&] {
      *response = *request;
      return grpc::Status::OK;
    });
  }

  grpc::Status Crash(grpc::ServerContext*, const plimotest::Blob*, plimotest::Blob*) override {
    return RpcExceptionGuard([]() -> grpc::Status {
      raise(SIGSEGV);
      return grpc::Status::OK;
    });
  }
};

// PLIMO_TEST_USER_NAME replaces the system's user name; set but empty, the name is unreadable.
bool injectedUserName(std::string& name) {
  name = std::getenv("PLIMO_TEST_USER_NAME");
  return !name.empty();
}

}  // namespace

int main(int argc, char* argv[]) {
  static TestHooksService hooks;
  addRpcServiceForTesting(&hooks);
  if (std::getenv("PLIMO_TEST_USER_NAME") != nullptr) set_user_name_query(&injectedUserName);
  _exit(PlimoMain(argc, argv));
}
