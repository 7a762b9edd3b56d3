#include "rpc/RpcExceptionGuard.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "json_interface.grpc.pb.h"
#include "platform/TcpPeer.h"
#include "rpc/LoopbackAcceptor.h"
#include "runtime/UserPath.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t kNobodyUid = 65534;

platform::LoopbackListenAddress listenAddress(const std::string& text) {
  return *platform::parseLoopbackListenAddress(text, nullptr);
}

// A real server on loopback, its connections handed over by the acceptor as in the service, whose one
// rpc runs the handler named by the request inside the guard.
class GuardedService final : public GRPC::json_interface::Service {
 public:
  grpc::Status CallJsonFunc(grpc::ServerContext* context, const GRPC::json_input_parameter* request,
                            GRPC::json_result*) override {
    const auto handler = handlers.find(request->func_name());
    return RpcExceptionGuard(context, [&]() -> grpc::Status {
      ++ran;
      return handler == handlers.end() ? grpc::Status::OK : handler->second();
    });
  }

  std::map<std::string, std::function<grpc::Status()>> handlers;
  std::atomic<int> ran{0};
};

// Runs the test with a fresh user data directory, which holds the exception log, and a working
// directory of its own.
class RpcExceptionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Debian's gRPC and Abseil are not built for the thread sanitizer, which reports their own
    // internal locking of a real server as races; the guard itself has no threads of its own.
    GTEST_SKIP() << "a real gRPC server under the thread sanitizer";
#endif
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    previousUserPath_ = get_user_path();
    assign_user_path(dir_.path());
    service_.handlers = {
        {"ok", [] { return grpc::Status::OK; }},
        {"notFound", [] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "none"); }},
        {"throwStd", []() -> grpc::Status { throw std::runtime_error("x"); }},
        {"throwInt", []() -> grpc::Status { throw 7; }},
        {"throwCode", []() -> grpc::Status { throw 0xC0000005u; }},
    };
    platform::LoopbackListenAddress any = listenAddress("127.0.0.1:1");
    any.port = 0;
    std::string why;
    acceptor_ = rpc_transport::LoopbackAcceptor::listen(any, &why);
    ASSERT_TRUE(acceptor_ != nullptr) << why;
    port_ = static_cast<int>(acceptor_->port());
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    serving_ = std::thread([this] { acceptor_->serve(*server_); });
    address_ = "127.0.0.1:" + std::to_string(port_);
    rpc_guard::setServedAddress(listenAddress(address_));
    stub_ = GRPC::json_interface::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (previous_[0] == '\0') return;  // skipped before anything was changed
    if (acceptor_) acceptor_->stop();
    if (serving_.joinable()) serving_.join();
    if (server_) server_->Shutdown();
    assign_user_path(previousUserPath_);
    ASSERT_EQ(chdir(previous_), 0);
  }

  grpc::Status call(const std::string& name) {
    grpc::ClientContext context;
    GRPC::json_input_parameter request;
    request.set_func_name(name);
    GRPC::json_result response;
    return stub_->CallJsonFunc(&context, request, &response);
  }

  std::string exceptionLog() const { return testsupport::readFile(dir_ / "logs/GrpcException.log"); }

  testsupport::TempDir dir_;
  testsupport::TempDir work_;
  std::string previousUserPath_;
  char previous_[4096] = {0};
  GuardedService service_;
  std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::thread serving_;
  int port_ = 0;
  std::string address_;
  std::unique_ptr<GRPC::json_interface::Stub> stub_;
};

