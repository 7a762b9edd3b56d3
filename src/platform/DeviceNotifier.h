#pragma once
// The stand-in for the hidden device window: a watcher thread over the USB keys' device folder that
// hands each arrival and removal on as the system's device-interface broadcast (device type 5, the
// USB device class, the USB instance path) with the event 0x8000 (arrival) or 0x8004 (removal).

#include <functional>
#include <memory>
#include <string>

namespace ferrix {
class DeviceWatcher;
}

namespace platform {

constexpr int kDeviceArrival = 0x8000;
constexpr int kDeviceRemoveComplete = 0x8004;
constexpr int kDeviceTypeInterface = 5;
extern const char kUsbDeviceClassGuid[];  // "A5DCBF10-6530-11D2-901F-00C04FB951ED"

struct DeviceBroadcast {
  int deviceType = kDeviceTypeInterface;
  std::string classGuid = kUsbDeviceClassGuid;
  // "\\?\USB#VID_096E&PID_0703#<serial>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
  std::wstring name;
};

// The handler's result is the window procedure's; it runs on the watcher thread.
using DeviceHandler = std::function<int(const DeviceBroadcast& broadcast, int event)>;

class DeviceNotifier {
 public:
  DeviceNotifier(std::string deviceFolder, DeviceHandler handler);
  ~DeviceNotifier();
  DeviceNotifier(const DeviceNotifier&) = delete;
  DeviceNotifier& operator=(const DeviceNotifier&) = delete;
  // False, with the failing call and its reason in `error`, when no events can arrive.
  bool start(std::string* error);
  // Ends the watcher thread after the event at hand (idempotent).
  void stop();

  // The process's one notifier over ferrix::deviceFolder(), as the one window class of a process:
  // 0 when this call started it, -1 when it runs already (the handler is not replaced) or cannot start.
  // It stops when the process calls exit(), before the statics its handler may use are destroyed.
  static int startForProcess(DeviceHandler handler, std::string* error);

 private:
  std::unique_ptr<ferrix::DeviceWatcher> watcher_;
};

}  // namespace platform
