// The C calls that sign, encrypt and encode data.
#include "ferrix/Engine.h"
#include "ferrix/EngineLog.h"
#include "ferrix/ServerCalls.h"
#include "ferrix/StoreCipher.h"
#include "ferrix/ferrix.h"

#include <openssl/crypto.h>

#include <cstring>

using namespace ferrix;

namespace {


// Copies the result out, or reports the size needed when the caller's buffer is short.
int deliver(const Bytes& result, unsigned char* out, unsigned int* size) {
  // A short buffer is left untouched, and *size is raised to what is needed. For example, a
  // 72-byte result with *size 64 sets *size to 72 and returns FERRIX_E_BUFFER_TOO_SMALL.
  if (*size < result.size()) {
    *size = static_cast<unsigned int>(result.size());
    return FERRIX_E_BUFFER_TOO_SMALL;
  }
  // An empty result copies nothing and returns a size of zero.
  if (!result.empty()) std::memcpy(out, result.data(), result.size());
  *size = static_cast<unsigned int>(result.size());
  return FERRIX_OK;
}

// A null pointer is accepted only with a zero length.
bool dataArgument(const void* data, unsigned int length) { return data != nullptr || length == 0; }

}  // namespace

extern "C" {

FERRIX_API int CryptSignDataEx(int handle, const char* identity, const unsigned char* data, unsigned int length,
                               unsigned char* signature, unsigned int* size) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  if (size == nullptr || !dataArgument(data, length)) return FERRIX_E_INVALID_ARGUMENT;
  // A null signature asks only for the size. The reply is the largest SM2 signature size, while
  // the real call reports the actual length.
  if (signature == nullptr) {  // size query
    *size = static_cast<unsigned int>(kSm2MaxSignatureSize);
    return FERRIX_OK;
  }
  const SharedKey key = engine().privateKey(id);
  if (!key) return FERRIX_E_NO_SIGNING_KEY;
  Bytes result;
  if (!sm2Sign(key.get(), id, data, length, result)) return FERRIX_E_CRYPTO;
  return deliver(result, signature, size);
}

FERRIX_API int CryptExportDataEx(int handle, const char* identity, const char* recipient, const unsigned char* data,
                                 unsigned int length, unsigned char* out, unsigned int* size) {
  std::string id;
  std::string to;
  int r = checkCall(handle, identity, id);
  if (r == FERRIX_OK) r = normalizeChecked(recipient, to);
  if (r != FERRIX_OK) return r;
  if (size == nullptr || out == nullptr || !dataArgument(data, length)) return FERRIX_E_INVALID_ARGUMENT;
  // A revoked recipient is refused before its public key is looked up.
  if (engine().isRevoked(to)) return FERRIX_E_REVOKED;
  Pkey key;
  r = publicKeyOf(to, key);
  if (r != FERRIX_OK) return r;
  Bytes result;
  if (!sm2Encrypt(key.get(), data, length, result)) return FERRIX_E_CRYPTO;
  return deliver(result, out, size);
}

FERRIX_API int CryptImportDataEx(int handle, const char* identity, const unsigned char* data, unsigned int length,
                                 unsigned char* out, unsigned int* size) {
  std::string id;
  const int r = checkCall(handle, identity, id);
  if (r != FERRIX_OK) return r;
  // Unlike the other calls, data must be non-null even when length is zero.
  if (size == nullptr || out == nullptr || data == nullptr) return FERRIX_E_INVALID_ARGUMENT;
  const SharedKey key = engine().privateKey(id);
  if (!key) return FERRIX_E_NO_SIGNING_KEY;
  Bytes result;
  if (!sm2Decrypt(key.get(), data, length, result)) return FERRIX_E_DECRYPT;
  const int delivered = deliver(result, out, size);
  // The decrypted plaintext is wiped whether or not it fit the caller's buffer.
  OPENSSL_cleanse(result.data(), result.size());
  return delivered;
}

