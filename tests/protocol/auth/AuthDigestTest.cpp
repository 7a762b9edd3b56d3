// The library's digests against the standard's vectors and OpenSSL, its client identity and the file
// signature check against signatures made by the openssl program.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "protocol/auth/AuthDigests.h"
#include "protocol/auth/AuthSm3.h"
#include "protocol/auth/plimoauth.h"
#include "support/TestSupport.h"

namespace {

using namespace plimoauth;

// Hex text in the same form as the expected vectors and the OpenSSL results, so the strings
// compare directly.
std::string hexOf(const Sm3Digest& digest) { return testsupport::toHex(digest.data(), digest.size()); }

// Reference digest from OpenSSL's EVP interface.
std::string opensslSm3(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sm3(), nullptr);
  return testsupport::toHex(out, length);
}

// Reference HMAC-SM3 from OpenSSL's one-shot HMAC.
std::string opensslHmacSm3(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return testsupport::toHex(out, length);
}

// Any byte value, zero included, and the same sequence for a given seed, so failures repeat.
std::string randomText(std::mt19937& random, std::size_t length) {
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(random() & 0xff);
  return text;
}

// Also true for the empty string.
bool isUpperHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// With the published constants, the two standard vectors must come out; the second input is 64
// bytes, exactly one block. The library's default constants must give a different digest for the
// same input.
TEST(AuthSm3, PublishedConstantsGiveTheStandardVectors) {
  EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0",
            hexOf(sm3Digest("abc", 3, publishedSm3Constants())));
  std::string abcd;
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732",
            hexOf(sm3Digest(abcd.data(), abcd.size(), publishedSm3Constants())));
  EXPECT_NE(hexOf(sm3Digest("abc", 3, publishedSm3Constants())), hexOf(sm3Digest("abc", 3)));
}

TEST(AuthSm3, EqualsOpenSslAtEveryBlockBoundary) {
  std::mt19937 random(7);
  // 55 bytes still fit the padding and the 8-byte length in one 64-byte block, while 56 need a
  // second block. 63, 64, 65, 119 and 128 sit around the block edges, and 0 is the empty message.
  for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 128, 1000}) {
    const std::string data = randomText(random, length);
    EXPECT_EQ(opensslSm3(data), hexOf(sm3Digest(data.data(), data.size(), publishedSm3Constants()))) << length;
    // Fed in uneven pieces.
    Sm3 pieces(publishedSm3Constants());
    // Seven-byte pieces never line up with 64-byte blocks, so update must carry partial blocks
    // across calls. The last piece is shorter when the length is not a multiple of 7.
    for (std::size_t at = 0; at < data.size(); at += 7) pieces.update(data.data() + at, std::min<std::size_t>(7, data.size() - at));
    EXPECT_EQ(opensslSm3(data), hexOf(pieces.finish())) << length;
  }
}

TEST(AuthSm3, HmacEqualsOpenSslAndLongKeysAreDigested) {
  std::mt19937 random(11);
  // Keys shorter than, equal to and longer than the 64-byte block; keys longer than the block are
  // digested first.
  for (std::size_t keyLength : {0, 16, 64, 65, 100}) {
    const std::string key = randomText(random, keyLength);
    const std::string data = randomText(random, 77);
    EXPECT_EQ(opensslHmacSm3(key, data),
              hexOf(hmacSm3(key.data(), key.size(), data.data(), data.size(), publishedSm3Constants())))
        << keyLength;
  }
  // With the library's default constants, a 65-byte key must act like its own digest used as the
  // key.
  const std::string longKey = randomText(random, 65);
  const Sm3Digest keyDigest = sm3Digest(longKey.data(), longKey.size());
  EXPECT_EQ(hexOf(hmacSm3(keyDigest.data(), keyDigest.size(), "data", 4)),
            hexOf(hmacSm3(longKey.data(), longKey.size(), "data", 4)));
}

// A zero or negative length gives the HMAC of the empty message, whatever the data pointer holds.
TEST(AuthSm3, ExportedHmacWithoutDataIsTheEmptyMessage) {
  unsigned char out[32];
  const unsigned char key[] = "key";
  secauthsm3_hmac(key, 3, reinterpret_cast<const unsigned char*>("ignored"), 0, out);
  EXPECT_EQ(hexOf(hmacSm3(key, 3, nullptr, 0)), testsupport::toHex(out, 32));
  secauthsm3_hmac(key, 3, reinterpret_cast<const unsigned char*>("ignored"), -5, out);
  EXPECT_EQ(hexOf(hmacSm3(key, 3, nullptr, 0)), testsupport::toHex(out, 32));
}

TEST(AuthDigests, LengthsAndAlphabet) {
  // Lengths and upper-case hex must hold alike for empty, short and 300-character inputs.
  for (const std::string& text : {std::string(), std::string("a"), std::string("alice@example.test"), std::string(300, 'x')}) {
    const std::string clientId = makeClientId(text);
    EXPECT_EQ(kClientIdLength, clientId.size());
    EXPECT_TRUE(isUpperHex(clientId));
    EXPECT_EQ(kBindDigestLength, bindHmac(text).size());
    EXPECT_TRUE(isUpperHex(bindHmac(text)));
    EXPECT_EQ(kDevicePinLength, makeDevicePin(text).size());
    EXPECT_TRUE(isUpperHex(makeDevicePin(text)));
  }
  // The device pin's first kClientIdLength characters must differ from the client id for the same
  // text.
  EXPECT_NE(makeClientId("a"), makeDevicePin("a").substr(0, kClientIdLength));
  // 64 hex characters for the 32-byte SHA-256 HMAC.
  EXPECT_EQ(64u, hmacSha256Hex("k", "d").size());
}

