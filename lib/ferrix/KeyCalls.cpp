// The C calls for handles, attributes and the identity keys in key files.
#include "ferrix/Engine.h"
#include "ferrix/EngineLog.h"
#include "ferrix/KeyFolder.h"
#include "ferrix/UsbKeys.h"
#include "ferrix/ferrix.h"

#include <cstring>
#include <ctime>

using namespace ferrix;

namespace {


// Copies into a field of FERRIX_TEXT_SIZE bytes, cutting longer texts so that the terminator
// always fits.
void copyText(char* target, const std::string& text) {
  const std::size_t n = std::min<std::size_t>(text.size(), FERRIX_TEXT_SIZE - 1);
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

int daysLeft(std::int64_t notAfter) {
  // 36500 days stands for "no end".
  if (notAfter == 0) return 36500;  // no end
  const std::int64_t left = notAfter - static_cast<std::int64_t>(std::time(nullptr));
  // Whole days, truncated toward zero: 90000 seconds left gives 1. Less than a day past expiry
  // gives 0, and later expiry gives negative counts.
  return static_cast<int>(left / 86400);
}

// A device log-in (single) and a multi log-in differ only in which flag installLogin sets. In USB
// mode a multi log-in goes to the USB code instead of the key folder.
int login(int handle, const char* identity, const char* pin, bool single) {
  std::string id;
  int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (!textArgument(pin)) return FERRIX_E_INVALID_ARGUMENT;
  if (!single && engine().usbMode()) return usbLoginMulti(id, pin);
  KeyRecord record;
  r = engine().loadKey(id, pin, record);
  if (r == FERRIX_OK) r = engine().installLogin(record, single, !single);
  engineLog(r == FERRIX_OK ? LogLevel::Info : LogLevel::Warn, "login %s (%s): %d", id.c_str(),
            single ? "device" : "multi", r);
  return r;
}

}  // namespace

extern "C" {

FERRIX_API int CreateFerrix(int* handle) {
  if (handle == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  const int r = engine().create(*handle);
  engineLog(LogLevel::Info, "engine handle %d created", *handle);
  return r;
}

FERRIX_API int DestroyFerrix(int handle) {
  const int r = engine().destroy(handle);
  engineLog(LogLevel::Info, "engine handle %d destroyed: %d", handle, r);
  return r;
}

FERRIX_API int SetGlobalAttribute(int id, const char* value) {
  if (value == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  // The client secret is a credential: never logged.
  engineLog(LogLevel::Debug, "global attribute %d = %s", id, id == FERRIX_ATTR_CLIENT_SECRET ? "***" : value);
  return engine().setGlobal(id, value);
}

FERRIX_API int SetEngineAttribute(int handle, int id, const char* value) {
  if (value == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  return engine().setPerHandle(handle, id, value);
}

FERRIX_API int SetDebugMode(int mode, int level, const char* logFile) {
  configureLog(mode, level, logFile);
  engineLog(LogLevel::Info, "debug mode %d, level %d", mode, level);
  return FERRIX_OK;
}

FERRIX_API int GetPrivateInfoEx(int handle, const char* identity, FerrixPrivateInfo* info) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (info == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  Login login;
  // The signing handle is registered here if the log-in has none yet, so keyHandle is nonzero
  // whenever the call succeeds.
  if (!engine().loginInfo(id, login, true)) return FERRIX_E_NO_SIGNING_KEY;
  std::memset(info, 0, sizeof *info);
  copyText(info->identity, id);
  copyText(info->issuer, login.issuer);
  info->notBefore = login.notBefore;
  info->notAfter = login.notAfter;
  info->daysLeft = daysLeft(login.notAfter);
  info->keyHandle = login.signingHandle;
  return FERRIX_OK;
}

FERRIX_API int LoginLocalDevice(int handle, int slot, const char* identity, const char* pin, int* keyCount) {
  int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  // The count is cleared first, so every failure leaves it at 0.
  if (keyCount != nullptr) *keyCount = 0;
  if (engine().usbMode()) {
    std::string id;
    // In USB mode the identity is optional. An empty one is passed on as empty and left to the USB
    // code.
    if (identity != nullptr && identity[0] != '\0' && (r = normalizeChecked(identity, id)) != FERRIX_OK) return r;
    if (!textArgument(pin)) return FERRIX_E_INVALID_ARGUMENT;
    return usbLoginDevice(slot, id, pin, keyCount);
  }
  // Key files form one device: the slot does not matter.
  if (identity == nullptr || identity[0] == '\0') {
    // Without an identity the device is only opened. No key is logged in, and any earlier device
    // log-in ends.
    r = engine().openDevice();
  } else {
    r = login(handle, identity, pin, true);
  }
  if (keyCount != nullptr) *keyCount = r == FERRIX_OK ? engine().keyCount() : 0;
  return r;
}

FERRIX_API int LoginLocalDeviceMulti(int handle, int flag, const char* identity, const char* pin) {
  (void)flag;
  return login(handle, identity, pin, false);
}

FERRIX_API int Logout(int handle) {
  const int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  // Only the device log-in ends. Multi log-ins stay until LogoutWithUser.
  usbCloseDevice();
  engine().logoutSingle();
  return r;
}

FERRIX_API int LogoutWithUser(int handle, const char* identity) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r == FERRIX_OK) engine().logoutUser(id);
  return r;
}

FERRIX_API int IsLogined(int handle) {
  const int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  if (engine().usbMode()) usbSweep();
  // This reports whether the device is open, not whether any key is logged in.
  return engine().deviceOpen() ? 1 : 0;
}

FERRIX_API int IsUserLogined(int handle, const char* identity) {
  const int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  if (identity == nullptr || identity[0] == '\0') return engine().isLoggedIn("") ? 1 : 0;
  std::string id;
  // An identity that fails the checks is simply not logged in, so the result is 0 rather than an
  // error.
  if (normalizeChecked(identity, id) != FERRIX_OK) return 0;
  return engine().isLoggedIn(id) ? 1 : 0;
}

FERRIX_API int IsUserExists(int handle, const char* identity, const char* container, int flag) {
  (void)container;
  (void)flag;
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (engine().usbMode()) return usbIsUserExists(id);
  const std::string folder = engine().serverConfig().keyFolder;
  if (folder.empty()) return FERRIX_E_NO_KEY_FOLDER;
  std::string text;
  Bytes sealed;
  // A key file that is refused is no key (its refusal is in the log).
  return readKeyFile(folder, id, text) == FERRIX_OK && dearmourKeyFile(text, sealed) ? 1 : 0;
}

FERRIX_API int DeletePrivate(int handle, const char* identity) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (engine().usbMode()) return usbDeletePrivate(id);
  const std::string folder = engine().serverConfig().keyFolder;
  if (folder.empty()) return FERRIX_E_NO_KEY_FOLDER;
  // The in-memory log-in ends before the file goes, so the key cannot stay usable after its file
  // is deleted.
  engine().logoutUser(id);
  const int removed = removeKeyFile(folder, id);
  if (removed == FERRIX_OK) engineLog(LogLevel::Info, "key of %s deleted", id.c_str());
  return removed;
}

FERRIX_API int ChangePassword(int handle, const char* oldPin, const char* newPin, int* changed) {
  int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  if (changed != nullptr) *changed = 0;
  if (!textArgument(oldPin) || !textArgument(newPin)) return FERRIX_E_INVALID_ARGUMENT;
  if (engine().usbMode()) {
    r = usbChangePassword(oldPin, newPin);
    if (r == FERRIX_OK && changed != nullptr) *changed = 1;
    return r;
  }
  // The device's current identity is used, which may have been chosen without its PIN. Loading
  // with the old PIN checks that PIN before the key is sealed again under the new one.
  const std::string id = engine().currentIdentity();
  if (id.empty()) return FERRIX_E_NOT_LOGGED_IN;
  KeyRecord record;
  r = engine().loadKey(id, oldPin, record);
  if (r == FERRIX_OK) r = engine().storeKey(record, newPin);
  if (r == FERRIX_OK && changed != nullptr) *changed = 1;
  engineLog(r == FERRIX_OK ? LogLevel::Info : LogLevel::Warn, "PIN change of %s: %d", id.c_str(), r);
  return r;
}

FERRIX_API int CheckPrivatePeriod(int handle, const char* identity, int* period) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  Login login;
  if (!engine().loginInfo(id, login, false)) return FERRIX_E_NOT_LOGGED_IN;
  const int days = daysLeft(login.notAfter);
  // The period is written even when the key has expired, and it can then be 0 or negative.
  if (period != nullptr) *period = days;
  return login.notAfter != 0 && login.notAfter < static_cast<std::int64_t>(std::time(nullptr)) ? FERRIX_E_KEY_EXPIRED
                                                                                                : FERRIX_OK;
}

}  // extern "C"

