// SM3 hash objects.

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "zolpex/HashObject.h"

namespace {

// The SM3 method is fetched on first call and kept in a static for the rest of the process; it
// stays null if the fetch fails.
const EVP_MD* sm3() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  return md;
}

}  // namespace

extern "C" {

int GMCryptGenHash(ZolpexHash** hash, int alg, int flags) {
  if (hash == nullptr || flags != 0) return ZOLPEX_ERR_PARAM;
  *hash = nullptr;
  if (alg != ZOLPEX_ALG_SM3) return ZOLPEX_ERR_ALGORITHM;
  // Checked before allocating, so a hash object is only handed out when SM3 is available to
  // GMCryptHashInit.
  if (sm3() == nullptr) return ZOLPEX_ERR_CRYPTO;
  auto* object = new (std::nothrow) ZolpexHash;
  if (object == nullptr) return ZOLPEX_ERR_CRYPTO;
  object->context = EVP_MD_CTX_new();
  if (object->context == nullptr) {
    delete object;
    return ZOLPEX_ERR_CRYPTO;
  }
  *hash = object;
  return ZOLPEX_OK;
}

int GMCryptHashInit(ZolpexHash* hash) {
  if (hash == nullptr) return ZOLPEX_ERR_PARAM;
  // Cleared first, so a failed restart leaves the object neither started nor finished, and
  // GMCryptSignHash refuses the old digest.
  hash->finished = false;
  hash->started = EVP_DigestInit_ex(hash->context, sm3(), nullptr) == 1;
  return hash->started ? ZOLPEX_OK : ZOLPEX_ERR_CRYPTO;
}

int GMCryptHashUpdate(ZolpexHash* hash, const unsigned char* data, unsigned int length) {
  if (hash == nullptr || (data == nullptr && length != 0)) return ZOLPEX_ERR_PARAM;
  // Update before Init, or after Final, is refused, because Final clears started.
  if (!hash->started) return ZOLPEX_ERR_STATE;
  return EVP_DigestUpdate(hash->context, data, length) == 1 ? ZOLPEX_OK : ZOLPEX_ERR_CRYPTO;
}

int GMCryptHashFinal(ZolpexHash* hash, unsigned char* out, unsigned int* outLen) {
  if (hash == nullptr || (out != nullptr && outLen == nullptr)) return ZOLPEX_ERR_PARAM;
  // The buffer is checked before finalizing, so a short buffer leaves the running hash intact for
  // a retry.
  if (out != nullptr && *outLen < ZOLPEX_SM3_DIGEST_LENGTH) return ZOLPEX_ERR_BUFFER;
  if (!hash->started) return ZOLPEX_ERR_STATE;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(hash->context, hash->digest, &length) != 1 || length != ZOLPEX_SM3_DIGEST_LENGTH)
    return ZOLPEX_ERR_CRYPTO;
  hash->started = false;
  // This flag is what GMCryptSignHash requires; the next Init clears it.
  hash->finished = true;
  // A null out keeps the digest only inside the object, for signing.
  if (out != nullptr) {
    std::memcpy(out, hash->digest, ZOLPEX_SM3_DIGEST_LENGTH);
    *outLen = ZOLPEX_SM3_DIGEST_LENGTH;
  }
  return ZOLPEX_OK;
}

int GMCryptDestroyHash(ZolpexHash* hash) {
  if (hash == nullptr) return ZOLPEX_ERR_PARAM;
  EVP_MD_CTX_free(hash->context);
  delete hash;
  return ZOLPEX_OK;
}

}  // extern "C"
