// Identity keys: the key map, log-in and download, registration, activation, deletion, PIN change.
#include <cctype>
#include <vector>

#include "ferrix/ferrix.h"
#include "runtime/FileUtil.h"
#include "runtime/FrontMessageQueue.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

using security_state::handle;
using security_state::state;
using security_state::textFits;
using security_state::upperAscii;

namespace {

constexpr char kKeyBegin[] = "-----BEGIN IBC PRIVATE KEY-----";
constexpr char kKeyEnd[] = "-----END IBC PRIVATE KEY-----";

bool allFit(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    if (!textFits(*text)) return false;
  }
  return true;
}

void checkPeriod(const std::string& email) {
  int period = 0;
  CheckPrivatePeriod(handle(), email.c_str(), &period);
}

}  // namespace

int SecurityTool::setKeyEntry(const std::string& email, const std::string& pin, const std::string& protectedStoreKey) {
  if (!allFit({&email, &pin})) return kInvalidArgument;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.dataMutex);
  auto& entry = s.keys[email];
  security_state::wipe(entry.pin);
  security_state::wipe(entry.storeKey);
  entry.pin = pin;
  entry.storeKey = protectedStoreKey;
  entry.loggedIn = false;
  return 0;
}

int SecurityTool::isUserExists(const std::string& email) {
  if (!textFits(email)) return kInvalidArgument;
  // The engine checks the identity first (one plain path component); only then is the file named.
  const int r = IsUserExists(handle(), email.c_str(), "", 1);
  if (r != 0 || state().keyStorage.load() != 1) return r;
  const std::string file = FileUtil::joinPath(getIbcDir(), "PrivateFiles", upperAscii(email), "private.se");
  std::string text;
  // Judged as every file the service keeps for its user: another is named in the log and no key.
  if (!FileUtil::readOwnFile(file, text)) return 0;
  return text.find(kKeyBegin) != std::string::npos && text.find(kKeyEnd) != std::string::npos ? 1 : 0;
}

bool SecurityTool::memberStatusOverride() { return FileUtil::fileExists("GetMemberStatusUserAllWaysExist"); }

int SecurityTool::memberStatusToCode(int status) {
  if (status == 0) return 1;
  if (status >= 1 && status <= 5) return 10000 + status;
  return status;
}

int SecurityTool::DownloadKey(const std::string& email, const std::string& pin) {
  if (!allFit({&email, &pin})) return kInvalidArgument;
  if (isUserExists(email) == 1) {
    const int r = LoginLocalDeviceMulti(handle(), 1, email.c_str(), pin.c_str());
    if (r == 1) {
      checkPeriod(email);
      return 1;
    }
    if (r == FERRIX_E_WRONG_PIN) return r;
  } else {
    int status = 64;
    int r = GetMemberStatus(handle(), email.c_str(), &status);
    if (r != 1 && memberStatusOverride()) {
      r = 1;
      status = 0;
    }
    if (r != 1) return r == FERRIX_E_UNKNOWN_USER ? 10001 : r;
    if (status != 0) return memberStatusToCode(status);
  }
  const int r = DownloadMailKey(handle(), email.c_str(), pin.c_str());
  if (r != 1) LOG_ERROR("DownloadMailKey ferrix_handle=%d, mId=%s: %d", handle(), email.c_str(), r);
  return r;
}

int SecurityTool::initAndDownloadKey(const std::string& email, const std::string& pin) {
  const int r = init_engine();
  return r != 0 ? r : DownloadKey(email, pin);
}

