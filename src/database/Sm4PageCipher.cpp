#include "database/Sm4PageCipher.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/Logger.h"
#include "zolpex/zolpex.h"

const char* const kZolpexLibraryName = "libzolpex.so";

namespace {

constexpr int kSm4CipherNumber = 5;
constexpr unsigned int kKeyBits = 128;
constexpr unsigned int kHeadroom = 32;
constexpr int kPlainHeaderOffset = 16;  // bytes 16-23 of page 1 stay in clear
constexpr int kMaxPageSize = 65536;
const char kSqliteHeader[16] = "SQLite format 3";
// The checkpoint writes each page right after reading its frame, so a handful of pages is plenty; the
// bound keeps a connection's share at 2 x 8 pages (64 KB with 4 KB pages).
constexpr int kRememberedPages = 8;

std::atomic<bool> ciphertextReuse{true};
std::atomic<std::uint64_t> encryptedPages{0};
std::atomic<std::uint64_t> reusedPages{0};
std::atomic<std::uint64_t> decryptedPages{0};

CipherParams sm4Params[] = {
    {"legacy", 0, 0, 0, 1},
    {"legacy_page_size", 4096, 4096, 0, kMaxPageSize},
    {"", 0, 0, 0, 0},
};

// The pad of the "aes128cbc" key derivation (a PDF-style password pad).
const unsigned char kPasswordPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                            0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                            0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

void padPassword(const char* password, int length, unsigned char out[32]) {
  const int used = length < 0 ? 0 : (length > 32 ? 32 : length);
  if (used > 0) std::memcpy(out, password, static_cast<size_t>(used));
  std::memcpy(out + used, kPasswordPadding, static_cast<size_t>(32 - used));
}

void md5(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength, unsigned char out[16]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, a, aLength);
  if (bLength != 0) EVP_DigestUpdate(ctx, b, bLength);
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

// Fifty further MD5 rounds over the digest, as the derivation prescribes.
void md5Rounds(unsigned char digest[16]) {
  for (int round = 0; round < 50; ++round) md5(digest, 16, nullptr, 0, digest);
}

void rc4(const unsigned char* key, int keyLength, const unsigned char* in, int length, unsigned char* out) {
  unsigned char state[256];
  for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + state[i] + key[i % keyLength]) % 256;
    std::swap(state[i], state[j]);
  }
  for (int n = 0, a = 0, b = 0; n < length; ++n) {
    a = (a + 1) % 256;
    b = (b + state[a]) % 256;
    std::swap(state[a], state[b]);
    out[n] = in[n] ^ state[(state[a] + state[b]) % 256];
  }
}

}  // namespace

// In WAL mode every committed page is encrypted into the WAL, and the checkpoint later reads the frame
// (a decryption) and writes the same clear page into the main file (an encryption). The transform is
// deterministic and, but for page 1, does not depend on the page number, so that second encryption can
// only produce the cipher text the frame already held: remembering the last pages decrypted under a key
// lets the encryption hand it back. A hit needs the same key, page number, length and clear bytes, so
// the result is always what encrypting would give.
//
// The codec's read and write ciphers are separate objects (the checkpoint decrypts with one and
// encrypts with the other) that share one memory while they hold the same key; a new key gets a fresh
// memory, so a re-key, which reads with the old key and writes with the new one, never hits. A codec
// serves one connection, whose calls SQLite serialises, but a memory may also reach another codec (an
// attached database copies the main one's ciphers), hence the lock.
struct Sm4CiphertextMemory {
  struct Page {
    int number = 0;  // 0: empty
    int length = 0;
    std::unique_ptr<unsigned char[]> bytes;  // clear text, then cipher text
    int capacity = 0;
  };

  explicit Sm4CiphertextMemory(const unsigned char* pageKey) { std::memcpy(key, pageKey, sizeof key); }
  ~Sm4CiphertextMemory() {
    for (Page& page : pages)
      if (page.bytes) OPENSSL_cleanse(page.bytes.get(), static_cast<size_t>(page.capacity));
    OPENSSL_cleanse(key, sizeof key);
  }
  Sm4CiphertextMemory(const Sm4CiphertextMemory&) = delete;
  Sm4CiphertextMemory& operator=(const Sm4CiphertextMemory&) = delete;

  std::atomic<int> references{1};
  std::mutex mutex;
  unsigned char key[kSm4PageKeyLength];
  std::array<Page, kRememberedPages> pages;
};