extern "C" {

FERRIX_API int PrivateContentToDevice(int handle, const char* keyText, const char* password) {
  int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  // A handed key may be up to 65536 bytes of Base64. The password is at most 255 bytes.
  if (!textArgument(keyText, 1 << 16) || !textArgument(password)) return FERRIX_E_INVALID_ARGUMENT;
  KeyRecord record;
  r = openHandedKey(keyText, password, record);
  if (r != FERRIX_OK) return r;
  const std::string id = record.identity;
  // The key is stored under the same password it was handed over with. Recording it as last stored
  // lets ChangeCurrentUserEx fall back to it.
  r = engine().storeKey(record, password);
  if (r == FERRIX_OK) engine().setLastStored(id);
  engineLog(r == FERRIX_OK ? LogLevel::Info : LogLevel::Error, "key of %s stored: %d", id.c_str(), r);
  return r;
}

FERRIX_API int ChangeCurrentUserEx(int handle, const char* name, const char* pin, int flag) {
  (void)flag;
  int r = checkHandle(handle);
  if (r != FERRIX_OK) return r;
  if (!textArgument(pin)) return FERRIX_E_INVALID_ARGUMENT;
  std::string id;
  r = normalizeChecked(name, id);
  if (r != FERRIX_OK) return r;
  const std::string folder = engine().serverConfig().keyFolder;
  std::string text;
  // A name without a key of its own means the key that was stored last; a key file of its that is
  // refused or cannot be read is no reason to take another identity's.
  const int read = folder.empty() ? FERRIX_E_NO_SUCH_KEY : readKeyFile(folder, id, text);
  if (read != FERRIX_OK && read != FERRIX_E_NO_SUCH_KEY) return read;
  if (read != FERRIX_OK) id = engine().lastStored();
  if (id.empty()) return FERRIX_E_NO_SUCH_KEY;
  // A PIN logs the chosen key in as the device key. An empty PIN only makes it current, without
  // loading it.
  if (pin[0] != '\0') return login(handle, id.c_str(), pin, true);
  engine().setCurrentIdentity(id);
  return FERRIX_OK;
}

FERRIX_API int NTLSGetConnectedCount(int handle, int reserved) {
  (void)reserved;
  const int r = checkHandle(handle);
  // A live handle always gives 0.
  return r != FERRIX_OK ? r : 0;  // the engine keeps no secure tunnels
}

}  // extern "C"
