// USB keys: the device calls, and the key calls of USB mode, over the plugged keys of the device folder.
#include "ferrix/UsbKeys.h"

#include "ferrix/DeviceKeys.h"
#include "ferrix/devices/Devices.h"
#include "ferrix/Engine.h"
#include "ferrix/EngineLog.h"
#include "ferrix/EngineMemory.h"
#include "ferrix/ferrix.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ferrix {

namespace {

constexpr int kArrival = 0x8000;
constexpr int kRemovalComplete = 0x8004;


// The one device the engine has open (LoginLocalDevice) and the PIN that opened it, which re-seals
// the device's keys when one is stored, deleted or re-protected.
struct Session {
  std::mutex mutex;
  bool open = false;
  DeviceMark mark;
  std::string pin;

  void closeLocked() {
    open = false;
    mark = {};
    OPENSSL_cleanse(pin.data(), pin.size());
    pin.clear();
  }
};

Session& session() {
  static Session* s = new Session();  // never destroyed: calls may come while the process ends
  return *s;
}

// Names travel in ","/";"/"|"/"$"-separated texts: a device whose name holds one is not listed.
bool acceptableName(const std::string& name) { return name.find_first_of(",;|$") == std::string::npos; }

// The order from listDevices is kept, so the slot numbers given to usbLoginDevice count from 1 in
// this filtered list.
std::vector<UsbDevice> pluggedDevices() {
  std::vector<UsbDevice> devices = listDevices(deviceFolder());
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [](const UsbDevice& device) {
                                 if (acceptableName(device.name)) return false;
                                 engineLog(LogLevel::Warn, "device %s refused: its name holds a separator",
                                           device.serial.c_str());
                                 return true;
                               }),
                devices.end());
  return devices;
}

// A device whose index cannot be read counts as not holding the identity, and the comparison is
// exact and case-sensitive.
bool holds(const UsbDevice& device, const std::string& identity) {
  std::vector<DeviceKeyEntry> entries;
  if (!readDeviceIndex(device.folder, entries)) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [&identity](const DeviceKeyEntry& entry) { return entry.identity == identity; });
}

// Damaged, and any value outside the four cases, maps to a damaged key file.
int fromDeviceResult(DeviceKeysResult result) {
  switch (result) {
    case DeviceKeysResult::Ok: return FERRIX_OK;
    case DeviceKeysResult::WrongPin: return FERRIX_E_WRONG_PIN;
    case DeviceKeysResult::Missing: return FERRIX_E_NO_SUCH_KEY;
    case DeviceKeysResult::Damaged: break;
  }
  return FERRIX_E_KEY_FILE_DAMAGED;
}

const KeyRecord* findRecord(const std::vector<KeyRecord>& records, const std::string& identity) {
  for (const KeyRecord& record : records) {
    if (record.identity == identity) return &record;
  }
  return nullptr;
}

// The open device's folder and PIN, when it is still plugged.
bool openDevice(DeviceMark& mark, std::string& pin) {
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.open) return false;
  // A device found pulled here also ends the session, so later calls see the session closed.
  if (!s.mark.present()) {
    s.closeLocked();
    return false;
  }
  mark = s.mark;
  pin = s.pin;
  return true;
}

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// Whole days, truncated toward zero: 129599 seconds gives 1, and a past end gives zero or a
// negative count.
std::int32_t days(std::int64_t seconds) { return static_cast<std::int32_t>(seconds / 86400); }

void fillKey(FerrixKeyEntry& key, const DeviceKeyEntry& entry) {
  std::memset(&key, 0, sizeof key);
  // strncpy stops one byte short of the field, and the memset before it leaves that last byte as
  // the terminator.
  std::strncpy(key.identity, entry.identity.c_str(), FERRIX_TEXT_SIZE - 1);
  std::strncpy(key.second, entry.issuer.c_str(), FERRIX_TEXT_SIZE - 1);
  key.values[0] = 1;
  // values[1] holds the days left from now, or a fixed 36500 when the entry has no end; values[2]
  // and values[3] are the start and end divided into whole days.
  key.values[1] = entry.notAfter == 0 ? 36500 : days(entry.notAfter - static_cast<std::int64_t>(std::time(nullptr)));
  key.values[2] = days(entry.notBefore);
  key.values[3] = days(entry.notAfter);
  key.flags = 3;
}