namespace {

void releaseMemory(Sm4PageCipher* sm4) {
  Sm4CiphertextMemory* memory = std::exchange(sm4->memory, nullptr);
  if (memory != nullptr && memory->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete memory;
}

void shareMemory(Sm4PageCipher* to, Sm4CiphertextMemory* memory) {
  if (memory != nullptr) memory->references.fetch_add(1, std::memory_order_relaxed);
  releaseMemory(to);
  to->memory = memory;
}

// The memory of the cipher's current key, or none (reuse off, no memory, or a key set behind its back).
Sm4CiphertextMemory* memoryFor(const Sm4PageCipher* sm4, int page) {
  Sm4CiphertextMemory* memory = sm4->memory;
  if (page == 1 || memory == nullptr || !ciphertextReuse.load(std::memory_order_relaxed)) return nullptr;
  return std::memcmp(memory->key, sm4->key, kSm4PageKeyLength) == 0 ? memory : nullptr;
}

void rememberPage(Sm4CiphertextMemory& memory, int page, const unsigned char* cipher, const unsigned char* plain,
                  int length) {
  std::lock_guard<std::mutex> lock(memory.mutex);
  Sm4CiphertextMemory::Page& slot = memory.pages[static_cast<unsigned>(page) % kRememberedPages];
  if (slot.capacity < 2 * length) {
    if (slot.bytes) OPENSSL_cleanse(slot.bytes.get(), static_cast<size_t>(slot.capacity));
    // Called from C: running out of memory only means this page is not remembered.
    slot.bytes.reset(new (std::nothrow) unsigned char[static_cast<size_t>(2 * length)]);
    slot.capacity = slot.bytes ? 2 * length : 0;
    slot.number = 0;
    if (!slot.bytes) return;
  }
  std::memcpy(slot.bytes.get(), plain, static_cast<size_t>(length));
  std::memcpy(slot.bytes.get() + length, cipher, static_cast<size_t>(length));
  slot.number = page;
  slot.length = length;
}

// Replaces the clear page at data with its remembered cipher text, if there is one.
bool recallCiphertext(Sm4CiphertextMemory& memory, int page, unsigned char* data, int length) {
  std::lock_guard<std::mutex> lock(memory.mutex);
  const Sm4CiphertextMemory::Page& slot = memory.pages[static_cast<unsigned>(page) % kRememberedPages];
  if (slot.number != page || slot.length != length ||
      std::memcmp(slot.bytes.get(), data, static_cast<size_t>(length)) != 0)
    return false;
  std::memcpy(data, slot.bytes.get() + length, static_cast<size_t>(length));
  return true;
}

int getLegacySm4Cipher(void* cipher) { return static_cast<Sm4PageCipher*>(cipher)->legacy; }

int getPageSizeSm4Cipher(void* cipher) {
  const auto* sm4 = static_cast<Sm4PageCipher*>(cipher);
  const int size = sm4->legacyPageSize;
  const bool usable = size >= 512 && size <= kMaxPageSize && (size & (size - 1)) == 0;
  return sm4->legacy != 0 && usable ? size : 0;
}

int getReservedSm4Cipher(void*) { return 0; }

unsigned char* getSaltSm4Cipher(void*) { return nullptr; }

void generateKeySm4Cipher(void* cipher, char* password, int passwordLength, int, unsigned char*) {
  auto* sm4 = static_cast<Sm4PageCipher*>(cipher);
  deriveSm4PageKey(password, passwordLength, sm4->key);
  releaseMemory(sm4);
  sm4->memory = new (std::nothrow) Sm4CiphertextMemory(sm4->key);
}

const CipherDescriptor sm4Descriptor = {
    "sm4",
    AllocateSm4Cipher,
    FreeSm4Cipher,
    CloneSm4Cipher,
    getLegacySm4Cipher,
    getPageSizeSm4Cipher,
    getReservedSm4Cipher,
    getSaltSm4Cipher,
    generateKeySm4Cipher,
    EncryptSm4Page,
    DecryptSm4Page,
};

// Transforms input[0, length) into the work buffer; nullptr on failure.
const unsigned char* transform(Sm4PageCipher* sm4, bool encrypt, const unsigned char* input, int length) {
  unsigned char* buffer = encrypt ? sm4->encryptBuffer : sm4->decryptBuffer;
  unsigned int written = static_cast<unsigned int>(length) + kHeadroom;
  const Sm4Transform run = encrypt ? sm4->encrypt : sm4->decrypt;
  const int rc = run(ZOLPEX_ALG_SM4_CBC, sm4->key, kKeyBits, nullptr, 0, buffer, &written, input,
                 static_cast<unsigned int>(length), ZOLPEX_NO_PADDING);
  // Anything but the same number of bytes would leave part of the page untransformed.
  if (rc != ZOLPEX_OK || written != static_cast<unsigned int>(length)) {
    LOG_ERROR("sm4 %s of %d bytes failed, result %d, %u bytes written", encrypt ? "encryption" : "decryption",
              length, rc, written);
    return nullptr;
  }
  if (static_cast<int>(written) > sm4->bufferUsed) sm4->bufferUsed = static_cast<int>(written);
  return buffer;
}

// Transforms input[0, length) and copies the result over the page at output.
bool transformInto(Sm4PageCipher* sm4, bool encrypt, const unsigned char* input, int length, unsigned char* output) {
  const unsigned char* result = transform(sm4, encrypt, input, length);
  if (result == nullptr) return false;
  std::memcpy(output, result, static_cast<size_t>(length));
  return true;
}

bool isTransformablePage(int len) { return len > kPlainHeaderOffset + 8 && len <= kMaxPageSize && len % 16 == 0; }

}  // namespace

void deriveSm4PageKey(const char* password, int passwordLength, unsigned char key[kSm4PageKeyLength]) {
  unsigned char userPad[32];
  unsigned char ownerPad[32];
  unsigned char ownerKey[32];
  unsigned char digest[16];
  unsigned char roundKey[16];
  padPassword(password, passwordLength, userPad);
  padPassword("", 0, ownerPad);

  md5(ownerPad, 32, nullptr, 0, digest);
  md5Rounds(digest);
  std::memcpy(ownerKey, userPad, 32);
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 16; ++j) roundKey[j] = static_cast<unsigned char>(digest[j] ^ i);
    rc4(roundKey, 16, ownerKey, 32, ownerKey);
  }

  md5(userPad, 32, ownerKey, 32, digest);
  md5Rounds(digest);
  std::memcpy(key, digest, kSm4PageKeyLength);
}

