/*
 * Implements the engine's single shared state object and the checks the C calls share. Each public
 * member that touches engine state takes mutex_ only for that access. Key files are read and
 * unsealed, keys are derived, devices are checked with stat and key servers are asked outside the
 * lock, working on copies such as ServerConfig, Login and DeviceMark. A log-in is created by
 * installLogin after loadKey has unsealed a key file. It ends through logoutSingle, logoutUser or
 * logoutDevice, which release the signing handle of each log-in they remove. isLoggedIn, loginInfo
 * and privateKey first call keyStillPlugged, so a key whose USB key has vanished is logged out
 * when it is next used.
 */
#include "ferrix/Engine.h"

#include "ferrix/devices/Devices.h"
#include "ferrix/EngineLog.h"
#include "ferrix/KeyFolder.h"
#include "ferrix/UsbKeys.h"
#include "ferrix/SigningKeys.h"
#include "ferrix/ferrix.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

namespace ferrix {

namespace {

// An address attribute of "0" counts as unset, so it falls through to the next choice in
// serverConfig.
std::string cleanAddress(const std::string& value) { return value == "0" ? std::string() : value; }

// Hands ownership of the raw key to a shared_ptr whose deleter is EVP_PKEY_free, so Login copies
// share one key.
SharedKey shareKey(Pkey key) { return SharedKey(key.release(), EVP_PKEY_free); }

}  // namespace

Engine& Engine::instance() {
  // Never destroyed: engine calls may come from threads that outlive static destruction.
  static Engine* engine = new Engine();
  return *engine;
}

int Engine::create(int& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handle = nextHandle_++;  // never reused, so a stale handle stays stale
  handles_.insert(handle);
  return FERRIX_OK;
}

// Dropping a handle also drops all of its per-handle attributes; an unknown or already destroyed
// handle gives FERRIX_E_BAD_HANDLE.
int Engine::destroy(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handles_.erase(handle) == 0) return FERRIX_E_BAD_HANDLE;
  perHandle_.erase(handle);
  return FERRIX_OK;
}

bool Engine::isValid(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.count(handle) != 0;
}

int Engine::setGlobal(int id, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  globals_[id] = value;
  return FERRIX_OK;
}

// Attributes can only be set on a live handle, so perHandle_ never holds entries for handles that
// destroy has removed.
int Engine::setPerHandle(int handle, int id, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handles_.count(handle) == 0) return FERRIX_E_BAD_HANDLE;
  perHandle_[handle][id] = value;
  return FERRIX_OK;
}

std::string Engine::global(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = globals_.find(id);
  return found != globals_.end() ? found->second : std::string();
}

// Reads globals_ without taking mutex_, so the caller must already hold it. Backslashes become
// slashes, so "C:\keys" is returned as "C:/keys".
std::string Engine::keyFolderLocked() const {
  const auto found = globals_.find(FERRIX_ATTR_KEY_FOLDER);
  if (found == globals_.end()) return {};
  std::string folder = found->second;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return folder;
}

ServerConfig Engine::serverConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  ServerConfig config;
  config.keyFolder = keyFolderLocked();
  auto value = [this](int id) {
    const auto found = globals_.find(id);
    return found != globals_.end() ? cleanAddress(found->second) : std::string();
  };
  // The key server named directly wins; then the one the parameter exchange gave; then the default.
  config.keyServer = value(FERRIX_ATTR_KEY_SERVER);
  if (config.keyServer.empty()) config.keyServer = exchangedKeyServer_;
  if (config.keyServer.empty()) config.keyServer = defaultKeyServer_;
  config.exchangeServer = value(FERRIX_ATTR_EXCHANGE_SERVER);
  // Timeouts are given in seconds. "30" gives 30000 ms, while an unset value, "0", text that is
  // not a number or anything from 3600 up gives strtol results outside the range, so the default
  // of 10000 ms stays.
  const long seconds = std::strtol(value(FERRIX_ATTR_TIMEOUT).c_str(), nullptr, 10);
  if (seconds > 0 && seconds < 3600) config.timeoutMs = static_cast<int>(seconds * 1000);
  return config;
}

