#pragma once
// Static crypto utilities: the text cipher that protects stored passwords (AES-128 in a fixed frame,
// Base64), MD5 as hexadecimal text, Base64, the DES format of old mail files and spam-filter files,
// the XOR-and-Base64 protection of some settings, and the keyed digest behind the database key.
// The keys come from BuiltinKeys. Every function is re-entrant.

#include <cstddef>
#include <string>

class CryptUtil {
 public:
  // Text cipher: the text up to its first zero byte, framed as
  //   text, zero bytes, 4-byte big-endian length  (a multiple of 16 bytes),
  // encrypted block by block (AES-128-ECB) under the text key, as Base64.
  static std::string aesEncryptToBase64(const std::string& text);
  // The reverse: the decrypted text up to its first zero byte, at most its stored length. False
  // (text empty) when the input holds no whole block or its stored length cannot be right.
  static bool aesDecryptFromBase64(const std::string& base64, std::string& text);

  // The frame cipher under the first 16 bytes of `key` (zero-filled): length + 4 rounded up to 16.
  static std::string aesEncrypt(const std::string& key, const void* data, std::size_t length);
  // Decrypts every whole block of `cipher` into `plain` and returns the stored length L; -1 (plain
  // empty) when there is no whole block or L exceeds the decrypted bytes before it.
  static int aesDecrypt(const std::string& key, const void* cipher, std::size_t length, std::string& plain);

  // 32 lower-case hexadecimal digits of the MD5 of the bytes.
  static std::string md5Hex(const std::string& data);
  static std::string md5HexOfBuffer(const void* data, std::size_t length);
  // md5Hex, but the empty text for an empty input.
  static std::string md5String(const std::string& data);

  // Base64 with the standard alphabet and "=" padding.
  static std::string base64Encode(const void* data, std::size_t length);
  static std::string base64EncodeString(const std::string& data);
  // Decoding stops at the first "=" or character outside the alphabet; complete groups before it
  // and a final group of two or three characters count. Invalid input is not reported.
  static std::string base64DecodeString(const std::string& text);

  // DES-ECB under the DES key, the last partial block zero-filled; no length, no padding block.
  static std::string desEncryptString(const std::string& data);
  // n = size / 8 whole blocks: the first n - 1 as they decrypt, the last without its zero bytes;
  // bytes after the last whole block are ignored.
  static std::string desDecryptString(const std::string& data);
  // Both read a mail file of the store only when it is the user's own (FileUtil::readOwnFile); one
  // that is not is named in the log and counts as a file that cannot be opened.
  // 0 with the decryption of the whole file in `content`; -36 (content untouched) when the file
  // cannot be opened.
  static int readDesFile(const std::string& path, std::string& content);
  // Decrypts the file at `inPath` into `outPath` (replaced whole, never half-written): 0, -36 when
  // the input cannot be opened, -1000 when the output cannot be written.
  static int desDecryptFileToFile(const std::wstring& outPath, const std::string& inPath);

  // Encode: data XOR key (repeated), as Base64. Decode: Base64-decode, then XOR. Empty data or an
  // empty key give the empty text.
  static std::string xorBase64(const std::string& data, const std::string& key, bool encode);

  // d = md5(data); s = md5(d + digest key); three times s += md5(s): 128 hexadecimal digits. The
  // empty text when data is null.
  static std::string keyedDigest(const void* data, std::size_t length);
};
