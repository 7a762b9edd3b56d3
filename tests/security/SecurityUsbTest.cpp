// USB keys through the bridge: the known-key list fed by real device events, the engine's key list,
// log-ins by slot (also after keys were pulled and others plugged), device information, PIN changes
// and the automatic switch to another identity's key.
#include "ferrix/ferrix.h"
#include "platform/DeviceNotifier.h"
#include "runtime/FileUtil.h"
#include "security/SecurityUsbSupport.h"

namespace securitytest {
namespace {

TEST(UsbKeyListTest, ListOperations) {
  SecurityTool::clearUsbKeyList();
  SecurityTool::setUsbKeyPresence(false, "VID_3A1C", "PID_0101", "S1");  // removal of a key never seen
  ASSERT_EQ(1u, SecurityTool::usbKeyList().size());
  EXPECT_EQ(UsbKeyInfo::kPulled, SecurityTool::usbKeyList()[0].state);
  SecurityTool::setUsbKeyPresence(true, "VID_3A1C", "PID_0101", "S1");
  SecurityTool::setUsbKeyPresence(true, "VID_3A1C", "PID_0102", "S2");
  ASSERT_EQ(2u, SecurityTool::usbKeyList().size());
  EXPECT_EQ(UsbKeyInfo::kPlugged, SecurityTool::usbKeyList()[0].state);
  std::string email;
  EXPECT_EQ(0, SecurityTool::firstUsbKeyIdentity(email));
  EXPECT_EQ(0, SecurityTool::findUsbKeyIndex("x@y"));

  SecurityTool::markUsbKeyLoggedIn("B@Y", "pin-b", "VID_3A1C", "PID_0102", "S2");
  const auto list = SecurityTool::usbKeyList();
  EXPECT_EQ(UsbKeyInfo::kLoggedIn, list[1].state);
  EXPECT_EQ("B@Y", list[1].email);
  EXPECT_EQ("pin-b", list[1].pin);
  EXPECT_EQ("", list[0].pin);
  SecurityTool::clearUsbKeyList();
  EXPECT_TRUE(SecurityTool::usbKeyList().empty());
}

TEST(UsbKeyListTest, DevicePaths) {
  struct Case {
    const char* path;
    int result;
    const char* bus;
    const char* vid;
    const char* pid;
    const char* serial;
  } cases[] = {
      {"\\\\?\\USB#VID_3A1C&PID_0101#FXA0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", 0, "USB", "VID_3A1C",
       "PID_0101", "FXA0001"},
      {"\\\\?\\USB#VID_3A1C&PID_0101&MI_00#7&1A2B3C4D&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}", 0, "USB",
       "VID_3A1C", "PID_0101", "7&1A2B3C4D&0&0000"},
      {"\\\\?\\USB#VID_3A1C&PID_0101#FXA0001", -1, "", "", "", ""},
      {"\\\\?\\USB#VID_3A1C#FXA0001#{x}", -2, "USB", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bus, vid, pid, serial;
    EXPECT_EQ(c.result, SecurityTool::parseDevicePath(c.path, bus, vid, pid, serial));
    EXPECT_EQ(c.bus, bus);
    EXPECT_EQ(c.vid, vid);
    EXPECT_EQ(c.pid, pid);
    EXPECT_EQ(c.serial, serial);
  }
  EXPECT_EQ(1, SecurityTool::isKnownUsbKey("VID_3A1C", "PID_0101"));
  EXPECT_EQ(0, SecurityTool::isKnownUsbKey("vid_3a1c", "pid_0101"));  // compared exactly
  std::string prefix = "x";
  EXPECT_EQ(-1, SecurityTool::getParentIdPrefix("no hash here", prefix));
}

TEST(UsbKeyListTest, DeviceInformationMarks) {
  struct Case {
    const char* info;
    const char* annotated;
  } cases[] = {
      {"1;Key A;1;A@X", "1;Key A;1;A@X;1"},
      {"2;Key A;1;B@X;Key B;2;C@X;A@X", "2;Key A;1;B@X;0;Key B;2;C@X;A@X;1"},
      {"1;Key A;0", "1;Key A;0;0"},
      // Fewer fields than the counts announce: read to the end, never past it.
      {"2;Key A;3;B@X", "2;Key A;3;B@X;0"},
      {"3;Key A;1;A@X;Key B", "3;Key A;1;A@X;1;Key B"},
      {"5", "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.annotated, SecurityTool::annotateDeviceInfo(c.info, "a@x")) << c.info;
  }
}

TEST_F(SecurityUsbTest, DeviceMessagesKeepOneRecordPerKnownKey) {
  const std::string pathA = "\\\\?\\USB#VID_3A1C&PID_0101#FXA0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  plug(kKeyA, {});
  EXPECT_EQ(1, SecurityTool::keyDeviceMessage(broadcast(pathA), platform::kDeviceArrival));
  EXPECT_EQ(UsbKeyInfo::kPlugged, stateOf(kSerialA));
  EXPECT_EQ(1, SecurityTool::keyDeviceMessage(broadcast(pathA), platform::kDeviceRemoveComplete));
  EXPECT_EQ(UsbKeyInfo::kPulled, stateOf(kSerialA));
  EXPECT_EQ(1, SecurityTool::keyDeviceMessage(broadcast(pathA), platform::kDeviceArrival));
  EXPECT_EQ(1u, SecurityTool::usbKeyList().size());  // plugged again: the same record
  EXPECT_EQ(UsbKeyInfo::kPlugged, stateOf(kSerialA));

  // No ParentIdPrefix (the key is not plugged, so the system has none): the WARN line and "&0000".
  const std::string pathB = "\\\\?\\USB#VID_3A1C&PID_0102#FXB0002#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  EXPECT_EQ(1, SecurityTool::keyDeviceMessage(broadcast(pathB), platform::kDeviceArrival));
  EXPECT_EQ(UsbKeyInfo::kPlugged, stateOf("&0000"));
  EXPECT_NE(std::string::npos, log().find("get ukey ParentIdPrefix is null sn:FXB0002"));

  const std::string stranger = "\\\\?\\USB#VID_1234&PID_5678#ST0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  EXPECT_EQ(0, SecurityTool::keyDeviceMessage(broadcast(stranger), platform::kDeviceArrival));
  EXPECT_EQ(0, SecurityTool::keyDeviceMessage(broadcast("\\\\?\\USB#VID_3A1C&PID_0101#S"), platform::kDeviceArrival));
  EXPECT_EQ(2u, SecurityTool::usbKeyList().size());
}

TEST_F(SecurityUsbTest, RealArrivalsAndRemovalsReachTheList) {
  startEngine();
  plug(kKeyA, {kAlice});
  plug(kStranger, {});
  ASSERT_TRUE(eventually([] { return stateOf(kSerialA) == UsbKeyInfo::kPlugged; }));
  pull(kKeyA);
  ASSERT_TRUE(eventually([] { return stateOf(kSerialA) == UsbKeyInfo::kPulled; }));
  fs::rename(make(kKeyA, {}), media_ + "/ELSEWHERE");  // the same key under another folder
  ASSERT_TRUE(eventually([] { return stateOf(kSerialA) == UsbKeyInfo::kPlugged; }));
  EXPECT_EQ(1u, SecurityTool::usbKeyList().size());  // an unknown model makes no record
  // A later application of the settings finds the notifier running.
  EXPECT_EQ(-1, SecurityTool::deviceWindowThread());
}

TEST_F(SecurityUsbTest, KeyListTextAndItsParse) {
  startEngine();
  plug(kKeyA, {kAlice});
  plug(kKeyB, {kBob, kCarol});
  // An identity the key list could not carry is left out.
  plug(kKeyC, {"o,dd@example.test"});
  std::string text;
  ASSERT_EQ(0, SecurityTool::getPrivateKeyList(text));
  EXPECT_EQ(0u, text.find("0,0,Key A,\\\\?\\hid#vid_3a1c&pid_0101&mi_00#7&1a2b3c4d&0&0000#{"));
  EXPECT_NE(std::string::npos, text.find(";1,0,Key B,"));
  EXPECT_NE(std::string::npos, text.find(upper(kCarol) + "|"));
  EXPECT_EQ(std::string::npos, text.find("O,DD"));
  EXPECT_NE(std::string::npos, text.find(";2,0,Key C,"));
  EXPECT_NE(std::string::npos, log().find("getPrivateKeyList: key 0 of device 2 skipped"));
  std::vector<UsbKeyInfo> parsed;
  ASSERT_EQ(0, SecurityTool::parseDevPrviteKeyStr(parsed, text));
  ASSERT_EQ(3u, parsed.size());
  EXPECT_EQ(0, parsed[2].keyCount);
  EXPECT_EQ("VID_3A1C", parsed[1].vid);
  EXPECT_EQ("PID_0102", parsed[1].pid);
  EXPECT_EQ(kSerialB, parsed[1].serial);
  EXPECT_EQ(2, parsed[1].keyCount);
  EXPECT_EQ((std::set<std::string>{upper(kBob), upper(kCarol)}), parsed[1].identities);
  EXPECT_EQ(-1, SecurityTool::parseDevPrviteKeyStr(parsed, ""));
  EXPECT_EQ(-2, SecurityTool::parseDevPrviteKeyStr(parsed, "0,0,x,y,"));
  EXPECT_EQ(0, SecurityTool::parseDevPrviteKeyStr(parsed, "0,0,x;"));
  EXPECT_NE(std::string::npos, log().find("parseDevPrviteKeyStr keyParts size(3) != 5 error!"));
}

// The list's positions (insertion order, pulled keys included) are not the engine's slots: each
// log-in translates through the device.
TEST_F(SecurityUsbTest, SlotsAndAPulledThenPluggedSequence) {
  startEngine();
  plug(kKeyB, {kBob, kCarol});  // first in the list, second in the engine's order
  ASSERT_TRUE(eventually([] { return stateOf(kSerialB) == UsbKeyInfo::kPlugged; }));
  plug(kKeyA, {kAlice});
  ASSERT_TRUE(eventually([] { return stateOf(kSerialA) == UsbKeyInfo::kPlugged; }));

  struct Step {
    std::function<void()> before;
    const char* email;
    const char* pin;
    int slot;
    int result;
    int count;
    const char* markedSerial;  // the record that holds the PIN afterwards, or "" for none
    const char* markedEmail;
  };
  const Step steps[] = {
      {nullptr, kAlice, "1111", 1, 1, 1, kSerialA, "ALICE@EXAMPLE.TEST"},
      // Slot 2's key does not hold alice: tried with an empty identity, which opens the key alone.
      {nullptr, kAlice, "2222", 2, 1, 2, kSerialB, ""},
      {nullptr, kCarol, "2222", 0, 1, 2, kSerialB, "CAROL@EXAMPLE.TEST"},
      // Slot 0 and an identity no key lists: the first record with identities (key B, the first in
      // the list) and its smallest identity; key A's PIN does not open it.
      {nullptr, "nobody@example.test", "1111", 0, FERRIX_E_WRONG_PIN, 0, "", ""},
      {[this] { pull(kKeyB); }, kCarol, "2222", 0, FERRIX_E_NO_DEVICE, 0, "", ""},
      // Key C plugged after B was pulled: third in the list, second in the engine's order.
      {[this] { plug(kKeyC, {kErin}); }, kErin, "3333", 0, 1, 1, kSerialC, "ERIN@EXAMPLE.TEST"},
      {nullptr, kAlice, "1111", 0, 1, 1, kSerialA, "ALICE@EXAMPLE.TEST"},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.before) step.before();
    if (index == 6) {
      ASSERT_TRUE(eventually([] { return stateOf(kSerialC) >= UsbKeyInfo::kPlugged; }));
    }
    // Only the step's device may take the PIN: every other record keeps what it had.
    const std::vector<UsbKeyInfo> before = SecurityTool::usbKeyList();
    int count = -1;
    EXPECT_EQ(step.result, SecurityTool::loginUSB(step.email, step.pin, count, step.slot));
    EXPECT_EQ(step.count, count);
    const std::vector<UsbKeyInfo> after = SecurityTool::usbKeyList();
    for (const auto& key : after) {
      const UsbKeyInfo* old = findKey(before, key.serial);
      if (key.serial == step.markedSerial) {
        EXPECT_EQ(UsbKeyInfo::kLoggedIn, key.state);
        EXPECT_EQ(step.pin, key.pin);
        EXPECT_EQ(step.markedEmail, key.email);
      } else if (old != nullptr) {
        EXPECT_EQ(old->pin, key.pin) << key.serial;
      }
    }
  }
  EXPECT_EQ(1, IsUserLogined(SecurityTool::getEngineHandle(), kAlice));
  EXPECT_EQ(3u, SecurityTool::usbKeyList().size());
}

TEST_F(SecurityUsbTest, DeviceInformation) {
  startEngine();
  std::string text;
  EXPECT_EQ(1, SecurityTool::getDeviceInfo(text, kAlice));
  EXPECT_EQ("0", text);
  plug(kKeyA, {kAlice});
  plug(kKeyB, {kBob, kCarol});
  const std::string expected = "2;Key A;1;ALICE@EXAMPLE.TEST;1;Key B;2;BOB@EXAMPLE.TEST;CAROL@EXAMPLE.TEST;0";
  EXPECT_EQ(2, SecurityTool::getDeviceInfo(text, kAlice));
  EXPECT_EQ(expected, text);
  int count = 0;
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 1));
  EXPECT_EQ(3, SecurityTool::getDeviceInfo(text, kAlice));
  EXPECT_EQ(expected, text);
  // Bob's key is plugged and listed, but another key is logged in.
  EXPECT_EQ(2, SecurityTool::getDeviceInfo(text, kBob));
  EXPECT_EQ("2;Key A;1;ALICE@EXAMPLE.TEST;0;Key B;2;BOB@EXAMPLE.TEST;CAROL@EXAMPLE.TEST;1", text);
}

TEST_F(SecurityUsbTest, APulledKeyNoLongerSigns) {
  startEngine();
  plug(kKeyA, {kAlice});
  int count = 0;
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 1));
  EngineBuffer signature;
  ASSERT_EQ(1, SecurityTool::CryptSignDatas("challenge", kAlice, signature));
  pull(kKeyA);
  EngineBuffer again;
  EXPECT_EQ(FERRIX_E_NO_SIGNING_KEY, SecurityTool::CryptSignDatas("challenge", kAlice, again));
  EXPECT_EQ(SecurityTool::kKeyNotReady, SecurityTool::isKeyReady(kAlice));
}

