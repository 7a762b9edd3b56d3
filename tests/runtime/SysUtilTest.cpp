/*
 * Checks SysUtil against the machine, an in-memory registry and loopback sockets. The machine test
 * expects a CPU id of sixteen uppercase hex digits that repeats across calls, and a dated .txt
 * name. The registry fixture installs a MemoryRegistryStore before each test and removes it after,
 * so readRegistryString sees only the values set in SetUp. The TCP test opens its own listener on
 * a port the kernel chooses and expects tcpConnectTest to give 0 for a reachable host and -1
 * otherwise.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "platform/Registry.h"
#include "runtime/SysUtil.h"

namespace {

using platform::RegistryRoot;

TEST(SysUtilMachine, CpuIdAndDailyName) {
  const std::string id = SysUtil::getCpuId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{16}"))) << id;
  EXPECT_EQ(SysUtil::getCpuId(), id);
  EXPECT_TRUE(std::regex_match(SysUtil::todayTxtName(), std::regex("\\d{4}-\\d\\d-\\d\\d\\.txt")));
}

class SysUtilRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<platform::MemoryRegistryStore>();
    store->set(RegistryRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "plimo", "/opt/plimo/plimo");
    store->set(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2\\1", "ParentIdPrefix", "7&1a2b&0");
    store->set(RegistryRoot::CurrentUser, "Software\\Long", "fits", std::string(129, 'v'));
    store->set(RegistryRoot::CurrentUser, "Software\\Long", "toolong", std::string(130, 'v'));
    // 65 and 63 plain characters around one four-byte UTF-8 character make 129 characters, as many
    // as "fits", yet 132 bytes, and the test expects this value to be refused.
    store->set(RegistryRoot::CurrentUser, "Software\\Long", "astral", std::string(65, 'v') + "\xF0\x9F\x93\xA7" + std::string(63, 'v'));
    platform::setRegistry(store);
  }
  void TearDown() override { platform::setRegistry(nullptr); }
};

TEST_F(SysUtilRegistry, ReadsValuesAndLeavesOutputOnFailure) {
  std::string value = "unchanged";
  // Key and value name differ in case from the stored ones, and the read is still expected to
  // succeed.
  EXPECT_TRUE(SysUtil::readRegistryString(L"software\\microsoft\\windows\\currentversion\\run", L"PLIMO",
                                          RegistryRoot::CurrentUser, value));
  EXPECT_EQ(value, "/opt/plimo/plimo");
  EXPECT_TRUE(SysUtil::readRegistryString(L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2\\1", L"ParentIdPrefix",
                                          RegistryRoot::LocalMachine, value));
  EXPECT_EQ(value, "7&1a2b&0");

  value = "unchanged";
  // The same key and name under the other root must not be found.
  EXPECT_FALSE(SysUtil::readRegistryString(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"plimo",
                                           RegistryRoot::LocalMachine, value));
  EXPECT_FALSE(SysUtil::readRegistryString(L"Software\\Missing", L"x", RegistryRoot::CurrentUser, value));
  EXPECT_FALSE(SysUtil::readRegistryString(L"Software\\Long", L"toolong", RegistryRoot::CurrentUser, value));
  EXPECT_FALSE(SysUtil::readRegistryString(L"Software\\Long", L"astral", RegistryRoot::CurrentUser, value));
  // Each of the four failed reads leaves the output string as it was.
  EXPECT_EQ(value, "unchanged");
  EXPECT_TRUE(SysUtil::readRegistryString(L"Software\\Long", L"fits", RegistryRoot::CurrentUser, value));
  EXPECT_EQ(value.size(), 129u);
}

TEST(SysUtilTcp, ListenerRefusedAndUnknownHost) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Binding port 0 lets the kernel pick a free port; getsockname reads it back into address, and
  // length must hold the size of address on entry.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  EXPECT_EQ(SysUtil::tcpConnectTest("127.0.0.1", port), 0);
  EXPECT_EQ(SysUtil::tcpConnectTest("localhost", port), 0);
  EXPECT_EQ(SysUtil::tcpConnectTest("no-such-host.invalid", port), -1);
  EXPECT_EQ(SysUtil::tcpConnectTest("", port), -1);
  ::close(listener);

  // A port that is bound but not listening: no other program can take it meanwhile, and the
  // connection is refused, though the socket turns writable.
  const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(bound, 0);
  // address still holds the loopback address, and port 0 again asks the kernel for a fresh free
  // port.
  address.sin_port = 0;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(SysUtil::tcpConnectTest("127.0.0.1", ntohs(address.sin_port)), -1);
  ::close(bound);
}

}  // namespace
