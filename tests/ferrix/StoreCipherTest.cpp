// SECryptEncrypt/SECryptDecrypt, Base64 and the engine's memory.
#include "ferrix/ferrix.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// This is the store key every test passes unless it gives its own. encrypt and decrypt default to
// it.
const std::string kKey = "S3c0f1d2-0000-4000-8000-00000000000a-S3c0f1d2-0000-4000-8000-00000000000b";

// Byte i is (i*131+7) mod 256, for example 7, 138, 13 for i = 0, 1, 2. This gives varied data with
// no random source, so failures repeat.
std::vector<unsigned char> sample(std::size_t size) {
  std::vector<unsigned char> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

// Encrypts as the callers do: into a buffer of 1.5n + 32 bytes.
std::vector<unsigned char> encrypt(const std::vector<unsigned char>& clear, const std::string& key = kKey) {
  // For 40 bytes of clear text this is 40*3/2+32 = 92 bytes, more than the 72 that the store
  // format needs.
  std::vector<unsigned char> out(clear.size() * 3 / 2 + 32);
  unsigned int size = static_cast<unsigned int>(out.size());
  EXPECT_EQ(1, SECryptEncrypt(81, key.data(), static_cast<unsigned int>(key.size()), out.data(), &size,
                              clear.data(), static_cast<unsigned int>(clear.size())));
  // On success, size holds the bytes actually written, so the vector is cut down to the file.
  out.resize(size);
  return out;
}

int decrypt(const std::vector<unsigned char>& cipher, std::vector<unsigned char>& clear, const std::string& key = kKey) {
  // The clear text is always shorter than the cipher text, so a buffer as long as the input always
  // suffices.
  clear.assign(cipher.size(), 0);  // the callers' buffer: the input's length
  unsigned int size = static_cast<unsigned int>(clear.size());
  const int r = SECryptDecrypt(81, key.data(), static_cast<unsigned int>(key.size()), clear.data(), &size,
                               cipher.data(), static_cast<unsigned int>(cipher.size()));
  // On failure the output is emptied, so callers never see a partly written buffer.
  clear.resize(r == 1 ? size : 0);
  return r;
}

class StoreRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoreRoundTrip, DecryptsWhatItEncrypted) {
  const auto clear = sample(GetParam());
  const auto cipher = encrypt(clear);
  // Every file is the clear text plus a fixed FERRIX_STORE_OVERHEAD. The ReferenceFile layout puts
  // it at 32: a 16-byte header ("SE81" and a 12-byte nonce) and a 16-byte tag.
  EXPECT_EQ(clear.size() + FERRIX_STORE_OVERHEAD, cipher.size());
  std::vector<unsigned char> back;
  ASSERT_EQ(1, decrypt(cipher, back));
  EXPECT_EQ(clear, back);
}

// The sizes are empty, one byte, both sides of the 16-byte block size, and 1 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, StoreRoundTrip, ::testing::Values(0, 1, 15, 16, 17, 1 << 20));

// The file format rebuilt from OpenSSL's own primitives (SM3, SM4-CTR, Poly1305): files written before
// the cipher moved off OpenSSL must read, and files written now must read with OpenSSL alone.
struct ReferenceFile {
  // cipherKey is the 16-byte SM4 key. macKey is the 32-byte Poly1305 one-time key taken from the
  // keystream.
  std::vector<unsigned char> cipherKey, macKey;

  ReferenceFile(const std::string& keyText, const unsigned char* nonce) {
    // std::begin/std::end on a string literal include its terminating zero, so the label fed to
    // SM3 ends with a zero byte before the key text.
    std::vector<unsigned char> input(std::begin("ferrix store key 81"), std::end("ferrix store key 81"));
    input.insert(input.end(), keyText.begin(), keyText.end());
    unsigned char digest[32];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &size, EVP_sm3(), nullptr), 1);
    // Only the first 16 of SM3's 32 digest bytes are used, the size of an SM4 key.
    cipherKey.assign(digest, digest + 16);
    // Encrypting 32 zero bytes at counter 0 yields the keystream of counters 0 and 1 as the MAC
    // key. This is why the body starts at counter 2.
    macKey = ctr(nonce, 0, std::vector<unsigned char>(32, 0));
  }

  std::vector<unsigned char> ctr(const unsigned char* nonce, unsigned counter, const std::vector<unsigned char>& in) const {
    unsigned char iv[16];
    std::memcpy(iv, nonce, 12);
    // The counter fills the last 4 IV bytes big-endian: counter 2 gives bytes 00 00 00 02 after
    // the nonce.
    for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
    // The 16 spare bytes are only room to spare. CTR writes exactly in.size() bytes, and the
    // resize below cuts to that.
    std::vector<unsigned char> out(in.size() + 16);
    int written = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, cipherKey.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }

  std::vector<unsigned char> tag(const unsigned char* header, const std::vector<unsigned char>& body) const {
    std::vector<unsigned char> input(header, header + 16);
    input.insert(input.end(), body.begin(), body.end());
    // The body length is appended as 8 bytes little-endian: a 300-byte body adds 2C 01 00 00 00 00
    // 00 00.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(body.size()) >> (8 * i)));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::vector<unsigned char> out(16);
    std::size_t written = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, macKey.data(), macKey.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, input.data(), input.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &written, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
  }
};

