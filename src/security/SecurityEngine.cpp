// Engine set-up: the data version, "setup.ini", the parameter exchange and the log-in of stored keys.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "database/DBManager.h"
#include "ferrix/ferrix.h"
#include "runtime/BuiltinKeys.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "runtime/SysUtil.h"
#include "runtime/UserPath.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

namespace security_state {

State& state() {
  static State* instance = new State();
  return *instance;
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool textFits(const std::string& text) {
  return text.size() <= static_cast<std::size_t>(SecurityTool::kMaxTextLength) &&
         text.find('\0') == std::string::npos;
}

std::string userDataDir() { return get_user_path(); }
std::string setupIniPath() { return FileUtil::joinPath(userDataDir(), "setup.ini"); }

}  // namespace security_state

using security_state::kSetupSection;
using security_state::state;

namespace {

constexpr int kCurrentDataVersion = 1;
constexpr int kKeyStorageWaitSteps = 34;  // about ten seconds in steps of 300 ms
constexpr char kCrossDomainFolder[] = "CrossDomain";

bool isDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int attribute(int id, const std::string& value) { return SetGlobalAttribute(id, value.c_str()); }

// Reads the engine's log settings ("conf/loglevel.conf": "mode:level"), defaults 0 and 4.
void applyDebugMode(const std::string& logFile) {
  int mode = 0;
  int level = 4;
  std::string text;
  FileUtil::readWholeFile("conf/loglevel.conf", text);
  text = StrUtil::trim(text);
  if (!text.empty()) {
    const std::vector<std::string> pieces = StrUtil::split(text, ":");
    int* targets[] = {&mode, &level};
    for (std::size_t i = 0; i < pieces.size() && i < 2; ++i) {
      const std::string piece = StrUtil::trim(pieces[i]);
      if (!isDecimal(piece) || piece.size() > 6) {
        LOG_ERROR("%s error!", "conf\\loglevel.conf");
        break;
      }
      *targets[i] = std::atoi(piece.c_str());
    }
  }
  SetDebugMode(mode, level, logFile.c_str());
}

// Copies the file as one of the user's own (0600), whatever the shared file's mode: the engine reads
// only files no one but the user (and the user's private group) may write.
bool copyAsOwn(const std::string& source, const std::string& target) {
  std::string content;
  return FileUtil::readWholeFile(source, content) && FileUtil::writeFileAtomic(target, content, 0600);
}

// Copies what the folder holds into `target`, never replacing anything that is already there.
void copyMissing(const std::string& source, const std::string& target) {
  FileUtil::makeDirs(target);
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string from = FileUtil::joinPath(source, name);
    const std::string to = FileUtil::joinPath(target, name);
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      copyMissing(from, to);
    } else if (S_ISREG(info.st_mode) && !FileUtil::fileExists(to) && !copyAsOwn(from, to)) {
      LOG_WARN("copy %s to %s failed", from.c_str(), to.c_str());
    }
  }
  ::closedir(dir);
}

// A folder that other users could have planted keys in is never read.
bool ownedPrivately(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG_WARN("%s is not the user's own folder; its keys are not copied", folder.c_str());
    return false;
  }
  return true;
}

void importSharedKeys(const std::string& keyDir) {
  const char* shared = std::getenv("PUBLIC");
  if (shared == nullptr || *shared == '\0') return;
  const std::string folder = FileUtil::joinPath(shared, "Documents", "TELB");
  if (ownedPrivately(shared) && ownedPrivately(folder)) copyMissing(folder, keyDir);
}

// Creates the engine when there is none; the caller holds the set-up mutex.
void createEngineLocked() {
  auto& s = state();
  if (s.handle.load() >= 1) return;
  int handle = -1;
  const int r = CreateFerrix(&handle);
  if (r != 1) LOG_ERROR("CreateFerrix failed: %d", r);
  s.handle.store(r == 1 ? handle : -1);
}

