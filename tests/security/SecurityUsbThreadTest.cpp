// The bridge's USB PIN change re-creates the engine while other threads use it.
#include <atomic>
#include <thread>

#include "ferrix/ferrix.h"
#include "security/SecurityUsbSupport.h"

namespace securitytest {
namespace {

// Long enough that no time or process id in the log can spell it by chance.
constexpr const char* kNewPin = "86420975";

TEST_F(SecurityUsbTest, PinChangeSetsTheEngineUpAgainWhileOthersUseIt) {
  startEngine();
  plug(kKeyA, {kAlice});
  int count = 0;
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 1));
  std::atomic<bool> done{false};
  std::thread user([&done] {
    std::string text;
    while (!done.load()) {
      SecurityTool::getDeviceInfo(text, kAlice);  // old handles answer the bad-handle code
      SecurityTool::isKeyReady(kAlice);
    }
  });
  EXPECT_EQ(FERRIX_E_WRONG_PIN, SecurityTool::changeUSBKeyPassword("0000", kNewPin));
  const int oldHandle = SecurityTool::getEngineHandle();
  EXPECT_EQ(1, SecurityTool::changeUSBKeyPassword("1111", kNewPin));
  done.store(true);
  user.join();
  EXPECT_NE(oldHandle, SecurityTool::getEngineHandle());
  EXPECT_EQ(FERRIX_E_BAD_HANDLE, IsLogined(oldHandle));
  EXPECT_TRUE(SecurityTool::usbKeyList().empty() || SecurityTool::usbKeyList()[0].pin.empty());
  EXPECT_EQ(FERRIX_E_WRONG_PIN, SecurityTool::loginUSB(kAlice, "1111", count, 1));
  EXPECT_EQ(1, SecurityTool::loginUSB(kAlice, kNewPin, count, 1));
  EXPECT_EQ(std::string::npos, log().find(kNewPin));
  EXPECT_EQ(SecurityTool::kInvalidArgument, SecurityTool::changeUSBKeyPassword(std::string(256, 'x'), "1"));
}

}  // namespace
}  // namespace securitytest
