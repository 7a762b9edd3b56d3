// Base64 text of binary data (signatures and the like).

#include <openssl/evp.h>

#include <climits>

#include "zolpex/zolpex.h"

extern "C" int GMBase64Encode(const unsigned char* in, unsigned int length, char* out, unsigned int* outLen) {
  if (out == nullptr || outLen == nullptr || (in == nullptr && length != 0)) return ZOLPEX_ERR_PARAM;
  // EVP_EncodeBlock takes an int and writes 4 characters per started 3 bytes plus a zero.
  if (length > static_cast<unsigned int>(INT_MAX / 4 * 3)) return ZOLPEX_ERR_LENGTH;
  const unsigned long long needed = 4ULL * ((length + 2ULL) / 3ULL) + 1ULL;
  if (*outLen < needed) return ZOLPEX_ERR_BUFFER;
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, static_cast<int>(length));
  if (written < 0) return ZOLPEX_ERR_CRYPTO;
  *outLen = static_cast<unsigned int>(written);
  return ZOLPEX_OK;
}
