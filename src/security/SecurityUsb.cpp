// USB keys: the list of known keys kept from device arrivals and removals, the engine's key list,
// USB log-ins, device information, PIN changes and the automatic switch to another identity's key.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

#include "ferrix/ferrix.h"
#include "platform/DeviceNotifier.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

using security_state::handle;
using security_state::state;
using security_state::textFits;
using security_state::upperAscii;
using security_state::wipe;

namespace {

// The supported USB key models.
constexpr const char* kKnownModels[][2] = {
    {"VID_3A1C", "PID_0101"}, {"VID_3A1C", "PID_0102"}, {"VID_3A1C", "PID_0103"},
    {"VID_5B2E", "PID_1201"}, {"VID_5B2E", "PID_1202"},
};

// The event value keyDeviceMessage compares against: this value marks a known key plugged in, and
// any other event marks it pulled.
constexpr int kDeviceArrival = 0x8000;

// Process-wide USB state. The list and the awaited identity are read and written only under
// `mutex`. deviceCallbackSet is atomic because the notifier's callback reads it without the lock.
struct UsbState {
  std::mutex mutex;
  // Records are appended by findOrAddLocked and never removed one at a time, only all together by
  // clearUsbKeyList. Positions (index + 1) therefore stay stable until the list is cleared.
  std::vector<UsbKeyInfo> list;
  std::string awaited;  // the identity a USB log-in was last found necessary for
  // The device window's handler, set when the USB mode is chosen.
  std::atomic<bool> deviceCallbackSet{false};
};

// Function-local static: created on the first call, and that initialisation is thread-safe.
UsbState& usb() {
  static UsbState* instance = new UsbState();  // never destroyed: device threads outlive exit
  return *instance;
}

// Splits keeping a trailing empty piece: "0,-1,name,path," is five pieces (a key without keys).
std::vector<std::string> splitAll(const std::string& text, const std::string& delimiter) {
  // An empty text gives one empty piece, so callers always get at least one element.
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(delimiter, at);
    // When found is npos, found - at wraps, but substr clamps to the end, so the last piece is the
    // rest of the text.
    pieces.push_back(text.substr(at, found - at));
    if (found == std::string::npos) return pieces;
    at = found + delimiter.size();
  }
}

// A record is identified by vid, pid and serial together. Name, state and identities play no part.
bool sameDevice(const UsbKeyInfo& key, const std::string& vid, const std::string& pid, const std::string& serial) {
  return key.vid == vid && key.pid == pid && key.serial == serial;
}

// Callers hold the lock.
UsbKeyInfo& findOrAddLocked(const std::string& vid, const std::string& pid, const std::string& serial) {
  auto& list = usb().list;
  for (auto& key : list) {
    if (sameDevice(key, vid, pid, serial)) return key;
  }
  UsbKeyInfo added;
  added.vid = vid;
  added.pid = pid;
  added.serial = serial;
  // push_back may reallocate, which makes references returned by earlier calls invalid. Each
  // caller uses the returned reference at once, under the lock.
  list.push_back(std::move(added));
  return list.back();
}

// Compares the upper-cased e-mail with identities as the engine wrote them and skips pulled
// records. The caller holds the lock, and the pointer is valid only while it does.
const UsbKeyInfo* presentWithIdentityLocked(const std::string& email) {
  const std::string upper = upperAscii(email);
  for (const auto& key : usb().list) {
    if (key.state != UsbKeyInfo::kPulled && key.identities.count(upper) != 0) return &key;
  }
  return nullptr;
}

// These four characters delimit getPrivateKeyList's text. A key whose texts contain one would be
// split wrongly when parseDevPrviteKeyStr reads the text back.
bool textHasSeparator(const std::string& text) { return text.find_first_of(",;|$") != std::string::npos; }

// -1 reads the file. A 0 or 1 stored by setUsbAutoSwitchForTests takes precedence.
std::atomic<int> autoSwitchOverride{-1};  // -1: read the file

