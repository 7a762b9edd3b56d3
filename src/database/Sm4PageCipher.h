#pragma once
// The "sm4" page cipher of the database codec: every page is transformed with SM4 by libzolpex, which
// is loaded at run time. Registered once as cipher number 5 and made the codec's default, so every
// connection keyed with sqlite3_key uses it.
//
// Page 1 keeps its bytes 16-23 (page size, format versions, payload fractions) in clear; bytes 8-15
// carry the encrypted bytes 16-23 instead, and bytes 0-15 are restored to "SQLite format 3" only when
// the key decrypts the header back to the clear copy.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

// Largest SQLite page (the page size in page 1 is clear text and read before any check) plus the
// headroom offered to the library.
constexpr std::size_t kSm4WorkBufferSize = 65536 + 32;
constexpr std::size_t kSm4KeyAreaSize = 128;
constexpr std::size_t kSm4PageKeyLength = 16;

using Sm4Transform = int (*)(int alg, const unsigned char* key, unsigned int keyBits, const unsigned char* iv,
                             unsigned int ivLen, unsigned char* out, unsigned int* outLen, const unsigned char* in,
                             unsigned int inLen, int mode);

// The pages a key recently decrypted, with the cipher text each came from.
struct Sm4CiphertextMemory;

struct Sm4PageCipher {
  int legacy;
  int legacyPageSize;
  int keyLength;  // bits, as handed to the library
  unsigned char key[kSm4KeyAreaSize];
  Sm4Transform decrypt;
  Sm4Transform encrypt;
  void* library;
  // Shared with the clones that carry the same key (the codec's read and write ciphers), counted.
  Sm4CiphertextMemory* memory;
  // Bytes of the work buffers written so far: only those are wiped on free, so that the untouched
  // pages of the large buffers are never faulted in.
  int bufferUsed;
  unsigned char decryptBuffer[kSm4WorkBufferSize];
  unsigned char encryptBuffer[kSm4WorkBufferSize];
};

// The file name libzolpex is loaded by.
extern const char* const kZolpexLibraryName;

// Registers "sm4" with the codec and makes it the default; only the first call registers.
int registerSm4Cipher();

// The codec's operations.
void* AllocateSm4Cipher(sqlite3* db);
void FreeSm4Cipher(void* cipher);
void CloneSm4Cipher(void* cipherTo, void* cipherFrom);
int EncryptSm4Page(void* cipher, int page, unsigned char* data, int len, int reserved);
int DecryptSm4Page(void* cipher, int page, unsigned char* data, int len, int reserved, int hmacCheck);

// Whether encrypting a page may hand back the cipher text it was just decrypted from (on by default).
// The result is the same bytes either way; tests and benchmarks switch it off to show that.
void setSm4CiphertextReuse(bool enabled);

// Page transformations in this process so far.
struct Sm4PageCounters {
  std::uint64_t encrypted = 0;  // pages the library encrypted
  std::uint64_t reused = 0;     // encryptions answered with remembered cipher text
  std::uint64_t decrypted = 0;
};
Sm4PageCounters sm4PageCounters();

// The page key of a key text: the same derivation as the codec's "aes128cbc" cipher.
void deriveSm4PageKey(const char* password, int passwordLength, unsigned char key[kSm4PageKeyLength]);
