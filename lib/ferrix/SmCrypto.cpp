/*
 * Wraps OpenSSL 3 EVP, BIGNUM and EC calls, plus zolpex's SM4-CTR, behind byte-vector functions
 * that report failure by an empty result, a null key or false. SM2 keys are built through an
 * OSSL_PARAM builder. A scalar is first multiplied out to its public point, because the key pair
 * is imported with both halves, and a point is checked on the curve before import. Signing and
 * verifying share one digest-context set-up that attaches the distinguishing id after init.
 * Encryption and decryption size their buffers from the data rather than from library size
 * queries, and temporary secrets are wiped or freed with clearing.
 */
#include "ferrix/SmCrypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cctype>
#include <climits>

#include "zolpex/zolpex.h"

namespace ferrix {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }  // many of them hold private scalars
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
// These deleters let unique_ptr release each OpenSSL object on every early return of the functions
// below.
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct GroupDeleter {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// Every caller must handle null. The group is null if OpenSSL cannot build the SM2 curve, and
// because the static is built once it then stays null for the process.
const EC_GROUP* sm2Group() {
  // Built once; EC_GROUP is read-only after construction, so threads may share it.
  static const std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_sm2));
  return group.get();
}

// Turns the pushed parameters into an SM2 EVP_PKEY; selection picks a full key pair or the public
// half only. The parameter array and context are freed on every path, and any failure gives null.
Pkey keyFromParams(OSSL_PARAM_BLD* bld, int selection) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) return nullptr;
  return Pkey(key);
}

// The distinguishing id is set on the context that init hands back, before the first update. Passed to
// init itself it is refused by some OpenSSL 3.0 patch releases, which check it before the context is
// ready to take it.
bool initDigestContext(EVP_MD_CTX* md, EVP_PKEY* key, const std::string& id, bool signing) {
  EVP_PKEY_CTX* operation = nullptr;  // owned by md
  const int started = signing ? EVP_DigestSignInit_ex(md, &operation, "SM3", nullptr, nullptr, key, nullptr)
                              : EVP_DigestVerifyInit_ex(md, &operation, "SM3", nullptr, nullptr, key, nullptr);
  if (started <= 0 || operation == nullptr) return false;
  // The parameter constructor takes a non-const pointer, so the id is copied rather than cast; the
  // copy lives until set_params has read it.
  std::string idCopy = id;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_DIST_ID, idCopy.data(), idCopy.size()),
      OSSL_PARAM_construct_end()};
  return EVP_PKEY_CTX_set_params(operation, params) > 0;
}

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING SM3 digest, OCTET STRING cipher text }, each coordinate
// with room for the sign byte DER may add.
std::size_t sm2CiphertextMaxSize(std::size_t plainLength) {
  // Lengths above INT_MAX/2 would overflow the int sizes ASN1_object_size works in; the 0 returned
  // then makes sm2Encrypt fail on its empty buffer.
  if (plainLength > static_cast<std::size_t>(INT_MAX / 2)) return 0;
  const int coordinate = ASN1_object_size(0, static_cast<int>(kSm2ScalarSize) + 1, V_ASN1_INTEGER);
  const int digest = ASN1_object_size(0, static_cast<int>(kSm3Size), V_ASN1_OCTET_STRING);
  const int body = ASN1_object_size(0, static_cast<int>(plainLength), V_ASN1_OCTET_STRING);
  if (coordinate < 0 || digest < 0 || body < 0) return 0;
  // For 100 plain bytes, each coordinate is 1+1+33 = 35, the digest 1+1+32 = 34 and the body
  // 1+1+100 = 102. The content is therefore 206, and the sequence with its two-byte length is
  // 1+2+206 = 209.
  const int whole = ASN1_object_size(1, 2 * coordinate + digest + body, V_ASN1_SEQUENCE);
  return whole < 0 ? 0 : static_cast<std::size_t>(whole);
}

}  // namespace

// Empty on failure; otherwise always 32 bytes, which callers test by size or emptiness.
Bytes sm3(const void* data, std::size_t length) {
  Bytes out(kSm3Size);
  unsigned int size = 0;
  if (EVP_Digest(data, length, out.data(), &size, EVP_sm3(), nullptr) != 1) return {};
  return out;
}

Bytes sm3(const std::string& text) { return sm3(text.data(), text.size()); }

Bytes hmacSm3(const Bytes& key, const void* data, std::size_t length) {
  Bytes out(kSm3Size);
  unsigned int size = 0;
  if (HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), static_cast<const unsigned char*>(data), length,
           out.data(), &size) == nullptr) {
    return {};
  }
  return out;
}

bool pbkdf2Sm3(const std::string& secret, const Bytes& salt, unsigned iterations, std::size_t length,
               Bytes& out) {
  // out is sized to the requested length before the call, and the derived bytes fill it in place.
  out.assign(length, 0);
  return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sm3(),
                           static_cast<int>(length), out.data()) == 1;
}

