// The device window's stand-in and the USB enumeration of the registry stand-in, over real folders.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ferrix/devices/Devices.h"
#include "platform/DeviceNotifier.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// This is the one device every case plugs in: its vid, pid and serial recur in the enumeration key
// and in the interface path checked below, and its prefix is what ParentIdPrefix must read back.
ferrix::UsbDevice keyA() {
  ferrix::UsbDevice device;
  device.name = "Key A";
  device.vid = "3A1C";
  device.pid = "0101";
  device.serial = "FXA0001";
  device.prefix = "7&1a2b3c4d&0";
  return device;
}

// Makes a key beside the device folder, to be renamed in.
std::string makeKey(const testsupport::TempDir& dir, const ferrix::UsbDevice& device) {
  const std::string folder = dir / ("made-" + device.serial);
  fs::create_directory(folder);
  // A rename into the device folder then brings the key in with its device.ini already complete,
  // rather than a folder still being written.
  EXPECT_TRUE(ferrix::writeDeviceIni(folder, device));
  return folder;
}

// Collects the notifier's callback calls, which may come from another thread: the mutex guards
// seen, and changed wakes waitFor after each one.
struct Broadcasts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<platform::DeviceBroadcast, int>> seen;

  int add(const platform::DeviceBroadcast& broadcast, int event) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(broadcast, event);
    changed.notify_all();
    // This value is returned to the notifier as the callback's own result.
    return 1;
  }
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false when fewer than count broadcasts came within ten seconds, so the test fails
    // rather than hangs.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
};

TEST(DeviceNotifierTest, RenamesAndRemovalsArriveAsTheSystemsBroadcasts) {
  testsupport::TempDir dir;
  const std::string media = dir / "media";
  fs::create_directory(media);
  Broadcasts broadcasts;
  platform::DeviceNotifier notifier(media, [&](const platform::DeviceBroadcast& b, int event) {
    return broadcasts.add(b, event);
  });
  std::string error;
  ASSERT_TRUE(notifier.start(&error)) << error;

  // Renaming a key in must give one arrival, and removing it must give one removal.
  fs::rename(makeKey(dir, keyA()), media + "/KEYA");
  ASSERT_TRUE(broadcasts.waitFor(1));
  fs::remove_all(media + "/KEYA");
  ASSERT_TRUE(broadcasts.waitFor(2));
  // The system keeps a removed device's enumeration key.
  std::string prefix;
  EXPECT_TRUE(platform::UsbEnumRegistryStore(nullptr).readString(
      platform::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_3A1C&PID_0101\\FXA0001",
      "ParentIdPrefix", &prefix));
  EXPECT_EQ("7&1a2b3c4d&0", prefix);
  // Plugged again under another folder name: the same device.
  fs::rename(makeKey(dir, keyA()), media + "/OTHER");
  ASSERT_TRUE(broadcasts.waitFor(3));

  // The interface path is built from vid, pid and serial, not from the folder name, so all three
  // broadcasts name it alike. The classGuid field carries the same GUID uppercased and without
  // braces.
  const std::wstring path = L"\\\\?\\USB#VID_3A1C&PID_0101#FXA0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  const int events[] = {platform::kDeviceArrival, platform::kDeviceRemoveComplete, platform::kDeviceArrival};
  // The lock is held while reading seen, since the notifier's thread may still add to it.
  std::lock_guard<std::mutex> lock(broadcasts.mutex);
  ASSERT_EQ(3u, broadcasts.seen.size());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(5, broadcasts.seen[i].first.deviceType);
    EXPECT_EQ("A5DCBF10-6530-11D2-901F-00C04FB951ED", broadcasts.seen[i].first.classGuid);
    EXPECT_TRUE(broadcasts.seen[i].first.name == path);
    EXPECT_EQ(events[i], broadcasts.seen[i].second);
  }
}

