// What the key server keeps of its requests, and how it goes on when it runs out of descriptors.
#include "FerrixTestSupport.h"
#include "ferrix/KeyServer.h"
#include "ferrix/Wire.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

long sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// A connected socket to the server, or -1.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the raw text and gives the reply line, or "(no reply)".
std::string ask(std::uint16_t port, const std::string& text, int timeoutMs = 10000) {
  const int fd = connectTo(port);
  if (fd < 0) return "(no connection)";
  std::string line;
  const bool answered = ferrix::sendAll(fd, text, timeoutMs) == ferrix::IoStatus::Ok &&
                        ferrix::readLine(fd, line, timeoutMs) == ferrix::IoStatus::Ok;
  ::close(fd);
  return answered ? line : "(no reply)";
}

class KeyServerLimits : public ferrixtest::InProcessKeyServerTest {
 protected:
  std::string logPath() const { return dir_ / "server/requests.log"; }
};

TEST_F(KeyServerLimits, PasswordsTokensAndCodesAreMaskedInAPrivateLog) {
  // A log left readable by an older run is made private on the next write.
  testsupport::writeFile(logPath(), "");
  ASSERT_EQ(0, ::chmod(logPath().c_str(), 0644));

  ASSERT_EQ("+OK", server_->handle("REGISTER ann@example.com pass-1 r"));
  const std::string verification = server_->lastCode("ann@example.com");
  ASSERT_EQ(0u, server_->handle("ACTIVATE ann@example.com pass-1 " + verification).rfind("+OK ", 0));
  ASSERT_EQ(0u, server_->handle("TWOFACTOR ann@example.com pass-1 1 client").rfind("+OK ", 0));
  const std::string factor = server_->lastCode("ann@example.com");
  const std::string tokenReply = server_->handle("TOKEN ann@example.com pass-1 " + factor + " 1");
  ASSERT_EQ(0u, tokenReply.rfind("+OK ", 0));
  const std::string token = tokenReply.substr(4);
  ASSERT_EQ(0u, server_->handle("GETKEYTOKEN ann@example.com " + token).rfind("+OK ", 0));
  ASSERT_EQ(0u, server_->handle("PASSWD ann@example.com pass-1 pass-2").rfind("+OK", 0));

  const std::vector<std::string> expected = {
      "REGISTER ann@example.com *** r",      "ACTIVATE ann@example.com *** ***",
      "TWOFACTOR ann@example.com *** 1 client", "TOKEN ann@example.com *** *** 1",
      "GETKEYTOKEN ann@example.com ***",     "PASSWD ann@example.com *** ***"};
  EXPECT_EQ(expected, server_->requestLog());
  const std::string file = testsupport::readFile(logPath());
  for (const std::string& secret : {std::string("pass-1"), std::string("pass-2"), verification, factor, token}) {
    EXPECT_EQ(std::string::npos, file.find(secret)) << secret << " in\n" << file;
  }
  EXPECT_NE(std::string::npos, file.find("TOKEN ann@example.com *** *** 1 -> +OK\n"));
  EXPECT_EQ(0600u, modeOf(logPath()));
}

TEST_F(KeyServerLimits, NewLogIsCreatedPrivate) {
  ASSERT_EQ(0u, ask(server_->port(), "STATUS nobody@example.com\r\n").rfind("-ERR 20020 ", 0));
  EXPECT_EQ(0600u, modeOf(logPath()));
}

TEST_F(KeyServerLimits, OverlongRequestsAreRefusedUnread) {
  const std::string huge(1 << 20, 'A');
  for (int i = 0; i < 20; ++i) {
    // The server answers and closes after the first 16 KiB: the rest of the line, still on its way,
    // may make the connection reset before the answer is read.
    const std::string reply = ask(server_->port(), "STATUS " + huge + "\r\n");
    EXPECT_TRUE(reply.rfind("-ERR 20026 ", 0) == 0 || reply == "(no reply)") << reply;
  }
  const std::vector<std::string> log = server_->requestLog();
  ASSERT_EQ(20u, log.size());
  EXPECT_EQ("(request longer than 16384 bytes) -> -ERR 20026", log[0]);
  EXPECT_LT(sizeOf(logPath()), 20 * 100);
  // Just under the limit is a request like any other, logged in part.
  const std::string longest = "STATUS " + std::string(ferrix::KeyServer::kMaxRequestLength - 7, 'b');
  EXPECT_EQ(0u, ask(server_->port(), longest + "\r\n").rfind("-ERR 20020 ", 0));
  EXPECT_EQ("STATUS " + std::string(ferrix::KeyServer::kMaxLoggedRequest - 7, 'b') + "... (16384 bytes)",
            server_->requestLog().back());
}

TEST_F(KeyServerLimits, KeptRequestsAndTheLogFileAreBounded) {
  const std::string word(2000, 'c');
  const std::size_t requests = ferrix::KeyServer::kKeptRequests + 1200;
  for (std::size_t i = 0; i < requests; ++i) {
    ASSERT_EQ(0u, server_->handle("STATUS " + std::to_string(i) + word).rfind("-ERR 20020 ", 0));
  }
  const std::vector<std::string> log = server_->requestLog();
  ASSERT_EQ(ferrix::KeyServer::kKeptRequests, log.size());
  EXPECT_EQ(0u, log.back().rfind("STATUS " + std::to_string(requests - 1), 0));
  for (const std::string& line : log) EXPECT_LE(line.size(), ferrix::KeyServer::kMaxLoggedRequest + 32);
  const long entry = static_cast<long>(log.back().size()) + 20;
  EXPECT_LE(sizeOf(logPath()), ferrix::KeyServer::kMaxRequestLogBytes + entry);
  EXPECT_GE(sizeOf(logPath() + ".1"), ferrix::KeyServer::kMaxRequestLogBytes);
  EXPECT_LE(sizeOf(logPath() + ".1"), ferrix::KeyServer::kMaxRequestLogBytes + entry);
  EXPECT_EQ(0600u, modeOf(logPath() + ".1"));
}

// Restores the process's descriptor limit.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

int highestOpenDescriptor() {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  return probe;
}

TEST_F(KeyServerLimits, AcceptGoesOnOnceDescriptorsAreFreeAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (UBSan probes memory through a pipe): with none
  // left they report false errors. The release build runs this case.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers use themselves";
#endif
  std::vector<int> clients;
  {
    // A little room above what the process holds: the clients' and the server's ends take it all.
    DescriptorLimit limit(static_cast<rlim_t>(highestOpenDescriptor() + 16));
    ASSERT_TRUE(limit.ok());
    for (;;) {
      const int fd = connectTo(server_->port());
      if (fd < 0) break;
      clients.push_back(fd);
    }
    ASSERT_GE(clients.size(), 4u);
    // The connections made last wait in the queue while accept fails for want of descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : clients) ::close(fd);
  }
  EXPECT_EQ(0u, ask(server_->port(), "STATUS nobody@example.com\r\n").rfind("-ERR 20020 ", 0));
  EXPECT_EQ(0u, ask(server_->port(), "PARAMS\r\n").rfind("+OK KGC-", 0));
}

}  // namespace
