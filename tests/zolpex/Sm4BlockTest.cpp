// SM4-CBC decryption paths against each other and against OpenSSL: the vector path (where the
// processor has it) and the portable table path must give the same bytes for every length.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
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

}  // namespace