// A drive mounted onto an empty folder of the device folder is plugged; unmounted, it is pulled.
// Only the mount table tells: the folder itself does not change.
TEST(DeviceNotifierTest, MountedAndUnmountedDrivesArriveAndLeave) {
  // A mount namespace of this test's own, so that its mounts never reach the machine's table.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Without the right to unshare or remount, the case is skipped rather than mounting into the
    // machine's table.
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  testsupport::TempDir dir;
  const std::string media = dir / "media";
  const std::string drive = media + "/DRIVE";
  const std::string stage = dir / "stage";
  fs::create_directories(drive);
  fs::create_directory(stage);
  // A small tmpfs holds the key's device.ini, to be bind-mounted onto the empty DRIVE folder.
  ASSERT_EQ(0, ::mount("tmpfs", stage.c_str(), "tmpfs", 0, "size=1m")) << std::strerror(errno);
  ASSERT_TRUE(ferrix::writeDeviceIni(stage, keyA()));
  Broadcasts broadcasts;
  platform::DeviceNotifier notifier(media, [&](const platform::DeviceBroadcast& b, int event) {
    return broadcasts.add(b, event);
  });
  std::string error;
  ASSERT_TRUE(notifier.start(&error)) << error;

  // DRIVE already exists and stays in place, so only the mount tells that a drive came.
  ASSERT_EQ(0, ::mount(stage.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
  ASSERT_TRUE(broadcasts.waitFor(1));
  ASSERT_EQ(0, ::umount(drive.c_str())) << std::strerror(errno);
  ASSERT_TRUE(broadcasts.waitFor(2));
  // The notifier is stopped before the stage is unmounted, so that unmount is no longer watched.
  notifier.stop();
  ::umount(stage.c_str());
  std::lock_guard<std::mutex> lock(broadcasts.mutex);
  EXPECT_EQ(platform::kDeviceArrival, broadcasts.seen[0].second);
  EXPECT_EQ(platform::kDeviceRemoveComplete, broadcasts.seen[1].second);
  // The arrival names the device by the serial found in the mounted device.ini.
  EXPECT_TRUE(broadcasts.seen[0].first.name.find(L"FXA0001") != std::wstring::npos);
}

TEST(DeviceNotifierTest, OneNotifierPerProcess) {
  testsupport::TempDir dir;
  ::setenv("FERRIX_DEVICE_DIR", dir.path().c_str(), 1);
  std::string error;
  EXPECT_EQ(0, platform::DeviceNotifier::startForProcess([](const platform::DeviceBroadcast&, int) { return 1; },
                                                         &error))
      << error;
  // While the first notifier still runs, a second startForProcess returns -1 and says why.
  EXPECT_EQ(-1, platform::DeviceNotifier::startForProcess([](const platform::DeviceBroadcast&, int) { return 1; },
                                                          &error));
  EXPECT_EQ("the device notifier runs already", error);
}

// The enumeration store answers the LocalMachine enumeration key from plugged keys and reads the
// rest from the memory store it wraps.
TEST(UsbEnumRegistryTest, ParentIdPrefixComesFromThePluggedKey) {
  testsupport::TempDir dir;
  ::setenv("FERRIX_DEVICE_DIR", dir.path().c_str(), 1);
  auto files = std::make_shared<platform::MemoryRegistryStore>();
  files->set(platform::RegistryRoot::CurrentUser, "Software\\Plimo", "name", "kept");
  const platform::UsbEnumRegistryStore store(files);
  const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_3A1C&PID_0101\\FXA0001";
  std::string value = "untouched";
  // Before any key is plugged, the value is not found and the output is left as it was.
  EXPECT_FALSE(store.readString(platform::RegistryRoot::LocalMachine, key, "ParentIdPrefix", &value));
  EXPECT_EQ("untouched", value);
  fs::rename(makeKey(dir, keyA()), dir / "KEYA");
  EXPECT_TRUE(store.readString(platform::RegistryRoot::LocalMachine, key, "ParentIdPrefix", &value));
  EXPECT_EQ("7&1a2b3c4d&0", value);
  // Only ParentIdPrefix is answered, and only under LocalMachine.
  EXPECT_FALSE(store.readString(platform::RegistryRoot::LocalMachine, key, "Other", &value));
  EXPECT_FALSE(store.readString(platform::RegistryRoot::CurrentUser, key, "ParentIdPrefix", &value));
  // Reads outside the enumeration key reach the wrapped memory store.
  EXPECT_TRUE(store.readString(platform::RegistryRoot::CurrentUser, "Software\\Plimo", "name", &value));
  EXPECT_EQ("kept", value);
  // Reading writes nothing into the key's folder, so device.ini stays its only entry.
  EXPECT_EQ(std::vector<std::string>{"device.ini"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "KEYA")) names.push_back(entry.path().filename());
    return names;
  }());
}

}  // namespace
