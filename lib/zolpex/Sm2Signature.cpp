// SM2 keys and signatures over SM3 digests, with the table of private signing keys.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "zolpex/HashObject.h"

// The library keeps nothing per context; it exists for callers that pass one around.
struct ZolpexLibCtx {
  int reserved = 0;
};

namespace {

constexpr unsigned int kPointLength = 65;  // 0x04 || X || Y

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct GroupDeleter {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

using PkeyPtr = std::shared_ptr<EVP_PKEY>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Builds an SM2 key from an encoded public point and, for a private key, its scalar. OpenSSL needs the
// public point next to the private scalar, or signing fails later.
PkeyPtr makeSm2Key(const unsigned char* point, size_t pointLength, const BIGNUM* privateScalar) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, pointLength) != 1)
    return nullptr;
  if (privateScalar != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  const int selection = privateScalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
  return PkeyPtr(key, PkeyDeleter());
}

// True when the point lies on the SM2 curve (OpenSSL's import does not check it).
bool isSm2Point(const unsigned char* point, size_t length) {
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_sm2));
  if (!group) return false;
  std::unique_ptr<EC_POINT, PointDeleter> p(EC_POINT_new(group.get()));
  return p && EC_POINT_oct2point(group.get(), p.get(), point, length, nullptr) == 1 &&
         EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
}

// The uncompressed point of a DER SubjectPublicKeyInfo, or empty when it is not an SM2 key.
std::vector<unsigned char> pointFromSpki(const unsigned char* der, unsigned int length) {
  const unsigned char* cursor = der;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length)));
  if (!key || cursor != der + length) return {};
  char group[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::strcmp(group, "SM2") != 0)
    return {};
  std::vector<unsigned char> point(kPointLength);
  size_t pointLength = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &pointLength) != 1 ||
      pointLength != kPointLength)
    return {};
  return point;
}

// Private signing keys by handle. Handles count up and are never reused.
class KeyTable {
 public:
  static KeyTable& instance() {
    static KeyTable* const table = new KeyTable;  // never destroyed: callers may sign during exit
    return *table;
  }

  ZolpexKeyHandle add(PkeyPtr key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ == 0) return 0;  // all 2^32-1 handles spent
    const ZolpexKeyHandle handle = next_++;
    keys_.emplace(handle, std::move(key));
    return handle;
  }

  bool remove(ZolpexKeyHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.erase(handle) != 0;
  }

  // A shared reference, so a key released meanwhile stays alive until the signature is made.
  PkeyPtr find(ZolpexKeyHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = keys_.find(handle);
    return it == keys_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<ZolpexKeyHandle, PkeyPtr> keys_;
  ZolpexKeyHandle next_ = 1;
};

}  // namespace

struct ZolpexPubKey {
  PkeyPtr key;
};

extern "C" {

int GMRegisterSM2PrivateKey(const unsigned char* privateKey, unsigned int length, ZolpexKeyHandle* handle) {
  if (privateKey == nullptr || handle == nullptr) return ZOLPEX_ERR_PARAM;
  *handle = 0;
  if (length != ZOLPEX_SM2_PRIVATE_KEY_LENGTH) return ZOLPEX_ERR_KEY;
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_sm2));
  std::unique_ptr<BIGNUM, BnDeleter> scalar(BN_bin2bn(privateKey, static_cast<int>(length), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> limit(BN_new());
  if (!group || !scalar || !limit) return ZOLPEX_ERR_CRYPTO;
  // SM2 private keys lie in [1, n-2].
  if (BN_copy(limit.get(), EC_GROUP_get0_order(group.get())) == nullptr || BN_sub_word(limit.get(), 2) != 1)
    return ZOLPEX_ERR_CRYPTO;
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), limit.get()) > 0) return ZOLPEX_ERR_KEY;

  std::unique_ptr<EC_POINT, PointDeleter> publicPoint(EC_POINT_new(group.get()));
  unsigned char point[kPointLength];
  if (!publicPoint ||
      EC_POINT_mul(group.get(), publicPoint.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), publicPoint.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                         nullptr) != kPointLength)
    return ZOLPEX_ERR_CRYPTO;
  PkeyPtr key = makeSm2Key(point, sizeof point, scalar.get());
  if (!key) return ZOLPEX_ERR_CRYPTO;
  *handle = KeyTable::instance().add(std::move(key));
  return *handle != 0 ? ZOLPEX_OK : ZOLPEX_ERR_HANDLE;
}

