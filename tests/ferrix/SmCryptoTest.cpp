// SM2 signing and encryption sized by the data and the key, whatever the library's size queries answer.
#include "ferrix/SmCrypto.h"

#include <gtest/gtest.h>

namespace {

ferrix::Pkey freshKey() {
  return ferrix::sm2KeyFromScalar(ferrix::sm2ScalarForIdentity(ferrix::Bytes(32, 7), "ALICE@EXAMPLE.COM"));
}

// DER signatures vary in length (r and s may lose or gain a leading byte); every one must fit and verify.
TEST(SmCrypto, EverySignatureFitsAndVerifiesUnderItsIdentity) {
  const ferrix::Pkey key = freshKey();
  ASSERT_TRUE(key);
  const std::string text = "challenge";
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t shortest = ferrix::kSm2MaxSignatureSize;
  for (int round = 0; round < 64; ++round) {
    ferrix::Bytes signature;
    ASSERT_TRUE(ferrix::sm2Sign(key.get(), "ALICE@EXAMPLE.COM", data, text.size(), signature));
    ASSERT_LE(signature.size(), ferrix::kSm2MaxSignatureSize);
    shortest = std::min(shortest, signature.size());
    EXPECT_TRUE(ferrix::sm2Verify(key.get(), "ALICE@EXAMPLE.COM", data, text.size(), signature.data(),
                                  signature.size()));
    EXPECT_FALSE(ferrix::sm2Verify(key.get(), "BOB@EXAMPLE.COM", data, text.size(), signature.data(),
                                   signature.size()));
  }
  EXPECT_LT(shortest, ferrix::kSm2MaxSignatureSize);  // the trimmed lengths were seen too
}

// Lengths on both sides of each step in DER's length encoding.
TEST(SmCrypto, EncryptionRoundTripsAcrossLengthEncodingSteps) {
  const ferrix::Pkey key = freshKey();
  ASSERT_TRUE(key);
  for (std::size_t length : {1u, 2u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    const ferrix::Bytes plain(length, 0x5a);
    ferrix::Bytes cipher;
    ASSERT_TRUE(ferrix::sm2Encrypt(key.get(), plain.data(), plain.size(), cipher)) << length;
    EXPECT_GT(cipher.size(), length + 96) << length;
    ferrix::Bytes back;
    ASSERT_TRUE(ferrix::sm2Decrypt(key.get(), cipher.data(), cipher.size(), back)) << length;
    EXPECT_EQ(plain, back) << length;
  }
  ferrix::Bytes back;
  const ferrix::Bytes junk(40, 1);
  EXPECT_FALSE(ferrix::sm2Decrypt(key.get(), junk.data(), junk.size(), back));
  EXPECT_FALSE(ferrix::sm2Decrypt(key.get(), junk.data(), 0, back));
}

}  // namespace
