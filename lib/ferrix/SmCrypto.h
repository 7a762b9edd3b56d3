#pragma once
// The engine's SM-series primitives over OpenSSL 3: SM3, HMAC-SM3, PBKDF2-HMAC-SM3, SM4-CTR, SM2 keys
// derived from a scalar, SM2 signatures with a distinguishing id and SM2 encryption. Every function
// reports failure by its result; none throws for bad input.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ferrix {

using Bytes = std::vector<unsigned char>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

constexpr std::size_t kSm3Size = 32;
constexpr std::size_t kSm4KeySize = 16;
constexpr std::size_t kSm4BlockSize = 16;
constexpr std::size_t kSm2ScalarSize = 32;
constexpr std::size_t kSm2PointSize = 65;  // 0x04 || X || Y

Bytes sm3(const void* data, std::size_t length);
Bytes sm3(const std::string& text);
Bytes hmacSm3(const Bytes& key, const void* data, std::size_t length);
// PBKDF2 with HMAC-SM3; false when OpenSSL refuses.
bool pbkdf2Sm3(const std::string& secret, const Bytes& salt, unsigned iterations, std::size_t length,
               Bytes& out);
// SM4 in counter mode over `length` bytes; the 16-byte iv is the initial counter block.
bool sm4Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, std::size_t length,
            unsigned char* out);
bool randomBytes(unsigned char* out, std::size_t length);
Bytes randomBytes(std::size_t length);
// Compares in time independent of where the first difference lies.
bool equalConstantTime(const unsigned char* a, const unsigned char* b, std::size_t length);

std::string toHex(const unsigned char* data, std::size_t length);
std::string toHex(const Bytes& data);
bool fromHex(const std::string& text, Bytes& out);
std::string base64Encode(const unsigned char* data, std::size_t length);
// Skips CR, LF, blanks and tabs; false for any other character outside the alphabet or bad padding.
bool base64Decode(const char* text, std::size_t length, Bytes& out);

// The identity as keys and key files know it: every ASCII letter upper-cased.
std::string normalizeIdentity(const std::string& identity);

// The SM2 key pair of a 32-byte big-endian scalar 1 <= d <= n-2; null for a scalar out of range.
Pkey sm2KeyFromScalar(const Bytes& scalar);
// An SM2 public key from its 65-byte uncompressed point; null when the point is not on the curve.
Pkey sm2PublicKeyFromPoint(const Bytes& point);
bool sm2PublicPoint(EVP_PKEY* key, Bytes& point);
bool sm2PrivateScalar(EVP_PKEY* key, Bytes& scalar);
// d = SM3(master || identity) mod (n-1) + 1: the identity's scalar under a key server's master secret.
Bytes sm2ScalarForIdentity(const Bytes& masterSecret, const std::string& normalizedIdentity);

// SM2 with SM3 over the data, the identity as distinguishing id; DER signature.
bool sm2Sign(EVP_PKEY* key, const std::string& distinguishingId, const unsigned char* data, std::size_t length,
             Bytes& signature);
bool sm2Verify(EVP_PKEY* key, const std::string& distinguishingId, const unsigned char* data,
               std::size_t length, const unsigned char* signature, std::size_t signatureLength);
// The largest DER signature that sm2Sign produces.
constexpr std::size_t kSm2MaxSignatureSize = 72;

bool sm2Encrypt(EVP_PKEY* publicKey, const unsigned char* data, std::size_t length, Bytes& out);
bool sm2Decrypt(EVP_PKEY* privateKey, const unsigned char* data, std::size_t length, Bytes& out);

}  // namespace ferrix