int GMReleaseKeyHandle(ZolpexKeyHandle handle) {
  return KeyTable::instance().remove(handle) ? ZOLPEX_OK : ZOLPEX_ERR_HANDLE;
}

int GMCryptSignHash(ZolpexKeyHandle handle, ZolpexHash* hash, unsigned char* signature,
                    unsigned int* signatureLength) {
  if (hash == nullptr || signature == nullptr || signatureLength == nullptr) return ZOLPEX_ERR_PARAM;
  if (!hash->finished) return ZOLPEX_ERR_STATE;
  const PkeyPtr key = KeyTable::instance().find(handle);
  if (!key) return ZOLPEX_ERR_HANDLE;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The digest is signed as it is (no identity prefix): callers hand over SM3 of their own text.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return ZOLPEX_ERR_CRYPTO;
  // Sized by the key's largest signature, not by a null-buffer size query, whose answer for SM2 has
  // changed between OpenSSL 3.0 patch releases.
  const int largest = EVP_PKEY_get_size(key.get());
  if (largest <= 0) return ZOLPEX_ERR_CRYPTO;
  std::vector<unsigned char> buffer(static_cast<size_t>(largest));
  size_t length = buffer.size();
  if (EVP_PKEY_sign(ctx.get(), buffer.data(), &length, hash->digest, sizeof hash->digest) != 1 ||
      length > buffer.size())
    return ZOLPEX_ERR_CRYPTO;
  if (*signatureLength < length) return ZOLPEX_ERR_BUFFER;
  std::memcpy(signature, buffer.data(), length);
  *signatureLength = static_cast<unsigned int>(length);
  return ZOLPEX_OK;
}

int CreateLibCtx(ZolpexLibCtx** ctx) {
  if (ctx == nullptr) return ZOLPEX_ERR_PARAM;
  *ctx = new (std::nothrow) ZolpexLibCtx;
  return *ctx != nullptr ? ZOLPEX_OK : ZOLPEX_ERR_CRYPTO;
}

int DestroyLibCtx(ZolpexLibCtx* ctx) {
  if (ctx == nullptr) return ZOLPEX_ERR_PARAM;
  delete ctx;
  return ZOLPEX_OK;
}

int CreateSM2PubKeyObjectFromMem(ZolpexPubKey** key, const unsigned char* bytes, unsigned int length,
                                 int reserved) {
  if (key == nullptr || bytes == nullptr || reserved != 0) return ZOLPEX_ERR_PARAM;
  *key = nullptr;
  std::vector<unsigned char> point;
  if (length == kPointLength && bytes[0] == 0x04) {
    point.assign(bytes, bytes + length);
  } else if (length == kPointLength - 1) {
    point.push_back(0x04);
    point.insert(point.end(), bytes, bytes + length);
  } else {
    point = pointFromSpki(bytes, length);
  }
  if (point.size() != kPointLength || !isSm2Point(point.data(), point.size())) return ZOLPEX_ERR_KEY;
  PkeyPtr pkey = makeSm2Key(point.data(), point.size(), nullptr);
  if (!pkey) return ZOLPEX_ERR_KEY;
  auto* object = new (std::nothrow) ZolpexPubKey;
  if (object == nullptr) return ZOLPEX_ERR_CRYPTO;
  object->key = std::move(pkey);
  *key = object;
  return ZOLPEX_OK;
}

int DestroyPubKeyObject(ZolpexPubKey* key) {
  if (key == nullptr) return ZOLPEX_ERR_PARAM;
  delete key;
  return ZOLPEX_OK;
}

int GMCryptVerifySignData(const ZolpexPubKey* key, int alg, const unsigned char* digest, unsigned int digestLength,
                          const unsigned char* signature, unsigned int signatureLength, int* verdict) {
  if (key == nullptr || digest == nullptr || verdict == nullptr || (signature == nullptr && signatureLength != 0))
    return ZOLPEX_ERR_PARAM;
  *verdict = 0;
  if (alg != ZOLPEX_ALG_SM3) return ZOLPEX_ERR_ALGORITHM;
  if (digestLength != ZOLPEX_SM3_DIGEST_LENGTH) return ZOLPEX_ERR_LENGTH;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return ZOLPEX_ERR_CRYPTO;
  // 1 valid, 0 wrong, negative for a signature that does not even parse: all but 1 are "invalid".
  *verdict = EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest, digestLength) == 1 ? 1 : 0;
  ERR_clear_error();  // a rejected signature leaves parse errors behind; they are no concern of the caller
  return ZOLPEX_OK;
}

}  // extern "C"