int SecurityTool::DownloadKeyWithToken(const std::string& email, const std::string& pin, const std::string& code) {
  std::string server;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.dataMutex);
    server = s.tokenServer;
  }
  if (email.empty() || pin.empty() || code.empty() || server.empty()) return kMissingArgument;
  if (!allFit({&email, &pin, &code})) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  char* token = nullptr;
  int r = GetUnionToken(server.c_str(), email.c_str(), pin.c_str(), code.c_str(), 3, &token);
  if (r == 1 && token != nullptr && *token != '\0') {
    r = DownloadPrivateKeyWithToken(handle(), email.c_str(), pin.c_str(), token, 0);
    if (r == 1) checkPeriod(email);
  } else if (r == 1) {
    r = FERRIX_E_PROTOCOL;  // a success without a token is no success
  }
  if (token != nullptr) FreeEngineMemory(token);
  return r;
}

int SecurityTool::deleteKeyById(const std::string& email) {
  if (!textFits(email)) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  if (IsLogined(handle()) == 0) {
    int count = 0;
    LoginLocalDevice(handle(), 0, "", "", &count);
  }
  const int r = DeletePrivate(handle(), email.c_str());
  if (r != 1) LOG_ERROR("DeletePrivate error ferrix_handle=%u, mId=%s", static_cast<unsigned>(handle()), email.c_str());
  return r;
}

int SecurityTool::logoutIdentity(const std::string& email) {
  if (!textFits(email)) return kInvalidArgument;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.dataMutex);
    const auto entry = s.keys.find(email);
    if (entry != s.keys.end()) {
      security_state::wipe(entry->second.pin);
      security_state::wipe(entry->second.storeKey);
      s.keys.erase(entry);
    }
  }
  if (handle() < 1) return 1;
  const int r = LogoutWithUser(handle(), email.c_str());
  if (r != 1) {
    LOG_ERROR("LogoutWithUser ferrix_handle=%d, mId=%s: %d", handle(), email.c_str(), r);
  } else {
    LOG_INFO("LogoutWithUser mId=%s", email.c_str());
  }
  return r;
}

int SecurityTool::modifyKeyPassword(const std::string& email, const std::string& oldPin, const std::string& newPin) {
  if (!allFit({&email, &oldPin, &newPin})) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  if (IsLogined(handle()) == 1) Logout(handle());
  int count = 0;
  int r = LoginLocalDevice(handle(), 0, email.c_str(), oldPin.c_str(), &count);
  if (r != 1) return r;
  r = ModifyServerPassword(handle(), email.c_str(), oldPin.c_str(), newPin.c_str());
  if (r != 1) return r;
  int changed = 0;
  return ChangePassword(handle(), oldPin.c_str(), newPin.c_str(), &changed);
}

int SecurityTool::registerMailId(const std::string& email, const std::string& pin) {
  if (!allFit({&email, &pin})) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  const std::string requestId = StrUtil::newGuid();
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.dataMutex);
    auto& stored = s.registrations[email];
    security_state::wipe(stored);
    stored = pin;
  }
  return RegisterMailIdEx(handle(), email.c_str(), pin.c_str(), requestId.c_str());
}

int SecurityTool::activeAndDownloadEx(const std::string& code) {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.dataMutex);
    pending.assign(s.registrations.begin(), s.registrations.end());
  }
  if (pending.empty()) return 1;
  if (!textFits(code)) return kInvalidArgument;
  const int setup = init_engine();
  if (setup != 0) return setup;
  for (auto& [email, pin] : pending) {
    if (email.empty() || pin.empty()) continue;
    const int r = ActiveIdentityAndDownloadEx(handle(), email.c_str(), pin.c_str(), code.c_str(), 1);
    LOG_INFO("activeAndDownloadEx email=%s, ret=%u", email.c_str(), static_cast<unsigned>(r));
    if (r == 1) FrontMessageQueue::getInstance()->push(nullptr, "registibc", email);
    security_state::wipe(pin);
  }
  return 1;
}

int SecurityTool::isKeyReady(const std::string& email) {
  const int setup = init_engine();
  if (setup != 0) return setup;
  return isUserExists(email) == 1 && IsUserLogined(handle(), email.c_str()) == 1 ? 1 : kKeyNotReady;
}
