// Lock passwords for the screen, folders and contact groups.
//
// A code is PBKDF2-HMAC-SM3 under one salt per user data directory: the same password always gives
// the same code there, so the database still compares codes exactly, yet a stolen database does not
// give the passwords back. Codes of the older reversible form still open their lock once, and are
// then replaced by the new form.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "database/DBManager.h"
#include "runtime/CryptUtil.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

namespace {

constexpr char kSaltFile[] = "lock.salt";
constexpr char kCodePrefix[] = "P1$";
constexpr int kIterations = 100000;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kCodeSize = 32;

// The salt file is created once, by whoever gets there first: link() never replaces an existing one.
// Only the user's own salt file that no one else may write is read: one another user could choose
// would let them know the salt before any code is made with it.
std::string lockSalt() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string dir = security_state::userDataDir();
  const std::string path = FileUtil::joinPath(dir, kSaltFile);
  std::string salt;
  if (FileUtil::readOwnFile(path, salt) && salt.size() == 2 * kSaltSize) return salt;
  unsigned char bytes[kSaltSize];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  const std::string fresh = StrUtil::toHex(bytes, sizeof bytes);
  const std::string temp = path + "." + StrUtil::newGuid();
  if (FileUtil::writeFileAtomic(temp, fresh) && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    LOG_ERROR("link %s failed: %s", path.c_str(), std::strerror(errno));
  }
  ::unlink(temp.c_str());
  salt.clear();
  FileUtil::readOwnFile(path, salt);
  return salt.size() == 2 * kSaltSize ? salt : std::string();
}

// The derived code of a password; false when it cannot be derived (no salt, no SM3).
bool deriveCode(const std::string& password, std::string& code) {
  const std::string salt = lockSalt();
  unsigned char derived[kCodeSize];
  if (salt.empty() ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kIterations, EVP_sm3(), sizeof derived, derived) != 1) {
    LOG_ERROR("lock code derivation failed");
    return false;
  }
  code = kCodePrefix + StrUtil::toHex(derived, sizeof derived);
  return true;
}

// Stores the code of the password (the empty text for an empty password: no lock); -1 when no code
// can be made, and then nothing is stored.
template <typename Store>
int setLock(const std::string& password, Store store) {
  std::string code;
  if (!password.empty() && !deriveCode(password, code)) return -1;
  return store(code);
}

// Checks with the new form; an old-form match is upgraded in place.
template <typename Check, typename Store>
int validLock(const std::string& password, Check check, Store store) {
  std::string code;
  if (!deriveCode(password, code)) return 1;
  int r = check(code);
  if (r != 1 || password.empty()) return r;
  if (check(CryptUtil::aesEncryptToBase64(password)) != 0) return r;
  if (store(code) != 0) LOG_WARN("lock code upgrade failed");
  return 0;
}

DBManager& db() { return *DBManager::getInstance(); }

}  // namespace

int SecurityTool::isScreenLockSet() { return db().hasScreenLock() ? 1 : 0; }

int SecurityTool::setScreenLockPwd(const std::string& password) {
  return setLock(password, [](const std::string& code) { return db().setScreenLock(code); });
}

int SecurityTool::validScreenLockPwd(const std::string& password) {
  return validLock(
      password, [](const std::string& code) { return db().validScreenLock(code); },
      [](const std::string& code) { return db().setScreenLock(code); });
}

int SecurityTool::setFolderLockPwd(int folderId, const std::string& password) {
  return setLock(password, [folderId](const std::string& code) { return db().setFolderLock(folderId, code); });
}

int SecurityTool::validFolderLockPwd(int folderId, const std::string& password) {
  return validLock(
      password, [folderId](const std::string& code) { return db().validFolderLock(folderId, code); },
      [folderId](const std::string& code) { return db().setFolderLock(folderId, code); });
}

int SecurityTool::setABookGroupLockPwd(int groupId, const std::string& password) {
  return setLock(password, [groupId](const std::string& code) { return db().setABookGroupLock(groupId, code); });
}

int SecurityTool::validABookGroupLockPwd(int groupId, const std::string& password) {
  return validLock(
      password, [groupId](const std::string& code) { return db().validABookGroupLock(groupId, code); },
      [groupId](const std::string& code) { return db().setABookGroupLock(groupId, code); });
}
