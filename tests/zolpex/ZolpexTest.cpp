// Known answers and contracts of libzolpex.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zolpex/zolpex.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Exercises the exported SM4-CBC, SM4-CTR, SM3, SM2 and Base64 calls of libzolpex against known
// answers, OpenSSL and their refusal codes. Small helpers wrap the C interface: `sm4` sizes an
// output buffer and trims it to the written length, `Hash` and `sm3` drive the init/update/final
// sequence, and `makeKeyPair`, `sign` and `verify` join OpenSSL-made SM2 keys with the library's
// key-table handles and public-key objects. A hash object must be finalised before
// `GMCryptSignHash` accepts it, and a registered key handle stays valid only until
// `GMReleaseKeyHandle`. The helper `fromHex` reads pairs of hex digits and drops a trailing odd
// digit.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}


// Runs one whole-buffer SM4-CBC call with a null, zero-length IV. `length` carries the capacity in
// and the written count out. The output is trimmed only on success, so a refused call leaves
// `capacity` bytes behind.
int sm4(bool encrypt, const Bytes& key, Bytes& out, const Bytes& in, unsigned int capacity, int mode = ZOLPEX_NO_PADDING,
        unsigned int keyBits = 128) {
  out.assign(capacity, 0);
  unsigned int length = capacity;
  const auto call = encrypt ? GMCryptEncrypt : GMCryptDecrypt;
  const int rc = call(ZOLPEX_ALG_SM4_CBC, key.data(), keyBits, nullptr, 0, out.data(), &length, in.data(),
                      static_cast<unsigned int>(in.size()), mode);
  if (rc == ZOLPEX_OK) out.resize(length);
  return rc;
}

// SM3 of a text through a hash object, kept in the object (no output buffer) and returned.
struct Hash {
  ZolpexHash* object = nullptr;
  // Construction only creates the object; `digestOf` does the init, update and final, so a fresh
  // `Hash` is still unfinished.
  Hash() { EXPECT_EQ(GMCryptGenHash(&object, ZOLPEX_ALG_SM3, 0), ZOLPEX_OK); }
  ~Hash() { GMCryptDestroyHash(object); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void digestOf(const std::string& text) {
    ASSERT_EQ(GMCryptHashInit(object), ZOLPEX_OK);
    ASSERT_EQ(GMCryptHashUpdate(object, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<unsigned int>(text.size())),
              ZOLPEX_OK);
    // Null output and length pointers leave the digest stored in the object, where
    // `GMCryptSignHash` later reads it.
    ASSERT_EQ(GMCryptHashFinal(object, nullptr, nullptr), ZOLPEX_OK);
  }
};

Bytes sm3(const std::string& text) {
  ZolpexHash* hash = nullptr;
  EXPECT_EQ(GMCryptGenHash(&hash, ZOLPEX_ALG_SM3, 0), ZOLPEX_OK);
  EXPECT_EQ(GMCryptHashInit(hash), ZOLPEX_OK);
  EXPECT_EQ(GMCryptHashUpdate(hash, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<unsigned int>(text.size())),
            ZOLPEX_OK);
  Bytes digest(32);
  unsigned int length = 32;
  EXPECT_EQ(GMCryptHashFinal(hash, digest.data(), &length), ZOLPEX_OK);
  EXPECT_EQ(length, 32u);
  GMCryptDestroyHash(hash);
  return digest;
}

const Bytes kSm4Key = fromHex("0123456789abcdeffedcba9876543210");

TEST(ZolpexSm4, KnownAnswerOfTheStandard) {
  Bytes out;
  // Room for 48 bytes is given but 16 are expected back, so the trim in `sm4` is checked as well
  // as the bytes.
  ASSERT_EQ(sm4(true, kSm4Key, out, kSm4Key, 16 + 32), ZOLPEX_OK);
  EXPECT_EQ(testsupport::toHex(out.data(), out.size()), "681edf34d206965e86b3e94f536e4246");
  Bytes back;
  ASSERT_EQ(sm4(false, kSm4Key, back, out, 16), ZOLPEX_OK);
  EXPECT_EQ(back, kSm4Key);
}

TEST(ZolpexSm4, PagesRoundTripLengthPreservingAndChained) {
  Bytes page(4096);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 7);
  Bytes cipher;
  ASSERT_EQ(sm4(true, kSm4Key, cipher, page, 4096 + 32), ZOLPEX_OK);
  ASSERT_EQ(cipher.size(), page.size());
  EXPECT_NE(cipher, page);
  // CBC: equal plain blocks (all-zero here) do not give equal cipher blocks.
  Bytes zeros(64, 0), zerosCipher;
  ASSERT_EQ(sm4(true, kSm4Key, zerosCipher, zeros, 64), ZOLPEX_OK);
  // Four all-zero plain blocks; under CBC each block is chained with the previous cipher block, so
  // the first two cipher blocks must differ.
  EXPECT_NE(Bytes(zerosCipher.begin(), zerosCipher.begin() + 16), Bytes(zerosCipher.begin() + 16, zerosCipher.begin() + 32));
  Bytes plain;
  ASSERT_EQ(sm4(false, kSm4Key, plain, cipher, 4096), ZOLPEX_OK);
  EXPECT_EQ(plain, page);
  // A tail encrypted in one call decrypts in one call, independently of what came before.
  const Bytes tail(cipher.begin() + 16, cipher.end());
  Bytes tailPlain;
  ASSERT_EQ(sm4(false, kSm4Key, tailPlain, tail, 4080), ZOLPEX_OK);
  // The tail's first block is decrypted against the zero chain start rather than cipher block 0,
  // so it cannot equal plain block 1; only the blocks after it could match.
  EXPECT_NE(Bytes(tailPlain.begin(), tailPlain.begin() + 16), Bytes(page.begin() + 16, page.begin() + 32));
}

