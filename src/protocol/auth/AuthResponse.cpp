/*
 * Computes the answer to an authentication challenge and keeps the library's append-only log.
 * computeResponse chooses by mode. The NULL modes give only the HMAC hex of the challenge with the
 * client id. The SM9 modes prefix "user:" and replace that hex with a Base64 signature when the
 * engine has a signing key for the user. Otherwise they keep the hex unchanged. The log path is
 * shared state behind a mutex, and each entry is written with one open, write and close.
 */
#include "protocol/auth/AuthResponse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "platform/OneLine.h"
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/ZolpexHash.h"
#include "protocol/auth/AuthReply.h"
#include "zolpex/zolpex.h"

namespace plimoauth {

namespace {


// The SM2 signature over the SM3 digest of the text; empty (and the failing step logged) on failure.
std::string gmSignHash(const std::string& text, ZolpexKeyHandle key) {
  ZolpexHash* raw = nullptr;
  if (GMCryptGenHash(&raw, ZOLPEX_ALG_SM3, 0) != ZOLPEX_OK) {
    writeAuthLog("GMCryptGenHash failed");
    return std::string();
  }
  HashHandle hash(raw);
  if (GMCryptHashInit(hash.get()) != ZOLPEX_OK) {
    writeAuthLog("GMCryptHashInit failed");
    return std::string();
  }
  if (GMCryptHashUpdate(hash.get(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<unsigned>(text.size())) != ZOLPEX_OK) {
    writeAuthLog("GMCryptHashUpdate failed");
    return std::string();
  }
  if (GMCryptHashFinal(hash.get(), nullptr, nullptr) != ZOLPEX_OK) {
    writeAuthLog("GMCryptHashFinal failed");
    return std::string();
  }
  unsigned char signature[512];
  // In-out length: the buffer size going in, the signature's length coming back.
  unsigned int length = sizeof signature;
  if (GMCryptSignHash(key, hash.get(), signature, &length) != ZOLPEX_OK) {
    writeAuthLog("GMCryptSignHash failed");
    return std::string();
  }
  char encoded[1024];
  unsigned int encodedLength = sizeof encoded;
  // Only an encoding of 1 to 1023 characters is accepted.
  if (GMBase64Encode(signature, length, encoded, &encodedLength) != ZOLPEX_OK || encodedLength < 1 ||
      encodedLength > 1023) {
    return std::string();
  }
  return std::string(encoded, encodedLength);
}

// Function-local statics are initialised once, on first use, even with concurrent callers.
std::mutex& authLogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& authLogPath() {
  static std::string path = "auth.log";
  return path;
}

std::string upperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void setAuthLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(authLogMutex());
  authLogPath() = path;
}

// The path is copied under the lock, so a concurrent setAuthLogPath never changes the file
// mid-write. O_NOFOLLOW refuses a symbolic link as the last path part, and a new file gets mode
// 0600. Any failure to open drops the entry.
void writeAuthLog(const std::string& text) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(authLogMutex());
    path = authLogPath();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so that entries of two threads never interleave; a device's or a user's name in the
  // text cannot end the entry early.
  const std::string entry = platform::oneLine(text) + "\r\n";
  const ssize_t written = ::write(fd, entry.data(), entry.size());
  static_cast<void>(written);  // a log that cannot take the entry is skipped
  ::close(fd);
}

// A key handle of 0 means no signing key, and the text comes back unchanged; a failed signature
// does the same.
std::string signWithIdentityKey(const std::string& text, const std::string& identity, const AuthEngine& engine) {
  const std::uint32_t key = engine.signingKeyHandle(identity);
  if (key == 0) return text;
  const std::string signature = gmSignHash(text, key);
  return signature.empty() ? text : signature;
}

// Mode 5 signs only the first 32 of the 64 hex characters with the key of the upper-cased user,
// while the "user:" prefix keeps its original case. Any mode outside 1 to 5 gives an empty answer.
std::string computeResponse(const std::string& challenge, const std::string& user, int mode,
                            const std::string& clientId, const AuthEngine& engine) {
  switch (mode) {
    case kModeNullHmacSha1:
      return hmacSha1Hex(challenge, clientId);
    case kModeNullHmacSha256:
      return hmacSha256Hex(challenge, clientId);
    case kModeSm9HmacSha1:
      return user + ":" + signWithIdentityKey(hmacSha1Hex(challenge, clientId), user, engine);
    case kModeSm9HmacSha256:
      return user + ":" + signWithIdentityKey(hmacSha256Hex(challenge, clientId), user, engine);
    case kModeSm9HmacUkeySha256:
      return user + ":" +
             signWithIdentityKey(hmacSha256Hex(challenge, clientId).substr(0, 32), upperCased(user), engine);
    default:
      return std::string();
  }
}

}  // namespace plimoauth