FERRIX_API int SECryptEncrypt(int algorithm, const char* key, unsigned int keyLength, unsigned char* out,
                              unsigned int* size, const unsigned char* data, unsigned int length) {
  if (algorithm != FERRIX_ALGORITHM_SM4_STORE) return FERRIX_E_UNKNOWN_ALGORITHM;
  if (size == nullptr || out == nullptr || !dataArgument(key, keyLength) || !dataArgument(data, length)) {
    return FERRIX_E_INVALID_ARGUMENT;
  }
  // The sum is taken in 64 bits so that a length near 4 GiB plus the overhead cannot wrap. A total
  // above 0xffffffff is refused rather than truncated into *size.
  const std::uint64_t needed = std::uint64_t{length} + kStoreOverhead;
  if (needed > 0xffffffffULL) return FERRIX_E_INVALID_ARGUMENT;
  if (*size < needed) {
    *size = static_cast<unsigned int>(needed);
    return FERRIX_E_BUFFER_TOO_SMALL;
  }
  const int r = storeEncrypt(key, keyLength, data, length, out);
  *size = r == FERRIX_OK ? static_cast<unsigned int>(needed) : 0;
  return r;
}

FERRIX_API int SECryptDecrypt(int algorithm, const char* key, unsigned int keyLength, unsigned char* out,
                              unsigned int* size, const unsigned char* data, unsigned int length) {
  if (algorithm != FERRIX_ALGORITHM_SM4_STORE) return FERRIX_E_UNKNOWN_ALGORITHM;
  if (size == nullptr || !dataArgument(key, keyLength) || !dataArgument(data, length)) {
    return FERRIX_E_INVALID_ARGUMENT;
  }
  // The header is checked before any size arithmetic, so data that is not in the store format is
  // refused early.
  if (!hasStoreHeader(data, length)) return FERRIX_E_NOT_STORE_FORMAT;
  // The output is the input minus the store overhead, and zero when the input is shorter. For
  // example, kStoreOverhead + 10 input bytes need 10 output bytes.
  const unsigned int needed = length >= kStoreOverhead ? length - static_cast<unsigned int>(kStoreOverhead) : 0;
  // out may be null only when there is no plaintext to write.
  if (out == nullptr && needed > 0) return FERRIX_E_INVALID_ARGUMENT;
  if (*size < needed) {
    *size = needed;
    return FERRIX_E_BUFFER_TOO_SMALL;
  }
  const int r = storeDecrypt(key, keyLength, data, length, out);
  *size = r == FERRIX_OK ? needed : 0;
  return r;
}

FERRIX_API int SMBase64Encode(const unsigned char* data, unsigned int length, char* out, unsigned int* size) {
  if (size == nullptr || out == nullptr || !dataArgument(data, length)) return FERRIX_E_INVALID_ARGUMENT;
  // The capacity is checked before encoding: a short buffer costs nothing, and a text too long for
  // an unsigned int size is refused outright.
  const std::uint64_t needed = (std::uint64_t{length} + 2) / 3 * 4 + 1;  // with the terminating zero
  // For example, a length of 5 gives (5+2)/3*4+1 = 9: eight Base64 characters and the zero.
  if (needed > 0xffffffffULL) return FERRIX_E_INVALID_ARGUMENT;
  if (*size < needed) {
    *size = static_cast<unsigned int>(needed);
    return FERRIX_E_BUFFER_TOO_SMALL;
  }
  const std::string text = base64Encode(data, length);
  std::memcpy(out, text.c_str(), text.size() + 1);
  *size = static_cast<unsigned int>(text.size());
  return FERRIX_OK;
}

FERRIX_API int SMBase64Decode(const char* text, unsigned int length, unsigned char* out, unsigned int* size) {
  if (size == nullptr || out == nullptr || !dataArgument(text, length)) return FERRIX_E_INVALID_ARGUMENT;
  Bytes result;
  // Malformed Base64 is refused before any output is written. The decoded size is known only after
  // decoding, so deliver checks the caller's capacity afterwards.
  if (!base64Decode(text, length, result)) return FERRIX_E_BAD_BASE64;
  return deliver(result, out, size);
}

}  // extern "C"
