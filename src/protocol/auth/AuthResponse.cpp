#include "protocol/auth/AuthResponse.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthReply.h"
#include "zolpex/zolpex.h"

namespace plimoauth {

namespace {

struct HashDeleter {
  void operator()(ZolpexHash* hash) const { GMCryptDestroyHash(hash); }
};

// The SM2 signature over the SM3 digest of the text; empty (and the failing step logged) on failure.
std::string gmSignHash(const std::string& text, ZolpexKeyHandle key) {
  ZolpexHash* raw = nullptr;
  if (GMCryptGenHash(&raw, ZOLPEX_ALG_SM3, 0) != ZOLPEX_OK) {
    writeAuthLog("GMCryptGenHash failed");
    return std::string();
  }
  std::unique_ptr<ZolpexHash, HashDeleter> hash(raw);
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
  unsigned int length = sizeof signature;
  if (GMCryptSignHash(key, hash.get(), signature, &length) != ZOLPEX_OK) {
    writeAuthLog("GMCryptSignHash failed");
    return std::string();
  }
  char encoded[1024];
  unsigned int encodedLength = sizeof encoded;
  if (GMBase64Encode(signature, length, encoded, &encodedLength) != ZOLPEX_OK || encodedLength < 1 ||
      encodedLength > 1023) {
    return std::string();
  }
  return std::string(encoded, encodedLength);
}

std::string upperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void writeAuthLog(const std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(std::fopen("auth.log", "ab"), &std::fclose);
  if (!log) return;
  std::fwrite(text.data(), 1, text.size(), log.get());
  std::fwrite("\r\n", 1, 2, log.get());
}

std::string signWithIdentityKey(const std::string& text, const std::string& identity, const AuthEngine& engine) {
  const std::uint32_t key = engine.signingKeyHandle(identity);
  if (key == 0) return text;
  const std::string signature = gmSignHash(text, key);
  return signature.empty() ? text : signature;
}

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
