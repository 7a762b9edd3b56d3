/*
 * Wraps the security engine's C calls for the authentication library, passing the stored handle to
 * each one and converting strings to C strings. Most results come back as the engine's int; the
 * boolean checks compare it to 1, except deviceLoggedIn. Device key listing goes through a
 * process-wide atomic lister pointer set by setDeviceKeyLister. When no lister is set, it reads
 * the engine's own list through weakly linked functions and copies each record before freeing the
 * list. exportData and base64Encode size an output buffer to the caller's capacity, then trim it
 * to the size the engine reports.
 */
#include "protocol/auth/AuthEngine.h"

#include <atomic>
#include <cstring>

#include "ferrix/ferrix.h"

// The engine's device list comes with the USB key support. Referenced weakly, so that an engine without
// it leaves the list empty instead of failing to load.
extern "C" int GetDevicePrivateInfoEx(int handle, FerrixDeviceEntry** devices, int* count) __attribute__((weak));
extern "C" void FreePrivateInfoExData(FerrixDeviceEntry* devices, int count) __attribute__((weak));

namespace plimoauth {

namespace {

// Atomic so that a lister stored on one thread is seen by deviceKeys on another without a lock;
// null selects the engine's own list.
std::atomic<DeviceKeyLister> deviceKeyLister{nullptr};

// Returns an empty list when either weak symbol is absent, the call does not return 1, or the list
// is null. Names are copied with strnlen bounded by FERRIX_TEXT_SIZE, so an unterminated identity
// is not read past its field.
std::vector<DeviceKeys> engineDeviceKeys(int handle) {
  std::vector<DeviceKeys> devices;
  // Both symbols are required because a list obtained through the first can only be released
  // through the second.
  if (GetDevicePrivateInfoEx == nullptr || FreePrivateInfoExData == nullptr) return devices;
  FerrixDeviceEntry* list = nullptr;
  int count = 0;
  if (GetDevicePrivateInfoEx(handle, &list, &count) != 1 || list == nullptr) return devices;
  for (int i = 0; i < count; ++i) {
    const FerrixDeviceEntry& entry = list[i];
    DeviceKeys device;
    // Only the value -1 marks auto login; any other value, including 1, leaves the flag false.
    device.autoLogin = entry.autoLogin == -1;
    // A null keys pointer ends the loop at once, even when keyCount is positive.
    for (int k = 0; k < entry.keyCount && entry.keys != nullptr; ++k) {
      device.keyNames.emplace_back(entry.keys[k].identity, ::strnlen(entry.keys[k].identity, FERRIX_TEXT_SIZE));
    }
    devices.push_back(std::move(device));
  }
  // Runs after every record is copied, so the returned strings never point into engine memory.
  FreePrivateInfoExData(list, count);
  return devices;
}

}  // namespace

void setDeviceKeyLister(DeviceKeyLister lister) { deviceKeyLister.store(lister); }

bool AuthEngine::userExists(const std::string& user) const {
  return IsUserExists(handle_, user.c_str(), "", -1) == 1;
}

bool AuthEngine::anyIdentityLoggedIn() const { return IsUserLogined(handle_, "") == 1; }

std::uint32_t AuthEngine::signingKeyHandle(const std::string& identity) const {
  FerrixPrivateInfo info{};
  // Fields are read only when the call returns 1; any other result gives 0, the same as an
  // identity without a key.
  if (GetPrivateInfoEx(handle_, identity.c_str(), &info) != 1) return 0;
  return info.keyHandle;
}

int AuthEngine::exportData(const std::string& user, const std::string& recipient, const std::string& data,
                           std::vector<unsigned char>& out, unsigned capacity) const {
  // The vector is filled to capacity so the engine writes into its storage, and size carries the
  // room in and the written length out.
  out.assign(capacity, 0);
  unsigned int size = capacity;
  const int result = CryptExportDataEx(handle_, user.c_str(), recipient.c_str(),
                                       reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<unsigned>(data.size()), out.data(), &size);
  // For example, a capacity of 4096 with a reported size of 200 leaves 200 bytes. A failure, or a
  // size above capacity, leaves the vector empty.
  out.resize(result == 1 && size <= capacity ? size : 0);
  return result;
}

int AuthEngine::base64Encode(const std::vector<unsigned char>& data, std::string& text, unsigned capacity) {
  std::string buffer(capacity, '\0');
  unsigned int size = capacity;
  const int result = SMBase64Encode(data.data(), static_cast<unsigned>(data.size()), &buffer[0], &size);
  // The strict comparison rejects output that fills the whole buffer: with a capacity of 4096, a
  // size of 4096 yields empty text while the engine's result is still returned.
  text = result == 1 && size < capacity ? buffer.substr(0, size) : std::string();
  return result;
}

// Any nonzero result counts as logged in, unlike the other checks, which require exactly 1.
bool AuthEngine::deviceLoggedIn() const { return IsLogined(handle_) != 0; }

int AuthEngine::loginDevice() const {
  int keyCount = 0;
  return LoginLocalDevice(handle_, 0, "", "", &keyCount);
}

int AuthEngine::storeKey(const std::string& keyText, const std::string& password) const {
  return PrivateContentToDevice(handle_, keyText.c_str(), password.c_str());
}

int AuthEngine::makeCurrent(const std::string& name) const {
  return ChangeCurrentUserEx(handle_, name.c_str(), "", -1);
}

int AuthEngine::changePassword(const std::string& oldPassword, const std::string& newPassword) const {
  int changed = 0;
  return ChangePassword(handle_, oldPassword.c_str(), newPassword.c_str(), &changed);
}

int AuthEngine::loginKey(const std::string& name, const std::string& password) const {
  return LoginLocalDeviceMulti(handle_, 0, name.c_str(), password.c_str());
}

int AuthEngine::deleteKey(const std::string& name) const { return DeletePrivate(handle_, name.c_str()); }

std::vector<DeviceKeys> AuthEngine::deviceKeys() const {
  const DeviceKeyLister lister = deviceKeyLister.load();
  // The pointer is loaded once, so a lister replaced concurrently cannot be checked under one
  // value and called under another.
  return lister != nullptr ? lister(handle_) : engineDeviceKeys(handle_);
}

int AuthEngine::connectedTunnels() const { return NTLSGetConnectedCount(handle_, 0); }

}  // namespace plimoauth