// Logs in the entries not logged in yet; the PINs and keys are copied out so that the key map's
// lock is never held across engine calls.
void loginStoredKeys() {
  auto& s = state();
  std::map<std::string, security_state::KeyEntry> pending;
  {
    std::lock_guard<std::mutex> lock(s.dataMutex);
    for (const auto& [email, entry] : s.keys) {
      if (!entry.loggedIn) pending.emplace(email, entry);
    }
  }
  for (auto& [email, entry] : pending) {
    const int r = SecurityTool::DownloadKey(email, entry.pin);
    if (r != 1) {
      LOG_WARN("%s auto login local private key error: %d !", email.c_str(), r);
    } else {
      std::string clear = SecurityTool::decryptLocalStoreKey(email, entry.storeKey);
      {
        std::lock_guard<std::mutex> lock(s.dataMutex);
        auto found = s.keys.find(email);
        // A replacement that arrived meanwhile is logged in by the next set-up.
        if (found != s.keys.end() && !found->second.loggedIn && found->second.pin == entry.pin &&
            found->second.storeKey == entry.storeKey) {
          found->second.storeKey = clear;
          found->second.loggedIn = true;
        }
      }
      LOG_INFO("%s auto login local private key ok!", email.c_str());
      if (clear.empty() || clear[0] != 'S') {
        LOG_DEBUG("SM4_KEY ERROR!");
        SysUtil::messageBox(L"SM4_KEY ERROR 关键错误", L"警告");
      }
      security_state::wipe(clear);
    }
    security_state::wipe(entry.pin);
    security_state::wipe(entry.storeKey);
  }
}

}  // namespace

int SecurityTool::InitSDK() {
  LOG_INFO("%s", "SecurityTool::InitSDK");
  DBManager::getInstance()->hasScreenLock();
  initIbcDir();
  VersionCheck();
  init_engine();
  return 0;
}

void SecurityTool::initIbcDir() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.dataMutex);
  s.ibcDir = FileUtil::joinPath(security_state::userDataDir(), "ibc");
}

std::string SecurityTool::getIbcDir() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.dataMutex);
  if (s.ibcDir.empty()) s.ibcDir = FileUtil::joinPath(security_state::userDataDir(), "ibc");
  return s.ibcDir;
}

int SecurityTool::VersionCheck() {
  initIbcDir();
  const std::string keyDir = getIbcDir();
  const std::string versionFile = FileUtil::joinPath(security_state::userDataDir(), "FerrixDataVersion");
  std::string text;
  FileUtil::readWholeFile(versionFile, text);
  text = StrUtil::trim(text);
  const int version = text.empty() ? 0 : std::atoi(text.c_str());
  if (version > 0) return 0;
  LOG_INFO("update FerrixDataVersion file ver:%d to %d", version, kCurrentDataVersion);
  if (version == 0) {
    if (!FileUtil::makeDirs(keyDir)) LOG_ERROR("makeDirs %s failed", keyDir.c_str());
    importSharedKeys(keyDir);
  }
  if (!FileUtil::writeFileAtomic(versionFile, std::to_string(kCurrentDataVersion))) {
    LOG_ERROR("write %s failed: %s", versionFile.c_str(), std::strerror(errno));
  }
  return 0;
}

int SecurityTool::getEngineHandle() { return state().handle.load(); }

int SecurityTool::createEngineIfNone() {
  std::lock_guard<std::mutex> lock(state().setupMutex);
  createEngineLocked();
  return state().handle.load();
}

int SecurityTool::init_engine() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.setupMutex);
  createEngineLocked();
  if (s.exchangeStatus.load() != 1) {
    InitCrossSet();
    if (s.exchangeStatus.load() != 1) {
      LOG_ERROR("sdk ForceExchangeParameters error %u", static_cast<unsigned>(s.exchangeStatus.load()));
      return kSetupFailed;
    }
  }
  loginStoredKeys();
  return 0;
}

