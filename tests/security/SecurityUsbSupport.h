/*
 * USB keys are made in a folder beside the device folder named by FERRIX_DEVICE_DIR, plugged by
 * renaming them into it and pulled by removing them. SecurityUsbTest's SetUp starts the key server
 * before any key is made, because make passes its address to makeUsbKey, and switches setup.ini to
 * m_IBCKey. startEngine must then run InitSDK and expects key storage 2. The free helpers look a
 * record up by serial in the bridge's USB key list and poll for a state change.
 */
#pragma once
// USB keys for the bridge tests: keys made with ferrix-usbkey beside the device folder and plugged
// by renaming them in, and the bridge set up in USB mode.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/DeviceNotifier.h"
#include "runtime/IniFile.h"
#include "security/SecurityTestSupport.h"
#include "support/UsbKeys.h"

namespace securitytest {

namespace fs = std::filesystem;
using testsupport::UsbKeySpec;

const UsbKeySpec kKeyA{"Key A", "3A1C", "0101", "FXA0001", "7&1a2b3c4d&0", "1111"};
const UsbKeySpec kKeyB{"Key B", "3A1C", "0102", "FXB0002", "7&5e6f7a8b&0", "2222"};
const UsbKeySpec kKeyC{"Key C", "3A1C", "0103", "FXC0003", "8&0c0d0e0f&0", "3333"};
const UsbKeySpec kStranger{"Stranger", "1234", "5678", "ST0001", "9&99999999&0", "9999"};

// Each serial is the spec's instance part in upper case with "&0000" added, e.g. "7&1a2b3c4d&0"
// gives kSerialA.
constexpr char kSerialA[] = "7&1A2B3C4D&0&0000";
constexpr char kSerialB[] = "7&5E6F7A8B&0&0000";
constexpr char kSerialC[] = "8&0C0D0E0F&0&0000";

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Checks up to 200 times, 50 ms apart, about 10 seconds in all, then once more at the end.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

inline const UsbKeyInfo* findKey(const std::vector<UsbKeyInfo>& list, const std::string& serial) {
  for (const auto& key : list) {
    if (key.serial == serial) return &key;
  }
  return nullptr;
}

// -1 when no record has that serial, so it never equals a real state.
inline int stateOf(const std::string& serial) {
  const auto list = SecurityTool::usbKeyList();
  const UsbKeyInfo* key = findKey(list, serial);
  return key == nullptr ? -1 : key->state;
}

inline platform::DeviceBroadcast broadcast(const std::string& path) {
  platform::DeviceBroadcast b;
  // Each byte is widened to one wide character, which holds only for the plain ASCII paths the
  // tests use.
  b.name = std::wstring(path.begin(), path.end());
  return b;
}

class SecurityUsbTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    startKeyServer();
    media_ = dir_ / "media";
    fs::create_directory(media_);
    ::setenv("FERRIX_DEVICE_DIR", media_.c_str(), 1);
    IniFile setup(dataDir() + "/setup.ini");
    setup.setValue("setup", "m_IBCKey", "1");
    ASSERT_EQ(0, setup.save());
  }

  std::string make(const UsbKeySpec& spec, const std::vector<std::string>& identities) {
    std::vector<testsupport::KeyOnDevice> keys;
    for (const auto& identity : identities) keys.push_back({identity, pinOf(identity)});
    const std::string folder = dir_ / ("made-" + spec.serial);
    // The key is made outside the device folder, under "made-" plus its serial, so it appears
    // there only when plug renames it in.
    testsupport::makeUsbKey(folder, spec, keys, server_->address(), dir_ / "server");
    return folder;
  }
  std::string plug(const UsbKeySpec& spec, const std::vector<std::string>& identities) {
    const std::string target = media_ + "/" + spec.serial;
    // The rename brings the whole key folder in at once.
    fs::rename(make(spec, identities), target);
    return target;
  }
  // Removing the key's folder is what pulls it.
  void pull(const UsbKeySpec& spec) { fs::remove_all(media_ + "/" + spec.serial); }
  // Sets the engine up in USB mode; its device notifier starts with it.
  void startEngine() {
    ASSERT_EQ(0, SecurityTool::InitSDK());
    ASSERT_EQ(2, SecurityTool::getKeyStorage());
  }

  std::string media_;
};

}  // namespace securitytest
