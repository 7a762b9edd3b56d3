// SM4-CBC decryption and SM4-CTR paths against each other and against OpenSSL: the vector path (where
// the processor has it) and the portable table path must give the same bytes for every length.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "zolpex/Sm4Block.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes opensslCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size() + 16);
  int written = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(written));
  return out;
}

TEST(Sm4Block, EveryLengthAndPathMatchesOpenSsl) {
  Bytes key(16), iv(16);
  // Decryption works in groups of 64 and 16 blocks (vector path), then 8 and 1 (table path): every
  // count up to 160 blocks meets every mix of them; a whole 64 KB page besides. Each length runs in
  // place and into a separate buffer, both at odd addresses.
  std::vector<size_t> counts(161);
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = i;
  counts.push_back(4096);
  for (size_t blocks : counts) {
    for (auto& b : key) b = static_cast<unsigned char>(std::rand());
    for (auto& b : iv) b = static_cast<unsigned char>(std::rand());
    const size_t length = blocks * 16;
    Bytes plain(length);
    for (auto& b : plain) b = static_cast<unsigned char>(std::rand());
    const Bytes expected = opensslCbc(true, key, iv, plain);

    zolpex::Sm4RoundKeys encryptKeys, decryptKeys;
    zolpex::sm4ExpandKey(key.data(), false, encryptKeys);
    zolpex::sm4ExpandKey(key.data(), true, decryptKeys);
    for (bool inPlace : {true, false}) {
      Bytes inBuffer(length + 3), outBuffer(length + 5);
      unsigned char* in = inBuffer.data() + 3;
      unsigned char* out = inPlace ? in : outBuffer.data() + 5;
      std::copy(plain.begin(), plain.end(), in);
      zolpex::sm4CbcEncrypt(encryptKeys, iv.data(), in, out, length);
      ASSERT_EQ(Bytes(out, out + length), expected) << blocks << " blocks, in place " << inPlace;

      for (bool portable : {false, true}) {
        std::copy(expected.begin(), expected.end(), in);
        zolpex::sm4CbcDecrypt(decryptKeys, iv.data(), in, out, length, portable);
        EXPECT_EQ(Bytes(out, out + length), plain) << blocks << " blocks, in place " << inPlace << ", portable " << portable;
      }
    }
  }
}

Bytes opensslCtr(const Bytes& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size() + 16);
  int written = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(written));
  return out;
}

// IVs whose counter carries across bytes or wraps within a few blocks, and random ones.
Bytes ivOfKind(int kind, std::mt19937& random) {
  Bytes iv(16);
  for (auto& b : iv) b = static_cast<unsigned char>(random());
  const size_t carried = kind == 1 ? 8 : kind == 2 ? 16 : kind == 3 ? 3 : 0;  // low bytes set to all ones
  for (size_t i = 16 - carried; i < 16; ++i) iv[i] = 0xff;
  if (carried != 0) iv[15] = static_cast<unsigned char>(0xff - random() % 70);  // the wrap a few blocks in
  return iv;
}

TEST(Sm4BlockCtr, EveryLengthPathAndCounterMatchesOpenSsl) {
  std::mt19937 random(20240501);
  // Every length up to 161 blocks (groups of 64 and 16 on the vector path, 8 and 1 on the table path,
  // then a partial block) and random longer ones; in place and into another buffer at odd addresses.
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 161 * 16; ++length) lengths.push_back(length);
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % 70000);
  for (size_t n = 0; n < lengths.size(); ++n) {
    const size_t length = lengths[n];
    Bytes key(16), plain(length);
    for (auto& b : key) b = static_cast<unsigned char>(random());
    for (auto& b : plain) b = static_cast<unsigned char>(random());
    const Bytes iv = ivOfKind(static_cast<int>(n % 4), random);
    const Bytes expected = opensslCtr(key, iv, plain);
    zolpex::Sm4RoundKeys keys;
    zolpex::sm4ExpandKey(key.data(), false, keys);
    const size_t inAt = 1 + random() % 15, outAt = 1 + random() % 15;
    for (bool inPlace : {true, false}) {
      for (bool portable : {false, true}) {
        Bytes inBuffer(length + inAt), outBuffer(length + outAt);
        unsigned char* in = inBuffer.data() + inAt;
        unsigned char* out = inPlace ? in : outBuffer.data() + outAt;
        std::copy(plain.begin(), plain.end(), in);
        zolpex::sm4Ctr(keys, iv.data(), in, out, length, portable);
        ASSERT_EQ(Bytes(out, out + length), expected)
            << length << " bytes, in place " << inPlace << ", portable " << portable << ", iv kind " << n % 4;
      }
    }
  }
}

// Starting at a later counter gives the same keystream as the run from the first one at that block.
TEST(Sm4BlockCtr, LaterCounterContinuesTheStream) {
  std::mt19937 random(7);
  for (int kind = 0; kind < 4; ++kind) {
    Bytes key(16), plain(3000);
    for (auto& b : key) b = static_cast<unsigned char>(random());
    for (auto& b : plain) b = static_cast<unsigned char>(random());
    const Bytes iv = ivOfKind(kind, random);
    const Bytes whole = opensslCtr(key, iv, plain);
    zolpex::Sm4RoundKeys keys;
    zolpex::sm4ExpandKey(key.data(), false, keys);
    for (size_t skip : {1, 7, 16, 65, 150}) {
      Bytes later = iv;
      for (size_t k = 0; k < skip; ++k) {  // plus one, big-endian, carrying
        for (int i = 15; i >= 0 && ++later[static_cast<size_t>(i)] == 0; --i) {
        }
      }
      for (bool portable : {false, true}) {
        Bytes out(plain.size() - 16 * skip);
        zolpex::sm4Ctr(keys, later.data(), plain.data() + 16 * skip, out.data(), out.size(), portable);
        EXPECT_EQ(out, Bytes(whole.begin() + static_cast<long>(16 * skip), whole.end()))
            << "kind " << kind << ", skip " << skip << ", portable " << portable;
      }
    }
  }
}

TEST(Sm4BlockCtr, WipedKeysAreZero) {
  zolpex::Sm4RoundKeys keys;
  const unsigned char key[16] = {1, 2, 3};
  zolpex::sm4ExpandKey(key, false, keys);
  zolpex::sm4WipeKeys(keys);
  for (std::uint32_t word : keys.rk) EXPECT_EQ(word, 0u);
}

}  // namespace
