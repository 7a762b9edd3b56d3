// The key server program's authentication-server role, with the bind key from its command line, and
// the automatic log-in of device keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../ferrix/FerrixTestSupport.h"
#include "AuthTestSupport.h"
#include "ferrix/ferrix.h"
#include "protocol/auth/AuthContext.h"
#include "protocol/auth/AuthEngine.h"
#include "protocol/auth/AuthExchanges.h"
#include "runtime/BuiltinKeys.h"
#include "support/TestSupport.h"

namespace {

using namespace plimoauth;

class AuthProgram : public ferrixtest::EngineTest {};

TEST_F(AuthProgram, BindAndVerifyAgainstTheProgram) {
  const std::uint16_t authPort = testsupport::freeLoopbackPort();
  // Runs the key server as a separate process, with the built-in bind key and a free loopback port
  // for its authentication role.
  testsupport::KeyServerProcess program(dir_ / "program", {"--bind-key", BuiltinKeys::getInstance().bindKey(),
                                                           "--auth-port", std::to_string(authPort)});
  useKeyServer(program.address());
  identities_.push_back(authtest::kUser);
  ASSERT_EQ(1, RegisterMailIdEx(handle_, authtest::kUser, authtest::kPin, "req-1"));
  // Activation needs the code that the program last issued for this user at registration.
  ASSERT_EQ(1, ActiveIdentityAndDownloadEx(handle_, authtest::kUser, authtest::kPin,
                                           program.latestCode(authtest::kUser).c_str(), 1));
  AuthContext& context = AuthContext::getInstance();
  context.reset();
  // The program's role port goes in as the fourth argument, the same position AuthServerTest uses
  // for the in-process role's plain port.
  ASSERT_EQ(1, context.setServer("127.0.0.1", "auth", 3000, authPort, 995));
  context.setEngine(handle_, false);
  ASSERT_EQ(1, context.setAuthData(authtest::kUser, ""));
  EXPECT_EQ(1, startBind(authtest::kPin, authtest::kUser, "", false, false));
  std::string serverText;
  // serverText receives the text that the server sent with its answer.
  EXPECT_EQ(1, startVerify(authtest::kUser, serverText));
}

TEST(AuthProgramOptions, RoleNeedsABindKey) {
  testsupport::TempDir dir;
  const std::string command = testsupport::KeyServerProcess::program() + " --dir '" + dir.path() +
                              "' --auth-port 0 >/dev/null 2>&1";
  // No --bind-key is given, and output is discarded, so only the exit status counts: zero would
  // mean the role started without a key.
  EXPECT_NE(0, std::system(command.c_str()));
}

// The int argument is ignored. The first and third entries are automatic and the second is not, so
// its address must never reach the log.
std::vector<DeviceKeys> twoAutomaticDevices(int) {
  return {DeviceKeys{true, {authtest::kUser, "ghost@example.test"}}, DeviceKeys{false, {"never@example.test"}},
          DeviceKeys{true, {"other@example.test"}}};
}

class AutoLogin : public authtest::AuthServerTest {
 protected:
  void TearDown() override {
    // Clears the lister that the test installed before the base fixture tears down.
    setDeviceKeyLister(nullptr);
    AuthServerTest::TearDown();
  }
};

TEST_F(AutoLogin, KeysThatDoNotLogInAreKept) {
  testsupport::TempDir work;
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
  // autoLoginDeviceKeys writes auth.log in the working folder, so the test moves into a temporary
  // folder and returns to the previous one at the end.
  ASSERT_EQ(0, ::chdir(work.path().c_str()));
  setDeviceKeyLister(&twoAutomaticDevices);
  // The enrolled key is under its PIN, not under the device PIN: its log-in fails, and it stays.
  autoLoginDeviceKeys();
  EXPECT_EQ(1, IsUserExists(handle_, authtest::kUser, "", -1));
  const std::string log = testsupport::readFile(work / "auth.log");
  EXPECT_NE(std::string::npos, log.find(std::string("LoginLocalDeviceMulti ") + authtest::kUser + " failed"));
  EXPECT_NE(std::string::npos, log.find("other@example.test"));
  EXPECT_EQ(std::string::npos, log.find("never@example.test"));
  ASSERT_EQ(0, ::chdir(previous));
}

}  // namespace