// The steps are read, remove the armour, unseal with the PIN, then compare identities. Each
// failure maps to its own code: a read error is passed through, bad armour or a damaged seal gives
// KEY_FILE_DAMAGED, and a wrong PIN gives WRONG_PIN.
int Engine::loadKey(const std::string& identity, const std::string& pin, KeyRecord& record) {
  const std::string folder = serverConfig().keyFolder;
  if (folder.empty()) return FERRIX_E_NO_KEY_FOLDER;
  std::string text;
  const int read = readKeyFile(folder, identity, text);
  if (read != FERRIX_OK) return read;
  Bytes sealed;
  if (!dearmourKeyFile(text, sealed)) return FERRIX_E_KEY_FILE_DAMAGED;
  switch (unsealKeyRecord(sealed, pin, record)) {
    case UnsealResult::WrongSecret: return FERRIX_E_WRONG_PIN;
    case UnsealResult::Damaged: return FERRIX_E_KEY_FILE_DAMAGED;
    case UnsealResult::Ok: break;
  }
  if (record.identity != identity) return FERRIX_E_IDENTITY_MISMATCH;  // a file copied into another folder
  return FERRIX_OK;
}

int Engine::storeKey(const KeyRecord& record, const std::string& pin) {
  // In USB mode the record goes to the open device, not to the key folder, and the PIN is not used
  // for sealing.
  if (usbMode()) return storeOnOpenDevice(record);
  const std::string folder = serverConfig().keyFolder;
  if (folder.empty()) return FERRIX_E_NO_KEY_FOLDER;
  const Bytes sealed = sealKeyRecord(record, pin);
  if (sealed.empty()) return FERRIX_E_CRYPTO;
  return writeKeyFile(folder, record.identity, armourKeyFile(sealed));
}

// Both the inode and the file system must match the stored mark, so a different device.ini now at
// the same path counts as gone.
bool DeviceMark::present() const {
  struct stat info {};
  return ::stat((folder + "/" + deviceIniName()).c_str(), &info) == 0 && info.st_ino == inode &&
         info.st_dev == fileSystem;
}

// When the file cannot be stat'ed the mark stays empty. An empty mark means the key is not tied to
// any device.
DeviceMark DeviceMark::of(const std::string& folder) {
  DeviceMark mark;
  struct stat info {};
  if (::stat((folder + "/" + deviceIniName()).c_str(), &info) == 0) {
    mark.folder = folder;
    mark.inode = info.st_ino;
    mark.fileSystem = info.st_dev;
  }
  return mark;
}

