#pragma once
// USB keys as the machine sees them: every sub-folder of the device folder that holds a complete
// "device.ini" is a plugged key. A key arrives when its folder is renamed or mounted into the device
// folder (or its "device.ini" is completed there) and leaves when the folder is removed, renamed away
// or unmounted. Both the engine and the service's platform layer read keys through this one reader,
// as both would read the same hardware.
//
// "device.ini": "name=value" lines, all required:
//   name=<device name>      vid=<4 hex digits>   pid=<4 hex digits>
//   serial=<USB serial>     prefix=<parent id prefix, e.g. 7&2a4b6c8d&0>   number=<decimal>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ferrix {

struct UsbDevice {
  std::string folder;  // the device's folder (absolute or as the device folder was given)
  std::string name;
  std::string vid;     // four upper-case hexadecimal digits
  std::string pid;
  std::string serial;
  std::string prefix;  // lower case, as the system keeps it
  int number = 0;

  // What tells one key from another, whatever folder it is mounted at.
  std::string identity() const { return vid + ":" + pid + ":" + serial; }
  // "\\?\hid#vid_096e&pid_0703&mi_00#7&2a4b6c8d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"
  std::string hidPath() const;
  // "\\?\USB#VID_096E&PID_0703#<serial>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
  std::string usbPath() const;
};

// FERRIX_DEVICE_DIR when set and not empty, else "/media/<user>".
std::string deviceFolder();

const char* deviceIniName();  // "device.ini"

// Reads the key in `folder`; false when "device.ini" is missing or incomplete.
bool readDevice(const std::string& folder, UsbDevice& device);
// Writes a "device.ini" (atomically replaced). False, with errno set, on failure.
bool writeDeviceIni(const std::string& folder, const UsbDevice& device);

// The plugged keys under `root`, in a stable order (by vid, pid and serial).
std::vector<UsbDevice> listDevices(const std::string& root);

// Watches a device folder through inotify (the folder and each key's folder) and the mount table
// (/proc/self/mountinfo); after each event it reads the folder again and reports the difference.
// One thread; callbacks run on it. Keys present at start are reported as arrivals only when asked
// (the system itself announces no key that was plugged before one listened).
class DeviceWatcher {
 public:
  using Callback = std::function<void(const UsbDevice& device, bool arrived)>;

  DeviceWatcher(std::string root, Callback callback, bool reportPresent);
  ~DeviceWatcher();  // stops and joins
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // False (with the reason in `error`) when inotify or the mount table cannot be opened.
  bool start(std::string* error = nullptr);
  void stop();
  // The keys the watcher last reported as plugged.
  std::vector<UsbDevice> plugged();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ferrix