int registerSm4Cipher() {
  static std::once_flag once;
  static int result = SQLITE_ERROR;
  std::call_once(once, [] {
    result = sqlite3mc_register_cipher(&sm4Descriptor, sm4Params, 1);
    if (result == SQLITE_OK && sqlite3mc_cipher_index("sm4") != kSm4CipherNumber) {
      LOG_FATAL("sm4 registered as cipher %d, not %d", sqlite3mc_cipher_index("sm4"), kSm4CipherNumber);
      result = SQLITE_INTERNAL;
    }
  });
  return result;
}

void* AllocateSm4Cipher(sqlite3* db) {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  auto* sm4 = static_cast<Sm4PageCipher*>(sqlite3_malloc(sizeof(Sm4PageCipher)));
  if (sm4 == nullptr) return nullptr;
  // Everything but the work buffers, which are always written before they are read.
  std::memset(sm4, 0, offsetof(Sm4PageCipher, decryptBuffer));
  // The connection's own parameters, or the global defaults without a connection.
  const int legacy = sqlite3mc_config_cipher(db, "sm4", "legacy", -1);
  const int legacyPageSize = sqlite3mc_config_cipher(db, "sm4", "legacy_page_size", -1);
  sm4->legacy = legacy >= 0 ? legacy : sm4Params[0].m_default;
  sm4->legacyPageSize = legacyPageSize >= 0 ? legacyPageSize : sm4Params[1].m_default;
  sm4->keyLength = static_cast<int>(kKeyBits);

  sm4->library = dlopen(kZolpexLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (sm4->library != nullptr) {
    sm4->decrypt = reinterpret_cast<Sm4Transform>(dlsym(sm4->library, "GMCryptDecrypt"));
    sm4->encrypt = reinterpret_cast<Sm4Transform>(dlsym(sm4->library, "GMCryptEncrypt"));
  }
  if (sm4->library == nullptr || sm4->decrypt == nullptr || sm4->encrypt == nullptr) {
    const char* reason = dlerror();
    LOG_ERROR("cannot load %s: %s", kZolpexLibraryName, reason != nullptr ? reason : "entry point missing");
    FreeSm4Cipher(sm4);
    return nullptr;
  }
  return sm4;
}

void FreeSm4Cipher(void* cipher) {
  auto* sm4 = static_cast<Sm4PageCipher*>(cipher);
  if (sm4 == nullptr) return;
  if (sm4->library != nullptr) dlclose(sm4->library);
  releaseMemory(sm4);
  // The key area and the buffers hold key material and clear pages.
  const auto used = static_cast<size_t>(sm4->bufferUsed);
  OPENSSL_cleanse(sm4->decryptBuffer, used);
  OPENSSL_cleanse(sm4->encryptBuffer, used);
  OPENSSL_cleanse(sm4, offsetof(Sm4PageCipher, decryptBuffer));
  sqlite3_free(sm4);
}

void CloneSm4Cipher(void* cipherTo, void* cipherFrom) {
  auto* to = static_cast<Sm4PageCipher*>(cipherTo);
  const auto* from = static_cast<const Sm4PageCipher*>(cipherFrom);
  to->legacy = from->legacy;
  to->legacyPageSize = from->legacyPageSize;
  to->keyLength = from->keyLength;
  std::memcpy(to->key, from->key, sizeof to->key);
  shareMemory(to, from->memory);
}

void setSm4CiphertextReuse(bool enabled) { ciphertextReuse.store(enabled, std::memory_order_relaxed); }

Sm4PageCounters sm4PageCounters() {
  Sm4PageCounters counters;
  counters.encrypted = encryptedPages.load(std::memory_order_relaxed);
  counters.reused = reusedPages.load(std::memory_order_relaxed);
  counters.decrypted = decryptedPages.load(std::memory_order_relaxed);
  return counters;
}

int EncryptSm4Page(void* cipher, int page, unsigned char* data, int len, int) {
  auto* sm4 = static_cast<Sm4PageCipher*>(cipher);
  if (!isTransformablePage(len)) return SQLITE_CORRUPT;
  Sm4CiphertextMemory* memory = memoryFor(sm4, page);
  if (memory != nullptr && recallCiphertext(*memory, page, data, len)) {
    reusedPages.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  encryptedPages.fetch_add(1, std::memory_order_relaxed);
  unsigned char plainHeader[8];
  int offset = 0;
  if (page == 1) {
    std::memcpy(plainHeader, data + kPlainHeaderOffset, 8);
    if (!transformInto(sm4, true, data, 16, data)) return SQLITE_ERROR;
    offset = kPlainHeaderOffset;
  }
  if (!transformInto(sm4, true, data + offset, len - offset, data + offset)) return SQLITE_ERROR;
  if (page == 1) {
    std::memcpy(data + 8, data + kPlainHeaderOffset, 8);
    std::memcpy(data + kPlainHeaderOffset, plainHeader, 8);
  }
  return SQLITE_OK;
}

int DecryptSm4Page(void* cipher, int page, unsigned char* data, int len, int, int) {
  auto* sm4 = static_cast<Sm4PageCipher*>(cipher);
  if (!isTransformablePage(len)) return SQLITE_CORRUPT;
  decryptedPages.fetch_add(1, std::memory_order_relaxed);
  Sm4CiphertextMemory* memory = memoryFor(sm4, page);
  if (memory != nullptr) {
    // The cipher text is still at data while the clear page sits in the work buffer.
    const unsigned char* plain = transform(sm4, false, data, len);
    if (plain == nullptr) return SQLITE_ERROR;
    rememberPage(*memory, page, data, plain, len);
    std::memcpy(data, plain, static_cast<size_t>(len));
    return SQLITE_OK;
  }
  unsigned char plainHeader[8];
  int offset = 0;
  if (page == 1) {
    std::memcpy(plainHeader, data + kPlainHeaderOffset, 8);
    const int pageSize = (plainHeader[0] << 8) | (plainHeader[1] << 16);
    const bool plainHeaderValid = pageSize >= 512 && pageSize <= kMaxPageSize && (pageSize & (pageSize - 1)) == 0 &&
                                  plainHeader[5] == 64 && plainHeader[6] == 32 && plainHeader[7] == plainHeader[6];
    if (plainHeaderValid) {
      std::memcpy(data + kPlainHeaderOffset, data + 8, 8);
      offset = kPlainHeaderOffset;
    }
  }
  if (!transformInto(sm4, false, data + offset, len - offset, data + offset)) return SQLITE_ERROR;
  // Only a key that restores the clear header bytes earns the file its header back; with a wrong key
  // bytes 0-15 stay as stored and SQLite reports "not a database".
  if (page == 1 && offset != 0 && std::memcmp(data + kPlainHeaderOffset, plainHeader, 8) == 0)
    std::memcpy(data, kSqliteHeader, 16);
  return SQLITE_OK;
}