// A notAfter of 0 means the key has no end date. The SM2 key is built from the scalar before the
// lock is taken, so that slow work never holds mutex_.
int Engine::installLogin(const KeyRecord& record, bool single, bool multi, const DeviceMark& device) {
  if (record.notAfter != 0 && record.notAfter < static_cast<std::int64_t>(std::time(nullptr))) {
    return FERRIX_E_KEY_EXPIRED;
  }
  Pkey key = sm2KeyFromScalar(record.scalar);
  if (!key) return FERRIX_E_KEY_FILE_DAMAGED;
  std::uint32_t released = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Login& login = logins_[record.identity];
    // Any handle the identity's previous key had is taken out here and released after the lock,
    // because it belongs to the key being replaced.
    released = login.signingHandle;
    login.signingHandle = 0;
    login.key = shareKey(std::move(key));
    login.issuer = record.issuer;
    login.notBefore = record.notBefore;
    login.notAfter = record.notAfter;
    login.device = device;
    // Only one identity can hold the single (device) log-in. Taking it clears the flag on every
    // other entry, and those entries may then be removed by the sweep below.
    if (single) {
      for (auto& entry : logins_) entry.second.single = false;
      login.single = true;
      deviceOpen_ = true;
      current_ = record.identity;
    }
    // The multi flag is only ever added here, so a device log-in does not end an earlier multi
    // log-in of the same identity.
    login.multi = login.multi || multi;
    // Drop identities that lost their last log-in when the single one moved on.
    for (auto it = logins_.begin(); it != logins_.end();) {
      if (!it->second.single && !it->second.multi) {
        if (it->second.signingHandle != 0) releaseSigningKey(it->second.signingHandle);
        it = logins_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (released != 0) releaseSigningKey(released);
  return FERRIX_OK;
}

int Engine::openDevice() {
  // Any earlier device log-in is ended first, leaving the device open with no current key. The two
  // steps take the lock separately.
  logoutSingle();
  std::lock_guard<std::mutex> lock(mutex_);
  deviceOpen_ = true;
  return FERRIX_OK;
}

void Engine::logoutSingle() {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceOpen_ = false;
  current_.clear();
  // Multi log-ins survive. Only entries that were held by the device log-in alone are removed and
  // have their signing handles released.
  for (auto it = logins_.begin(); it != logins_.end();) {
    it->second.single = false;
    if (!it->second.multi) {
      if (it->second.signingHandle != 0) releaseSigningKey(it->second.signingHandle);
      it = logins_.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::logoutUser(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = logins_.find(identity);
  if (found == logins_.end()) return;
  if (found->second.signingHandle != 0) releaseSigningKey(found->second.signingHandle);
  logins_.erase(found);
}

// With a folder, this ends every log-in from that device. With an empty folder, it ends every
// device-bound log-in whose device.ini is no longer present, which calls stat under the lock.
// Key-file log-ins, whose DeviceMark is empty, are never touched.
void Engine::logoutDevice(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = logins_.begin(); it != logins_.end();) {
    if (!it->second.device.empty() && (folder.empty() || it->second.device.folder == folder) &&
        (!folder.empty() || !it->second.device.present())) {
      // If the removed key was the device's current one, the device counts as closed again.
      if (it->second.single) {
        deviceOpen_ = false;
        current_.clear();
      }
      if (it->second.signingHandle != 0) releaseSigningKey(it->second.signingHandle);
      it = logins_.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::logoutPulledDevices() { logoutDevice(""); }

// The key-storage attribute set to "2" selects USB keys; any other value, or no value, uses the
// key folder.
bool Engine::usbMode() { return global(FERRIX_ATTR_KEY_STORAGE) == "2"; }

bool Engine::deviceOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceOpen_;
}

bool Engine::isLoggedIn(const std::string& identity) {
  // An empty identity means "anyone". Pulled devices are swept first, so keys whose devices are
  // gone do not count.
  if (identity.empty()) {
    logoutPulledDevices();
  } else if (!keyStillPlugged(identity)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return identity.empty() ? !logins_.empty() : logins_.count(identity) != 0;
}

std::vector<std::string> Engine::loggedInIdentities() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> identities;
  for (const auto& entry : logins_) identities.push_back(entry.first);
  return identities;
}

bool Engine::loginInfo(const std::string& identity, Login& copy, bool registerHandle) {
  if (!keyStillPlugged(identity)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = logins_.find(identity);
  if (found == logins_.end()) return false;
  // The signing handle is registered only on the first request that asks for one. Later calls
  // reuse it until the log-in is removed.
  if (registerHandle && found->second.signingHandle == 0) {
    found->second.signingHandle = registerSigningKey(found->second.key);
  }
  copy = found->second;
  return true;
}

// Identities with no log-in, or with a key-file log-in, count as plugged. The mark is copied under
// the lock and stat'ed outside it, and a missing device ends every log-in from its folder.
bool Engine::keyStillPlugged(const std::string& identity) {
  DeviceMark device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = logins_.find(identity);
    if (found == logins_.end()) return true;
    device = found->second.device;
  }
  if (device.empty() || device.present()) return true;
  logoutDevice(device.folder);  // pulled before the watcher told us
  return false;
}

SharedKey Engine::privateKey(const std::string& identity) {
  if (!keyStillPlugged(identity)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = logins_.find(identity);
  return found != logins_.end() ? found->second.key : nullptr;
}

std::string Engine::currentIdentity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void Engine::setCurrentIdentity(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = identity;
}

void Engine::setLastStored(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastStored_ = identity;
}

std::string Engine::lastStored() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastStored_;
}

// Counts the files in the key folder, not the keys that are logged in. It returns 0 when no folder
// is set.
int Engine::keyCount() {
  const std::string folder = serverConfig().keyFolder;
  return folder.empty() ? 0 : countKeyFiles(folder);
}

// These values come from a parameter exchange. The key server from the exchange ranks between the
// attribute and the default in serverConfig.
void Engine::setParameters(const std::string& systemId, const std::string& keyServer) {
  std::lock_guard<std::mutex> lock(mutex_);
  systemId_ = systemId;
  exchangedKeyServer_ = keyServer;
}

void Engine::setDefaultKeyServer(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultKeyServer_ = address;
}

std::string Engine::systemId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return systemId_;
}

// Replaces the whole revocation set rather than adding to it.
void Engine::setRevoked(std::set<std::string> identities) {
  std::lock_guard<std::mutex> lock(mutex_);
  revoked_ = std::move(identities);
}

bool Engine::isRevoked(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  return revoked_.count(identity) != 0;
}

bool Engine::cachedPublicKey(const std::string& identity, Bytes& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = publicKeys_.find(identity);
  if (found == publicKeys_.end()) return false;
  point = found->second;
  return true;
}

void Engine::cachePublicKey(const std::string& identity, const Bytes& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  publicKeys_[identity] = point;
}

// A null pointer fails. The limit is in bytes, not including the terminator, so with the default
// limit a 255-byte text passes and a 256-byte one does not.
bool textArgument(const char* text, std::size_t limit) {
  return text != nullptr && std::char_traits<char>::length(text) <= limit;
}

// The checks run after normalizing, so they apply to the form that becomes a file name. A result
// of "." or "..", or one with a slash, backslash, control byte or DEL, is refused; bytes from 0x80
// up are allowed.
int normalizeChecked(const char* identity, std::string& normalized) {
  if (!textArgument(identity) || identity[0] == '\0') return FERRIX_E_INVALID_ARGUMENT;
  normalized = normalizeIdentity(identity);
  if (normalized == "." || normalized == "..") return FERRIX_E_INVALID_ARGUMENT;
  for (unsigned char c : normalized) {
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return FERRIX_E_INVALID_ARGUMENT;
  }
  return FERRIX_OK;
}

int checkHandle(int handle) { return Engine::instance().isValid(handle) ? FERRIX_OK : FERRIX_E_BAD_HANDLE; }

// The handle is checked first, so a bad handle is reported even when the identity is bad too.
int checkCall(int handle, const char* identity, std::string& normalized) {
  const int r = checkHandle(handle);
  return r != FERRIX_OK ? r : normalizeChecked(identity, normalized);
}

int openHandedKey(const std::string& text, const std::string& secret, KeyRecord& record) {
  Bytes sealed;
  if (!base64Decode(text.data(), text.size(), sealed)) return FERRIX_E_BAD_BASE64;
  switch (unsealKeyRecord(sealed, secret, record)) {
    case UnsealResult::WrongSecret: return FERRIX_E_WRONG_PIN;
    case UnsealResult::Damaged: return FERRIX_E_KEY_FILE_DAMAGED;
    case UnsealResult::Ok: break;
  }
  std::string id;
  // The unsealed identity must already be in normalized form, and its scalar must give a usable
  // SM2 key. The key built for this test is discarded.
  if (normalizeChecked(record.identity.c_str(), id) != FERRIX_OK || id != record.identity ||
      !sm2KeyFromScalar(record.scalar)) {
    return FERRIX_E_KEY_FILE_DAMAGED;
  }
  return FERRIX_OK;
}

int askServer(const std::string& address, int timeoutMs, const std::vector<std::string>& request, Reply& reply) {
  Endpoint endpoint;
  // No address gives NO_KEY_SERVER before any parsing. An address that does not parse gives
  // INVALID_ARGUMENT.
  if (address.empty()) return FERRIX_E_NO_KEY_SERVER;
  if (!parseEndpoint(address, endpoint)) return FERRIX_E_INVALID_ARGUMENT;
  const WireStatus status = exchange(endpoint, request, timeoutMs, reply);
  // Only the host, the port and the request's first element are logged, never the rest of the
  // request or the reply.
  engineLog(LogLevel::Debug, "key server %s:%u %s: %s", endpoint.host.c_str(), endpoint.port,
            request.empty() ? "" : request[0].c_str(),
            status == WireStatus::Ok ? (reply.ok ? "ok" : "refused") : "no answer");
  switch (status) {
    case WireStatus::ConnectFailed: return FERRIX_E_CONNECT;
    case WireStatus::TimedOut: return FERRIX_E_TIMEOUT;
    case WireStatus::BadReply: return FERRIX_E_PROTOCOL;
    case WireStatus::Ok: break;
  }
  // When the exchange worked but the server refused, the server's own code is returned.
  return reply.ok ? FERRIX_OK : reply.code;
}

}  // namespace ferrix
