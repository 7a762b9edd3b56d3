// SM4-CBC decryption paths against each other and against OpenSSL: the vector path (where the
// processor has it) and the portable table path must give the same bytes for every length.

#include <gtest/gtest.h>
#include <openssl/evp.h>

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
  // Lengths around the group sizes of both paths (32 and 8 blocks) and a whole 64 KB page.
  for (size_t blocks : {1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 256, 4096}) {
    for (auto& b : key) b = static_cast<unsigned char>(std::rand());
    for (auto& b : iv) b = static_cast<unsigned char>(std::rand());
    Bytes plain(blocks * 16);
    for (auto& b : plain) b = static_cast<unsigned char>(std::rand());

    zolpex::Sm4RoundKeys encryptKeys, decryptKeys;
    zolpex::sm4ExpandKey(key.data(), false, encryptKeys);
    zolpex::sm4ExpandKey(key.data(), true, decryptKeys);
    Bytes cipher(plain.size());
    zolpex::sm4CbcEncrypt(encryptKeys, iv.data(), plain.data(), cipher.data(), plain.size());
    ASSERT_EQ(cipher, opensslCbc(true, key, iv, plain)) << blocks << " blocks";

    for (bool portable : {false, true}) {
      Bytes back = cipher;  // in place, as the database codec's library calls may be
      zolpex::sm4CbcDecrypt(decryptKeys, iv.data(), back.data(), back.data(), back.size(), portable);
      EXPECT_EQ(back, plain) << blocks << " blocks, portable " << portable;
    }
  }
}

}  // namespace
