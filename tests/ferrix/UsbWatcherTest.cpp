// The engine's own device watcher: arrivals and removals reach the device callback and a pulled
// key's log-in ends. The callback runs on the watcher's thread.
#include "UsbKeyTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ferrixtest {
namespace {

namespace fs = std::filesystem;

// The device callback is a plain C function: its calls are collected here.
std::mutex gEventsMutex;
std::condition_variable gEventsChanged;
std::vector<std::pair<std::string, int>> gEvents;

int collectEvent(const char* path, int type) {
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.emplace_back(path, type);
  gEventsChanged.notify_all();
  return 1;
}

bool waitEvents(std::size_t count) {
  std::unique_lock<std::mutex> lock(gEventsMutex);
  return gEventsChanged.wait_for(lock, std::chrono::seconds(10), [count] { return gEvents.size() >= count; });
}

TEST_F(UsbKeys, TheEnginesWatcherReportsArrivalAndRemovalAndEndsTheLogIn) {
  const std::string madeA = make(kKeyA, {{"a@x.test", "pw-a"}});
  ASSERT_EQ(1, SetDeviceMessageCallBack(handle_, collectEvent));
  const std::string hidA = "\\\\?\\hid#vid_3a1c&pid_0101&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::string plugged = plug(madeA, "KEYA");
  ASSERT_TRUE(waitEvents(1)) << testsupport::readFile(dir_ / "engine.txt");
  int keys = 0;
  ASSERT_EQ(1, LoginLocalDevice(handle_, 1, "a@x.test", "1111", &keys));
  fs::rename(plugged, dir_ / "away");  // renamed away: pulled
  ASSERT_TRUE(waitEvents(2));
  {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    EXPECT_EQ(hidA, gEvents[0].first);
    EXPECT_EQ(0x8000, gEvents[0].second);
    EXPECT_EQ(hidA, gEvents[1].first);
    EXPECT_EQ(0x8004, gEvents[1].second);
  }
  EXPECT_EQ(0, IsUserLogined(handle_, "a@x.test"));
  // A key whose device.ini is completed inside an already present folder arrives too.
  fs::create_directory(media_ + "/LATE");
  const std::string madeB = make(kKeyB, {});
  fs::rename(madeB + "/keys.se", media_ + "/LATE/keys.se");
  fs::rename(madeB + "/device.ini", media_ + "/LATE/device.ini");
  ASSERT_TRUE(waitEvents(3));
  std::lock_guard<std::mutex> lock(gEventsMutex);
  EXPECT_EQ(0x8000, gEvents[2].second);
  EXPECT_NE(std::string::npos, gEvents[2].first.find("pid_0102"));
  SetDeviceMessageCallBack(handle_, nullptr);
}

}  // namespace
}  // namespace ferrixtest