// The library's SM4-CBC against OpenSSL's for random keys, IVs and lengths.
TEST(ZolpexSm4, AgreesWithOpenSsl) {
  const EVP_CIPHER* reference = EVP_sm4_cbc();
  Bytes key(16), iv(16), plain(4096 + 48);
  for (int round = 0; round < 40; ++round) {
    for (auto* bytes : {&key, &iv, &plain})
      for (auto& b : *bytes) b = static_cast<unsigned char>(rand());
    // Because 37 * 7 = 259, round * 37 % 259 cycles through only seven values (0, 37, ..., 222).
    // Lengths are therefore 16, 608, ..., 3568 bytes, which all fit inside the 4144-byte `plain`.
    const unsigned int length = static_cast<unsigned int>(16 * (round * 37 % 259 + 1));
    const bool zeroIv = round % 2 == 0;
    Bytes expected(length + 16);
    int written = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Even rounds pass a null IV to the library and compare it with OpenSSL under sixteen zero
    // bytes. This relies on a null IV starting the chain at zero.
    const Bytes chainStart = zeroIv ? Bytes(16, 0) : iv;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, reference, nullptr, key.data(), chainStart.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &written, plain.data(), static_cast<int>(length)), 1);
    EVP_CIPHER_CTX_free(ctx);
    // Padding is off, so only the input length is kept and OpenSSL's spare block is dropped.
    expected.resize(length);

    Bytes cipher(length);
    unsigned int outLength = length;
    ASSERT_EQ(GMCryptEncrypt(ZOLPEX_ALG_SM4_CBC, key.data(), 128, zeroIv ? nullptr : iv.data(), zeroIv ? 0 : 16,
                             cipher.data(), &outLength, plain.data(), length, 1),
              ZOLPEX_OK);
    EXPECT_EQ(cipher, expected) << "length " << length;
    // Decrypt in place.
    ASSERT_EQ(GMCryptDecrypt(ZOLPEX_ALG_SM4_CBC, key.data(), 128, zeroIv ? nullptr : iv.data(), zeroIv ? 0 : 16,
                             cipher.data(), &outLength, cipher.data(), length, 1),
              ZOLPEX_OK);
    EXPECT_EQ(cipher, Bytes(plain.begin(), plain.begin() + length)) << "length " << length;
  }
}

