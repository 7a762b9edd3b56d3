#pragma once
// The keys on a USB key: the file "keys.se" in the key's folder. A clear index names the keys (so
// that they can be listed before the PIN is given); the keys themselves are sealed together under the
// device PIN, so that the PIN is checked even on a key that holds none. The file is replaced whole.

#include "ferrix/KeyFile.h"

#include <string>
#include <vector>

namespace ferrix {

struct DeviceKeyEntry {
  std::string identity;
  std::string issuer;
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
};

enum class DeviceKeysResult { Ok, Missing, Damaged, WrongPin };

std::string deviceKeysFile(const std::string& deviceFolder);

// The clear index; false when the file is missing or damaged.
bool readDeviceIndex(const std::string& deviceFolder, std::vector<DeviceKeyEntry>& entries);
DeviceKeysResult openDeviceKeys(const std::string& deviceFolder, const std::string& pin,
                                std::vector<KeyRecord>& records);
// Seals the records under the PIN and replaces the file (old or new survives a crash).
bool writeDeviceKeys(const std::string& deviceFolder, const std::vector<KeyRecord>& records, const std::string& pin);

}  // namespace ferrix