bool sm4Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, std::size_t length,
            unsigned char* out) {
  // zolpex's SM4 works on many blocks at once (GFNI with AVX-512 where the processor has them), some
  // twenty times OpenSSL's one block at a time; the counter runs the same, so the bytes are the same.
  return GMCryptSm4Ctr(key, iv, in, length, out) == ZOLPEX_OK;
}

bool randomBytes(unsigned char* out, std::size_t length) {
  // A zero length succeeds without calling RAND_bytes.
  return length == 0 || RAND_bytes(out, static_cast<int>(length)) == 1;
}

Bytes randomBytes(std::size_t length) {
  Bytes out(length);
  // Empty on failure, which for length 0 looks the same as success.
  if (!randomBytes(out.data(), length)) return {};
  return out;
}

bool equalConstantTime(const unsigned char* a, const unsigned char* b, std::size_t length) {
  return CRYPTO_memcmp(a, b, length) == 0;
}

// Lower-case, two digits per byte, high nibble first: 0xAB becomes "ab".
std::string toHex(const unsigned char* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string toHex(const Bytes& data) { return toHex(data.data(), data.size()); }

bool fromHex(const std::string& text, Bytes& out) {
  // Odd lengths are refused before out is touched.
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Upper- and lower-case digits are both taken. On a bad pair, false comes back with out holding
  // the bytes decoded before it.
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

std::string base64Encode(const unsigned char* data, std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3 bytes give 4 symbols; the reserve rounds up for a padded last group.
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes left make one padded group: one byte gives two symbols and "==", two bytes
  // give three symbols and "=". For "Ma", the 16 bits fill the top of v and give "TWE=".
  if (i < length) {
    unsigned v = unsigned(data[i]) << 16;
    if (i + 1 < length) v |= unsigned(data[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < length ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool base64Decode(const char* text, std::size_t length, Bytes& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  out.reserve(length / 4 * 3);
  // accumulator gathers 6 bits per symbol, and bits counts those not yet emitted. High bits that
  // shift out of it were already emitted, so only the low `bits` matter.
  unsigned accumulator = 0;
  int bits = 0;
  int padding = 0;
  std::size_t symbols = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    // Padding counts toward the 4-symbol grouping but adds no bits.
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int v = value(c);
    if (v < 0 || padding > 0) return false;  // nothing but padding may follow padding
    accumulator = (accumulator << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xff));
    }
  }
  // Tracing "TWE=": three symbols give 18 bits and two bytes are emitted, leaving 2 bits. The one
  // '=' matches those 2 bits, which must also be zero.
  if (symbols % 4 != 0 || padding > 2) return false;
  // Padding must match what the last group left over, and the left-over bits must be zero.
  const bool padded = (padding == 0 && bits == 0) || (padding == 1 && bits == 2) || (padding == 2 && bits == 4);
  return padded && (accumulator & ((1u << bits) - 1)) == 0;
}

// Only ASCII a-z change; every other byte is kept as it is.
std::string normalizeIdentity(const std::string& identity) {
  std::string out = identity;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Pkey sm2KeyFromScalar(const Bytes& scalar) {
  const EC_GROUP* group = sm2Group();
  if (group == nullptr || scalar.size() != kSm2ScalarSize) return nullptr;
  Bn d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  // limit is n-1, so the >= test below refuses n-1 and anything larger, and zero is refused
  // separately.
  Bn limit(BN_dup(EC_GROUP_get0_order(group)));
  if (!d || !limit || !BN_sub_word(limit.get(), 1)) return nullptr;
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return nullptr;  // 1 <= d <= n-2

  std::unique_ptr<BN_CTX, BnCtxDeleter> bnCtx(BN_CTX_new());
  std::unique_ptr<EC_POINT, PointDeleter> point(EC_POINT_new(group));
  // The public point is d times the generator, since EC_POINT_mul gets only the scalar term.
  if (!bnCtx || !point || !EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, bnCtx.get())) return nullptr;
  // The 65 bytes are the 0x04 prefix and two 32-byte coordinates; any other length from point2oct
  // counts as failure.
  unsigned char pub[kSm2PointSize];
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, bnCtx.get()) !=
      sizeof pub) {
    return nullptr;
  }
  // OpenSSL's SM2 needs the public point imported together with the private scalar.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub)) {
    return nullptr;
  }
  Pkey key = keyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
  // The stack copy of the point is wiped whether or not the import succeeded.
  OPENSSL_cleanse(pub, sizeof pub);
  return key;
}

