#pragma once
// The engine in USB-key mode over a device folder of its own, with keys made by ferrix-usbkey beside
// it and plugged by renaming them in.

#include "FerrixTestSupport.h"

#include "ferrix/devices/Devices.h"
#include "support/UsbKeys.h"

#include <cstdlib>
#include <filesystem>

namespace ferrixtest {

using testsupport::KeyOnDevice;
using testsupport::UsbKeySpec;

inline const UsbKeySpec kKeyA{"Key A", "3A1C", "0101", "FXA0001", "7&1a2b3c4d&0", "1111"};
inline const UsbKeySpec kKeyB{"Key B", "3A1C", "0102", "FXB0002", "7&5e6f7a8b&0", "2222"};

class UsbKeys : public ServerEngineTest {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    media_ = dir_ / "media";
    std::filesystem::create_directory(media_);
    ::setenv("FERRIX_DEVICE_DIR", media_.c_str(), 1);
    ASSERT_EQ(1, SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "2"));
  }
  void TearDown() override {
    SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "1");
    ServerEngineTest::TearDown();
  }

  // Makes the key beside the device folder; plugging renames it in.
  std::string make(const UsbKeySpec& spec, const std::vector<KeyOnDevice>& keys) {
    const std::string folder = dir_ / ("made-" + spec.serial);
    testsupport::makeUsbKey(folder, spec, keys, server_->address(), dir_ / "server");
    return folder;
  }
  std::string plug(const std::string& made, const std::string& name) {
    const std::string target = media_ + "/" + name;
    std::filesystem::rename(made, target);
    return target;
  }
  void plugBoth() {
    plug(make(kKeyA, {{"a@x.test", "pw-a"}}), "KEYA");
    plug(make(kKeyB, {{"b@x.test", "pw-b"}, {"c@x.test", "pw-c"}}), "KEYB");
  }

  std::string media_;
};

}  // namespace ferrixtest
