/*
 * Computes the keyed digests and identifiers the enhanced authentication uses, and checks SM2
 * signatures of files. HMAC-SHA1 and HMAC-SHA256 go through OpenSSL and HMAC-SM3 through hmacSm3,
 * each written as hex text; the client id, device pin and bind digest key them with built-in keys.
 * The machine client id digests a number from a machine-id file together with a CPU description.
 * sm2VerifyFile reads a signature file, digests the data file with SM3 and passes both to
 * sm2VerifyDigest.
 */
#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/ZolpexHash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "runtime/BuiltinKeys.h"
#include "zolpex/zolpex.h"

namespace plimoauth {

namespace {

std::string hmacHex(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(md, keyBytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &length) == nullptr) {
    // A failing HMAC call gives an empty string, not a partial digest.
    return std::string();
  }
  return upperHex(out, length);
}

std::string hmacSm3Hex(const std::array<unsigned char, 16>& key, const std::string& text) {
  const Sm3Digest digest = hmacSm3(key.data(), key.size(), text.data(), text.size());
  return upperHex(digest.data(), digest.size());
}

struct LibCtxDeleter {
  void operator()(ZolpexLibCtx* ctx) const { DestroyLibCtx(ctx); }
};
struct PubKeyDeleter {
  void operator()(ZolpexPubKey* key) const { DestroyPubKeyObject(key); }
};

}  // namespace

std::string hmacSha1Hex(const std::string& key, const std::string& data) { return hmacHex(EVP_sha1(), key, data); }
std::string hmacSha256Hex(const std::string& key, const std::string& data) {
  return hmacHex(EVP_sha256(), key, data);
}

std::string bindHmac(const std::string& text) { return hmacSha1Hex(BuiltinKeys::getInstance().bindKey(), text); }

std::string makeClientId(const std::string& text) {
  // Only the first kClientIdLength characters of the hex digest make up the client id.
  return hmacSm3Hex(BuiltinKeys::getInstance().authClientKey(), text).substr(0, kClientIdLength);
}

std::string makeDevicePin(const std::string& text) {
  return hmacSm3Hex(BuiltinKeys::getInstance().devicePinKey(), text);
}

std::string getCpuFingerprint() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0 holds the vendor name in EBX, EDX and ECX, in that order; a processor without CPUID
  // gives an empty fingerprint.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return std::string();
  char vendor[13];
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  vendor[12] = '\0';
  std::string text = std::string(vendor) + "-";
  char hex[32];
  __cpuid(1, eax, ebx, ecx, edx);
  // Leaf 1 adds the signature and feature words, EDX then EAX, as sixteen hex digits.
  std::snprintf(hex, sizeof hex, "%08X%08X", edx, eax);
  text += hex;
  eax = ebx = ecx = edx = 0;
  // Leaf 3 is past the highest leaf on most processors; __get_cpuid leaves the registers at zero then.
  __get_cpuid(3, &eax, &ebx, &ecx, &edx);
  std::snprintf(hex, sizeof hex, "%08X%08X", edx, ecx);
  // All-zero leaf 3 output adds nothing, so the text then ends after those sixteen digits.
  if (std::strcmp(hex, "0000000000000000") != 0) text += hex;
  return text;
#else
  return std::string();
#endif
}

std::string machineSerialText(const std::string& machineIdPath) {
  std::ifstream in(machineIdPath);
  std::string id;
  // Takes the first whitespace-separated token. An unopened file, a token shorter than eight
  // characters, or a non-hex character among its first eight gives an empty string.
  if (!(in >> id) || id.size() < 8) return std::string();
  const std::string first = id.substr(0, 8);
  for (const char c : first) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
  }
  // The first eight hex digits as a decimal number: "0a1b2c3d..." gives "169552957".
  return std::to_string(std::strtoul(first.c_str(), nullptr, 16));
}

std::string getMachineClientId() { return makeClientId(machineSerialText() + getCpuFingerprint()); }

int sm3FileDigest(const std::string& path, unsigned char digest[32]) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return -1;
  ZolpexHash* raw = nullptr;
  const int made = GMCryptGenHash(&raw, ZOLPEX_ALG_SM3, 0);
  if (made != ZOLPEX_OK) return made;
  HashHandle hash(raw);
  GMCryptHashInit(hash.get());
  std::vector<unsigned char> piece(kFileDigestPiece);
  std::size_t got;
  while ((got = std::fread(piece.data(), 1, piece.size(), file.get())) > 0) {
    GMCryptHashUpdate(hash.get(), piece.data(), static_cast<unsigned>(got));
  }
  unsigned int length = kSm3DigestSize;
  GMCryptHashFinal(hash.get(), digest, &length);
  // Success is 1, not 0; -1 means the file did not open, and other values come from the hash
  // library.
  return 1;
}

int sm2VerifyDigest(const unsigned char* key, unsigned keyLength, const unsigned char digest[32],
                    const unsigned char* signature, unsigned signatureLength) {
  ZolpexLibCtx* rawCtx = nullptr;
  CreateLibCtx(&rawCtx);
  // The context is declared before the key, so the key is destroyed first when the function
  // returns.
  std::unique_ptr<ZolpexLibCtx, LibCtxDeleter> ctx(rawCtx);
  ZolpexPubKey* rawKey = nullptr;
  const int made = CreateSM2PubKeyObjectFromMem(&rawKey, key, keyLength, 0);
  if (made != ZOLPEX_OK) return made;
  std::unique_ptr<ZolpexPubKey, PubKeyDeleter> publicKey(rawKey);
  int verdict = 0;
  const int checked = GMCryptVerifySignData(publicKey.get(), ZOLPEX_ALG_SM3, digest, kSm3DigestSize, signature,
                                            signatureLength, &verdict);
  // When the check completes, the verdict itself is returned; otherwise the library's code is
  // returned.
  return checked == ZOLPEX_OK ? verdict : checked;
}

int sm2VerifyFile(const std::string& dataPath, const unsigned char* key, unsigned keyLength,
                  const std::string& signaturePath) {
  unsigned char signature[kMaxSignatureFileBytes];
  std::size_t signatureLength = 0;
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(signaturePath.c_str(), "rb"), &std::fclose);
    if (!file) return -3;
    // Reading stops at kMaxSignatureFileBytes bytes, and the file closes at the end of this block,
    // before the data file is digested.
    signatureLength = std::fread(signature, 1, sizeof signature, file.get());
  }
  if (signatureLength == 0) return -3;
  unsigned char digest[kSm3DigestSize];
  const int digested = sm3FileDigest(dataPath, digest);
  // Any digest result other than 1, such as -1 for a data file that did not open, is passed back
  // unchanged.
  if (digested != 1) return digested;
  return sm2VerifyDigest(key, keyLength, digest, signature, static_cast<unsigned>(signatureLength));
}

}  // namespace plimoauth
