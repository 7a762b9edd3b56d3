// DES is only reachable through the deprecated low-level calls (EVP would need the legacy provider).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "runtime/CryptUtil.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/BuiltinKeys.h"
#include "runtime/FileUtil.h"
#include "runtime/StrUtil.h"

namespace {

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kDesBlock = 8;
constexpr int kFileNotOpened = -36;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-ECB over whole blocks, no padding; false when OpenSSL fails.
bool aesEcb(const std::string& keyText, bool encrypt, const unsigned char* in, std::size_t length,
            unsigned char* out) {
  // The key is the first 16 bytes of the text, zero-filled if shorter; a 35-character text key
  // uses bytes 0 to 15.
  std::array<unsigned char, 16> key{};
  std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return false;
  int written = 0;
  int last = 0;
  // Padding is off, so the length must be whole blocks. Both callers pass multiples of 16.
  return EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_CipherUpdate(context.get(), out, &written, in, static_cast<int>(length)) == 1 &&
         EVP_CipherFinal_ex(context.get(), out + written, &last) == 1;
}

// The schedule is built from the configured DES key without weak-key or parity checks.
class DesKey {
 public:
  DesKey() {
    DES_cblock key;
    std::memcpy(key, BuiltinKeys::getInstance().desKey().data(), sizeof key);
    DES_set_key_unchecked(&key, &schedule_);
  }
  void crypt(const unsigned char* in, unsigned char* out, bool encrypt) const {
    DES_cblock input;
    DES_cblock output;
    std::memcpy(input, in, kDesBlock);
    // The library call's schedule parameter is non-const, hence the cast.
    DES_ecb_encrypt(&input, &output, const_cast<DES_key_schedule*>(&schedule_), encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, output, kDesBlock);
  }

 private:
  DES_key_schedule schedule_{};
};

// Function-local static: the schedule is built on first DES use, which also loads BuiltinKeys if
// nothing has yet.
const DesKey& desKey() {
  static const DesKey key;
  return key;
}

std::string md5Hex(const void* data, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // An empty string stands for a failed digest.
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) return std::string();
  return StrUtil::toHex(digest, size);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string CryptUtil::aesEncrypt(const std::string& key, const void* data, std::size_t length) {
  // The frame holds the data plus a 4-byte length trailer, rounded up to 16. Length 12 gives
  // (12+4+15)/16*16 = 16; 13 gives 32; 0 gives 16.
  const std::size_t frameLength = (length + 4 + kAesBlock - 1) / kAesBlock * kAesBlock;
  std::string frame(frameLength, '\0');
  if (length > 0) std::memcpy(frame.data(), data, length);
  const auto stored = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) {
    // The length goes big-endian into the last 4 bytes; bytes between the data and the trailer
    // stay zero.
    frame[frameLength - 4 + i] = static_cast<char>((stored >> (24 - 8 * i)) & 0xFF);
  }
  std::string cipher(frameLength, '\0');
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  if (!aesEcb(key, true, reinterpret_cast<const unsigned char*>(frame.data()), frameLength, out)) {
    return std::string();
  }
  return cipher;
}

int CryptUtil::aesDecrypt(const std::string& key, const void* cipher, std::size_t length, std::string& plain) {
  plain.clear();
  // A trailing partial block is ignored; under 16 bytes there is nothing to decrypt.
  const std::size_t whole = length / kAesBlock * kAesBlock;
  if (whole == 0) return -1;
  std::string decrypted(whole, '\0');
  if (!aesEcb(key, false, static_cast<const unsigned char*>(cipher), whole,
              reinterpret_cast<unsigned char*>(decrypted.data()))) {
    return -1;
  }
  std::uint32_t stored = 0;
  for (std::size_t i = whole - 4; i < whole; ++i) stored = (stored << 8) | static_cast<unsigned char>(decrypted[i]);
  if (stored > whole - 4) return -1;  // wrong key or damaged data: the frame cannot hold it
  plain.swap(decrypted);
  // `plain` keeps the whole decrypted frame, fill and trailer included; callers must cut it to the
  // returned count.
  return static_cast<int>(stored);
}

std::string CryptUtil::aesEncryptToBase64(const std::string& text) {
  // strlen stops at the first NUL, so text with an embedded zero is encrypted only up to it.
  const std::size_t length = std::strlen(text.c_str());
  return base64EncodeString(aesEncrypt(BuiltinKeys::getInstance().textKey(), text.data(), length));
}

bool CryptUtil::aesDecryptFromBase64(const std::string& base64, std::string& text) {
  text.clear();
  const std::string cipher = base64DecodeString(base64);
  std::string plain;
  const int stored = aesDecrypt(BuiltinKeys::getInstance().textKey(), cipher.data(), cipher.size(), plain);
  if (stored < 0) return false;
  // Ends at whichever comes first, the first zero byte or the stored length.
  const std::size_t end = std::min(std::strlen(plain.c_str()), static_cast<std::size_t>(stored));
  text.assign(plain, 0, end);
  return true;
}

