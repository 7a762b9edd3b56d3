#pragma once
// The security engine as the authentication library uses it: one typed call per engine operation,
// always with the engine handle the library holds. The engine's records are read by their fields.

#include <cstdint>
#include <string>
#include <vector>

namespace plimoauth {

// One device's keys that log in automatically (the device list's records marked so).
struct DeviceKeys {
  bool autoLogin = false;
  std::vector<std::string> keyNames;
};

// The device key list is the engine's (GetDevicePrivateInfoEx, once the engine has the USB key calls;
// empty before). A lister set here takes its place: for tests, and for a process that lists devices
// itself.
using DeviceKeyLister = std::vector<DeviceKeys> (*)(int engine);
void setDeviceKeyLister(DeviceKeyLister lister);

class AuthEngine {
 public:
  explicit AuthEngine(int handle) : handle_(handle) {}
  int handle() const { return handle_; }

  bool userExists(const std::string& user) const;
  bool anyIdentityLoggedIn() const;
  // The identity's signing-key handle, 0 when it has none (or the engine cannot say).
  std::uint32_t signingKeyHandle(const std::string& identity) const;
  // Encrypts for `recipient` into at most `capacity` bytes; the engine's result.
  int exportData(const std::string& user, const std::string& recipient, const std::string& data,
                 std::vector<unsigned char>& out, unsigned capacity) const;
  static int base64Encode(const std::vector<unsigned char>& data, std::string& text, unsigned capacity);
  bool deviceLoggedIn() const;
  int loginDevice() const;
  int storeKey(const std::string& keyText, const std::string& password) const;
  int makeCurrent(const std::string& name) const;
  int changePassword(const std::string& oldPassword, const std::string& newPassword) const;
  int loginKey(const std::string& name, const std::string& password) const;
  int deleteKey(const std::string& name) const;
  std::vector<DeviceKeys> deviceKeys() const;
  int connectedTunnels() const;

 private:
  int handle_;
};

}  // namespace plimoauth