TEST(StoreCipher, FilesAgreeWithTheFormatBuiltFromOpenSsl) {
  // The lengths cover empty, partial and whole SM4 blocks, and sizes well past several block
  // boundaries up to 300000.
  for (std::size_t length : {0, 1, 15, 16, 17, 255, 256, 1023, 1024, 4099, 70001, 300000}) {
    const auto clear = sample(length);
    // Ours read by the reference.
    const auto ours = encrypt(clear);
    ASSERT_EQ(ours.size(), length + FERRIX_STORE_OVERHEAD);
    // The nonce is read from bytes 4 to 15 of the engine's file, after the four magic bytes.
    const ReferenceFile reference(kKey, ours.data() + 4);
    // The body lies between the 16-byte header and the 16-byte tag at the end.
    const std::vector<unsigned char> body(ours.begin() + 16, ours.end() - 16);
    // Decrypting from counter 2 must give the clear text back, and the tag is checked over header
    // and body.
    EXPECT_EQ(reference.ctr(ours.data() + 4, 2, body), clear) << length;
    EXPECT_EQ(reference.tag(ours.data(), body), std::vector<unsigned char>(ours.end() - 16, ours.end())) << length;

    // The reference's read by ours.
    std::vector<unsigned char> theirs = {'S', 'E', '8', '1'};
    // The header is grown to 16 bytes, and the 12 bytes after the magic are then filled with a
    // random nonce.
    theirs.resize(16);
    ASSERT_EQ(RAND_bytes(theirs.data() + 4, 12), 1);
    const ReferenceFile writer(kKey, theirs.data() + 4);
    const auto sealed = writer.ctr(theirs.data() + 4, 2, clear);
    theirs.insert(theirs.end(), sealed.begin(), sealed.end());
    const auto tag = writer.tag(theirs.data(), sealed);
    theirs.insert(theirs.end(), tag.begin(), tag.end());
    std::vector<unsigned char> back;
    ASSERT_EQ(1, decrypt(theirs, back)) << length;
    EXPECT_EQ(back, clear) << length;
  }
}

TEST(StoreCipher, SameClearTextGivesDifferentCipherText) {
  const auto clear = sample(100);
  // Each file gets a fresh nonce, so two encryptions of the same text differ.
  EXPECT_NE(encrypt(clear), encrypt(clear));
}

TEST(StoreCipher, ForeignInputIsNotStoreFormat) {
  const std::vector<std::vector<unsigned char>> foreign = {
      {}, {'F', 'r', 'o', 'm', ':', ' ', 'a'}, sample(64), {'S', 'E', '8'}};
  for (const auto& input : foreign) {
    std::vector<unsigned char> clear;
    EXPECT_EQ(FERRIX_E_NOT_STORE_FORMAT, decrypt(input, clear)) << input.size();
  }
}

TEST(StoreCipher, DamageOrWrongKeyFailsTheIntegrityCheck) {
  const auto clear = sample(1000);
  const auto cipher = encrypt(clear);
  // The flipped bytes hit the nonce, the first body byte, the middle of the body and the last tag
  // byte. Each must fail the tag check.
  for (std::size_t at : {std::size_t{5}, std::size_t{16}, std::size_t{500}, cipher.size() - 1}) {
    auto damaged = cipher;
    damaged[at] ^= 0x01;
    std::vector<unsigned char> out;
    EXPECT_EQ(FERRIX_E_INTEGRITY, decrypt(damaged, out)) << "byte " << at;
  }
  auto truncated = cipher;
  // Twenty bytes still carry the "SE81" magic, so the result is FERRIX_E_INTEGRITY and not
  // FERRIX_E_NOT_STORE_FORMAT.
  truncated.resize(20);
  std::vector<unsigned char> out;
  EXPECT_EQ(FERRIX_E_INTEGRITY, decrypt(truncated, out));
  // The wrong key derives a different MAC key, so the tag no longer matches.
  EXPECT_EQ(FERRIX_E_INTEGRITY, decrypt(cipher, out, kKey + "x"));
}

TEST(StoreCipher, RefusesShortBuffersAndOtherAlgorithms) {
  const auto clear = sample(40);
  // Forty bytes need 40 + 32 = 72, one more than this buffer holds.
  std::vector<unsigned char> out(71);
  unsigned int size = static_cast<unsigned int>(out.size());
  EXPECT_EQ(FERRIX_E_BUFFER_TOO_SMALL, SECryptEncrypt(81, kKey.data(), static_cast<unsigned int>(kKey.size()),
                                                      out.data(), &size, clear.data(), 40));
  // On FERRIX_E_BUFFER_TOO_SMALL, size is set to the size that is needed.
  EXPECT_EQ(72u, size);
  size = static_cast<unsigned int>(out.size());
  // Algorithm 82 is refused as unknown even with a 4-byte key.
  EXPECT_EQ(FERRIX_E_UNKNOWN_ALGORITHM, SECryptEncrypt(82, kKey.data(), 4, out.data(), &size, clear.data(), 40));

  const auto cipher = encrypt(clear);
  std::vector<unsigned char> small(39);
  size = static_cast<unsigned int>(small.size());
  EXPECT_EQ(FERRIX_E_BUFFER_TOO_SMALL, SECryptDecrypt(81, kKey.data(), static_cast<unsigned int>(kKey.size()),
                                                      small.data(), &size, cipher.data(),
                                                      static_cast<unsigned int>(cipher.size())));
  // The 40-byte clear text needs 40, and that is reported back in size.
  EXPECT_EQ(40u, size);
}