std::string CryptUtil::md5Hex(const std::string& data) { return ::md5Hex(data.data(), data.size()); }

std::string CryptUtil::md5HexOfBuffer(const void* data, std::size_t length) {
  // Substitutes "" when the length is zero, so a null pointer with zero length digests as empty
  // input.
  return ::md5Hex(length > 0 ? data : "", length);
}

std::string CryptUtil::md5String(const std::string& data) {
  // Empty input gives an empty string rather than the digest of nothing.
  return data.empty() ? std::string() : md5Hex(data);
}

std::string CryptUtil::base64Encode(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += kBase64Alphabet[(group >> 6) & 0x3F];
    text += kBase64Alphabet[group & 0x3F];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For "M"
  // (0x4D): group 0x4D0000 gives 19 and 16, so "TQ==".
  if (i < length) {
    const bool two = i + 1 < length;
    const std::uint32_t group = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += two ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::string CryptUtil::base64EncodeString(const std::string& data) {
  return base64Encode(data.data(), data.size());
}

std::string CryptUtil::base64DecodeString(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64Value(c);
    if (value < 0) break;  // "=" or anything outside the alphabet ends the data
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes += static_cast<char>(group >> 16);
      bytes += static_cast<char>((group >> 8) & 0xFF);
      bytes += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // Three leftover characters yield two bytes, two yield one, and a single one is dropped. For
  // "TQ": 19<<6|16 = 1232, shifted 12 gives 0x4D0000, so byte 0x4D.
  if (count >= 2) {
    group <<= 6 * (4 - count);
    bytes += static_cast<char>(group >> 16);
    if (count == 3) bytes += static_cast<char>((group >> 8) & 0xFF);
  }
  return bytes;
}

std::string CryptUtil::desEncryptString(const std::string& data) {
  // Zero-filled up to the next multiple of 8; empty input gives empty output.
  const std::size_t length = (data.size() + kDesBlock - 1) / kDesBlock * kDesBlock;
  std::string padded = data;
  padded.resize(length, '\0');
  std::string cipher(length, '\0');
  const DesKey& key = desKey();
  for (std::size_t at = 0; at < length; at += kDesBlock) {
    key.crypt(reinterpret_cast<const unsigned char*>(padded.data() + at),
              reinterpret_cast<unsigned char*>(cipher.data() + at), true);
  }
  return cipher;
}

std::string CryptUtil::desDecryptString(const std::string& data) {
  // A trailing partial block is ignored; fewer than 8 bytes decrypt to nothing.
  const std::size_t blocks = data.size() / kDesBlock;
  std::string plain;
  if (blocks == 0) return plain;
  plain.reserve(blocks * kDesBlock);
  const DesKey& key = desKey();
  unsigned char block[kDesBlock];
  for (std::size_t i = 0; i < blocks; ++i) {
    key.crypt(reinterpret_cast<const unsigned char*>(data.data() + i * kDesBlock), block, false);
    for (unsigned char byte : block) {
      // The last block's zero bytes are the fill of encryption (and any zero byte of the data there).
      if (i + 1 < blocks || byte != 0) plain += static_cast<char>(byte);
    }
  }
  return plain;
}

int CryptUtil::readDesFile(const std::string& path, std::string& content) {
  std::string cipher;
  // On a read failure `content` is left untouched.
  if (!FileUtil::readOwnFile(path, cipher)) return kFileNotOpened;
  content = desDecryptString(cipher);
  return 0;
}

int CryptUtil::desDecryptFileToFile(const std::wstring& outPath, const std::string& inPath) {
  std::string cipher;
  if (!FileUtil::readOwnFile(inPath, cipher)) return kFileNotOpened;
  const std::string plain = desDecryptString(cipher);
  // Returns whatever writeFileW returns for the write.
  return FileUtil::writeFileW(outPath, plain.data(), plain.size());
}

std::string CryptUtil::xorBase64(const std::string& data, const std::string& key, bool encode) {
  // Empty data or an empty key gives an empty string. Decoding XORs the base64-decoded bytes. The
  // key repeats cyclically: key "ab" over 3 bytes uses a, b, a.
  if (data.empty() || key.empty()) return std::string();
  std::string source = encode ? data : base64DecodeString(data);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(source[i] ^ key[i % key.size()]);
  return encode ? base64EncodeString(source) : source;
}

std::string CryptUtil::keyedDigest(const void* data, std::size_t length) {
  // Null data gives an empty string; non-null data of zero length digests as empty input.
  if (data == nullptr) return std::string();
  const std::string digest = md5HexOfBuffer(data, length);
  // Hashes the data's hex digest followed by the digest key. Each of three rounds then appends the
  // hex MD5 of the whole string so far, giving 4 × 32 = 128 hex characters.
  std::string s = md5Hex(digest + BuiltinKeys::getInstance().digestKey());
  for (int i = 0; i < 3; ++i) s += md5Hex(s);
  return s;
}
