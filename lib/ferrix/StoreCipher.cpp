/*
 * Seals and opens byte buffers in the store layout. Both directions derive the same Keys from the
 * key text and the header's nonce: SM3 over the label and the key gives the SM4 key, and SM4-CTR
 * over zeros at counter 0 gives the Poly1305 key. The body is SM4-CTR from counter 2, and the tag
 * covers the header, the ciphertext and its length. storeDecrypt checks the tag before deciphering
 * anything, so that order of steps must stay.
 */
#include "ferrix/StoreCipher.h"

#include "ferrix/SmCrypto.h"
#include "ferrix/ferrix.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace ferrix {

namespace {

// The four format bytes and the 12-byte nonce together make the 16-byte header.
constexpr unsigned char kMagic[4] = {'S', 'E', '8', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr char kKeyLabel[] = "ferrix store key 81";

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetched once per process and shared. It is null when no provider offers Poly1305, and tagOf
// turns that into failure.
EVP_MAC* poly1305() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  return mac.get();
}

// Both keys are wiped when a Keys leaves scope, on every return path of its callers.
struct Keys {
  unsigned char cipher[kSm4KeySize];
  unsigned char mac[32];
  ~Keys() {
    OPENSSL_cleanse(cipher, sizeof cipher);
    OPENSSL_cleanse(mac, sizeof mac);
  }
};

// The nonce fills bytes 0..11 and the counter is written big-endian into bytes 12..15, so counter
// 2 gives 00 00 00 02.
void counterBlock(const unsigned char* nonce, unsigned counter, unsigned char block[16]) {
  std::memcpy(block, nonce, kNonceSize);
  block[12] = static_cast<unsigned char>(counter >> 24);
  block[13] = static_cast<unsigned char>(counter >> 16);
  block[14] = static_cast<unsigned char>(counter >> 8);
  block[15] = static_cast<unsigned char>(counter);
}

// The SM4 key is the first 16 bytes of the SM3 digest. Ciphering 32 zero bytes yields the
// keystream itself as the MAC key.
bool deriveKeys(const char* key, std::size_t keyLength, const unsigned char* nonce, Keys& keys) {
  Bytes input(kKeyLabel, kKeyLabel + sizeof kKeyLabel);  // the label's zero separates it from the key text
  input.insert(input.end(), key, key + keyLength);
  const Bytes digest = sm3(input.data(), input.size());
  OPENSSL_cleanse(input.data(), input.size());
  if (digest.size() != kSm3Size) return false;
  std::memcpy(keys.cipher, digest.data(), kSm4KeySize);
  // Counter blocks 0 and 1 give the one-time MAC key; the data starts at block 2.
  unsigned char iv[16];
  counterBlock(nonce, 0, iv);
  const unsigned char zeros[32] = {};
  return sm4Ctr(keys.cipher, iv, zeros, sizeof zeros, keys.mac);
}

// The tag covers the header, the ciphertext and the ciphertext length as 8 little-endian bytes, so
// the magic and nonce are authenticated too. For example, 300 becomes 2C 01 00 00 00 00 00 00.
bool tagOf(const Keys& keys, const unsigned char* header, const unsigned char* body, std::size_t length,
           unsigned char tag[kStoreTagSize]) {
  EVP_MAC* mac = poly1305();
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
  if (!ctx || EVP_MAC_init(ctx.get(), keys.mac, sizeof keys.mac, nullptr) != 1) return false;
  unsigned char lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(length) >> (8 * i));
  std::size_t written = 0;
  return EVP_MAC_update(ctx.get(), header, kStoreHeaderSize) == 1 && EVP_MAC_update(ctx.get(), body, length) == 1 &&
         EVP_MAC_update(ctx.get(), lengthBytes, sizeof lengthBytes) == 1 &&
         EVP_MAC_final(ctx.get(), tag, &written, kStoreTagSize) == 1 && written == kStoreTagSize;
}

}  // namespace

bool hasStoreHeader(const unsigned char* data, std::size_t length) {
  return length >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

// Each call draws a fresh nonce into the header, so the keystream and the MAC key differ per call.
// The ciphertext lands after the header, and the tag follows it directly.
int storeEncrypt(const char* key, std::size_t keyLength, const unsigned char* data, std::size_t length,
                 unsigned char* out) {
  unsigned char* header = out;
  std::memcpy(header, kMagic, sizeof kMagic);
  unsigned char* nonce = header + sizeof kMagic;
  if (!randomBytes(nonce, kNonceSize)) return FERRIX_E_CRYPTO;
  Keys keys;
  if (!deriveKeys(key, keyLength, nonce, keys)) return FERRIX_E_CRYPTO;
  unsigned char iv[16];
  counterBlock(nonce, 2, iv);
  unsigned char* body = out + kStoreHeaderSize;
  if (!sm4Ctr(keys.cipher, iv, data, length, body)) return FERRIX_E_CRYPTO;
  return tagOf(keys, header, body, length, body + length) ? FERRIX_OK : FERRIX_E_CRYPTO;
}

int storeDecrypt(const char* key, std::size_t keyLength, const unsigned char* data, std::size_t length,
                 unsigned char* out) {
  if (!hasStoreHeader(data, length)) return FERRIX_E_NOT_STORE_FORMAT;
  // Data that starts with the magic but is shorter than 32 bytes is treated as damaged; exactly 32
  // bytes is a valid empty body.
  if (length < kStoreOverhead) return FERRIX_E_INTEGRITY;  // cut short
  const std::size_t bodyLength = length - kStoreOverhead;
  const unsigned char* body = data + kStoreHeaderSize;
  Keys keys;
  if (!deriveKeys(key, keyLength, data + sizeof kMagic, keys)) return FERRIX_E_CRYPTO;
  unsigned char tag[kStoreTagSize];
  if (!tagOf(keys, data, body, bodyLength, tag)) return FERRIX_E_CRYPTO;
  // Nothing is deciphered before the tag holds: damaged data never reaches the caller.
  if (!equalConstantTime(tag, body + bodyLength, kStoreTagSize)) return FERRIX_E_INTEGRITY;
  unsigned char iv[16];
  counterBlock(data + sizeof kMagic, 2, iv);
  return sm4Ctr(keys.cipher, iv, body, bodyLength, out) ? FERRIX_OK : FERRIX_E_CRYPTO;
}

}  // namespace ferrix
