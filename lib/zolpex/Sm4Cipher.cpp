// SM4-CBC over whole blocks, the page transformation of the database codec; and SM4-CTR, the cipher of
// the engine's mail files.

#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "zolpex/Sm4Block.h"
#include "zolpex/zolpex.h"

namespace {

// The round keys of the last key each thread used: the codec passes the same page key with every
// page, and expanding it anew would cost a few percent of a page's time.
struct KeyCache {
  bool valid = false;
  unsigned char key[16] = {};
  zolpex::Sm4RoundKeys encrypt{};
  zolpex::Sm4RoundKeys decrypt{};

  ~KeyCache() { OPENSSL_cleanse(this, sizeof *this); }

  const zolpex::Sm4RoundKeys& roundKeys(const unsigned char* newKey, bool forEncryption) {
    if (!valid || CRYPTO_memcmp(key, newKey, sizeof key) != 0) {
      std::memcpy(key, newKey, sizeof key);
      zolpex::sm4ExpandKey(key, false, encrypt);
      zolpex::sm4ExpandKey(key, true, decrypt);
      valid = true;
    }
    return forEncryption ? encrypt : decrypt;
  }
};

thread_local KeyCache tlsKeyCache;

int transform(bool encrypt, int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
              unsigned int ivLen, unsigned char* out, unsigned int* outLen, const unsigned char* in,
              unsigned int inLen, int mode) {
  if (alg != ZOLPEX_ALG_SM4_CBC) return ZOLPEX_ERR_ALGORITHM;
  if (key == nullptr || out == nullptr || outLen == nullptr || (in == nullptr && inLen != 0))
    return ZOLPEX_ERR_PARAM;
  if (keyBits != 128 || mode != ZOLPEX_NO_PADDING) return ZOLPEX_ERR_PARAM;
  static const unsigned char zeroIv[ZOLPEX_SM4_BLOCK_LENGTH] = {};
  if (iv == nullptr ? ivLen != 0 : ivLen != ZOLPEX_SM4_BLOCK_LENGTH) return ZOLPEX_ERR_PARAM;
  if (inLen % ZOLPEX_SM4_BLOCK_LENGTH != 0 || inLen > static_cast<unsigned int>(INT_MAX))
    return ZOLPEX_ERR_LENGTH;
  if (*outLen < inLen) return ZOLPEX_ERR_BUFFER;

  // Our own SM4 rather than OpenSSL's: the codec makes one call per page, and the page throughput
  // decides how much slower an encrypted database is (CBC decryption overlaps eight blocks).
  const zolpex::Sm4RoundKeys& roundKeys = tlsKeyCache.roundKeys(key, encrypt);
  const unsigned char* chainStart = iv != nullptr ? iv : zeroIv;
  if (encrypt) {
    zolpex::sm4CbcEncrypt(roundKeys, chainStart, in, out, inLen);
  } else {
    zolpex::sm4CbcDecrypt(roundKeys, chainStart, in, out, inLen);
  }
  *outLen = inLen;
  return ZOLPEX_OK;
}

}  // namespace

extern "C" {

int GMCryptEncrypt(int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
                   unsigned int ivLen, unsigned char* out, unsigned int* outLen, const unsigned char* in,
                   unsigned int inLen, int mode) {
  return transform(true, alg, key, keyBits, iv, ivLen, out, outLen, in, inLen, mode);
}

int GMCryptSm4Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t length,
                  unsigned char* out) {
  if (key == nullptr || iv == nullptr || ((in == nullptr || out == nullptr) && length != 0)) return ZOLPEX_ERR_PARAM;
  if (length == 0) return ZOLPEX_OK;
  // Made for each call and wiped after it, not cached like the page key: a mail key must not linger in
  // memory, and expanding it costs little beside even a short mail's blocks.
  zolpex::Sm4RoundKeys roundKeys;
  zolpex::sm4ExpandKey(key, false, roundKeys);
  zolpex::sm4Ctr(roundKeys, iv, in, out, length);
  zolpex::sm4WipeKeys(roundKeys);
  return ZOLPEX_OK;
}

int GMCryptDecrypt(int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
                   unsigned int ivLen, unsigned char* out, unsigned int* outLen, const unsigned char* in,
                   unsigned int inLen, int mode) {
  return transform(false, alg, key, keyBits, iv, ivLen, out, outLen, in, inLen, mode);
}

}  // extern "C"
