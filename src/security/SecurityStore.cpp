// Local-store encryption: the accounts' local-store keys and the SM4 mail files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "ferrix/ferrix.h"
#include "runtime/BuiltinKeys.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityState.h"
#include "security/SecurityTool.h"

using security_state::state;

namespace {

// An account whose name contains this text may use the built-in store key.
constexpr char kSpecialAccount[] = "BUILTIN_SPECIAL_ACCOUNT_0";
// The length newUniqueId must return; any other length counts as failure.
constexpr std::size_t kUniqueIdLength = 36;

// A key that does not begin with 'S' is what a failed recovery leaves behind; it is no key.
bool usableStoreKey(const std::string& key) { return !key.empty() && key[0] == 'S'; }

// The key under which the account's mail files are encrypted; false when it has none.
bool selectKey(const std::string& account, std::string& key) {
  // A special account whose entry has no key uses the built-in key. Otherwise the account needs an
  // entry, must be logged in unless it is special, and its key must begin with 'S'. For example, a
  // logged-out ordinary account gets false, while a special account with a key in its entry uses
  // that key even when logged out.
  const bool special = account.find(kSpecialAccount) != std::string::npos;
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.dataMutex);
    const auto found = s.keys.find(account);
    const bool hasEntryKey = found != s.keys.end() && !found->second.storeKey.empty();
    if (!(special && !hasEntryKey)) {
      if (found == s.keys.end() || !(found->second.loggedIn || special)) return false;
      key = found->second.storeKey;
      return usableStoreKey(key);
    }
  }
  // Read after the lock is released, which guards only the shared key map.
  key = BuiltinKeys::getInstance().storeKey();
  return !key.empty();
}

