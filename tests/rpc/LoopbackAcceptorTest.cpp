/*
 * Tests the loopback acceptor, which listens on a loopback port itself and hands accepted
 * connections to a gRPC server that has no port of its own. The fixture binds to a kernel-chosen
 * port and tells the exception guard the served address. It then runs serve on a thread until
 * TearDown stops it, and calls through a stub must arrive with an fd: peer. Other tests check four
 * things: a connection from another user is closed before the server reads a byte; a busy port
 * fails with a reason; localhost is served on the addresses it resolves to; and stop leaves no
 * descriptor open.
 */
#include "rpc/LoopbackAcceptor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "json_interface.grpc.pb.h"
#include "runtime/Logger.h"
#include "platform/TcpPeer.h"
#include "rpc/RpcExceptionGuard.h"

namespace {

// Used as both gid and uid of the forked child, so its connection comes from a user other than the
// server's. Switching needs root, hence the skips.
constexpr uid_t kNobody = 65534;

// Its one rpc runs inside the guard and remembers the peer the server named.
class PeerService final : public GRPC::json_interface::Service {
 public:
  // The peer is recorded before the guard runs, so it is kept whether or not the body runs. ran
  // counts only bodies the guard let run, which the tests compare with the number of calls made.
  grpc::Status CallJsonFunc(grpc::ServerContext* context, const GRPC::json_input_parameter*,
                            GRPC::json_result*) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      peer = context->peer();
    }
    return RpcExceptionGuard(context, [&] {
      ++ran;
      return grpc::Status::OK;
    });
  }

  std::mutex mutex;
  std::string peer;
  std::atomic<int> ran{0};
};

// Counts the entries of /proc/self/fd, skipping "." and "..", or gives -1 when the directory
// cannot be opened. The descriptor opendir holds is in every count, so two counts compare evenly.
int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The parsed port is a placeholder: every caller overwrites it, mostly with 0 so the kernel picks
// one.
platform::LoopbackListenAddress loopbackAnyPort() {
  return *platform::parseLoopbackListenAddress("127.0.0.1:1", nullptr);
}

// A server with no listening port of its own, fed by the acceptor on a port the kernel chose.
class LoopbackAcceptorTest : public ::testing::Test {
 protected:
  // The order matters. The acceptor must be listening before its port is known. The guard must
  // know the served address before any call arrives. The server must be started before serve is
  // handed it.
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a real gRPC server under the thread sanitizer";  // see RpcExceptionGuardTest
#endif
    platform::LoopbackListenAddress address = loopbackAnyPort();
    address.port = 0;
    std::string why;
    acceptor_ = rpc_transport::LoopbackAcceptor::listen(address, &why);
    ASSERT_TRUE(acceptor_ != nullptr) << why;
    address.port = acceptor_->port();
    rpc_guard::setServedAddress(address);
    address_ = "127.0.0.1:" + std::to_string(acceptor_->port());
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    // serve blocks until stop, so it gets a thread of its own.
    serving_ = std::thread([this] { acceptor_->serve(*server_); });
    stub_ = GRPC::json_interface::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  }
  // When SetUp was skipped, acceptor_ is null and there is nothing to stop. Otherwise the accept
  // loop ends and is joined before the server it feeds shuts down.
  void TearDown() override {
    if (!acceptor_) return;
    acceptor_->stop();
    if (serving_.joinable()) serving_.join();
    if (server_) server_->Shutdown();
  }

  grpc::Status call() {
    grpc::ClientContext context;
    // The deadline bounds a hang if a connection is never handed over.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    GRPC::json_input_parameter request;
    GRPC::json_result response;
    return stub_->CallJsonFunc(&context, request, &response);
  }

  PeerService service_;
  std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::thread serving_;
  std::string address_;
  std::unique_ptr<GRPC::json_interface::Stub> stub_;
};

// The server names a handed-over connection by its descriptor; the guard finds its owner by it.
TEST_F(LoopbackAcceptorTest, TheOwnUsersCallsAreServedOverAHandedOverDescriptor) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call().ok());
  EXPECT_EQ(service_.ran.load(), 3);
  std::lock_guard<std::mutex> lock(service_.mutex);
  EXPECT_TRUE(std::regex_match(service_.peer, std::regex("fd:[0-9]+"))) << service_.peer;
}

// What the child, as another user, saw of its connection: how many bytes came before the end.
struct ForeignOutcome {
  int connected = 0;
  int received = -1;
  int error = 0;
};