int SecurityTool::InitCrossSet() {
  LOG_INFO("%s", "SecurityTool::InitCrossSet");
  const std::string userDir = security_state::userDataDir();
  FileUtil::makeDirs(FileUtil::joinPath(userDir, "logs"));
  applyDebugMode(userDir + "/logs/engine" + SysUtil::todayTxtName());
  attribute(FERRIX_ATTR_MACHINE_ID, SysUtil::getCpuId());
  const std::string iniPath = security_state::setupIniPath();
  writeDefaultSetupIni(iniPath);
  IniFile ini(iniPath);
  SetupValues values = security_state::readSetupValues(ini);
  if (values.m_SOAPTimeout.empty()) values.m_SOAPTimeout = "0";
  if (!isDecimal(values.m_SOAPTimeout) || values.m_SOAPTimeout.size() > 9) {
    // Refused by the settings RPC; a hand-edited file must not stop the set-up for good.
    LOG_ERROR("m_SOAPTimeout \"%s\" is not a number; 0 is used", values.m_SOAPTimeout.c_str());
    return setCorssAttr(values, userDir, 0, 0);
  }
  return setCorssAttr(values, userDir, std::atoi(values.m_SOAPTimeout.c_str()), 0);
}

int SecurityTool::writeDefaultSetupIni(const std::string& path) {
  if (FileUtil::fileExists(path)) return 0;
  const BuiltinKeys& defaults = BuiltinKeys::getInstance();
  IniFile ini(path);
  const std::pair<const char*, std::string> entries[] = {
      {"m_UseIBC", "1"},
      {"m_UseIBCWithParam", ""},
      {"m_IBCAddressWithParam", ""},
      {"m_UseCrossDomain", "0"},
      {"m_ExchangeServerIP", defaults.exchangeServer()},
      {"m_ExchangeServerPort", "80"},
      {"m_ExchangeServerSSLPort", "443"},
      {"m_VerifyCertType", "vctNone"},
      {"m_DefaultIBCServer", ""},
      {"m_UseDefaultIBCServer", "0"},
      {"m_SOAPTimeout", "0"},
      {"m_IBCAddress", defaults.keyServer()},
      {"m_IBCKey", "0"},
  };
  for (const auto& [key, value] : entries) ini.setValue(kSetupSection, key, value);
  if (ini.save() != 0) {
    LOG_ERROR("write %s failed", path.c_str());
    return -1;
  }
  return 0;
}