// The whole file into `out`, when it is a mail file of the user's own (FileUtil::openOwnFile): any
// other is named in the log and is not read. kFileError when it cannot be opened or read, or is
// refused; kNoMemory when too large.
int readFileBytes(const std::string& path, std::string& out) {
  // The size comes from the stat that openOwnFile fills in; a negative descriptor means the file
  // was refused or could not be opened.
  struct stat info {};
  const int fd = FileUtil::openOwnFile(path, &info);
  if (fd < 0) return SecurityTool::kFileError;
  int r = 1;
  // Sizes of UINT_MAX or more are refused, because the engine takes 32-bit lengths.
  if (static_cast<std::uint64_t>(info.st_size) >= UINT_MAX) {
    LOG_ERROR("malloc fail (size = %lld) ", static_cast<long long>(info.st_size));
    r = SecurityTool::kNoMemory;
  } else {
    out.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // Reads until the buffer is full. EINTR retries, while end of file or an error stops the loop,
    // so a file that shrank after the stat fails the check below.
    while (done < out.size()) {
      const ssize_t n = ::read(fd, &out[done], out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != out.size()) {
      LOG_ERROR("read %s failed: %s", path.c_str(), std::strerror(errno));
      r = SecurityTool::kFileError;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

// Joins two unique ids with '-' (73 characters), seals the result for the email with exportData,
// and returns the Base64 text. Returns empty on any failure, and the clear key is wiped once it is
// sealed.
std::string SecurityTool::newLocalStoreKey(const std::string& email) {
  const std::string first = StrUtil::newUniqueId();
  const std::string second = StrUtil::newUniqueId();
  if (first.size() != kUniqueIdLength || second.size() != kUniqueIdLength) {
    LOG_ERROR("newUniqueId failed: no local-store key for %s", email.c_str());
    return {};
  }
  std::string clear = first + "-" + second;
  EngineBuffer out;
  const int r = exportData(email, clear, out);
  security_state::wipe(clear);
  if (r != 1) {
    LOG_ERROR("exportData for %s failed: %d", email.c_str(), r);
    return {};
  }
  return out.dataString();
}

// Reverses newLocalStoreKey. The engine buffer is cleansed after the copy; wiping the returned
// copy is left to the caller. Returns empty on empty input or failure.
std::string SecurityTool::decryptLocalStoreKey(const std::string& email, const std::string& protectedKey) {
  if (protectedKey.empty()) return {};
  EngineBuffer out;
  const int r = importData(protectedKey, email, out);
  if (r != 1) {
    LOG_ERROR("importData for %s failed: %d", email.c_str(), r);
    return {};
  }
  std::string clear = out.dataString();
  if (out.data != nullptr) OPENSSL_cleanse(out.data, out.size);
  return clear;
}

int SecurityTool::SM4CryptEncryptToFile(const void* bytes, std::size_t length, const std::string& account,
                                        const std::string& path, FileUtil::Durability durability) {
  std::string key;
  if (!selectKey(account, key)) {
    LOG_ERROR("%s, sm4 key not decrypt", account.c_str());
    return kNoStoreKey;
  }
  // The output buffer is the input length plus FERRIX_STORE_OVERHEAD. This check keeps that sum
  // within 32 bits, and a null pointer is accepted only with length 0.
  if (length > UINT_MAX - FERRIX_STORE_OVERHEAD || (bytes == nullptr && length != 0)) return kInvalidArgument;
  EngineBuffer out;
  if (!out.allocate(length + FERRIX_STORE_OVERHEAD)) return kNoMemory;
  unsigned int size = out.size;
  int r = SECryptEncrypt(FERRIX_ALGORITHM_SM4_STORE, key.data(), static_cast<unsigned>(key.size()), out.data, &size,
                         static_cast<const unsigned char*>(bytes), static_cast<unsigned>(length));
  // The key is wiped right after use, before either return below.
  security_state::wipe(key);
  if (r != 1) {
    LOG_ERROR("SECryptEncrypt for %s failed: %d", path.c_str(), r);
    return r;
  }
  // Written beside the old file and renamed over it, so a crash leaves the old mail or the new one.
  if (FileUtil::writeFile(path, out.data, size, durability) != 0) {
    LOG_ERROR("write %s failed: %s", path.c_str(), std::strerror(errno));
    // A failed write replaces the engine's success code with kFileError.
    r = kFileError;
  }
  return r;
}

// Reads the whole file and decrypts it into out. out changes only on success, and the key is wiped
// on every path once it has been selected.
int SecurityTool::SM4CryptDecryptFile(const std::string& account, const std::string& path, std::string& out) {
  std::string key;
  if (!selectKey(account, key)) {
    LOG_ERROR("%s, sm4 key not decrypt", account.c_str());
    return kNoStoreKey;
  }
  std::string cipher;
  int r = readFileBytes(path, cipher);
  if (r == 1) {
    EngineBuffer clear;
    r = SM4CryptDecrypt(key.data(), static_cast<unsigned>(key.size()), clear, cipher.data(), cipher.size());
    if (r == 1) out.assign(reinterpret_cast<const char*>(clear.data), clear.size);
  }
  security_state::wipe(key);
  return r;
}

// The clear text never needs more room than the cipher text, so out is sized to the input.
// out.size is 0 on failure.
int SecurityTool::SM4CryptDecrypt(const char* key, unsigned keyLength, EngineBuffer& out, const void* bytes,
                                  std::size_t length) {
  if (length > UINT_MAX) return kInvalidArgument;
  if (!out.allocate(length)) return kNoMemory;
  unsigned int size = out.size;
  const int r = SECryptDecrypt(FERRIX_ALGORITHM_SM4_STORE, key, keyLength, out.data, &size,
                               static_cast<const unsigned char*>(bytes), static_cast<unsigned>(length));
  out.size = r == 1 ? size : 0;
  LOG_DEBUG("SECryptDecrypt: %d, inpuLen:%u, resuleLen:%u", r, static_cast<unsigned>(length), out.size);
  if (r == 1 && length > 0 && out.size >= length) LOG_ERROR("err");
  return r;
}

// Decodes the Base64, then unseals it for the identity. Decoding yields fewer bytes than the text
// has characters, so each buffer is sized from the length before it.
int SecurityTool::importData(const std::string& base64, const std::string& identity, EngineBuffer& out) {
  if (base64.size() > UINT_MAX || !security_state::textFits(identity)) return kInvalidArgument;
  EngineBuffer decoded;
  if (!decoded.allocate(base64.size())) return kNoMemory;
  unsigned int decodedSize = decoded.size;
  int r = SMBase64Decode(base64.data(), static_cast<unsigned>(base64.size()), decoded.data, &decodedSize);
  if (r != 1) return r;
  if (!out.allocate(decodedSize)) return kNoMemory;
  unsigned int size = out.size;
  r = CryptImportDataEx(state().handle.load(), identity.c_str(), decoded.data, decodedSize, out.data, &size);
  out.size = r == 1 ? size : 0;
  return r;
}

int SecurityTool::exportData(const std::string& identity, const std::string& clear, EngineBuffer& out) {
  // The sealed buffer is 2*n+128 bytes, so n is kept to a quarter of UINT_MAX to keep that size
  // within 32 bits.
  if (clear.size() > UINT_MAX / 4 || !security_state::textFits(identity)) return kInvalidArgument;
  EngineBuffer sealed;
  if (!sealed.allocate(2 * clear.size() + 128)) return kNoMemory;
  unsigned int sealedSize = sealed.size;
  const int handle = state().handle.load();
  int r = CryptExportDataEx(handle, identity.c_str(), identity.c_str(),
                            reinterpret_cast<const unsigned char*>(clear.data()), static_cast<unsigned>(clear.size()),
                            sealed.data, &sealedSize);
  if (r != 1) return r;
  // Uses the same Base64 sizing as CryptSignDatas: 200 sealed bytes get 304 bytes for an encoding
  // of 268.
  if (!out.allocate(sealedSize * 3 / 2 + 4)) return kNoMemory;
  unsigned int size = out.size + 1;  // allocate() keeps room for the terminating zero
  r = SMBase64Encode(sealed.data, sealedSize, reinterpret_cast<char*>(out.data), &size);
  out.size = r == 1 ? size : 0;
  return r;
}
