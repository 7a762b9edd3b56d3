#pragma once
// The store format of algorithm 81: "SE81" || 12-byte nonce || SM4-CTR ciphertext || 16-byte tag.
// The SM4 key is derived from the caller's key text with SM3. The tag is Poly1305 under a one-time key
// taken from the first two keystream blocks (the ChaCha20-Poly1305 construction with SM4 in place of
// ChaCha20), which keeps the integrity check far cheaper than the cipher itself.

#include <cstddef>

namespace ferrix {

constexpr std::size_t kStoreHeaderSize = 16;
constexpr std::size_t kStoreTagSize = 16;
constexpr std::size_t kStoreOverhead = kStoreHeaderSize + kStoreTagSize;

// Results are FERRIX_* codes; out must hold length + kStoreOverhead (encrypt) or length - kStoreOverhead.
int storeEncrypt(const char* key, std::size_t keyLength, const unsigned char* data, std::size_t length,
                 unsigned char* out);
int storeDecrypt(const char* key, std::size_t keyLength, const unsigned char* data, std::size_t length,
                 unsigned char* out);
bool hasStoreHeader(const unsigned char* data, std::size_t length);

}  // namespace ferrix