int SecurityTool::setCorssAttr(const SetupValues& v, const std::string& userDataDir, int timeout, int force) {
  auto& s = state();
  LOG_INFO("%s", "setCorssAttr");
  const std::string keyDir = getIbcDir();
  FileUtil::makeDirs(keyDir);
  attribute(FERRIX_ATTR_KEY_FOLDER, keyDir);
  attribute(50, "1");
  // The key-server link is plain loopback TCP: the certificate-check attribute is only stored.
  attribute(v.m_VerifyCertType == "vctNone" ? 27 : 25, "0");
  attribute(33, "0");

  // The engine writes into this folder: it is the user's, not the shared (perhaps read-only)
  // installation's. The installation's "get_param.asn" is only read.
  const std::string crossDomainFolder = FileUtil::joinPath(userDataDir, kCrossDomainFolder) + "/";
  FileUtil::makeDirs(crossDomainFolder);
  attribute(FERRIX_ATTR_CROSS_DOMAIN_FOLDER, crossDomainFolder);
  std::string asn;
  FileUtil::readWholeFile("get_param.asn", asn);
  // 0600 like every file of the user's: an older 0644 copy is replaced as well.
  if (!FileUtil::writeFileAtomic(crossDomainFolder + "get_param.asn", asn, 0600)) {
    LOG_WARN("write %sget_param.asn failed: %s", crossDomainFolder.c_str(), std::strerror(errno));
  }

  const int mode = v.m_IBCKey == "1" ? 2 : 1;
  s.keyStorage.store(mode);
  attribute(FERRIX_ATTR_KEY_STORAGE, std::to_string(mode));
  if (mode == 2) {
    SetDeviceMessageCallBack(s.handle.load(), &SecurityTool::DeviceMessageCB);
    deviceWindowThread();  // one per process: a later application of the settings finds it running
    LOG_INFO("Register ukey Notify Callback");
  }

  int r = 1;
  if (v.m_UseIBC == "1") {
    if (timeout != 0) attribute(FERRIX_ATTR_TIMEOUT, std::to_string(timeout));
    attribute(FERRIX_ATTR_EXCHANGE_SERVER, "0");
    attribute(FERRIX_ATTR_KEY_SERVER, v.m_IBCAddress);
    s.exchangeStatus.store(1);
  } else if (v.m_UseIBCWithParam == "1") {
    attribute(28, "0");
    attribute(FERRIX_ATTR_EXCHANGE_SERVER, v.m_IBCAddressWithParam);
    for (int left = 3; left >= 1; --left) {
      r = ForceExchangeParameters(force);
      s.exchangeStatus.store(r);
      LOG_INFO("ForceExchangeParameters forceUpdate=%u, ret=%u, count=%u", static_cast<unsigned>(force),
               static_cast<unsigned>(r), static_cast<unsigned>(left));
      if (r == 1) break;
    }
    if (r != 1) {
      LOG_ERROR("ForceExchangeParameters error ret=%u", static_cast<unsigned>(r));
      return r;
    }
    attribute(34, "1");
    r = ForceGetIRLList(1);
    if (r != 1) return r;
  } else {
    attribute(28, "1");
    LOG_INFO("SetGlobalAttribute SM_GLOBAL_PARAMEXCHANGE_SSLPORT=%s", v.m_ExchangeServerSSLPort.c_str());
    attribute(FERRIX_ATTR_EXCHANGE_SSL_PORT, v.m_ExchangeServerSSLPort);
    const std::string server = v.m_ExchangeServerIP + ":" + v.m_ExchangeServerPort;
    LOG_INFO("SetGlobalAttribute SM_GLOBAL_PARAMEXCHANGE_SERVER=%s", server.c_str());
    r = attribute(FERRIX_ATTR_EXCHANGE_SERVER, server);
    for (int left = 3; left >= 1; --left) {
      r = ForceExchangeParameters(0);
      s.exchangeStatus.store(r);
      LOG_INFO("ForceExchangeParameters forceUpdate=%u, ret=%u, count=%u", static_cast<unsigned>(force),
               static_cast<unsigned>(r), static_cast<unsigned>(left));
      if (r == 1) break;
    }
    if (r != 1) LOG_ERROR("ForceExchangeParameters error ret=%u", static_cast<unsigned>(r));
    if (v.m_UseDefaultIBCServer == "1") {
      r = SetDefaultIBCServerWithCrossDomain(v.m_DefaultIBCServer.c_str(), 1);
      if (r != 1) return r;
    }
    attribute(34, "1");
    r = ForceGetIRLList(0);
    if (r != 1) return r;
  }
  LOG_INFO("%s ", "RefreshDevices");
  RefreshDevices();
  return 1;
}

int SecurityTool::destroyEngine() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.setupMutex);
  const int handle = s.handle.exchange(-1);
  return handle < 1 ? 1 : DestroyFerrix(handle);
}

int SecurityTool::isReg() {
  init_engine();
  return 1;
}

int SecurityTool::getKeyStorage() {
  for (int step = 0; step < kKeyStorageWaitSteps; ++step) {
    const int mode = state().keyStorage.load();
    if (mode != 0) return mode;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  LOG_WARN("the key storage mode is still unknown");
  return state().keyStorage.load();
}
