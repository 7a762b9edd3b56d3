/*
 * Bridges a ferrix::DeviceWatcher to a handler shaped like a device-window callback. Each USB
 * event is passed to noteUsbDevice, then turned into a DeviceBroadcast whose name is the widened
 * usbPath, and handed to the handler with the arrival or removal code. startForProcess keeps one
 * process-wide instance behind a mutex and registers an atexit stop.
 */
#include "platform/DeviceNotifier.h"

#include <cstdlib>
#include <mutex>

#include "ferrix/devices/Devices.h"
#include "platform/Registry.h"

namespace platform {

const char kUsbDeviceClassGuid[] = "A5DCBF10-6530-11D2-901F-00C04FB951ED";

namespace {

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

DeviceNotifier::DeviceNotifier(std::string deviceFolder, DeviceHandler handler) {
  watcher_ = std::make_unique<ferrix::DeviceWatcher>(
      std::move(deviceFolder),
      [handler = std::move(handler)](const ferrix::UsbDevice& device, bool arrived) {
        noteUsbDevice(device.vid, device.pid, device.serial, device.prefix);
        DeviceBroadcast broadcast;
        // Serials and prefixes are plain ASCII (the device reader refuses anything else in paths).
        broadcast.name = widen(device.usbPath());
        handler(broadcast, arrived ? kDeviceArrival : kDeviceRemoveComplete);
      },
      false);
}

DeviceNotifier::~DeviceNotifier() = default;

bool DeviceNotifier::start(std::string* error) { return watcher_->start(error); }

void DeviceNotifier::stop() { watcher_->stop(); }

int DeviceNotifier::startForProcess(DeviceHandler handler, std::string* error) {
  static std::mutex mutex;
  static DeviceNotifier* running = nullptr;  // lives as long as the process, as the window would
  std::lock_guard<std::mutex> lock(mutex);
  if (running != nullptr) {
    if (error != nullptr) *error = "the device notifier runs already";
    return -1;
  }
  auto notifier = std::make_unique<DeviceNotifier>(ferrix::deviceFolder(), std::move(handler));
  if (!notifier->start(error)) return -1;
  // Released only after start succeeds; on failure the unique_ptr destroys the notifier and
  // running stays null, so a later call may try again.
  running = notifier.release();
  std::atexit([] { running->stop(); });
  return 0;
}

}  // namespace platform
