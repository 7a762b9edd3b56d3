#pragma once
// The stand-in for the Windows registry: string values read through one interface. The service's
// store is a small UTF-8 file under the user's configuration folder; tests install a fake.
//
// File form: one section per key, named by the root and the key path, then "name=value" lines;
// an empty name is the key's default value. Key paths and names compare without regard to ASCII
// case, as the registry's do; "\" and "/" both separate key path components.
//
//   [HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
//   plimo=/opt/plimo/plimo
//
// Lines starting with ";" or "#" are comments.

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // The string value `name` of the key `subKey` under `root`; false (value untouched) when the key
  // or the value is missing or the store cannot be read.
  virtual bool readString(RegistryRoot root, const std::string& subKey, const std::string& name,
                          std::string* value) const = 0;
};

// The file store; the file is read on every call, so changes show at once. A missing file is an
// empty registry.
class FileRegistryStore : public RegistryStore {
 public:
  explicit FileRegistryStore(std::string path) : path_(std::move(path)) {}
  bool readString(RegistryRoot root, const std::string& subKey, const std::string& name,
                  std::string* value) const override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An in-memory store for tests.
class MemoryRegistryStore : public RegistryStore {
 public:
  void set(RegistryRoot root, const std::string& subKey, const std::string& name, const std::string& value);
  bool readString(RegistryRoot root, const std::string& subKey, const std::string& name,
                  std::string* value) const override;

 private:
  std::map<std::string, std::string> values_;
};

// The USB enumeration the system keeps for plugged devices: HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Enum\USB\VID_xxxx&PID_xxxx\<serial>" answers "ParentIdPrefix" from the
// plugged USB key or, as the system keeps the key after a device is gone, from the devices the
// process's notifier has seen (nothing is written); every other read goes to `next`.
class UsbEnumRegistryStore : public RegistryStore {
 public:
  explicit UsbEnumRegistryStore(std::shared_ptr<const RegistryStore> next) : next_(std::move(next)) {}
  bool readString(RegistryRoot root, const std::string& subKey, const std::string& name,
                  std::string* value) const override;

 private:
  std::shared_ptr<const RegistryStore> next_;
};

// Remembers a USB device's parent id prefix for the USB enumeration (the device notifier calls it).
void noteUsbDevice(const std::string& vid, const std::string& pid, const std::string& serial,
                   const std::string& prefix);

// "$XDG_CONFIG_HOME/plimo/registry.ini", or "$HOME/.config/plimo/registry.ini", or, without either
// variable, the same under the user's home folder from the password database.
std::string defaultRegistryPath();

// The process's store: the USB enumeration over a FileRegistryStore on defaultRegistryPath() unless
// replaced.
std::shared_ptr<const RegistryStore> registry();
// Replaces the process's store (tests); null goes back to the default.
void setRegistry(std::shared_ptr<const RegistryStore> store);

}  // namespace platform
