/*
 * Tests CryptUtil's digests, Base64, AES and DES framing, XOR and keyed digest, plus BuiltinKeys'
 * defaults and file overrides. Fixed expected outputs pin the exact bytes each function produces.
 * The AES frame is the text, zero bytes, then a four-byte length filling whole 16-byte blocks. DES
 * drops zero bytes from the last block only. Decode failures return -1, false or an empty string,
 * and file errors return -36 or -1000.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/BuiltinKeys.h"
#include "runtime/CryptUtil.h"
#include "runtime/StrUtil.h"
#include "support/TestSupport.h"

namespace {

std::string hex(const std::string& bytes) { return StrUtil::toHex(bytes.data(), bytes.size()); }

std::string unhex(const std::string& text) {
  std::string bytes;
  // Reads two digits at a time; an odd trailing digit is dropped by the i + 1 < size bound.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(CryptUtilMd5, KnownAnswers) {
  EXPECT_EQ(CryptUtil::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CryptUtil::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CryptUtil::md5Hex("alice"), "6384e2b2184bcbf58eccf10ca7a6563c");
  EXPECT_EQ(CryptUtil::md5HexOfBuffer("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  // A null buffer with length zero hashes as empty input.
  EXPECT_EQ(CryptUtil::md5HexOfBuffer(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
  // md5String gives an empty result for empty input, unlike md5Hex, which gives the digest of
  // nothing.
  EXPECT_EQ(CryptUtil::md5String(""), "");
  EXPECT_EQ(CryptUtil::md5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptUtilBase64, EncodesWithPaddingAndDecodesLeniently) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The last case holds a zero byte, so the string's length is used, not its C terminator.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(CryptUtil::base64EncodeString(c.plain), c.encoded);
    EXPECT_EQ(CryptUtil::base64DecodeString(c.encoded), c.plain);
  }
  // Output length is 4 * ceil(n / 3).
  for (std::size_t n = 0; n < 40; ++n) {
    // For example, n = 4 gives (4 + 2) / 3 * 4 = 8 characters, two padded groups.
    EXPECT_EQ(CryptUtil::base64EncodeString(std::string(n, 'x')).size(), (n + 2) / 3 * 4);
  }
  // Decoding stops at "=" or any character outside the alphabet; a lone trailing character is dropped.
  EXPECT_EQ(CryptUtil::base64DecodeString("Zm9v=YmFy"), "foo");
  EXPECT_EQ(CryptUtil::base64DecodeString("Zm9v\nYmFy"), "foo");
  // A single leftover "Y" after a full group carries under eight bits, so it yields no byte.
  EXPECT_EQ(CryptUtil::base64DecodeString("Zm9vY"), "foo");
  // Two leftover characters carry one full byte, giving "b".
  EXPECT_EQ(CryptUtil::base64DecodeString("Zm9vYg"), "foob");
  EXPECT_EQ(CryptUtil::base64DecodeString("*"), "");
}

TEST(CryptUtilAes, FrameCipherKnownAnswer) {
  // AES-128-ECB of "abc", nine zero bytes and the length 00000003 under the key "0123456789abcdef".
  const std::string cipher = CryptUtil::aesEncrypt("0123456789abcdef", "abc", 3);
  EXPECT_EQ(hex(cipher), "67cf2b1d191f27c6dced1bda4654b997");
  std::string plain;
  // The return value is the stored length while plain holds the whole block, so callers must cut
  // plain to the returned count.
  EXPECT_EQ(CryptUtil::aesDecrypt("0123456789abcdef", cipher.data(), cipher.size(), plain), 3);
  EXPECT_EQ(plain.size(), 16u);
  EXPECT_EQ(plain.substr(0, 3), "abc");
}

TEST(CryptUtilAes, FrameLengths) {
  struct Case {
    std::size_t length;
    std::size_t cipher;
    std::size_t base64;
  };
  // The frame needs length + 4 bytes rounded up to 16: 12 + 4 = 16 fits one block, 13 + 4 = 17
  // needs two, and 29 + 4 = 33 needs three. Base64 of 16, 32 and 48 bytes is 24, 44 and 64
  // characters.
  for (const Case& c : {Case{0, 16, 24}, Case{12, 16, 24}, Case{13, 32, 44}, Case{28, 32, 44},
                        Case{29, 48, 64}}) {
    const std::string text(c.length, 'p');
    EXPECT_EQ(CryptUtil::aesEncrypt("k", text.data(), text.size()).size(), c.cipher) << c.length;
    // aesEncryptToBase64 takes no key argument.
    EXPECT_EQ(CryptUtil::aesEncryptToBase64(text).size(), c.base64) << c.length;
  }
}

TEST(CryptUtilAes, TextCipherFixedOutputAndRoundTrip) {
  // The stored form of passwords: it must never change for the installation's key.
  EXPECT_EQ(CryptUtil::aesEncryptToBase64("secret123"), "wpcQ1hX3fUB4F97QSu5+mz==");
  // Empty text still produces one full block, so 24 characters.
  EXPECT_EQ(CryptUtil::aesEncryptToBase64(""), "Wzb33v8paXd+u3fZ+T77RQ==");
  // "exactly twelv" is 13 bytes, one more than a block holds, so it round-trips through two
  // blocks; the others cover empty, multibyte UTF-8 and 1000 bytes.
  for (const std::string& text : std::vector<std::string>{"", "a", "secret123", "exactly twelv", "密码 with UTF-8 ✓",
                                 std::string(1000, 'z')}) {
    // back starts with content so the test shows decoding replaces it rather than appending.
    std::string back = "junk";
    ASSERT_TRUE(CryptUtil::aesDecryptFromBase64(CryptUtil::aesEncryptToBase64(text), back));
    EXPECT_EQ(back, text);
  }
  // The text ends at its terminator.
  EXPECT_EQ(CryptUtil::aesEncryptToBase64(std::string("ab\0cd", 5)), CryptUtil::aesEncryptToBase64("ab"));
}

TEST(CryptUtilAes, DamagedInputIsAnErrorNotGarbage) {
  std::string text = "left";
  // No whole block.
  EXPECT_FALSE(CryptUtil::aesDecryptFromBase64("", text));
  // A failed decode clears the output.
  EXPECT_EQ(text, "");
  // "AAAA" decodes to three bytes, less than one block.
  EXPECT_FALSE(CryptUtil::aesDecryptFromBase64("AAAA", text));
  // A block whose stored length cannot fit (FIPS-197 vector: the last bytes read ccddeeff).
  const std::string key = unhex("000102030405060708090a0b0c0d0e0f");
  std::string plain;
  const std::string cipher = unhex("69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(CryptUtil::aesDecrypt(key, cipher.data(), cipher.size(), plain), -1);
  EXPECT_TRUE(plain.empty());
  // A value made under another key.
  const std::string foreign = CryptUtil::base64EncodeString(CryptUtil::aesEncrypt("other key", "abc", 3));
  std::string out;
  const bool accepted = CryptUtil::aesDecryptFromBase64(foreign, out);
  // A foreign key either fails or gives at most 12 bytes, the most one block carries after its
  // four length bytes.
  EXPECT_TRUE(!accepted || out.size() <= 12);
}

TEST(CryptUtilAes, TrailingPartialBlockIsIgnored) {
  std::string cipher = CryptUtil::aesEncrypt("0123456789abcdef", "hello", 5);
  cipher += "xyz";
  std::string plain;
  // The three extra bytes after the last whole block are skipped; the length 5 still comes from
  // the block.
  EXPECT_EQ(CryptUtil::aesDecrypt("0123456789abcdef", cipher.data(), cipher.size(), plain), 5);
  EXPECT_EQ(plain.size(), 16u);
}

TEST(CryptUtilDes, KnownAnswerUnderTheDefaultKey) {
  // DES-ECB of "hello world" + five zero bytes under the first 8 bytes of the default text key.
  const std::string cipher = CryptUtil::desEncryptString("hello world");
  // "hello world" is 11 bytes, padded to two eight-byte blocks, hence 32 hex digits.
  EXPECT_EQ(hex(cipher), "293eb4ec9ac1331d35eab36f02016dbe");
  EXPECT_EQ(CryptUtil::desDecryptString(cipher), "hello world");
  EXPECT_EQ(CryptUtil::desEncryptString(""), "");
  // Eight bytes fill one block exactly, so no extra block is added.
  EXPECT_EQ(CryptUtil::desEncryptString("12345678").size(), 8u);  // no padding block
}

TEST(CryptUtilDes, LastBlockLosesItsZeroBytesOnly) {
  const std::string data("abcdefgh\0\0ijkl\0\0", 16);
  const std::string cipher = CryptUtil::desEncryptString(data);
  ASSERT_EQ(cipher.size(), 16u);
  // The first block keeps everything, the last block drops every zero byte.
  EXPECT_EQ(CryptUtil::desDecryptString(cipher), "abcdefghijkl");
  const std::string firstKeepsZeros("ab\0\0cdef12345678", 16);
  EXPECT_EQ(CryptUtil::desDecryptString(CryptUtil::desEncryptString(firstKeepsZeros)), firstKeepsZeros);
  // Ten bytes: only the first block counts; under eight bytes: nothing.
  EXPECT_EQ(CryptUtil::desDecryptString(cipher.substr(0, 10)), "abcdefgh");
  EXPECT_EQ(CryptUtil::desDecryptString(cipher.substr(0, 7)), "");
  EXPECT_EQ(CryptUtil::desDecryptString(""), "");
}

TEST(CryptUtilDes, Files) {
  testsupport::TempDir dir;
  const std::string source = dir / "old.eml";
  testsupport::writeFile(source, CryptUtil::desEncryptString("Subject: hi\r\n\r\nbody"));
  std::string content = "unchanged";
  // A missing file returns -36 and leaves content as it was.
  EXPECT_EQ(CryptUtil::readDesFile(dir / "missing.eml", content), -36);
  EXPECT_EQ(content, "unchanged");
  EXPECT_EQ(CryptUtil::readDesFile(source, content), 0);
  EXPECT_EQ(content, "Subject: hi\r\n\r\nbody");

  // The target is given as a wide string built from a UTF-8 name; reading it back by the UTF-8
  // name shows both name the same file.
  const std::wstring target = StrUtil::utf8ToWide(dir / "导出.eml");
  EXPECT_EQ(CryptUtil::desDecryptFileToFile(target, source), 0);
  EXPECT_EQ(testsupport::readFile(dir / "导出.eml"), "Subject: hi\r\n\r\nbody");
  EXPECT_EQ(CryptUtil::desDecryptFileToFile(target, dir / "missing.eml"), -36);
  // A target in a missing folder returns -1000.
  EXPECT_EQ(CryptUtil::desDecryptFileToFile(StrUtil::utf8ToWide(dir / "no/such/dir.eml"), source), -1000);
}

TEST(CryptUtilXor, EncodeDecode) {
  // An empty key or empty data gives an empty result in either direction.
  EXPECT_EQ(CryptUtil::xorBase64("data", "", true), "");
  EXPECT_EQ(CryptUtil::xorBase64("", "key", true), "");
  EXPECT_EQ(CryptUtil::xorBase64("", "key", false), "");
  // 'a' ^ 'A' = 0x20, 'b' ^ 'B' = 0x20, 'c' ^ 'A' = 0x22
  EXPECT_EQ(CryptUtil::xorBase64("abc", "AB", true), CryptUtil::base64EncodeString("  \""));
  // The 16-byte key is longer than the 8-byte text, and decoding with the same key restores it.
  const std::string encoded = CryptUtil::xorBase64("p@ssw0rd", "0123456789ABCDEF", true);
  EXPECT_EQ(CryptUtil::xorBase64(encoded, "0123456789ABCDEF", false), "p@ssw0rd");
}

TEST(CryptUtilKeyedDigest, FixedForTheDefaultKey) {
  // A null pointer gives an empty string, while an empty non-null buffer gives a full
  // 128-hex-digit digest.
  EXPECT_EQ(CryptUtil::keyedDigest(nullptr, 0), "");
  EXPECT_EQ(CryptUtil::keyedDigest("", 0),
            "1142d9a9110b2bab9f73debdd1c931166e974c331c97d08b46ee94d0654f3176"
            "04399282ca2b9464fbb55370a7d76ad9d72895192135f16096ccc6e891120c85");
  EXPECT_EQ(CryptUtil::keyedDigest("machine-seed", 12),
            "fb833977e23a209575d36b6053e6c61c0fe4fd2584440421034b84a2b0d4f2a6"
            "6d2e5cdafcc22727425bd04acb8c93dc321e8c53455b0ce9f932362a2b1640b7");
}

TEST(BuiltinKeysTest, DefaultsAndOverrides) {
  const BuiltinKeys defaults = BuiltinKeys::defaults();
  EXPECT_EQ(defaults.textKey().size(), 35u);
  EXPECT_EQ(defaults.digestKey().size(), 32u);
  // With no des_key set, the DES key is the first eight bytes of the text key.
  EXPECT_EQ(std::string(defaults.desKey().begin(), defaults.desKey().end()), defaults.textKey().substr(0, 8));

  testsupport::TempDir dir;
  EXPECT_EQ(BuiltinKeys::fromFile(dir / "missing.conf").textKey(), defaults.textKey());
  // The value is everything after the first '=', spaces and further '=' included. CRLF endings and
  // the # line are handled, and unknown names are ignored.
  testsupport::writeFile(dir / "keys.conf", "# installation keys\r\ntext_key=abc=def ghi\r\nunknown=1\r\n");
  const BuiltinKeys file = BuiltinKeys::fromFile(dir / "keys.conf");
  EXPECT_EQ(file.textKey(), "abc=def ghi");
  // Names the file does not set keep their defaults.
  EXPECT_EQ(file.digestKey(), defaults.digestKey());
  EXPECT_EQ(std::string(file.desKey().begin(), file.desKey().end()), "abc=def ");
  testsupport::writeFile(dir / "short.conf", "text_key=abc\ndes_key=12345678\n");
  const BuiltinKeys shortKeys = BuiltinKeys::fromFile(dir / "short.conf");
  EXPECT_EQ(std::string(shortKeys.desKey().begin(), shortKeys.desKey().end()), "12345678");
  testsupport::writeFile(dir / "fill.conf", "text_key=abc\n");
  const BuiltinKeys filled = BuiltinKeys::fromFile(dir / "fill.conf");
  // A text key shorter than eight bytes is filled with zero bytes to make the DES key.
  EXPECT_EQ(std::string(filled.desKey().begin(), filled.desKey().end()), std::string("abc\0\0\0\0\0", 8));
}

TEST(BuiltinKeysTest, CalendarKeyIsFixedHexUnlessTheInstallationSetsIt) {
  const BuiltinKeys defaults = BuiltinKeys::defaults();
  ASSERT_EQ(defaults.calendarKey().size(), 32u);
  // The default calendar key is 32 lowercase hex digits and is the same on each call.
  EXPECT_EQ(defaults.calendarKey().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(BuiltinKeys::defaults().calendarKey(), defaults.calendarKey());
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "keys.conf", "calendar_key=ffeeddccbbaa99887766554433221100\n");
  EXPECT_EQ(BuiltinKeys::fromFile(dir / "keys.conf").calendarKey(), "ffeeddccbbaa99887766554433221100");
  testsupport::writeFile(dir / "empty.conf", "calendar_key=\n");
  // An empty calendar_key value falls back to the default.
  EXPECT_EQ(BuiltinKeys::fromFile(dir / "empty.conf").calendarKey(), defaults.calendarKey());
}

}  // namespace