Pkey sm2PublicKeyFromPoint(const Bytes& point) {
  const EC_GROUP* group = sm2Group();
  // Only the uncompressed form is taken: exactly 65 bytes starting with 0x04.
  if (group == nullptr || point.size() != kSm2PointSize || point[0] != 0x04) return nullptr;
  std::unique_ptr<EC_POINT, PointDeleter> p(EC_POINT_new(group));
  // Decoding and the on-curve check run on an EC_POINT before OpenSSL sees the bytes as a key. The
  // caller's bytes themselves, not a re-encoding, are then imported.
  if (!p || !EC_POINT_oct2point(group, p.get(), point.data(), point.size(), nullptr) ||
      EC_POINT_is_on_curve(group, p.get(), nullptr) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  return keyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

bool sm2PublicPoint(EVP_PKEY* key, Bytes& point) {
  // The vector is always 65 bytes on return; when the result is false its contents are not a
  // point.
  point.assign(kSm2PointSize, 0);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length != kSm2PointSize) {
    return false;
  }
  return true;
}

bool sm2PrivateScalar(EVP_PKEY* key, Bytes& scalar) {
  BIGNUM* d = nullptr;
  // d is freed through Bn with clearing. BN_bn2binpad gives -1 for a value wider than 32 bytes,
  // and the size comparison rejects that.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return false;
  Bn owned(d);
  scalar.assign(kSm2ScalarSize, 0);
  return BN_bn2binpad(owned.get(), scalar.data(), static_cast<int>(scalar.size())) == kSm2ScalarSize;
}

Bytes sm2ScalarForIdentity(const Bytes& masterSecret, const std::string& normalizedIdentity) {
  // The input is the master secret followed by the identity bytes, with no separator, and it is
  // wiped once hashed.
  Bytes input = masterSecret;
  input.insert(input.end(), normalizedIdentity.begin(), normalizedIdentity.end());
  const Bytes digest = sm3(input.data(), input.size());
  OPENSSL_cleanse(input.data(), input.size());
  const EC_GROUP* group = sm2Group();
  if (digest.empty() || group == nullptr) return {};
  Bn h(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  Bn modulus(BN_dup(EC_GROUP_get0_order(group)));
  Bn d(BN_new());
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  // Reducing the 256-bit digest by n-1 and adding 1 keeps d from being zero. BN_bn2binpad then
  // writes d big-endian, left-padded to 32 bytes.
  if (!h || !modulus || !d || !ctx || !BN_sub_word(modulus.get(), 1) ||
      !BN_mod(d.get(), h.get(), modulus.get(), ctx.get()) || !BN_add_word(d.get(), 1)) {
    return {};
  }
  Bytes scalar(kSm2ScalarSize);
  if (BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(scalar.size())) != kSm2ScalarSize) return {};
  return scalar;
}

bool sm2Sign(EVP_PKEY* key, const std::string& distinguishingId, const unsigned char* data, std::size_t length,
             Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!md || !initDigestContext(md.get(), key, distinguishingId, true)) return false;
  // The key's own largest signature, not a null-buffer size query, whose answer for SM2 has changed
  // between OpenSSL 3.0 patch releases.
  const int largest = EVP_PKEY_get_size(key);
  if (largest <= 0) return false;
  // signature starts at the key's maximum size and is cut to the length DigestSign reports, since
  // DER lengths vary with the leading bits of r and s.
  signature.assign(static_cast<std::size_t>(largest), 0);
  std::size_t size = signature.size();
  if (EVP_DigestSign(md.get(), signature.data(), &size, data, length) != 1 || size > signature.size()) {
    // On any failure the output is emptied, not left holding zeros.
    signature.clear();
    return false;
  }
  signature.resize(size);
  return true;
}

bool sm2Verify(EVP_PKEY* key, const std::string& distinguishingId, const unsigned char* data,
               std::size_t length, const unsigned char* signature, std::size_t signatureLength) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!md || !initDigestContext(md.get(), key, distinguishingId, false)) return false;
  // Any result other than 1, including errors for malformed DER, counts as a failed check.
  return EVP_DigestVerify(md.get(), signature, signatureLength, data, length) == 1;
}

bool sm2Encrypt(EVP_PKEY* publicKey, const unsigned char* data, std::size_t length, Bytes& out) {
  // The context is built from the caller's key and freed on return; the key itself stays with the
  // caller.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return false;
  // OpenSSL's SM2 writes the whole DER ciphertext without looking at the room it was given, so the
  // buffer is sized from the ciphertext's own shape rather than from a size query of the library.
  out.assign(sm2CiphertextMaxSize(length), 0);
  std::size_t size = out.size();
  // out.empty() catches the oversized-length case of sm2CiphertextMaxSize before OpenSSL is
  // called.
  if (out.empty() || EVP_PKEY_encrypt(ctx.get(), out.data(), &size, data, length) <= 0 || size > out.size()) {
    out.clear();
    return false;
  }
  out.resize(size);
  return true;
}

bool sm2Decrypt(EVP_PKEY* privateKey, const unsigned char* data, std::size_t length, Bytes& out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  // An empty ciphertext is refused before the buffer is sized from it.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || length == 0) return false;
  // The plain text is always shorter than its ciphertext, whatever a size query of the library answers.
  out.assign(length, 0);
  std::size_t size = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, data, length) <= 0 || size > out.size()) {
    // The buffer may hold partly deciphered bytes, so it is wiped before being cleared.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace ferrix