// The engine's slot (position in its listing, from 1) of the device, or 0 when it lists it not.
int engineSlotOf(const std::vector<UsbKeyInfo>& listed, const UsbKeyInfo& device) {
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Example: a device matching the third listed entry answers 3, the slot number
    // LoginLocalDevice takes.
    if (sameDevice(listed[i], device.vid, device.pid, device.serial)) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

// ---- The USB key list ------------------------------------------------------------------------------

void SecurityTool::setUsbKeyPresence(bool pluggedIn, const std::string& vid, const std::string& pid,
                                     const std::string& serial) {
  std::lock_guard<std::mutex> lock(usb().mutex);
  // An unknown device is appended. A pulled key stays in the list as kPulled and keeps its
  // identities and PIN.
  findOrAddLocked(vid, pid, serial).state = pluggedIn ? UsbKeyInfo::kPlugged : UsbKeyInfo::kPulled;
}

int SecurityTool::findUsbKeyIndex(const std::string& email) {
  std::lock_guard<std::mutex> lock(usb().mutex);
  const UsbKeyInfo* found = presentWithIdentityLocked(email);
  // The pointer difference from data() is the index. The +1 makes positions start at 1, so 0 can
  // mean none.
  return found == nullptr ? 0 : static_cast<int>(found - usb().list.data()) + 1;
}

int SecurityTool::firstUsbKeyIdentity(std::string& email) {
  std::lock_guard<std::mutex> lock(usb().mutex);
  const auto& list = usb().list;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].identities.empty()) {
      // std::set is ordered, so begin() is the smallest identity. Unlike findUsbKeyIndex, the
      // record's state is not checked, so a pulled key can answer.
      email = *list[i].identities.begin();
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

std::string SecurityTool::getUsbKeyPin(const std::string& email) {
  std::lock_guard<std::mutex> lock(usb().mutex);
  const UsbKeyInfo* found = presentWithIdentityLocked(email);
  // Returns a copy, taken while the lock is held.
  return found == nullptr ? std::string() : found->pin;
}

void SecurityTool::markUsbKeyLoggedIn(const std::string& email, const std::string& pin, const std::string& vid,
                                      const std::string& pid, const std::string& serial) {
  std::lock_guard<std::mutex> lock(usb().mutex);
  UsbKeyInfo& key = findOrAddLocked(vid, pid, serial);
  key.email = email;
  // The previous PIN goes through wipe before the new one is assigned over it.
  wipe(key.pin);
  key.pin = pin;
  key.state = UsbKeyInfo::kLoggedIn;
}

void SecurityTool::clearUsbKeyList() {
  std::lock_guard<std::mutex> lock(usb().mutex);
  // Each PIN is wiped before clear() destroys the records.
  for (auto& key : usb().list) wipe(key.pin);
  usb().list.clear();
}

std::vector<UsbKeyInfo> SecurityTool::usbKeyList() {
  std::lock_guard<std::mutex> lock(usb().mutex);
  return usb().list;
}

// ---- Device arrival and removal --------------------------------------------------------------------

int SecurityTool::isKnownUsbKey(const std::string& vid, const std::string& pid) {
  // Exact, case-sensitive comparison against the five supported models.
  for (const auto& model : kKnownModels) {
    if (vid == model[0] && pid == model[1]) return 1;
  }
  return 0;
}

int SecurityTool::parseDevicePath(const std::string& path, std::string& bus, std::string& vid, std::string& pid,
                                  std::string& serial) {
  // Example: "\\?\USB#VID_3A1C&PID_0101#5&1A&0#X" splits into four pieces. This gives bus "USB",
  // vid "VID_3A1C", pid "PID_0101" and serial "5&1A&0".
  const std::vector<std::string> parts = splitAll(path, "#");
  // With three pieces or fewer nothing is written to the outputs. With -2, only bus has been set.
  if (parts.size() <= 3) return -1;
  const std::size_t slash = parts[0].rfind('\\');
  bus = slash == std::string::npos ? parts[0] : parts[0].substr(slash + 1);
  const std::vector<std::string> ids = splitAll(parts[1], "&");
  if (ids.size() < 2) return -2;
  vid = ids[0];
  pid = ids[1];
  serial = parts[2];
  return 0;
}

int SecurityTool::getParentIdPrefix(const std::string& path, std::string& prefix) {
  const std::size_t last = path.rfind('#');
  if (last == std::string::npos) return -1;
  // Drops the first four characters and everything from the last "#". With the example path this
  // leaves "USB#VID_3A1C&PID_0101#5&1A&0", which becomes the Enum subkey once "#" turns into "\".
  // A path whose last "#" lies within the first four characters gives an empty instance.
  std::string instance = path.size() > 4 && last > 4 ? path.substr(4, last - 4) : std::string();
  std::replace(instance.begin(), instance.end(), '#', '\\');
  prefix.clear();
  // The read's result is not checked. `prefix` stays empty when the value is absent, and the
  // method still answers 0.
  SysUtil::readRegistryString(StrUtil::s2ws("SYSTEM\\CurrentControlSet\\Enum\\" + instance), L"ParentIdPrefix",
                              platform::RegistryRoot::LocalMachine, prefix);
  return 0;
}

int SecurityTool::keyDeviceMessage(const platform::DeviceBroadcast& broadcast, int event) {
  const std::string path = StrUtil::ws2s(broadcast.name);
  std::string bus, vid, pid, serial;
  // Unparseable paths and unknown models are only logged and answer 0.
  if (parseDevicePath(path, bus, vid, pid, serial) != 0 || isKnownUsbKey(vid, pid) == 0) {
    LOG_DEBUG("keyDeviceMessage key:%s, msgType:0x%x", path.c_str(), static_cast<unsigned>(event));
    return 0;
  }
  LOG_DEBUG("find key keyDeviceMessage key:%s, msgType:0x%x", path.c_str(), static_cast<unsigned>(event));
  std::string prefix;
  getParentIdPrefix(path, prefix);
  prefix = upperAscii(prefix);
  if (prefix.empty()) LOG_WARN("get ukey ParentIdPrefix is null sn:%s", serial.c_str());
  // The recorded serial is the upper-cased parent prefix plus "&0000", not the path's own third
  // part. Without a prefix it is "&0000" alone.
  setUsbKeyPresence(event == kDeviceArrival, vid, pid, prefix + "&0000");
  // Every arrival or removal of a known key makes the engine re-read its devices, on a thread of
  // its own.
  startRefreshDevicesThread();
  return 1;
}

int SecurityTool::DeviceMessageCB(const char* devicePath, int type) {
  // A null path is logged as empty. Nothing else is done.
  LOG_DEBUG("pDevicePath:%s, iType:%d", devicePath != nullptr ? devicePath : "", type);
  return 1;
}

int SecurityTool::startRefreshDevicesThread() {
  // The thread is detached, so the caller never waits. Its throw is caught because an exception
  // leaving a thread calls std::terminate.
  std::thread([] {
    try {
      RefreshDevices();
    } catch (...) {
      LOG_ERROR("RefreshDevices threw");
    }
  }).detach();
  return 0;
}

int SecurityTool::deviceWindowThread() {
  // Set before the notifier starts, so the callback sees it from the first broadcast. It stays set
  // even when the start fails.
  usb().deviceCallbackSet.store(true);
  std::string error;
  const int r = platform::DeviceNotifier::startForProcess(
      [](const platform::DeviceBroadcast& broadcast, int event) {
        // Only interface-type broadcasts reach keyDeviceMessage. Other broadcasts answer 0.
        if (broadcast.deviceType != platform::kDeviceTypeInterface || !usb().deviceCallbackSet.load()) return 0;
        return keyDeviceMessage(broadcast, event);
      },
      &error);
  if (r != 0) LOG_INFO("device notifier: %s", error.c_str());
  return r;
}

bool SecurityTool::usbAutoSwitch() {
  const int forced = autoSwitchOverride.load();
  if (forced >= 0) return forced == 1;
  // Relative to the installation, not the working directory: static initialisation would run
  // before start-up enters the installation.
  static const bool on = FileUtil::fileExists(FileUtil::joinPath(FileUtil::getModuleDir(), "config/UKEY_AUTO_SWITCH"));
  return on;
}

void SecurityTool::setUsbAutoSwitchForTests(bool on) { autoSwitchOverride.store(on ? 1 : 0); }

// ---- The engine's key list and USB log-in -----------------------------------------------------------

int SecurityTool::getPrivateKeyList(std::string& out) {
  const int setup = init_engine();
  if (setup != 0) return setup;
  FerrixDeviceEntry* devices = nullptr;
  int count = 0;
  out.clear();
  // A failed device query still answers 0, with `out` empty. parseDevPrviteKeyStr then answers -1
  // for that text.
  if (GetDevicePrivateInfoEx(handle(), &devices, &count) != 1) return 0;
  for (int i = 0; i < count; ++i) {
    const FerrixDeviceEntry& device = devices[i];
    // Example: device 0 with autoLogin 1, name N and path P starts as "0,1,N,P,".
    out += std::to_string(i) + "," + std::to_string(device.autoLogin) + "," + device.name + "," + device.path + ",";
    for (int k = 0; k < device.keyCount; ++k) {
      const FerrixKeyEntry& key = device.keys[k];
      if (textHasSeparator(key.identity) || textHasSeparator(key.second)) {
        LOG_ERROR("getPrivateKeyList: key %d of device %d skipped: its texts hold a separator", k, i);
        continue;
      }
      // A key with identity A, second S, values 1 and 2 and flags 0 adds "A|S|1|2|0$$".
      out += std::string(key.identity) + "|" + key.second;
      for (int value : key.values) out += "|" + std::to_string(value);
      out += "|" + std::to_string(key.flags) + "$$";
    }
    // Every device is closed by ";", even one without keys. "0,1,N,P,;" still has five comma
    // pieces, the last one empty.
    out += ";";
  }
  // Each device's texts have been copied into `out` before the engine memory is freed.
  FreePrivateInfoExData(devices, count);
  return 0;
}

int SecurityTool::parseDevPrviteKeyStr(std::vector<UsbKeyInfo>& list, const std::string& text) {
  if (text.empty()) return -1;
  if (text.find(';') == std::string::npos) return -2;
  for (const std::string& part : StrUtil::split(text, ";")) {
    const std::vector<std::string> pieces = splitAll(part, ",");
    // The five pieces are index, auto-login flag, name, path and key list. A name or path holding
    // a comma changes the count, and that device is skipped.
    if (pieces.size() != 5) {
      LOG_ERROR("parseDevPrviteKeyStr keyParts size(%d) != 5 error!", static_cast<int>(pieces.size()));
      continue;
    }
    UsbKeyInfo key;
    key.name = pieces[2];
    std::string path = upperAscii(pieces[3]);
    // Every "HID" in the upper-cased path becomes "USB", wherever it occurs.
    StrUtil::replaceAll(path, "HID", "USB");
    std::string bus;
    // The result is not checked. A malformed path leaves vid, pid or serial empty, and the record
    // is still added.
    parseDevicePath(path, bus, key.vid, key.pid, key.serial);
    for (const std::string& entry : StrUtil::split(pieces[4], "$$")) {
      ++key.keyCount;
      // identities is a set, so an identity on two keys of one device appears once, while keyCount
      // counts both keys.
      key.identities.insert(entry.substr(0, entry.find('|')));
    }
    list.push_back(std::move(key));
  }
  return 0;
}

int SecurityTool::loginUSB(const std::string& email, const std::string& pin, int& count, int slot) {
  // Reset first, so every early return leaves count at 0.
  count = 0;
  if (!textFits(email) || !textFits(pin)) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  // Any current log-in ends here, whether or not the new one succeeds.
  Logout(handle());
  std::string identity = upperAscii(email);

  std::string keyList;
  // Results are not checked. A failed listing leaves `listed` empty, and only slot 0 or an
  // out-of-range slot can reach the engine then.
  getPrivateKeyList(keyList);
  std::vector<UsbKeyInfo> listed;
  parseDevPrviteKeyStr(listed, keyList);
  {
    std::lock_guard<std::mutex> lock(usb().mutex);
    for (const auto& local : listed) {
      // Each device the engine lists becomes kListed with fresh identities, name and key count.
      // The record's PIN and email are kept, and a logged-in record drops back to kListed.
      UsbKeyInfo& known = findOrAddLocked(local.vid, local.pid, local.serial);
      known.state = UsbKeyInfo::kListed;
      known.identities = local.identities;
      known.name = local.name;
      known.keyCount = local.keyCount;
    }
  }
  ScopeTimer timer("SecurityTool::loginUSB");

  // Slots are the engine's positions; the list's own positions are translated through the device.
  const UsbKeyInfo* device = nullptr;
  // An explicit slot within range keeps the identity only when that device lists it. Otherwise an
  // empty identity is passed.
  if (slot >= 1 && static_cast<std::size_t>(slot) <= listed.size()) {
    device = &listed[static_cast<std::size_t>(slot) - 1];
    if (device->identities.count(identity) == 0) identity.clear();
  } else if (slot == 0) {
    std::lock_guard<std::mutex> lock(usb().mutex);
    if (usb().list.empty()) {
      identity.clear();
    } else {
      const UsbKeyInfo* known = presentWithIdentityLocked(identity);
      if (known == nullptr) {
        identity.clear();
        for (const auto& key : usb().list) {
          if (!key.identities.empty()) {
            known = &key;
            identity = *key.identities.begin();
            break;
          }
        }
      }
      // engineSlotOf gives 0 when the engine does not list the record. slot then stays 0 and the
      // engine picks the key itself.
      if (known != nullptr) slot = engineSlotOf(listed, *known);
      if (slot != 0) device = &listed[static_cast<std::size_t>(slot) - 1];
    }
  }
  const int r = LoginLocalDevice(handle(), slot, identity.c_str(), pin.c_str(), &count);
  if (r == 1 && device == nullptr) {
    // The engine chose: the first key listing the identity, or the first key.
    for (const auto& local : listed) {
      if (identity.empty() || local.identities.count(identity) != 0) {
        device = &local;
        break;
      }
    }
  }
  if (r == 1 && device != nullptr) {
    // The record is marked logged in with the upper-cased identity, or an empty one, together with
    // the PIN.
    markUsbKeyLoggedIn(identity, pin, device->vid, device->pid, device->serial);
  } else if (r != 1) {
    // A failed log-in has the engine re-read its devices.
    startRefreshDevicesThread();
  }
  return r;
}

int SecurityTool::getDeviceInfo(std::string& out, const std::string& email) {
  // Cleared first, so every non-1 return leaves `out` empty.
  out.clear();
  const int setup = init_engine();
  if (setup != 0) return setup;
  char* text = nullptr;
  const int r = GetDevicePrivateInfo(handle(), &text);
  if (r != 1) return r;
  // A null text answers 1 with `out` still empty.
  if (text == nullptr) return 1;
  const std::string info = text;
  FreeEngineMemory(text);
  out = info;
  // The first field is the device count, so a text beginning with "0" has no devices and answers 1
  // unannotated.
  if (info.empty() || info[0] == '0') return 1;

  out = annotateDeviceInfo(info, email);

  auto await = [&email](bool on) {
    std::lock_guard<std::mutex> lock(usb().mutex);
    usb().awaited = on ? email : std::string();
  };
  // With nobody logged in, the e-mail is remembered as awaited and 2 is returned.
  if (IsLogined(handle()) != 1) {
    await(true);
    return 2;
  }
  FerrixPrivateInfo keyInfo{};
  const bool ready = IsUserLogined(handle(), email.c_str()) == 1 ||
                     GetPrivateInfoEx(handle(), email.c_str(), &keyInfo) == 1;
  if (!ready) {
    // A present USB key lists the e-mail, so it needs a log-in. The awaited identity is left as it
    // is.
    if (findUsbKeyIndex(email) != 0) return 2;
    bool clearAwaited = false;
    {
      std::lock_guard<std::mutex> lock(usb().mutex);
      const auto present = std::count_if(usb().list.begin(), usb().list.end(),
                                         [](const UsbKeyInfo& key) { return key.state != UsbKeyInfo::kPulled; });
      // A second not-ready pass for the same e-mail, or exactly one present key, answers 3 and
      // clears awaited. Otherwise the e-mail is awaited and 2 is returned.
      clearAwaited = usb().awaited == email || present == 1;
    }
    await(!clearAwaited);
    return clearAwaited ? 3 : 2;
  }
  // A ready identity answers 3 unless three things hold: auto-switch is on, the engine has no key
  // information for it, and storage is USB keys (2). Only then is a switch with the stored PIN
  // tried.
  if (!usbAutoSwitch() || GetPrivateInfoEx(handle(), email.c_str(), &keyInfo) == 1 || getKeyStorage() != 2) {
    return 3;
  }
  std::string pin = getUsbKeyPin(email);
  if (pin.empty()) return 2;
  int count = 0;
  const int login = loginUSB(email, pin, count, 0);
  // The PIN copy is wiped once the log-in has used it.
  wipe(pin);
  if (login == 1) return 3;
  // After a failed switch the list is emptied, which also wipes the stored PINs.
  clearUsbKeyList();
  return 2;
}

std::string SecurityTool::annotateDeviceInfo(const std::string& info, const std::string& email) {
  const std::string upper = upperAscii(email);
  const std::vector<std::string> fields = splitAll(info, ";");
  // splitAll always yields at least one piece, so fields[0] exists even for an empty text.
  std::vector<std::string> annotated{fields[0]};
  const long devices = std::strtol(fields[0].c_str(), nullptr, 10);
  std::size_t at = 1;
  for (long d = 0; d < devices && at < fields.size(); ++d) {
    annotated.push_back(fields[at++]);  // the device field
    if (at >= fields.size()) break;
    // A non-numeric count reads as 0, and a negative one is clamped to 0.
    const long keys = std::max(0L, std::strtol(fields[at].c_str(), nullptr, 10));
    annotated.push_back(fields[at++]);
    bool listsEmail = false;
    for (long k = 0; k < keys && at < fields.size(); ++k, ++at) {
      listsEmail = listsEmail || fields[at] == upper;
      annotated.push_back(fields[at]);
    }
    annotated.push_back(listsEmail ? "1" : "0");
  }
  return StrUtil::join(annotated, ";");
}

bool SecurityTool::switchUsbKey(const std::string& identity) {
  std::string pin = getUsbKeyPin(identity);
  if (pin.empty()) return false;
  int count = 0;
  const int r = loginUSB(identity, pin, count, 0);
  wipe(pin);
  if (r == 1) return true;
  // Emptying the list wipes the PIN that failed, so a later switch for this identity finds no PIN
  // and answers false without trying.
  clearUsbKeyList();
  return false;
}

int SecurityTool::changeUSBKeyPassword(const std::string& oldPin, const std::string& newPin) {
  if (!textFits(oldPin) || !textFits(newPin)) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  const int engine = handle();
  // Any current session is ended before the old PIN is checked on the key.
  if (IsLogined(engine) == 1) Logout(engine);
  int count = 0;
  // Slot 0 with an empty identity lets the engine pick the key.
  int r = LoginLocalDevice(engine, 0, "", oldPin.c_str(), &count);
  if (r != 1) return r;
  r = ChangePassword(engine, oldPin.c_str(), newPin.c_str(), &count);
  // Only a success in USB storage empties the list, whose PINs are the old ones, and rebuilds the
  // engine. The results of destroyEngine and InitSDK are not checked.
  if (getKeyStorage() == 2 && r == 1) {
    clearUsbKeyList();
    destroyEngine();
    InitSDK();
  }
  return r;
}