// ---- The engine's own watcher: ends log-ins of pulled keys and tells the caller's callback. ----

std::atomic<FerrixDeviceCallback> deviceCallback{nullptr};

// On removal, the engine first ends the logins tied to that folder, then the sweep closes the
// session if its device went. The caller's callback runs last, with the arrival or removal code.
void onDeviceChange(const UsbDevice& device, bool arrived) {
  if (!arrived) {
    engine().logoutDevice(device.folder);
    usbSweep();
  }
  engineLog(LogLevel::Debug, "device %s %s", device.hidPath().c_str(), arrived ? "arrived" : "removed");
  // The callback is read once, so a concurrent SetDeviceMessageCallBack cannot swap it between the
  // null test and the call.
  const FerrixDeviceCallback callback = deviceCallback.load();
  if (callback != nullptr) callback(device.hidPath().c_str(), arrived ? kArrival : kRemovalComplete);
}

// Lives as long as the process: callbacks may be set and reset by any handle.
DeviceWatcher* processWatcher = nullptr;

void startWatcherOnce() {
  static std::once_flag once;
  // However many handles set a callback, only one watcher is built. A failed start is only logged,
  // and the atexit stop is registered either way.
  std::call_once(once, [] {
    processWatcher = new DeviceWatcher(deviceFolder(), onDeviceChange, false);
    std::string error;
    if (!processWatcher->start(&error)) engineLog(LogLevel::Error, "device watcher: %s", error.c_str());
    // A process that ends through exit() destroys its statics: no callback may run into them.
    std::atexit([] { processWatcher->stop(); });
  });
}

}  // namespace

int usbLoginDevice(int slot, const std::string& identity, const std::string& pin, int* keyCount) {
  // One device at a time: opening another (even in vain) closes the one that was open.
  usbCloseDevice();
  // Any single-key login ends too, so a failed attempt leaves nothing logged in.
  engine().logoutSingle();
  const std::vector<UsbDevice> devices = pluggedDevices();
  const UsbDevice* device = nullptr;
  // Slots count from 1. Slot 0 takes the first plugged device holding the identity, or simply the
  // first device when no identity is given; any other value finds no device.
  if (slot >= 1 && static_cast<std::size_t>(slot) <= devices.size()) {
    device = &devices[static_cast<std::size_t>(slot) - 1];
  } else if (slot == 0) {
    for (const UsbDevice& candidate : devices) {
      if (identity.empty() || holds(candidate, identity)) {
        device = &candidate;
        break;
      }
    }
  }
  if (device == nullptr) return FERRIX_E_NO_DEVICE;
  // The mark is taken before the keys are opened, and it goes both to the engine login and to the
  // session.
  const DeviceMark mark = DeviceMark::of(device->folder);
  std::vector<KeyRecord> records;
  int r = fromDeviceResult(openDeviceKeys(device->folder, pin, records));
  // With an identity, only that record is installed; without one, the engine opens the device as a
  // whole.
  if (r == FERRIX_OK && !identity.empty()) {
    const KeyRecord* record = findRecord(records, identity);
    r = record == nullptr ? FERRIX_E_NO_SUCH_KEY : engine().installLogin(*record, true, false, mark);
  } else if (r == FERRIX_OK) {
    r = engine().openDevice();
  }
  // The PIN and mark are kept only on success, and later rewrites re-seal the device with them.
  if (r == FERRIX_OK) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = true;
    s.mark = mark;
    s.pin = pin;
  }
  // keyCount is the number of records the PIN opened, and 0 on any failure.
  if (keyCount != nullptr) *keyCount = r == FERRIX_OK ? static_cast<int>(records.size()) : 0;
  engineLog(r == FERRIX_OK ? LogLevel::Info : LogLevel::Warn, "device log-in %s slot %d (%s): %d",
            device->serial.c_str(), slot, identity.c_str(), r);
  return r;
}

