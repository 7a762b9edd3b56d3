/*
 * Reads string values, by root, key path and name, from stores that imitate a Windows-style
 * registry. There is an INI file store, an in-memory map, and a USB enumeration store that answers
 * ParentIdPrefix queries from attached or previously noted devices and passes every other query to
 * the next store. Keys and names are compared in a normalised form. registry() builds the default
 * chain (USB over the file in the user's config folder) on first use and shares it under a mutex;
 * setRegistry replaces it. The mutex, the current store and the table of seen devices are
 * allocated on the heap and never freed.
 */
#include "platform/Registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "ferrix/devices/Devices.h"

namespace platform {
namespace {

const char* rootName(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Only ASCII letters are folded: other bytes, such as those of UTF-8 text, must match exactly.
char foldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The comparable form of a key path: ASCII upper case, "\" separators, no empty components.
std::string normalKey(const std::string& path) {
  // Example: "/Software//Plimo/" becomes "SOFTWARE\PLIMO". A leading separator is skipped while
  // the key is empty, repeated separators collapse, and a trailing one is removed below.
  std::string key;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!key.empty() && key.back() != '\\') key += '\\';
    } else {
      key += foldAscii(c);
    }
  }
  if (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

std::string normalName(const std::string& name) {
  std::string folded;
  for (char c : name) folded += foldAscii(c);
  return folded;
}

// The root is part of the compared key, so the same sub key under the two roots never matches.
std::string fullKey(RegistryRoot root, const std::string& subKey) {
  return normalKey(std::string(rootName(root)) + "\\" + subKey);
}

std::string homeFolder() {
  // An empty HOME counts as unset. If the fixed buffer is too small or the user has no entry, "."
  // is returned, which makes the registry path relative to the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return ".";
}

std::mutex& storeMutex() {
  // Never freed, so registry() and setRegistry can still lock it during static destruction.
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<const RegistryStore>& currentStore() {
  // Never destroyed: the device notifier's thread reads the registry while the process ends.
  static auto* store = new std::shared_ptr<const RegistryStore>();
  return *store;
}

}  // namespace

bool FileRegistryStore::readString(RegistryRoot root, const std::string& subKey,
                                   const std::string& name, std::string* value) const {
  // The file is reopened and scanned on every read, so edits show up on the next call. A missing
  // or unreadable file reads as no value.
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  const std::string wantedKey = fullKey(root, subKey);
  const std::string wantedName = normalName(name);
  bool inKey = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // The section name lies between '[' and the last ']'. A header without ']' turns inKey off,
      // so the lines below it are skipped. Later sections with the same name are matched again.
      const std::size_t close = line.rfind(']');
      inKey = close != std::string::npos && normalKey(line.substr(1, close - 1)) == wantedKey;
      continue;
    }
    if (!inKey) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The name is not trimmed: in "Path = x" the name is "PATH ", which does not match "Path". The
    // value is everything after the first '=', so it may itself contain '='. The first match wins.
    if (normalName(line.substr(0, equals)) == wantedName) {
      *value = line.substr(equals + 1);
      return true;
    }
  }
  return false;
}

void MemoryRegistryStore::set(RegistryRoot root, const std::string& subKey, const std::string& name,
                              const std::string& value) {
  // The key and name are normalised just as readString normalises them for lookup. Setting the
  // same pair again replaces the earlier value.
  values_[fullKey(root, subKey) + '\n' + normalName(name)] = value;
}

bool MemoryRegistryStore::readString(RegistryRoot root, const std::string& subKey,
                                     const std::string& name, std::string* value) const {
  const auto found = values_.find(fullKey(root, subKey) + '\n' + normalName(name));
  if (found == values_.end()) return false;
  *value = found->second;
  return true;
}

std::string defaultRegistryPath() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::string(config) + "/plimo/registry.ini";
  }
  return homeFolder() + "/.config/plimo/registry.ini";
}

namespace {

std::string usbEnumKey(const std::string& vid, const std::string& pid, const std::string& serial) {
  return normalKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_" + vid + "&PID_" + pid + "\\" + serial);
}

struct SeenDevices {
  std::mutex mutex;
  std::map<std::string, std::string> prefixes;  // by enumeration key
};

SeenDevices& seenDevices() {
  static SeenDevices* seen = new SeenDevices();  // the notifier's thread may outlive static destruction
  return *seen;
}

}  // namespace

void noteUsbDevice(const std::string& vid, const std::string& pid, const std::string& serial,
                   const std::string& prefix) {
  SeenDevices& seen = seenDevices();
  std::lock_guard<std::mutex> lock(seen.mutex);
  // A newer prefix noted for the same device replaces the older one.
  seen.prefixes[usbEnumKey(vid, pid, serial)] = prefix;
}

bool UsbEnumRegistryStore::readString(RegistryRoot root, const std::string& subKey, const std::string& name,
                                      std::string* value) const {
  // The trailing "\" means only keys below Enum\USB match, never that key itself.
  static const std::string kEnumUsb = normalKey("SYSTEM\\CurrentControlSet\\Enum\\USB") + "\\";
  const std::string key = normalKey(subKey);
  // Attached devices are listed on every query and checked first, so a plugged device's current
  // prefix wins. A noted prefix answers only for a device that is no longer listed.
  if (root == RegistryRoot::LocalMachine && normalName(name) == "PARENTIDPREFIX" && key.rfind(kEnumUsb, 0) == 0) {
    for (const ferrix::UsbDevice& device : ferrix::listDevices(ferrix::deviceFolder())) {
      if (key == usbEnumKey(device.vid, device.pid, device.serial)) {
        *value = device.prefix;
        return true;
      }
    }
    SeenDevices& seen = seenDevices();
    std::lock_guard<std::mutex> lock(seen.mutex);
    const auto found = seen.prefixes.find(key);
    if (found == seen.prefixes.end()) return false;  // never plugged: the system has no such key either
    *value = found->second;
    return true;
  }
  // Without a next store, any other query finds nothing.
  return next_ && next_->readString(root, subKey, name, value);
}

std::shared_ptr<const RegistryStore> registry() {
  std::lock_guard<std::mutex> lock(storeMutex());
  std::shared_ptr<const RegistryStore>& store = currentStore();
  // The default chain is built only when no store is set, so setRegistry(nullptr) makes the next
  // call build it again.
  if (!store) {
    store = std::make_shared<UsbEnumRegistryStore>(std::make_shared<FileRegistryStore>(defaultRegistryPath()));
  }
  // Callers get their own shared reference, so a store replaced by setRegistry stays alive while
  // they still use it.
  return store;
}

void setRegistry(std::shared_ptr<const RegistryStore> store) {
  std::lock_guard<std::mutex> lock(storeMutex());
  currentStore() = std::move(store);
}

}  // namespace platform