TEST(ZolpexSm4, InPlaceTransformation) {
  Bytes page(512, 0x5a);
  unsigned int length = 512;
  ASSERT_EQ(GMCryptEncrypt(ZOLPEX_ALG_SM4_CBC, kSm4Key.data(), 128, nullptr, 0, page.data(), &length, page.data(), 512, 1),
            ZOLPEX_OK);
  ASSERT_EQ(GMCryptDecrypt(ZOLPEX_ALG_SM4_CBC, kSm4Key.data(), 128, nullptr, 0, page.data(), &length, page.data(), 512, 1),
            ZOLPEX_OK);
  EXPECT_EQ(page, Bytes(512, 0x5a));
}

TEST(ZolpexSm4, RefusesWhatItCannotDo) {
  struct Case {
    const char* name;
    size_t inLength;
    unsigned int capacity;
    int mode;
    unsigned int keyBits;
    int expected;
  };
  // Each row gives input length, output capacity, mode, key bits and the expected code. Mode 0 is
  // refused, and empty input succeeds even though nothing is written.
  const Case cases[] = {
      {"length not a multiple of 16", 15, 64, 1, 128, ZOLPEX_ERR_LENGTH},
      {"length 4097", 4097, 5000, 1, 128, ZOLPEX_ERR_LENGTH},
      {"output too small", 32, 16, 1, 128, ZOLPEX_ERR_BUFFER},
      {"padding mode", 32, 64, 0, 128, ZOLPEX_ERR_PARAM},
      {"256-bit key", 32, 64, 1, 256, ZOLPEX_ERR_PARAM},
      {"empty input", 0, 16, 1, 128, ZOLPEX_OK},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(sm4(true, kSm4Key, out, Bytes(c.inLength, 1), c.capacity, c.mode, c.keyBits), c.expected) << c.name;
  }
  unsigned int length = 16;
  unsigned char out[16];
  // 84 is not an algorithm the library accepts, so the call is refused before any key or buffer is
  // used.
  EXPECT_EQ(GMCryptEncrypt(84, kSm4Key.data(), 128, nullptr, 0, out, &length, kSm4Key.data(), 16, 1), ZOLPEX_ERR_ALGORITHM);
}

// SM4-CTR: the standard's block answers through the counter (the keystream of one block is the
// counter block encrypted), and a published counter-mode answer over four blocks.
TEST(ZolpexSm4Ctr, KnownAnswers) {
  const Bytes zeros(16, 0);
  Bytes block(16);
  // With zero plaintext the output is the keystream itself, which is the first counter block
  // encrypted. That counter is the key bytes, so the result equals the CBC known answer.
  ASSERT_EQ(GMCryptSm4Ctr(kSm4Key.data(), kSm4Key.data(), zeros.data(), zeros.size(), block.data()), ZOLPEX_OK);
  EXPECT_EQ(block, fromHex("681edf34d206965e86b3e94f536e4246"));
  // The standard's second answer: the same block encrypted a million times under the same key.
  block = kSm4Key;
  for (int i = 0; i < 1000000; ++i) {
    // Counter and output are the same buffer, so each call encrypts the previous result. The test
    // relies on the counter being read before any output is written.
    ASSERT_EQ(GMCryptSm4Ctr(kSm4Key.data(), block.data(), zeros.data(), zeros.size(), block.data()), ZOLPEX_OK);
  }
  EXPECT_EQ(block, fromHex("595298c7c6fd271f0402f804c33d3f66"));

  const Bytes plain = fromHex("aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbccccccccccccccccdddddddddddddddd"
                              "eeeeeeeeeeeeeeeeffffffffffffffffaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb");
  const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
  Bytes cipher(plain.size());
  ASSERT_EQ(GMCryptSm4Ctr(kSm4Key.data(), iv.data(), plain.data(), plain.size(), cipher.data()), ZOLPEX_OK);
  EXPECT_EQ(cipher, fromHex("ac3236cb970cc20791364c395a1342d1a3cbc1878c6f30cd074cce385cdd70c7"
                            "f234bc0e24c11980fd1286310ce37b926e02fcd0faa0baf38b2933851d824514"));
}

