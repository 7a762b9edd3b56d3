#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FailureLog.h"
#include "platform/UserIdle.h"
#include "support/TestSupport.h"

namespace {

using platform::idleMillisecondsFromHint;
using platform::kIdleNotReported;

TEST(UserIdleHint, WhatTheLoginManagersHintMeans) {
  const std::uint64_t now = 1'700'000'000'000'000ull;
  struct Case {
    bool idleHint;
    std::uint64_t idleSince;
    std::int64_t idle;
  };
  const Case cases[] = {
      {true, now - 31'000'000, 31000},  // idle for 31 s
      {true, now - 30'000'000, 30000},
      {true, now - 1'500, 1},
      {false, now - 300'000'000, 0},   // active again since five minutes
      {true, 0, kIdleNotReported},     // never set: the desktop does not report idleness
      {false, 0, kIdleNotReported},
      {true, now + 5'000'000, 0},      // set after `now` (the clock went back)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleMillisecondsFromHint(c.idleHint, c.idleSince, now), c.idle) << c.idleHint << " " << c.idleSince;
  }
}

std::mutex reportedMutex;
std::vector<std::string> reportedLines;

void collect(const std::string& line) {
  std::lock_guard<std::mutex> lock(reportedMutex);
  reportedLines.push_back(line);
}

std::vector<std::string> linesContaining(const std::string& text) {
  std::lock_guard<std::mutex> lock(reportedMutex);
  std::vector<std::string> found;
  for (const std::string& line : reportedLines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each case runs in its own process under ctest; the bus address is set before any thread starts.
class UserIdleBus : public ::testing::Test {
 protected:
  void SetUp() override { previousHook_ = platform::setFailureLogHook(&collect); }
  void TearDown() override {
    platform::setFailureLogHook(previousHook_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void useBusAt(const std::string& socketPath) {
    address_ = "unix:path=" + socketPath;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  // The source's answer, which must come well within the test's deadline (a generous multiple of
  // the one-second time-out, so that load cannot fail it).
  static int ask(platform::UserIdleSource& source, std::int64_t* idle) {
    auto answer = std::async(std::launch::async, [&source, idle] { return source.idleMilliseconds(idle); });
    if (answer.wait_for(std::chrono::milliseconds(20 * platform::kLoginManagerTimeoutMs)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << 20 * platform::kLoginManagerTimeoutMs << " ms";
      std::abort();  // the pending call holds references into this frame
    }
    return answer.get();
  }

  testsupport::TempDir dir_;
  std::string address_;
  platform::FailureLogHook previousHook_ = nullptr;
};

TEST_F(UserIdleBus, WithoutASystemBusTheUserCountsAsIdle) {
  useBusAt(dir_ / "no-such-dir/system_bus_socket");
  const std::unique_ptr<platform::UserIdleSource> source = platform::makeLoginManagerIdleSource();
  std::int64_t idle = -7;
  EXPECT_EQ(ask(*source, &idle), ENOTCONN);
  EXPECT_EQ(idle, -7);
  EXPECT_EQ(ask(*source, &idle), ENOTCONN);
  EXPECT_EQ(ask(*platform::makeLoginManagerIdleSource(), &idle), ENOTCONN);

  // The call and its reason, once for the three answers.
  const std::vector<std::string> lines = linesContaining(address_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("g_dbus_connection_new_for_address_sync(" + address_ + ") failed: ", 0), 0u) << lines[0];
}

TEST_F(UserIdleBus, ABusThatDoesNotAnswerTimesOutAndIsAskedOnce) {
  // A socket whose connections wait in the backlog: the client's greeting is never read.
  const std::string socketPath = dir_ / "silent_bus_socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);
  useBusAt(socketPath);

  const std::unique_ptr<platform::UserIdleSource> source = platform::makeLoginManagerIdleSource();
  std::int64_t idle = -7;
  EXPECT_EQ(ask(*source, &idle), ETIMEDOUT);
  EXPECT_EQ(ask(*source, &idle), ETIMEDOUT);  // the failed connection stands for the source's life
  EXPECT_EQ(idle, -7);

  // One connection for both questions.
  int connections = 0;
  for (;;) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) break;
    ++connections;
    ::close(accepted);
  }
  ::close(listener);
  EXPECT_EQ(connections, 1);

  const std::vector<std::string> lines = linesContaining(address_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no answer within 1000 ms"), std::string::npos) << lines[0];
}

}  // namespace