TEST(Base64, EncodesDecodesAndChecksCapacity) {
  struct Case {
    std::string clear;
    std::string text;
  };
  const std::vector<Case> cases = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    char text[16];
    unsigned int size = sizeof text;
    ASSERT_EQ(1, SMBase64Encode(reinterpret_cast<const unsigned char*>(c.clear.data()),
                                static_cast<unsigned int>(c.clear.size()), text, &size));
    EXPECT_EQ(c.text, std::string(text)) << c.clear;
    // On success the size counts the text without its terminating zero.
    EXPECT_EQ(c.text.size(), size);
    unsigned char clear[16];
    size = sizeof clear;
    ASSERT_EQ(1, SMBase64Decode(c.text.data(), static_cast<unsigned int>(c.text.size()), clear, &size));
    EXPECT_EQ(c.clear, std::string(reinterpret_cast<char*>(clear), size));
  }
  char text[8];
  // "foob" encodes to 8 characters, and the terminating zero makes 9. The 9 comes back in size.
  unsigned int size = 8;  // "Zm9vYg==" needs 9 with its zero
  EXPECT_EQ(FERRIX_E_BUFFER_TOO_SMALL, SMBase64Encode(reinterpret_cast<const unsigned char*>("foob"), 4, text, &size));
  EXPECT_EQ(9u, size);
  unsigned char clear[2];
  size = sizeof clear;
  EXPECT_EQ(FERRIX_E_BUFFER_TOO_SMALL, SMBase64Decode("Zm9v", 4, clear, &size));
  // "Zm9v" decodes to 3 bytes, one more than the 2-byte buffer.
  EXPECT_EQ(3u, size);
  size = sizeof clear;
  // The bad inputs are: a length of 4 over "Zm9", which takes in its terminating zero; a character
  // outside the alphabet; padding before a data character; and "Zh", whose leftover low bits are
  // not zero.
  for (const char* bad : {"Zm9", "Z!9v", "Zg=v", "Zh=="}) {
    EXPECT_EQ(FERRIX_E_BAD_BASE64, SMBase64Decode(bad, 4, clear, &size)) << bad;
  }
}

TEST(Base64, SizeIsCheckedBeforeTheDataIsRead) {
  // The text of 4 GB cannot be described by an unsigned int: refused before a byte of data is read
  // (the data here is far shorter than the length claims).
  const unsigned char data[1] = {0};
  char text[16];
  unsigned int size = sizeof text;
  // 0xffffffff bytes would need 4*ceil(n/3) characters, more than an unsigned int can hold, so the
  // call is refused before it reads the one real byte.
  EXPECT_EQ(FERRIX_E_INVALID_ARGUMENT, SMBase64Encode(data, 0xffffffffu, text, &size));
  size = sizeof text;
  EXPECT_EQ(FERRIX_E_BUFFER_TOO_SMALL, SMBase64Encode(data, 100000, text, &size));
  // 100000 bytes encode to 4*33334 = 133336 characters, plus the terminating zero, which gives
  // 133337.
  EXPECT_EQ(133337u, size);
}

TEST(EngineMemory, ErrorTextsAreEngineMemory) {
  char* text = GetErrorMsgData(FERRIX_E_WRONG_PIN, 255);
  ASSERT_NE(nullptr, text);
  // The search is for a fragment of the expected message text, to check that the text belongs to
  // this code.
  EXPECT_NE(std::string::npos, std::string(text).find("登陆"));
  FreeEngineMemory(text);
  // An unknown code gives nullptr, and FreeEngineMemory(nullptr) must then return without harm.
  EXPECT_EQ(nullptr, GetErrorMsgData(123456, 255));
  FreeEngineMemory(nullptr);
}

TEST(EngineMemoryDeathTest, RefusesForeignAndReleasedPointers) {
  // The "threadsafe" style re-runs the test binary for each death check, so the aborting child
  // starts from a clean process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Freeing the same engine text twice must abort with a message matching "FreeEngineMemory" or
  // "free".
  EXPECT_DEATH(
      {
        char* text = GetErrorMsgData(FERRIX_E_WRONG_PIN, 255);
        FreeEngineMemory(text);
        FreeEngineMemory(text);
      },
      "FreeEngineMemory|free");
  // A pointer into the middle of a calloc block was never handed out by the engine, so it must
  // abort with "not engine memory".
  EXPECT_DEATH(
      {
        auto* block = static_cast<unsigned char*>(std::calloc(64, 1));
        FreeEngineMemory(block + 32);
      },
      "not engine memory");
}

}  // namespace