// The exported call against OpenSSL's SM4-CTR over random keys, IVs (some wrapping), lengths and
// buffer offsets, in place and not.
TEST(ZolpexSm4Ctr, AgreesWithOpenSsl) {
  std::mt19937 random(4242);
  for (int round = 0; round < 300; ++round) {
    Bytes key(16), iv(16);
    for (auto& b : key) b = static_cast<unsigned char>(random());
    for (auto& b : iv) b = static_cast<unsigned char>(random());
    // Overwrites everything from a random index between 4 and 15 to the end with 0xff, so at least
    // the last byte is all ones. The first increment then carries, and with enough 0xff bytes it
    // wraps.
    if (round % 3 == 0) std::fill(iv.begin() + 4 + random() % 12, iv.end(), 0xff);  // carries, maybe a wrap
    // Every fifth round uses up to 199999 bytes to reach long runs; the others stay under 5000.
    const size_t length = round % 5 == 0 ? random() % 200000 : random() % 5000;
    const size_t at = random() % 16;
    Bytes plain(length);
    for (auto& b : plain) b = static_cast<unsigned char>(random());
    Bytes expected(length + 16);
    int written = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &written, plain.data(), static_cast<int>(length)), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(written));

    // The offset `at` (0 to 15) moves the output off any alignment.
    Bytes separate(length + at);
    ASSERT_EQ(GMCryptSm4Ctr(key.data(), iv.data(), plain.data(), length, separate.data() + at), ZOLPEX_OK);
    EXPECT_EQ(Bytes(separate.begin() + static_cast<long>(at), separate.end()), expected) << "length " << length;
    Bytes inPlace(at, 0);
    inPlace.insert(inPlace.end(), expected.begin(), expected.end());
    // CTR is its own inverse, so decrypting the expected cipher text in place must give back the
    // plain text.
    ASSERT_EQ(GMCryptSm4Ctr(key.data(), iv.data(), inPlace.data() + at, length, inPlace.data() + at), ZOLPEX_OK);
    EXPECT_EQ(Bytes(inPlace.begin() + static_cast<long>(at), inPlace.end()), plain) << "length " << length;
  }
}

TEST(ZolpexSm4Ctr, RefusesMissingBuffers) {
  unsigned char out[16] = {};
  const unsigned char* key = kSm4Key.data();
  EXPECT_EQ(GMCryptSm4Ctr(nullptr, key, key, 16, out), ZOLPEX_ERR_PARAM);
  EXPECT_EQ(GMCryptSm4Ctr(key, nullptr, key, 16, out), ZOLPEX_ERR_PARAM);
  EXPECT_EQ(GMCryptSm4Ctr(key, key, nullptr, 16, out), ZOLPEX_ERR_PARAM);
  EXPECT_EQ(GMCryptSm4Ctr(key, key, key, 16, nullptr), ZOLPEX_ERR_PARAM);
  // An empty run succeeds with null input and output. The key and IV are still passed, since each
  // one alone being null is refused above.
  EXPECT_EQ(GMCryptSm4Ctr(key, key, nullptr, 0, nullptr), ZOLPEX_OK);
}

