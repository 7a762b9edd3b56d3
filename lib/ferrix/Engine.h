#pragma once
// The engine's process-wide state behind the C calls: handles, attributes, identity log-ins, the
// system parameters and caches. One mutex guards it; nothing slow (key derivation, network) runs under it.

#include "ferrix/KeyFile.h"
#include "ferrix/SmCrypto.h"
#include "ferrix/Wire.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ferrix {

using SharedKey = std::shared_ptr<EVP_PKEY>;

// Where a key logged in from a USB key came from: that device's "device.ini", as it was then. The key
// is usable while the same file is there (the device was not pulled, renamed away or unmounted).
struct DeviceMark {
  std::string folder;
  std::uint64_t inode = 0;
  std::uint64_t fileSystem = 0;

  bool empty() const { return folder.empty(); }
  bool present() const;
  static DeviceMark of(const std::string& folder);
};

struct Login {
  SharedKey key;
  std::string issuer;
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  bool single = false;  // the device's current key (LoginLocalDevice)
  bool multi = false;   // stays until LogoutWithUser
  std::uint32_t signingHandle = 0;  // registered with zolpex on first request
  DeviceMark device;                 // set for a key that came from a USB key
};

// What a key-server call needs, copied out under the lock.
struct ServerConfig {
  std::string keyFolder;
  std::string keyServer;       // resolved address, empty when none is known
  std::string exchangeServer;  // attribute 24, empty when "0" or unset
  int timeoutMs = 10000;
};

class Engine {
 public:
  static Engine& instance();

  int create(int& handle);
  int destroy(int handle);
  bool isValid(int handle);
  int setGlobal(int id, const std::string& value);
  int setPerHandle(int handle, int id, const std::string& value);
  std::string global(int id);
  ServerConfig serverConfig();

  // Key files and log-ins.
  int loadKey(const std::string& identity, const std::string& pin, KeyRecord& record);
  int storeKey(const KeyRecord& record, const std::string& pin);
  int installLogin(const KeyRecord& record, bool single, bool multi, const DeviceMark& device = {});
  int openDevice();
  void logoutSingle();
  void logoutUser(const std::string& identity);
  // Ends the log-ins of keys from the device in `folder`, or of every device no longer present.
  void logoutDevice(const std::string& folder);
  void logoutPulledDevices();
  bool usbMode();
  bool deviceOpen();
  bool isLoggedIn(const std::string& identity);  // empty: anyone
  std::vector<std::string> loggedInIdentities();
  bool loginInfo(const std::string& identity, Login& copy, bool registerHandle);
  SharedKey privateKey(const std::string& identity);
  // The device's current key: the one logged in with LoginLocalDevice, or one chosen without its PIN
  // (ChangeCurrentUserEx) so that its PIN can be changed.
  std::string currentIdentity();
  void setCurrentIdentity(const std::string& identity);
  void setLastStored(const std::string& identity);
  std::string lastStored();
  int keyCount();

  // Parameters and caches.
  void setParameters(const std::string& systemId, const std::string& keyServer);
  void setDefaultKeyServer(const std::string& address);
  std::string systemId();
  void setRevoked(std::set<std::string> identities);
  bool isRevoked(const std::string& identity);
  bool cachedPublicKey(const std::string& identity, Bytes& point);
  void cachePublicKey(const std::string& identity, const Bytes& point);

 private:
  Engine() = default;
  std::string keyFolderLocked() const;
  // False (and the key's log-in ended) when the key came from a device that is gone.
  bool keyStillPlugged(const std::string& identity);

  std::mutex mutex_;
  int nextHandle_ = 1;
  std::set<int> handles_;
  std::map<int, std::string> globals_;
  std::map<int, std::map<int, std::string>> perHandle_;
  std::map<std::string, Login> logins_;
  bool deviceOpen_ = false;
  std::string current_;
  std::string lastStored_;
  std::string systemId_;
  std::string exchangedKeyServer_;
  std::string defaultKeyServer_;
  std::set<std::string> revoked_;
  std::map<std::string, Bytes> publicKeys_;
};

// Checks an identity that names a key folder: not empty, at most 255 bytes, one plain path component.
// Gives the normalized form; FERRIX_OK or FERRIX_E_INVALID_ARGUMENT.
int normalizeChecked(const char* identity, std::string& normalized);
bool textArgument(const char* text, std::size_t limit = 255);
// A key handed over in Base64 (a sealed key record) and opened with its secret: FERRIX_OK,
// FERRIX_E_BAD_BASE64, FERRIX_E_WRONG_PIN or FERRIX_E_KEY_FILE_DAMAGED (also for an unusable record).
int openHandedKey(const std::string& text, const std::string& secret, KeyRecord& record);
// The common prologues of the C calls: a live handle, and a live handle with a checked identity.
int checkHandle(int handle);
int checkCall(int handle, const char* identity, std::string& normalized);

// One key-server request with the engine's time-out; FERRIX_OK, the server's code or a wire error.
int askServer(const std::string& address, int timeoutMs, const std::vector<std::string>& request, Reply& reply);

// The process's one engine, as every C call reaches it.
inline Engine& engine() { return Engine::instance(); }

}  // namespace ferrix