TEST_F(RpcExceptionGuardTest, HandlerStatusPassesUnchanged) {
  ASSERT_EQ(mkdir((dir_ / "logs").c_str(), 0700), 0);
  EXPECT_TRUE(call("ok").ok());
  const grpc::Status notFound = call("notFound");
  EXPECT_EQ(notFound.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(notFound.error_message(), "none");
  EXPECT_FALSE(testsupport::pathExists(dir_ / "logs/GrpcException.log"));
}

TEST_F(RpcExceptionGuardTest, EveryKindOfExceptionBecomesUnknownAndOneLine) {
  ASSERT_EQ(mkdir((dir_ / "logs").c_str(), 0700), 0);
  for (const char* name : {"throwStd", "throwInt", "throwCode"}) {
    const grpc::Status status = call(name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "Unexpected error in RPC handling");
    EXPECT_TRUE(status.error_details().empty());
  }
  const std::string line = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d : GRPC Exception ! \r\n";
  EXPECT_TRUE(std::regex_match(exceptionLog(), std::regex("(" + line + "){3}")));
}

TEST_F(RpcExceptionGuardTest, WithoutLogsFolderNothingIsCreated) {
  const grpc::Status status = call("throwInt");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(testsupport::pathExists(dir_ / "logs"));
  EXPECT_FALSE(testsupport::pathExists(work_ / "logs"));
}

// The working directory is the installation, which may be shared or read-only: a "logs" folder
// there gets nothing.
TEST_F(RpcExceptionGuardTest, TheLineGoesToTheUserDataDirectoryNotTheWorkingDirectory) {
  ASSERT_EQ(mkdir((dir_ / "logs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((work_ / "logs").c_str(), 0700), 0);
  EXPECT_EQ(call("throwInt").error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(testsupport::pathExists(work_ / "logs/GrpcException.log"));
  EXPECT_TRUE(testsupport::pathExists(dir_ / "logs/GrpcException.log"));
}

TEST_F(RpcExceptionGuardTest, ACallerNotConnectedToTheServedAddressIsRefusedAndNothingRuns) {
  // The caller's socket is connected to this server, not to the address the guard serves.
  rpc_guard::setServedAddress(listenAddress("127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1)));
  for (const char* name : {"ok", "throwInt"}) {
    const grpc::Status status = call(name);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "the caller is not a process of this service's user");
  }
  EXPECT_EQ(service_.ran.load(), 0);
  rpc_guard::setServedAddress(listenAddress(address_));
  EXPECT_TRUE(call("ok").ok());
  EXPECT_EQ(service_.ran.load(), 1);
}

TEST(CallerUserTest, PeersThatAreNoHandedOverConnectionAreRefused) {
  rpc_guard::setServedAddress(listenAddress("127.0.0.1:9"));
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const std::string peers[] = {
      "",      "unix:/tmp/plimo.sock", "ipv4:127.0.0.1:1", "ipv4:10.0.0.1:5000", "garbage", "fd:", "fd:-1", "fd:1x",
      "fd:99999", "fd:12345678901", "fd: 1", "FD:1",
      "fd:" + std::to_string(pipeEnds[0])};  // a descriptor, but no socket
  for (const std::string& peer : peers) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(rpc_guard::callerIsServiceUser(peer));
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

// A plain listener stands for the acceptor, its accepted sockets for the connections the server was
// handed: whose socket is at the other end decides.
TEST(CallerUserTest, OnlyTheServiceUsersSocketIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  rpc_guard::setServedAddress(listenAddress("127.0.0.1:" + std::to_string(ntohs(address.sin_port))));

  // The same user's connection, then another user's.
  const auto connectedPort = [&address](int fd) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 0;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 ? int{ntohs(local.sin_port)} : 0;
  };
  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int ownPort = connectedPort(own);
  ASSERT_NE(ownPort, 0);
  const int ownAccepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(ownAccepted, 0);
  EXPECT_TRUE(rpc_guard::callerIsServiceUser("fd:" + std::to_string(ownAccepted)));
  // A connection the server accepted itself would be named by its address: never served, even the
  // own user's, as the server has no listening port of its own.
  EXPECT_FALSE(rpc_guard::callerIsServiceUser("ipv4:127.0.0.1:" + std::to_string(ownPort)));
  // The caller's own end is no connection to the served address.
  EXPECT_FALSE(rpc_guard::callerIsServiceUser("fd:" + std::to_string(own)));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int port = 0;
    if (::setgid(kNobodyUid) == 0 && ::setuid(kNobodyUid) == 0) {
      port = connectedPort(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  int foreignPort = 0;
  ASSERT_EQ(::read(report[0], &foreignPort, sizeof foreignPort), static_cast<ssize_t>(sizeof foreignPort));
  ASSERT_NE(foreignPort, 0);
  const int foreignAccepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(foreignAccepted, 0);
  EXPECT_FALSE(rpc_guard::callerIsServiceUser("fd:" + std::to_string(foreignAccepted)));
  EXPECT_TRUE(rpc_guard::callerIsServiceUser("fd:" + std::to_string(ownAccepted)));
  ::close(foreignAccepted);
  ::close(ownAccepted);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(report[0]);
  ::close(report[1]);
  ::close(own);
  ::close(listener);
}

}  // namespace