// The key stays plugged (nothing removes a USB key's file): only the log-out ends what the identity
// can do.
TEST_F(SecurityUsbTest, ALoggedOutIdentityNoLongerSignsWhileItsKeyStaysPlugged) {
  startEngine();
  plug(kKeyA, {kAlice});
  int count = 0;
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 1));
  EngineBuffer signature;
  ASSERT_EQ(1, SecurityTool::CryptSignDatas("challenge", kAlice, signature));
  EXPECT_EQ(1, SecurityTool::logoutIdentity(kAlice));
  EngineBuffer again;
  EXPECT_NE(1, SecurityTool::CryptSignDatas("challenge", kAlice, again));
  EXPECT_EQ(SecurityTool::kKeyNotReady, SecurityTool::isKeyReady(kAlice));
}

class SecurityUsbSwitchTest : public SecurityUsbTest {
 protected:
  void SetUp() override {
    SecurityUsbTest::SetUp();
    SecurityTool::setUsbAutoSwitchForTests(true);
    startEngine();
    plug(kKeyA, {kAlice});
    plug(kKeyB, {kBob, kCarol});
    source_ = writeMessage(path("source.eml"), "From: bob@example.test\nTo: carol@example.test\nSubject: s\n",
                           "protected body\r\n");
  }
  // Bob's and then Alice's key logged in: Bob's PIN stays in the list.
  void loginBobThenAlice() {
    int count = 0;
    ASSERT_EQ(1, SecurityTool::loginUSB(kBob, "2222", count, 0));
    ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 0));
    ASSERT_EQ(0, IsUserLogined(SecurityTool::getEngineHandle(), kBob));
  }
  std::string source_;
};

