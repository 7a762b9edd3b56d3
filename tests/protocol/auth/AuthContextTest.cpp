// The library's settings record: defaults, server and user settings, the bound-user list, and its
// use by several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "protocol/auth/AuthContext.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthReply.h"
#include "protocol/auth/AuthResponse.h"
#include "protocol/auth/plimoauth.h"
#include "support/TestSupport.h"

namespace {

using namespace plimoauth;

// Every case here starts from reset() of the shared singleton, so settings left by an earlier case
// cannot leak in.
class AuthContextTest : public ::testing::Test {
 protected:
  void SetUp() override { AuthContext::getInstance().reset(); }
};

// setServer rejects an empty host or name with kErrMissingArgument and leaves host empty. On
// success it returns 1 and stores the values as given: the third argument goes into number and the
// fourth into port, so 0 replaces the default 110.
TEST_F(AuthContextTest, DefaultsAndServerSettings) {
  AuthContext& context = AuthContext::getInstance();
  AuthSettings settings = context.snapshot();
  EXPECT_EQ(110, settings.port);
  EXPECT_EQ(995, settings.sslPort);
  EXPECT_EQ(5, settings.timeoutSeconds);
  EXPECT_EQ(3000, settings.number);
  EXPECT_EQ(kErrMissingArgument, context.setServer("host", "", 1, 2, 3));
  EXPECT_EQ(kErrMissingArgument, context.setServer("", "name", 1, 2, 3));
  EXPECT_EQ("", context.snapshot().host);
  EXPECT_EQ(1, context.setServer("host", "name", 7, 0, 0));
  settings = context.snapshot();
  EXPECT_EQ("host", settings.host);
  EXPECT_EQ(0, settings.port);
  EXPECT_EQ(7, settings.number);
}

// Null pointers skip their places. The six-port setter changes only the first six places, so the
// eighth keeps the 8 set by the eight-port setter.
TEST_F(AuthContextTest, LocalPortsSkipAbsentPlaces) {
  int first = -1;
  int eighth = -1;
  EXPECT_EQ(1, getLocalPorts(&first, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, first);
  EXPECT_EQ(1, setDefaultLocalPortsEx(1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(1, getLocalPortsEx(&first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &eighth));
  EXPECT_EQ(1, first);
  EXPECT_EQ(8, eighth);
  EXPECT_EQ(1, setDefaultLocalPorts(9, 2, 3, 4, 5, 6));
  EXPECT_EQ(1, getLocalPortsEx(&first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &eighth));
  EXPECT_EQ(9, first);
  EXPECT_EQ(8, eighth);
}

// A non-empty user sets the client id from makeClientId, while an empty one falls back to the
// machine id. A 65-character user is refused with kErrUserTooLong, yet the bound list "bob;" is
// still taken. A 64-character user is accepted, and an empty list argument leaves "bob;" in place.
TEST_F(AuthContextTest, UserSetsTheClientId) {
  AuthContext& context = AuthContext::getInstance();
  EXPECT_EQ(1, context.setAuthData("alice", ""));
  EXPECT_EQ(makeClientId("alice"), context.clientId());
  EXPECT_EQ(1, context.setAuthData("", ""));
  EXPECT_EQ(getMachineClientId(), context.clientId());
  EXPECT_EQ(kErrUserTooLong, context.setAuthData(std::string(65, 'u'), "bob;"));
  EXPECT_EQ("bob;", context.boundUsers());
  EXPECT_EQ(getMachineClientId(), context.clientId());
  EXPECT_EQ(1, context.setAuthData(std::string(64, 'u'), ""));
  EXPECT_EQ("bob;", context.boundUsers());
}

// Adding a user twice keeps a single entry. Each entry ends in ';', and removing the last one
// leaves the empty string.
TEST_F(AuthContextTest, BoundUserList) {
  AuthContext& context = AuthContext::getInstance();
  context.addBoundUser("a@x");
  context.addBoundUser("a@x");
  context.addBoundUser("b@x");
  EXPECT_EQ("a@x;b@x;", context.boundUsers());
  context.removeBoundUser("a@x");
  EXPECT_EQ("b@x;", context.boundUsers());
  context.removeBoundUser("b@x");
  EXPECT_EQ("", context.boundUsers());
}

// Eight threads mix setting a user, clearing it and editing the bound list. Each snapshot must
// hold a full-length client id. No end state is checked, because the interleaving decides it.
TEST_F(AuthContextTest, ParallelSetAuthData) {
  AuthContext& context = AuthContext::getInstance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&context, t] {
      const std::string user = "user" + std::to_string(t) + "@example.test";
      for (int i = 0; i < 50; ++i) {
        context.setAuthData(t % 2 == 0 ? user : "", user + ";");
        context.addBoundUser(user);
        const AuthSettings settings = context.snapshot();
        EXPECT_EQ(kClientIdLength, settings.clientId.size());
        context.removeBoundUser(user);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The default log name is relative, so the case moves into a temporary directory first. Each call
// adds one line ending in CRLF. A CR LF inside a message is written as backslash-r backslash-n, so
// it cannot split the entry.
TEST_F(AuthContextTest, AuthLogLines) {
  testsupport::TempDir dir;
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  writeAuthLog("GMCryptSignHash failed");
  writeAuthLog("GMCryptHashInit failed");
  writeAuthLog("LoginLocalDeviceMulti key\r\nGMCryptSignHash forged failed: 0");
  EXPECT_EQ("GMCryptSignHash failed\r\nGMCryptHashInit failed\r\n"
            "LoginLocalDeviceMulti key\\r\\nGMCryptSignHash forged failed: 0\r\n",
            testsupport::readFile(dir / "auth.log"));
  ASSERT_EQ(0, ::chdir(previous));
}

// After setAuthLogPath the file appears only at the given path, with mode 0600. When that path is
// a symbolic link, writing leaves the link's target unchanged. Restoring "auth.log" and the
// working directory keeps later cases unaffected.
TEST_F(AuthContextTest, AuthLogGoesWhereTheProgramSaysAndNeverThroughALink) {
  testsupport::TempDir work;
  testsupport::TempDir logs;
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
  ASSERT_EQ(0, ::chdir(work.path().c_str()));
  setAuthLogPath(logs / "auth.log");
  writeAuthLog("GMCryptSignHash failed");
  EXPECT_EQ("GMCryptSignHash failed\r\n", testsupport::readFile(logs / "auth.log"));
  EXPECT_FALSE(testsupport::pathExists(work / "auth.log"));
  struct stat info {};
  ASSERT_EQ(0, ::stat((logs / "auth.log").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  // A link in its place is not written through.
  testsupport::writeFile(work / "victim", "keep");
  ASSERT_EQ(0, ::symlink((work / "victim").c_str(), (logs / "linked.log").c_str()));
  setAuthLogPath(logs / "linked.log");
  writeAuthLog("GMCryptHashInit failed");
  EXPECT_EQ("keep", testsupport::readFile(work / "victim"));
  setAuthLogPath("auth.log");
  ASSERT_EQ(0, ::chdir(previous));
}

}  // namespace

namespace {

// These cases use the singleton without the fixture's reset. initAuthentication refuses an empty
// or null directory. Given a directory, it returns 0 and creates an engine with a positive handle
// that the context owns, whereas initAuthenticationEx(77) adopts handle 77 without owning it.
TEST(AuthEngineSetUp, OwnEngineAndLentEngine) {
  testsupport::TempDir dir;
  AuthContext& context = AuthContext::getInstance();
  EXPECT_EQ(kErrMissingArgument, initAuthentication(""));
  EXPECT_EQ(kErrMissingArgument, initAuthentication(nullptr));
  EXPECT_EQ(0, initAuthentication(dir.path().c_str()));
  EXPECT_GT(context.engine(), 0);
  EXPECT_TRUE(context.ownsEngine());
  EXPECT_EQ(0, getNtlsConnectedCount());
  EXPECT_EQ(1, loginNtls());
  EXPECT_EQ(0, disconnectNtls());
  EXPECT_EQ(1, initAuthenticationEx(77));
  EXPECT_EQ(77, context.engine());
  EXPECT_FALSE(context.ownsEngine());
}

TEST(AuthEngineSetUp, ErrorTextsAreCutToTheBuffer) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // A four-byte buffer receives three characters and the terminating zero; an unknown code gives
  // kErrNoReply.
  ASSERT_EQ(1, getErrorMsgData(-1001, 255, buffer, sizeof buffer));
  EXPECT_EQ(3u, std::strlen(buffer));
  EXPECT_EQ(kErrNoReply, getErrorMsgData(123456789, 255, buffer, sizeof buffer));
}

}  // namespace