int usbLoginMulti(const std::string& identity, const std::string& pin) {
  // Only the first device whose index lists the identity is tried. A wrong PIN there returns at
  // once, and an index entry with no matching record reports a damaged key file.
  for (const UsbDevice& device : pluggedDevices()) {
    if (!holds(device, identity)) continue;
    const DeviceMark mark = DeviceMark::of(device.folder);
    std::vector<KeyRecord> records;
    int r = fromDeviceResult(openDeviceKeys(device.folder, pin, records));
    if (r != FERRIX_OK) return r;
    const KeyRecord* record = findRecord(records, identity);
    return record == nullptr ? FERRIX_E_KEY_FILE_DAMAGED : engine().installLogin(*record, false, true, mark);
  }
  return FERRIX_E_NO_SUCH_KEY;
}

int usbIsUserExists(const std::string& identity) {
  const std::vector<UsbDevice> devices = pluggedDevices();
  return std::any_of(devices.begin(), devices.end(), [&identity](const UsbDevice& d) { return holds(d, identity); })
             ? 1
             : 0;
}

// Re-seals the open device's keys after `change` edited them; FERRIX_OK or the failure.
template <typename Change>
int rewriteOpenDevice(Change change) {
  // The device is reopened with the session PIN on each call, so the edit works on the records as
  // stored. A change that fails writes nothing, and the PIN copy is wiped on every path.
  DeviceMark mark;
  std::string pin;
  if (!openDevice(mark, pin)) return FERRIX_E_NOT_LOGGED_IN;
  std::vector<KeyRecord> records;
  int r = fromDeviceResult(openDeviceKeys(mark.folder, pin, records));
  if (r == FERRIX_OK) r = change(records);
  if (r == FERRIX_OK && !writeDeviceKeys(mark.folder, records, pin)) r = FERRIX_E_FILE_IO;
  wipe(pin);
  return r;
}

int usbDeletePrivate(const std::string& identity) {
  const int r = rewriteOpenDevice([&identity](std::vector<KeyRecord>& records) {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&identity](const KeyRecord& record) { return record.identity == identity; });
    if (found == records.end()) return FERRIX_E_NO_SUCH_KEY;
    records.erase(found);
    return FERRIX_OK;
  });
  // The engine login of that identity ends only once the record has been removed from the device.
  if (r == FERRIX_OK) engine().logoutUser(identity);
  return r;
}

int usbChangePassword(const std::string& oldPin, const std::string& newPin) {
  DeviceMark mark;
  std::string pin;
  if (!openDevice(mark, pin)) return FERRIX_E_NOT_LOGGED_IN;
  // Only the folder is needed from the session, so its PIN copy is wiped at once.
  wipe(pin);
  // The old PIN must open the device itself, not merely match what opened it.
  std::vector<KeyRecord> records;
  int r = fromDeviceResult(openDeviceKeys(mark.folder, oldPin, records));
  if (r == FERRIX_OK && !writeDeviceKeys(mark.folder, records, newPin)) r = FERRIX_E_FILE_IO;
  // The session PIN follows the device, so later rewrites use the new PIN; a failure keeps the old
  // session PIN.
  if (r == FERRIX_OK) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    wipe(s.pin);
    s.pin = newPin;
  }
  engineLog(r == FERRIX_OK ? LogLevel::Info : LogLevel::Warn, "device PIN change: %d", r);
  return r;
}

int keyDestinationReady() {
  // Outside USB mode this always succeeds; in USB mode it needs an open device that is still
  // plugged.
  if (!engine().usbMode()) return FERRIX_OK;
  DeviceMark mark;
  std::string pin;
  const bool open = openDevice(mark, pin);
  wipe(pin);
  return open ? FERRIX_OK : FERRIX_E_NOT_LOGGED_IN;
}

DeviceMark openDeviceMark() {
  DeviceMark mark;
  std::string pin;
  // The mark is empty outside USB mode or when no device is open.
  if (!engine().usbMode() || !openDevice(mark, pin)) mark = {};
  wipe(pin);
  return mark;
}

int storeOnOpenDevice(const KeyRecord& record) {
  return rewriteOpenDevice([&record](std::vector<KeyRecord>& records) {
    // Any record with the same identity is dropped before the new one is appended. Each identity
    // therefore appears at most once, and a re-stored key moves to the end.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&record](const KeyRecord& held) { return held.identity == record.identity; }),
                  records.end());
    records.push_back(record);
    return FERRIX_OK;
  });
}

// Ends the session and wipes the PIN; engine logins are not touched here.
void usbCloseDevice() {
  Session& s = session();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.closeLocked();
}