TEST(ZolpexSm3, KnownAnswersAndStoredDigest) {
  EXPECT_EQ(testsupport::toHex(sm3("abc").data(), 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  std::string sixtyFour;
  for (int i = 0; i < 16; ++i) sixtyFour += "abcd";
  EXPECT_EQ(testsupport::toHex(sm3(sixtyFour).data(), 32), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");

  // Re-initialising the object starts a fresh digest.
  ZolpexHash* hash = nullptr;
  ASSERT_EQ(GMCryptGenHash(&hash, ZOLPEX_ALG_SM3, 0), ZOLPEX_OK);
  unsigned char digest[32];
  // One byte short of the 32-byte digest, so the final below is refused with a buffer error.
  unsigned int length = 31;
  ASSERT_EQ(GMCryptHashInit(hash), ZOLPEX_OK);
  ASSERT_EQ(GMCryptHashUpdate(hash, reinterpret_cast<const unsigned char*>("xyz"), 3), ZOLPEX_OK);
  EXPECT_EQ(GMCryptHashFinal(hash, digest, &length), ZOLPEX_ERR_BUFFER);
  // A refused final leaves the object usable; re-initialising it and splitting "abc" over two
  // updates must give the one-shot digest.
  ASSERT_EQ(GMCryptHashInit(hash), ZOLPEX_OK);
  ASSERT_EQ(GMCryptHashUpdate(hash, reinterpret_cast<const unsigned char*>("ab"), 2), ZOLPEX_OK);
  ASSERT_EQ(GMCryptHashUpdate(hash, reinterpret_cast<const unsigned char*>("c"), 1), ZOLPEX_OK);
  length = 32;
  ASSERT_EQ(GMCryptHashFinal(hash, digest, &length), ZOLPEX_OK);
  EXPECT_EQ(Bytes(digest, digest + 32), sm3("abc"));
  // Once a digest is final the object takes no more input until it is initialised again.
  EXPECT_EQ(GMCryptHashUpdate(hash, digest, 1), ZOLPEX_ERR_STATE) << "update after final";
  GMCryptDestroyHash(hash);

  ZolpexHash* other = nullptr;
  EXPECT_EQ(GMCryptGenHash(&other, 897, 0), ZOLPEX_ERR_ALGORITHM);
  // An unknown algorithm leaves the output pointer null rather than half-made.
  EXPECT_EQ(other, nullptr);
}

// An SM2 key pair made by OpenSSL, with its scalar and encodings.
struct KeyPair {
  Bytes privateScalar;  // 32 bytes
  Bytes point;          // 65 bytes
  Bytes spki;           // DER SubjectPublicKeyInfo
};

KeyPair makeKeyPair() {
  KeyPair pair;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EXPECT_NE(key, nullptr);
  BIGNUM* scalar = nullptr;
  // The private scalar is written big-endian and left-padded to 32 bytes. `BN_clear_free` wipes it
  // before release.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, "priv", &scalar), 1);
  pair.privateScalar.assign(32, 0);
  EXPECT_EQ(BN_bn2binpad(scalar, pair.privateScalar.data(), 32), 32);
  BN_clear_free(scalar);
  pair.point.assign(65, 0);
  size_t length = 0;
  // The 65-byte point encoding; the signing test drops its first byte to make the 64-byte form.
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", pair.point.data(), 65, &length), 1);
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key, &der);
  EXPECT_GT(derLength, 0);
  pair.spki.assign(der, der + derLength);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return pair;
}

// The verdict of a signature over a digest under the public key in the given encoding.
int verify(const Bytes& publicKey, const Bytes& digest, const Bytes& signature) {
  // A library context is created and destroyed around every check, so each thread in the
  // concurrency test works with its own.
  ZolpexLibCtx* ctx = nullptr;
  EXPECT_EQ(CreateLibCtx(&ctx), ZOLPEX_OK);
  ZolpexPubKey* key = nullptr;
  int rc = CreateSM2PubKeyObjectFromMem(&key, publicKey.data(), static_cast<unsigned int>(publicKey.size()), 0);
  int verdict = -1;
  if (rc == ZOLPEX_OK) {
    rc = GMCryptVerifySignData(key, ZOLPEX_ALG_SM3, digest.data(), 32, signature.data(),
                               static_cast<unsigned int>(signature.size()), &verdict);
    DestroyPubKeyObject(key);
  }
  DestroyLibCtx(ctx);
  // Returns 1 or 0 from the verdict when the calls succeed, otherwise the library's error code. A
  // key that fails to parse therefore never reads as "not verified".
  return rc == ZOLPEX_OK ? verdict : rc;
}

Bytes sign(ZolpexKeyHandle handle, const std::string& text) {
  Hash hash;
  hash.digestOf(text);
  // 512 bytes is the capacity offered; the signature is trimmed to the length the library reports.
  Bytes signature(512);
  unsigned int length = 512;
  EXPECT_EQ(GMCryptSignHash(handle, hash.object, signature.data(), &length), ZOLPEX_OK);
  signature.resize(length);
  return signature;
}

TEST(ZolpexSm2, SignAndVerifyInEveryPublicKeyFormat) {
  const KeyPair pair = makeKeyPair();
  ZolpexKeyHandle handle = 0;
  ASSERT_EQ(GMRegisterSM2PrivateKey(pair.privateScalar.data(), 32, &handle), ZOLPEX_OK);
  ASSERT_NE(handle, 0u);
  const Bytes signature = sign(handle, "challenge text");
  EXPECT_LE(signature.size(), static_cast<size_t>(ZOLPEX_SM2_MAX_SIGNATURE_LENGTH));
  const Bytes digest = sm3("challenge text");

  const Bytes xy(pair.point.begin() + 1, pair.point.end());
  // The same signature must verify under the 65-byte point, the 64-byte coordinates and the DER
  // SubjectPublicKeyInfo.
  for (const Bytes& encoding : {pair.point, xy, pair.spki}) {
    EXPECT_EQ(verify(encoding, digest, signature), 1) << "key of " << encoding.size() << " bytes";
  }
  Bytes tamperedDigest = digest;
  tamperedDigest[5] ^= 1;
  EXPECT_EQ(verify(pair.point, tamperedDigest, signature), 0);
  Bytes tamperedSignature = signature;
  tamperedSignature[signature.size() - 3] ^= 1;
  EXPECT_EQ(verify(pair.point, digest, tamperedSignature), 0);
  // A malformed signature gives verdict 0, not an error code, as `verify` would return the code
  // otherwise.
  EXPECT_EQ(verify(pair.point, digest, Bytes{0x30, 0x01}), 0) << "malformed signature";
  EXPECT_EQ(verify(makeKeyPair().point, digest, signature), 0) << "another key";
  EXPECT_EQ(GMReleaseKeyHandle(handle), ZOLPEX_OK);
}

TEST(ZolpexSm2, PublicKeysThatAreRefused) {
  const KeyPair pair = makeKeyPair();
  Bytes offCurve = pair.point;
  // Flips the low bit of the last coordinate byte; the changed point must be refused when the
  // object is made, not at verification.
  offCurve[64] ^= 1;
  Bytes compressedTag = pair.point;
  compressedTag[0] = 0x02;
  Bytes truncatedDer(pair.spki.begin(), pair.spki.end() - 1);
  // A P-256 key is well-formed DER but not an SM2 key.
  EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(p256, &der);
  const Bytes p256Der(der, der + derLength);
  OPENSSL_free(der);
  EVP_PKEY_free(p256);
  // Besides the altered keys, 33 bytes of 4 and a lone byte 4 are refused. Each failure must also
  // leave the output object null.
  for (const Bytes& bytes : {offCurve, compressedTag, truncatedDer, p256Der, Bytes(33, 4), Bytes(1, 4)}) {
    ZolpexPubKey* key = nullptr;
    EXPECT_EQ(CreateSM2PubKeyObjectFromMem(&key, bytes.data(), static_cast<unsigned int>(bytes.size()), 0), ZOLPEX_ERR_KEY)
        << bytes.size() << " bytes";
    EXPECT_EQ(key, nullptr);
  }
}

TEST(ZolpexSm2, KeyTableHandles) {
  const KeyPair pair = makeKeyPair();
  ZolpexKeyHandle first = 0, second = 0;
  ASSERT_EQ(GMRegisterSM2PrivateKey(pair.privateScalar.data(), 32, &first), ZOLPEX_OK);
  ASSERT_EQ(GMReleaseKeyHandle(first), ZOLPEX_OK);
  ASSERT_EQ(GMRegisterSM2PrivateKey(pair.privateScalar.data(), 32, &second), ZOLPEX_OK);
  // A released handle's number is not given to the next registration, so a stale handle cannot
  // sign with a newer key.
  EXPECT_NE(first, second) << "handles are never reused";
  EXPECT_EQ(GMReleaseKeyHandle(first), ZOLPEX_ERR_HANDLE);

  Hash hash;
  Bytes signature(512);
  unsigned int length = 512;
  // The hash object exists but has no final digest yet, which signing refuses as a state error
  // before the handle is looked at.
  EXPECT_EQ(GMCryptSignHash(second, hash.object, signature.data(), &length), ZOLPEX_ERR_STATE) << "no final digest";
  hash.digestOf("x");
  EXPECT_EQ(GMCryptSignHash(first, hash.object, signature.data(), &length), ZOLPEX_ERR_HANDLE);
  EXPECT_EQ(GMCryptSignHash(0, hash.object, signature.data(), &length), ZOLPEX_ERR_HANDLE);
  // Eight bytes is too small for a signature; the buffer error is checked with a valid handle and
  // a finished digest.
  length = 8;
  EXPECT_EQ(GMCryptSignHash(second, hash.object, signature.data(), &length), ZOLPEX_ERR_BUFFER);
  EXPECT_EQ(GMReleaseKeyHandle(second), ZOLPEX_OK);

  const Bytes zero(32, 0), order = fromHex("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123");
  // Starts non-zero so the test can see a failed registration reset the handle to 0.
  ZolpexKeyHandle bad = 7;
  EXPECT_EQ(GMRegisterSM2PrivateKey(zero.data(), 32, &bad), ZOLPEX_ERR_KEY);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(GMRegisterSM2PrivateKey(order.data(), 32, &bad), ZOLPEX_ERR_KEY);
  // A 31-byte scalar is refused as a key error too, not as a parameter error.
  EXPECT_EQ(GMRegisterSM2PrivateKey(order.data(), 31, &bad), ZOLPEX_ERR_KEY);
}

TEST(ZolpexSm2, ConcurrentSigningAndRegistration) {
  const KeyPair pair = makeKeyPair();
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread counts into its own slot of `failures`, so no two threads write the same
    // element. 4 threads × 50 rounds register, sign, verify and release concurrently.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ZolpexKeyHandle handle = 0;
        if (GMRegisterSM2PrivateKey(pair.privateScalar.data(), 32, &handle) != ZOLPEX_OK) ++failures[t];
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (verify(pair.point, sm3(text), sign(handle, text)) != 1) ++failures[t];
        if (GMReleaseKeyHandle(handle) != ZOLPEX_OK) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(ZolpexBase64, EncodingAndCapacity) {
  struct Case {
    std::string input;
    unsigned int capacity;
    int expected;
    std::string text;
  };
  // Each row gives the input, the output capacity, the expected code and the expected text. An
  // empty text is compared only for its length and terminator.
  const Case cases[] = {
      {"", 1, ZOLPEX_OK, ""},
      {"f", 5, ZOLPEX_OK, "Zg=="},
      {"fo", 5, ZOLPEX_OK, "Zm8="},
      {"foo", 5, ZOLPEX_OK, "Zm9v"},
      {"foo", 4, ZOLPEX_ERR_BUFFER, ""},  // no room for the terminating zero
      {"foobar", 9, ZOLPEX_OK, "Zm9vYmFy"},
      {std::string(765, 'x'), 1024, ZOLPEX_OK, ""},  // 1020 characters + zero
      {std::string(766, 'x'), 1024, ZOLPEX_ERR_BUFFER, ""},  // 1024 characters + zero
  };
  for (const Case& c : cases) {
    // The output is pre-filled with '#' so a missing terminating zero at `out[length]` shows up.
    std::string out(c.capacity, '#');
    unsigned int length = c.capacity;
    const int rc = GMBase64Encode(reinterpret_cast<const unsigned char*>(c.input.data()),
                                  static_cast<unsigned int>(c.input.size()), out.data(), &length);
    EXPECT_EQ(rc, c.expected) << c.input.size();
    if (rc != ZOLPEX_OK) continue;
    // The reported length counts characters without the zero: 4 * ceil(n / 3), e.g. 8 for
    // "foobar".
    EXPECT_EQ(length, 4 * ((c.input.size() + 2) / 3));
    EXPECT_EQ(out[length], '\0');
    if (!c.text.empty()) {
      EXPECT_EQ(out.substr(0, length), c.text);
    }
  }
}

}  // namespace