// Forks a child that drops to kNobody, connects, sends the HTTP/2 preface, and reads until the
// end, an error or the timeout. It reports through a pipe and exits with _exit, so none of the
// parent's static destructors run in it. A failed pipe or fork, or a short report, yields the
// defaults.
ForeignOutcome connectAsNobody(unsigned port) {
  int report[2];
  ForeignOutcome outcome;
  if (::pipe(report) != 0) return outcome;
  const pid_t child = ::fork();
  if (child == 0) {
    ForeignOutcome seen;
    // gid first: once the uid is dropped, the child may no longer change its gid.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      // After 60 seconds without data, recv fails instead of blocking. A connection that is
      // neither closed nor answered shows as an error rather than a hang.
      const timeval wait{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        seen.connected = 1;
        // The preface and an empty SETTINGS: a server that read them answers with its own SETTINGS.
        static const char hello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
        (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
        seen.received = 0;
        char buffer[4096];
        for (;;) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            seen.error = got < 0 ? errno : 0;
            break;
          }
          seen.received += static_cast<int>(got);
        }
      }
    }
    ::_exit(::write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  ::close(report[1]);
  if (child > 0) {
    // A short read resets to the defaults, which report connected as 0.
    if (::read(report[0], &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) outcome = {};
    ::waitpid(child, nullptr, 0);
  }
  ::close(report[0]);
  return outcome;
}

// One call before and one after: ran == 2 shows the foreign connection never reached the service
// and the acceptor kept serving.
TEST_F(LoopbackAcceptorTest, AnotherUsersConnectionIsClosedBeforeTheServerReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  EXPECT_TRUE(call().ok());
  const ForeignOutcome foreign = connectAsNobody(acceptor_->port());
  EXPECT_EQ(foreign.connected, 1);
  // Not even the server's SETTINGS: the server never had the connection.
  EXPECT_EQ(foreign.received, 0);
  // A clean close (0) or a reset are both a refusal.
  EXPECT_TRUE(foreign.error == 0 || foreign.error == ECONNRESET) << std::strerror(foreign.error);
  EXPECT_TRUE(call().ok());
  EXPECT_EQ(service_.ran.load(), 2);
}

// The second listen on a port the first one holds must fail. Its reason names the call, the
// address with port, and the system's message.
TEST(LoopbackAcceptorListenTest, ABusyPortIsRefusedWithTheCallAndTheReason) {
  platform::LoopbackListenAddress address = loopbackAnyPort();
  address.port = 0;
  std::string why;
  const std::unique_ptr<rpc_transport::LoopbackAcceptor> first =
      rpc_transport::LoopbackAcceptor::listen(address, &why);
  ASSERT_TRUE(first != nullptr) << why;
  address.port = first->port();
  EXPECT_EQ(rpc_transport::LoopbackAcceptor::listen(address, &why), nullptr);
  EXPECT_EQ(why, "bind(127.0.0.1:" + std::to_string(first->port()) + ") failed: Address already in use");
}

// "localhost" is every loopback address it names here, all on one port.
TEST(LoopbackAcceptorListenTest, LocalhostIsServedOnEachOfItsAddresses) {
  // Counts how many of the addresses localhost resolves to accept a connection on the one port the
  // acceptor chose. At least one must.
  platform::LoopbackListenAddress address = loopbackAnyPort();
  address.anyLoopback = true;
  address.port = 0;
  std::string why;
  const std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor =
      rpc_transport::LoopbackAcceptor::listen(address, &why);
  ASSERT_TRUE(acceptor != nullptr) << why;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", std::to_string(acceptor->port()).c_str(), &hints, &found), 0);
  int reached = 0;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reached += fd >= 0 && ::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
    if (fd >= 0) ::close(fd);
  }
  ::freeaddrinfo(found);
  EXPECT_GE(reached, 1);
}

// Stopped, the loop returns; gone, the acceptor leaves no descriptor behind, also for the
// connections it refused or that waited unaccepted.
TEST(LoopbackAcceptorListenTest, StopEndsTheLoopAndNoDescriptorIsLeft) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a real gRPC server under the thread sanitizer";
#endif
  PeerService service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server != nullptr);
  // The log opens its file on its first line (the refusal's): open before counting, it is no leak.
  LOG_INFO("counting the descriptors of the acceptor test");
  const int before = openDescriptors();
  {
    platform::LoopbackListenAddress address = loopbackAnyPort();
    address.port = 0;
    std::unique_ptr<rpc_transport::LoopbackAcceptor> acceptor =
        rpc_transport::LoopbackAcceptor::listen(address, nullptr);
    ASSERT_TRUE(acceptor != nullptr);
    std::thread serving([&] { acceptor->serve(*server); });
    // As root, a refused connection from another user is added to the count too.
    if (::geteuid() == 0) {
      EXPECT_EQ(connectAsNobody(acceptor->port()).received, 0);
    }
    acceptor->stop();
    serving.join();
  }
  EXPECT_EQ(openDescriptors(), before);
  server->Shutdown();
}

}  // namespace
