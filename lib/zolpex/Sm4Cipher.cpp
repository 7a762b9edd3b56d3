// SM4-CBC over whole blocks: the page transformation of the database codec.

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "zolpex/zolpex.h"

namespace {

const EVP_CIPHER* sm4Cbc() {
  // Fetched once: an implicit fetch per page would cost more than the transformation itself.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  return cipher;
}

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One context per thread, reused for every call of that thread.
EVP_CIPHER_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
  return context.get();
}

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

  const EVP_CIPHER* cipher = sm4Cbc();
  EVP_CIPHER_CTX* ctx = threadContext();
  if (cipher == nullptr || ctx == nullptr) return ZOLPEX_ERR_CRYPTO;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv != nullptr ? iv : zeroIv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
    return ZOLPEX_ERR_CRYPTO;
  int written = 0;
  int tail = 0;
  if (inLen != 0 && EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(inLen)) != 1)
    return ZOLPEX_ERR_CRYPTO;
  if (EVP_CipherFinal_ex(ctx, out + written, &tail) != 1) return ZOLPEX_ERR_CRYPTO;
  if (static_cast<unsigned int>(written + tail) != inLen) return ZOLPEX_ERR_CRYPTO;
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

int GMCryptDecrypt(int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
                   unsigned int ivLen, unsigned char* out, unsigned int* outLen, const unsigned char* in,
                   unsigned int inLen, int mode) {
  return transform(false, alg, key, keyBits, iv, ivLen, out, outLen, in, inLen, mode);
}

}  // extern "C"