TEST(AuthDigests, MachineSerialFromMachineId) {
  testsupport::TempDir dir;
  const struct {
    const char* content;
    const char* expected;
  } cases[] = {{"0000000a1234567890abcdef12345678\n", "10"},
               {"ffffffff1234567890abcdef12345678\n", "4294967295"},
               {"zz\n", ""},
               {"", ""}};
  // The expectations fit reading the first eight hex digits as an unsigned 32-bit number: 0000000a
  // gives 10 and ffffffff gives 4294967295. Non-hex content, an empty file and a missing file all
  // give the empty string.
  for (const auto& c : cases) {
    testsupport::writeFile(dir / "machine-id", c.content);
    EXPECT_EQ(c.expected, machineSerialText(dir / "machine-id")) << c.content;
  }
  EXPECT_EQ("", machineSerialText(dir / "missing"));
  // The machine client id has the fixed length and repeats across calls.
  EXPECT_EQ(kClientIdLength, getMachineClientId().size());
  EXPECT_EQ(getMachineClientId(), getMachineClientId());
}

TEST(AuthDigests, CpuFingerprintShape) {
  const std::string fingerprint = getCpuFingerprint();
  const std::size_t dash = fingerprint.find('-');
  // Twelve characters come before the first dash, then 16 or 32 upper-case hex characters; the
  // characters of the first part are not checked.
  ASSERT_EQ(12u, dash);
  const std::string rest = fingerprint.substr(dash + 1);
  EXPECT_TRUE(rest.size() == 16 || rest.size() == 32) << fingerprint;
  EXPECT_TRUE(isUpperHex(rest));
}

// A key pair, a data file and its signature, made by the openssl program.
class SignatureFiles : public ::testing::Test {
 protected:
  // Needs the openssl program on the PATH, with SM2 support. The signature covers the SM3 digest
  // of the data made by openssl dgst, not the raw data. Paths are single-quoted for the shell.
  void SetUp() override {
    testsupport::writeFile(dir_ / "data", std::string(100000, 'd') + "end");
    run("openssl genpkey -algorithm SM2 -out '" + dir_ / "key.pem" + "'");
    run("openssl pkey -in '" + dir_ / "key.pem" + "' -pubout -outform DER -out '" + dir_ / "pub.der" + "'");
    run("openssl dgst -sm3 -binary '" + dir_ / "data" + "' > '" + dir_ / "digest" + "'");
    run("openssl pkeyutl -sign -inkey '" + dir_ / "key.pem" + "' -in '" + dir_ / "digest" + "' -out '" +
        dir_ / "sig" + "'");
    publicKey_ = testsupport::readFile(dir_ / "pub.der");
  }
  // stderr is discarded; a non-zero exit fails the case and shows the command.
  static void run(const std::string& command) { ASSERT_EQ(0, std::system((command + " 2>/dev/null").c_str())) << command; }
  // sm2VerifyLite takes the data and the signature as file paths and the public key as DER bytes.
  bool verify(const std::string& data, const std::string& signature) const {
    return sm2VerifyLite(data.c_str(), reinterpret_cast<const unsigned char*>(publicKey_.data()),
                         static_cast<int>(publicKey_.size()), signature.c_str());
  }

  testsupport::TempDir dir_;
  std::string publicKey_;
};

TEST_F(SignatureFiles, VerifiesTheOpensslSignature) {
  EXPECT_TRUE(verify(dir_ / "data", dir_ / "sig"));
  // Only the last byte differs, d becoming D.
  testsupport::writeFile(dir_ / "changed", std::string(100000, 'd') + "enD");
  EXPECT_FALSE(verify(dir_ / "changed", dir_ / "sig"));
}

TEST_F(SignatureFiles, MissingAndOversizedFiles) {
  EXPECT_FALSE(verify(dir_ / "data", dir_ / "no-such-signature"));
  // sm2VerifyFile tells a missing signature (-3) apart from missing data (-1), where the boolean
  // check only says false.
  EXPECT_EQ(-3, sm2VerifyFile(dir_ / "data", reinterpret_cast<const unsigned char*>(publicKey_.data()),
                              static_cast<unsigned>(publicKey_.size()), dir_ / "no-such-signature"));
  EXPECT_FALSE(verify(dir_ / "no-such-data", dir_ / "sig"));
  EXPECT_EQ(-1, sm2VerifyFile(dir_ / "no-such-data", reinterpret_cast<const unsigned char*>(publicKey_.data()),
                              static_cast<unsigned>(publicKey_.size()), dir_ / "sig"));
  testsupport::writeFile(dir_ / "empty", "");
  // An empty signature file is rejected.
  EXPECT_FALSE(verify(dir_ / "data", dir_ / "empty"));
  // Only the first 512 bytes of a signature file count.
  std::string padded = testsupport::readFile(dir_ / "sig");
  // Filler bytes follow the signature up to 600 bytes. Whatever the verdict, the 600-byte file
  // must give the same result as its 512-byte cut.
  padded.resize(600, '\x5a');
  testsupport::writeFile(dir_ / "sig600", padded);
  testsupport::writeFile(dir_ / "sig512", padded.substr(0, 512));
  const auto* key = reinterpret_cast<const unsigned char*>(publicKey_.data());
  const auto keyLength = static_cast<unsigned>(publicKey_.size());
  EXPECT_EQ(sm2VerifyFile(dir_ / "data", key, keyLength, dir_ / "sig512"),
            sm2VerifyFile(dir_ / "data", key, keyLength, dir_ / "sig600"));
}

}  // namespace
