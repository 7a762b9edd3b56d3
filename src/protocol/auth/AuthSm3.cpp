/*
 * Computes SM3 digests and HMAC-SM3 under a chosen set of initial value and late step constant.
 * Sm3 collects input into 64-byte blocks, compress mixes each full block into the eight-word
 * state, and finish pads, compresses the last block or blocks and writes the state out big-endian.
 * sm3Digest and hmacSm3 make a fresh Sm3 for each message, and upperHex turns a digest into text.
 * An Sm3 keeps only a reference to its constants, so both constant sets are function-local statics
 * that live for the whole program.
 */
#include "protocol/auth/AuthSm3.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace plimoauth {

namespace {

// T for steps 0..15, shared by both constant sets; steps 16..63 take lateStepConstant from the
// chosen set.
constexpr std::uint32_t kEarlyStepConstant = 0x79CC4519;

std::uint32_t rotl(std::uint32_t x, unsigned n) {
  // Masking and the n == 0 branch keep the shift below 32, which is undefined for a 32-bit value;
  // compress calls rotl(t, j) with j up to 63, so j = 40 rotates by 8.
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
std::uint32_t p0(std::uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
std::uint32_t p1(std::uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }
std::uint32_t loadBigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void storeBigEndian(std::uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

}  // namespace

const Sm3Constants& librarySm3Constants() {
  static const Sm3Constants constants{{0x6A1F3C85, 0x2E94B7D1, 0xC35A0F6E, 0x81D7E243, 0x4B6C9A17, 0xF02E8D59,
                                       0x97B4165C, 0x3D08E7A2},
                                      0x5C8E31B7};
  return constants;
}

const Sm3Constants& publishedSm3Constants() {
  static const Sm3Constants constants{{0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600, 0xA96F30BC, 0x163138AA,
                                       0xE38DEE4D, 0xB0FB0E4E},
                                      0x7A879D8A};
  return constants;
}

// constants_ is a reference, so the object passed in must outlive the Sm3.
Sm3::Sm3(const Sm3Constants& constants) : constants_(constants), state_(constants.initialValue) {}

void Sm3::compress(const unsigned char* block) {
  std::uint32_t w[68];
  std::uint32_t w1[64];
  // Message expansion: the block's 16 words are read big-endian and extended to 68 words; the 64
  // words of w1 are w[j] ^ w[j + 4], so w1[63] reads w[67], which is why w has 68 words.
  for (int j = 0; j < 16; ++j) w[j] = loadBigEndian(block + 4 * j);
  for (int j = 16; j < 68; ++j) {
    w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
  }
  for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  // The first 16 rounds use XOR for FF and GG with the early constant; the other 48 use majority
  // and choose with the late constant.
  for (unsigned j = 0; j < 64; ++j) {
    const std::uint32_t t = j < 16 ? kEarlyStepConstant : constants_.lateStepConstant;
    const std::uint32_t ss1 = rotl(rotl(a, 12) + e + rotl(t, j), 7);
    const std::uint32_t ss2 = ss1 ^ rotl(a, 12);
    const std::uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const std::uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const std::uint32_t tt1 = ff + d + ss2 + w1[j];
    const std::uint32_t tt2 = gg + h + ss1 + w[j];
    d = c;
    c = rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = rotl(f, 19);
    f = e;
    e = p0(tt2);
  }
  // The round result is XORed into the chaining state, not added.
  state_[0] ^= a, state_[1] ^= b, state_[2] ^= c, state_[3] ^= d;
  state_[4] ^= e, state_[5] ^= f, state_[6] ^= g, state_[7] ^= h;
}

void Sm3::update(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The byte count is updated before the copy as one 64-bit value split into halves; e.g.
  // highCount_ 0 and lowCount_ 0xFFFFFFF0 plus 32 bytes give highCount_ 1 and lowCount_ 0x10.
  const std::uint64_t count = ((std::uint64_t{highCount_} << 32) | lowCount_) + length;
  lowCount_ = static_cast<std::uint32_t>(count);
  highCount_ = static_cast<std::uint32_t>(count >> 32);
  // Each full block is compressed at once and the buffer emptied, so buffered_ stays below 64
  // between calls.
  while (length > 0) {
    const std::size_t take = std::min(length, kSm3BlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ == kSm3BlockSize) {
      compress(buffer_.data());
      buffered_ = 0;
    }
  }
}

// One message per object: finish does not reset state_ or the counts, and every caller in this
// file makes a fresh Sm3 for each message.
Sm3Digest Sm3::finish() {
  // The length goes into the last 8 bytes in bits; e.g. a 3-byte message gives bits = 24.
  const std::uint64_t bits = ((std::uint64_t{highCount_} << 32) | lowCount_) * 8;
  buffer_[buffered_++] = 0x80;
  // No room for the 8-byte length after the 0x80 byte: this block is zero-filled and compressed,
  // and the length goes into one more block. A 55-byte tail becomes 56 bytes with 0x80 and fits; a
  // 56-byte tail becomes 57 and needs two blocks.
  if (buffered_ > kSm3BlockSize - 8) {
    std::memset(buffer_.data() + buffered_, 0, kSm3BlockSize - buffered_);
    compress(buffer_.data());
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, kSm3BlockSize - 8 - buffered_);
  storeBigEndian(static_cast<std::uint32_t>(bits >> 32), buffer_.data() + 56);
  storeBigEndian(static_cast<std::uint32_t>(bits), buffer_.data() + 60);
  compress(buffer_.data());
  Sm3Digest digest;
  for (int i = 0; i < 8; ++i) storeBigEndian(state_[i], digest.data() + 4 * i);
  // Wipes the buffered message bytes; only the digest leaves the object.
  OPENSSL_cleanse(buffer_.data(), buffer_.size());
  return digest;
}

Sm3Digest sm3Digest(const void* data, std::size_t length, const Sm3Constants& constants) {
  Sm3 hash(constants);
  hash.update(data, length);
  return hash.finish();
}

Sm3Digest hmacSm3(const void* key, std::size_t keyLength, const void* data, std::size_t length,
                  const Sm3Constants& constants) {
  std::array<unsigned char, kSm3BlockSize> block{};
  // A key longer than a block is replaced by its 32-byte digest under the same constants; a
  // shorter key is copied in, and the rest of the block stays zero.
  if (keyLength > kSm3BlockSize) {
    const Sm3Digest keyDigest = sm3Digest(key, keyLength, constants);
    std::memcpy(block.data(), keyDigest.data(), keyDigest.size());
  } else if (keyLength > 0) {
    std::memcpy(block.data(), key, keyLength);
  }
  std::array<unsigned char, kSm3BlockSize> innerPad;
  std::array<unsigned char, kSm3BlockSize> outerPad;
  for (std::size_t i = 0; i < kSm3BlockSize; ++i) {
    innerPad[i] = block[i] ^ 0x36;
    outerPad[i] = block[i] ^ 0x5C;
  }
  Sm3 inner(constants);
  inner.update(innerPad.data(), innerPad.size());
  // update is skipped when there is no data, so data may be null for an empty message.
  if (length > 0) inner.update(data, length);
  const Sm3Digest innerDigest = inner.finish();
  Sm3 outer(constants);
  outer.update(outerPad.data(), outerPad.size());
  outer.update(innerDigest.data(), innerDigest.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(innerPad.data(), innerPad.size());
  OPENSSL_cleanse(outerPad.data(), outerPad.size());
  return outer.finish();
}

// Two characters per byte, high nibble first: 0x3A gives "3A"; length 0 gives an empty string.
std::string upperHex(const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 15];
  }
  return text;
}

}  // namespace plimoauth