TEST_F(SecurityUsbSwitchTest, EncryptingAsAnotherIdentitySwitchesOnce) {
  loginBobThenAlice();
  const std::string target = path("out.eml");
  const auto logIns = [this] {
    std::size_t count = 0;
    const std::string text = log();
    for (std::size_t at = 0; (at = text.find("SecurityTool::loginUSB()", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const std::size_t before = logIns();
  ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, 11, kBob));
  EXPECT_EQ(before + 1, logIns());
  EXPECT_EQ(1, IsUserLogined(SecurityTool::getEngineHandle(), kBob));
  EXPECT_TRUE(FileUtil::fileExists(target));
  const auto list = SecurityTool::usbKeyList();
  EXPECT_EQ(UsbKeyInfo::kLoggedIn, findKey(list, kSerialB)->state);

  // Carol's key is on Bob's device, but no PIN was stored for her: -2005.
  SecurityTool::clearUsbKeyList();
  int count = 0;
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 1));
  EXPECT_EQ(SecurityTool::kNoUsbKeyPin, SecurityTool::encryMailFile(source_, path("none.eml"), 11, kCarol));
}

TEST_F(SecurityUsbSwitchTest, AFailedDecryptionSwitchesAndRetriesOnce) {
  int count = 0;
  ASSERT_EQ(1, SecurityTool::loginUSB(kCarol, "2222", count, 0));
  ASSERT_EQ(1, SecurityTool::loginUSB(kBob, "2222", count, 0));
  const std::string target = path("to-carol.eml");
  ASSERT_EQ(1, SecurityTool::encryMailFile(source_, target, 11, kBob));
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 0));
  const std::string mail = testsupport::readFile(target);
  EngineBuffer out;
  ASSERT_EQ(1, SecurityTool::decryMailMemNoCopy(mail.data(), mail.size(), out, kCarol));
  EXPECT_NE(std::string::npos, out.dataString().find("protected body"));
  EXPECT_EQ(1, IsUserLogined(SecurityTool::getEngineHandle(), kCarol));

  // Without automatic switching the failure stands.
  SecurityTool::setUsbAutoSwitchForTests(false);
  ASSERT_EQ(1, SecurityTool::loginUSB(kAlice, "1111", count, 0));
  EngineBuffer none;
  EXPECT_NE(1, SecurityTool::decryMailMemNoCopy(mail.data(), mail.size(), none, kCarol));
}

}  // namespace
}  // namespace securitytest