void usbSweep() {
  // Logins of pulled devices end first. The single login ends after the lock is released, and only
  // when the session's own device went.
  engine().logoutPulledDevices();
  Session& s = session();
  bool pulled = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open && !s.mark.present()) {
      s.closeLocked();
      pulled = true;
    }
  }
  if (pulled) engine().logoutSingle();
}

}  // namespace ferrix

using namespace ferrix;

extern "C" {

// The callback is process-wide: the last one set, from any valid handle, is the one called. A null
// callback stops the calls, but the watcher keeps running.
FERRIX_API int SetDeviceMessageCallBack(int handle, FerrixDeviceCallback callback) {
  const int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  deviceCallback.store(callback);
  startWatcherOnce();
  return FERRIX_OK;
}

FERRIX_API int RefreshDevices(void) {
  usbSweep();
  return FERRIX_OK;
}

FERRIX_API int GetDevicePrivateInfoEx(int handle, FerrixDeviceEntry** devices, int* count) {
  const int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  if (devices == nullptr || count == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  *devices = nullptr;
  *count = 0;
  // Outside USB mode, and when nothing is plugged, success comes back with null and 0.
  if (!engine().usbMode()) return FERRIX_OK;
  const std::vector<UsbDevice> plugged = pluggedDevices();
  if (plugged.empty()) return FERRIX_OK;
  auto* out = static_cast<FerrixDeviceEntry*>(engineAllocate(sizeof(FerrixDeviceEntry) * plugged.size()));
  if (out == nullptr) return FERRIX_E_NO_MEMORY;
  // Zeroing leaves keys null and keyCount 0 for a device whose index is unreadable or empty; that
  // device still gets its entry.
  std::memset(out, 0, sizeof(FerrixDeviceEntry) * plugged.size());
  int filled = 0;
  for (const UsbDevice& device : plugged) {
    FerrixDeviceEntry& entry = out[filled++];
    entry.autoLogin = device.number;
    std::strncpy(entry.name, device.name.c_str(), FERRIX_TEXT_SIZE - 1);
    std::strncpy(entry.path, device.hidPath().c_str(), FERRIX_TEXT_SIZE - 1);
    std::vector<DeviceKeyEntry> keys;
    if (!readDeviceIndex(device.folder, keys) || keys.empty()) continue;
    entry.keys = static_cast<FerrixKeyEntry*>(engineAllocate(sizeof(FerrixKeyEntry) * keys.size()));
    if (entry.keys == nullptr) {
      // On this failure everything allocated so far is released, and the outputs stay null and 0.
      FreePrivateInfoExData(out, filled);
      return FERRIX_E_NO_MEMORY;
    }
    entry.keyCount = static_cast<int32_t>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) fillKey(entry.keys[i], keys[i]);
  }
  *devices = out;
  *count = filled;
  return FERRIX_OK;
}

// Frees each entry's key array and then the entries themselves, so count must match the number
// handed out.
FERRIX_API void FreePrivateInfoExData(FerrixDeviceEntry* devices, int count) {
  if (devices == nullptr) return;
  for (int i = 0; i < count; ++i) engineFree(devices[i].keys);
  engineFree(devices);
}

FERRIX_API int GetDevicePrivateInfo(int handle, char** text) {
  const int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  if (text == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  *text = nullptr;
  const std::vector<UsbDevice> plugged = engine().usbMode() ? pluggedDevices() : std::vector<UsbDevice>();
  // The text is the device count, then for each device its name, key count and each identity, all
  // separated by ';'. Two devices, "A" with X and Y and "B" unreadable, give "2;A;2;X;Y;B;0".
  std::string out = std::to_string(plugged.size());
  for (const UsbDevice& device : plugged) {
    std::vector<DeviceKeyEntry> keys;
    // An unreadable index is reported as zero keys.
    if (!readDeviceIndex(device.folder, keys)) keys.clear();
    out += ";" + device.name + ";" + std::to_string(keys.size());
    for (const DeviceKeyEntry& key : keys) out += ";" + key.identity;  // already upper case
  }
  *text = engineStrdup(out);
  return *text != nullptr ? FERRIX_OK : FERRIX_E_NO_MEMORY;
}

}  // extern "C"
