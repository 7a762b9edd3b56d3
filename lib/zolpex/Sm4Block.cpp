#include "zolpex/Sm4Block.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zolpex {
namespace {

constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr std::uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The S-box layer and the linear transform L of a round folded into four byte-indexed tables.
struct RoundTables {
  std::uint32_t t[4][256];
};

constexpr RoundTables makeRoundTables() {
  RoundTables tables{};
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t s = static_cast<std::uint32_t>(kSbox[b]) << 24;
    const std::uint32_t l = s ^ rotl(s, 2) ^ rotl(s, 10) ^ rotl(s, 18) ^ rotl(s, 24);
    tables.t[0][b] = l;
    for (int k = 1; k < 4; ++k) tables.t[k][b] = rotl(l, 32 - 8 * k);
  }
  return tables;
}

constexpr RoundTables kTables = makeRoundTables();

inline std::uint32_t roundT(std::uint32_t x) {
  return kTables.t[0][x >> 24] ^ kTables.t[1][(x >> 16) & 0xff] ^ kTables.t[2][(x >> 8) & 0xff] ^
         kTables.t[3][x & 0xff];
}

// The key schedule's variant: L'(B) = B ^ (B <<< 13) ^ (B <<< 23).
std::uint32_t keyT(std::uint32_t x) {
  const std::uint32_t s = static_cast<std::uint32_t>(kSbox[x >> 24]) << 24 |
                          static_cast<std::uint32_t>(kSbox[(x >> 16) & 0xff]) << 16 |
                          static_cast<std::uint32_t>(kSbox[(x >> 8) & 0xff]) << 8 | kSbox[x & 0xff];
  return s ^ rotl(s, 13) ^ rotl(s, 23);
}

inline std::uint32_t load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void store32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// kLanes independent blocks at once: their rounds interleave and hide the table-lookup latency.
template <int kLanes>
inline void cryptBlocks(const Sm4RoundKeys& keys, const unsigned char* in, unsigned char* out) {
  std::uint32_t x[4][kLanes];
  for (int l = 0; l < kLanes; ++l)
    for (int w = 0; w < 4; ++w) x[w][l] = load32(in + 16 * l + 4 * w);
  for (int r = 0; r < 32; r += 4) {
    for (int l = 0; l < kLanes; ++l) x[0][l] ^= roundT(x[1][l] ^ x[2][l] ^ x[3][l] ^ keys.rk[r]);
    for (int l = 0; l < kLanes; ++l) x[1][l] ^= roundT(x[2][l] ^ x[3][l] ^ x[0][l] ^ keys.rk[r + 1]);
    for (int l = 0; l < kLanes; ++l) x[2][l] ^= roundT(x[3][l] ^ x[0][l] ^ x[1][l] ^ keys.rk[r + 2]);
    for (int l = 0; l < kLanes; ++l) x[3][l] ^= roundT(x[0][l] ^ x[1][l] ^ x[2][l] ^ keys.rk[r + 3]);
  }
  for (int l = 0; l < kLanes; ++l)
    for (int w = 0; w < 4; ++w) store32(out + 16 * l + 4 * w, x[3 - w][l]);
}

#if defined(__x86_64__)
// AVX-512 with GFNI: the S-box is an affine map, an inversion in GF(2^8) and another affine map, which
// gf2p8affineqb and gf2p8affineinvqb compute for 64 bytes per instruction (the constants carry SM4's
// field and affine maps over to the AES field the instruction inverts in). Each register holds one
// word of sixteen blocks; several groups of sixteen run interleaved to hide the instruction latency.
#define ZOLPEX_GFNI __attribute__((target("gfni,avx512f,avx512bw")))

ZOLPEX_GFNI inline __m512i sboxLayer(__m512i v) {
  const __m512i pre = _mm512_set1_epi64(0x4c287db91a22505dLL);
  const __m512i post = _mm512_set1_epi64(static_cast<long long>(0xf3ab34a974a6b589ULL));
  return _mm512_gf2p8affineinv_epi64_epi8(_mm512_gf2p8affine_epi64_epi8(v, pre, 0x3e), post, 0xd3);
}

// a ^ b ^ c in one instruction.
ZOLPEX_GFNI inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

// x ^ L(s). maskz rotates: the unmasked form trips a false uninitialised warning in GCC's header.
ZOLPEX_GFNI inline __m512i xorLinearL(__m512i x, __m512i s) {
  const __mmask16 all = 0xffff;
  const __m512i low = xor3(s, _mm512_maskz_rol_epi32(all, s, 2), _mm512_maskz_rol_epi32(all, s, 10));
  const __m512i high = xor3(x, _mm512_maskz_rol_epi32(all, s, 18), _mm512_maskz_rol_epi32(all, s, 24));
  return _mm512_xor_si512(low, high);
}

ZOLPEX_GFNI inline __m512i byteSwapWords(__m512i v) {
  const __m512i order = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  return _mm512_shuffle_epi8(v, order);
}

// Sixteen blocks (256 bytes) into four registers, register w holding word w of every block.
ZOLPEX_GFNI inline void loadWords(const unsigned char* in, __m512i x[4]) {
  __m512i quarter[4];
  for (int q = 0; q < 4; ++q) quarter[q] = byteSwapWords(_mm512_loadu_si512(in + 64 * q));
  const __m512i halves = _mm512_set_epi32(23, 22, 21, 20, 19, 18, 17, 16, 7, 6, 5, 4, 3, 2, 1, 0);
  for (int w = 0; w < 4; ++w) {
    const __m512i pick = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 28 + w, 24 + w, 20 + w, 16 + w, 12 + w, 8 + w,
                                          4 + w, w);
    const __m512i low = _mm512_permutex2var_epi32(quarter[0], pick, quarter[1]);
    const __m512i high = _mm512_permutex2var_epi32(quarter[2], pick, quarter[3]);
    x[w] = _mm512_permutex2var_epi32(low, halves, high);
  }
}

// The inverse of loadWords with the words of each block in reverse order, as SM4 outputs them.
ZOLPEX_GFNI inline void storeWordsReversed(const __m512i x[4], unsigned char* out) {
  const __m512i pairLow = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i pairHigh = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
  const __m512i w32[2] = {_mm512_permutex2var_epi32(x[3], pairLow, x[2]),
                          _mm512_permutex2var_epi32(x[3], pairHigh, x[2])};
  const __m512i w10[2] = {_mm512_permutex2var_epi32(x[1], pairLow, x[0]),
                          _mm512_permutex2var_epi32(x[1], pairHigh, x[0])};
  const __m512i blocksLow = _mm512_set_epi32(23, 22, 7, 6, 21, 20, 5, 4, 19, 18, 3, 2, 17, 16, 1, 0);
  const __m512i blocksHigh = _mm512_set_epi32(31, 30, 15, 14, 29, 28, 13, 12, 27, 26, 11, 10, 25, 24, 9, 8);
  for (int half = 0; half < 2; ++half) {
    _mm512_storeu_si512(out + 128 * half,
                        byteSwapWords(_mm512_permutex2var_epi32(w32[half], blocksLow, w10[half])));
    _mm512_storeu_si512(out + 128 * half + 64,
                        byteSwapWords(_mm512_permutex2var_epi32(w32[half], blocksHigh, w10[half])));
  }
}

// kGroups groups of sixteen blocks, interleaved so that one group's instructions fill the others' latency.
template <int kGroups>
ZOLPEX_GFNI void cryptBlocksGfni(const Sm4RoundKeys& keys, const unsigned char* in, unsigned char* out) {
  __m512i x[kGroups][4];
  for (int g = 0; g < kGroups; ++g) loadWords(in + 256 * g, x[g]);
  for (int r = 0; r < 32; ++r) {
    const __m512i rk = _mm512_set1_epi32(static_cast<int>(keys.rk[r]));
    const int i = r % 4;
    for (int g = 0; g < kGroups; ++g) {
      const __m512i input = _mm512_xor_si512(xor3(x[g][(i + 1) % 4], x[g][(i + 2) % 4], x[g][(i + 3) % 4]), rk);
      x[g][i] = xorLinearL(x[g][i], sboxLayer(input));
    }
  }
  for (int g = 0; g < kGroups; ++g) storeWordsReversed(x[g], out + 256 * g);
}

bool haveGfni() {
  static const bool have = __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw");
  return have;
}
#endif

inline void xorBlock(unsigned char* target, const unsigned char* mask) {
  for (std::size_t i = 0; i < kSm4Block; ++i) target[i] ^= mask[i];
}

}  // namespace

void sm4ExpandKey(const unsigned char key[16], bool forDecryption, Sm4RoundKeys& keys) {
  std::uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = load32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    std::uint32_t ck = 0;  // CK[i] bytes are (4i + j) * 7 mod 256
    for (int j = 0; j < 4; ++j) ck = ck << 8 | static_cast<std::uint32_t>(((4 * i + j) * 7) & 0xff);
    const std::uint32_t next = k[i % 4] ^ keyT(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ ck);
    k[i % 4] = next;
    keys.rk[forDecryption ? 31 - i : i] = next;
  }
}

void sm4CbcEncrypt(const Sm4RoundKeys& keys, const unsigned char iv[16], const unsigned char* in, unsigned char* out,
                   std::size_t length) {
  unsigned char chain[kSm4Block];
  std::memcpy(chain, iv, kSm4Block);
  for (std::size_t offset = 0; offset < length; offset += kSm4Block) {
    xorBlock(chain, in + offset);
    cryptBlocks<1>(keys, chain, chain);
    std::memcpy(out + offset, chain, kSm4Block);
  }
}

namespace {

// CBC decryption of whole groups of kLanes blocks through crypt; returns the bytes done.
template <std::size_t kLanes, typename Crypt>
std::size_t cbcDecryptGroups(Crypt crypt, const Sm4RoundKeys& keys, unsigned char previous[kSm4Block],
                             const unsigned char* in, unsigned char* out, std::size_t length) {
  constexpr std::size_t kGroup = kLanes * kSm4Block;
  unsigned char cipher[kGroup];  // a copy: out may be in
  std::size_t offset = 0;
  for (; offset + kGroup <= length; offset += kGroup) {
    std::memcpy(cipher, in + offset, kGroup);
    crypt(keys, cipher, out + offset);
    xorBlock(out + offset, previous);
    for (std::size_t l = 1; l < kLanes; ++l) xorBlock(out + offset + l * kSm4Block, cipher + (l - 1) * kSm4Block);
    std::memcpy(previous, cipher + kGroup - kSm4Block, kSm4Block);
  }
  return offset;
}

}  // namespace

void sm4CbcDecrypt(const Sm4RoundKeys& keys, const unsigned char iv[16], const unsigned char* in, unsigned char* out,
                   std::size_t length, bool portableOnly) {
  unsigned char previous[kSm4Block];
  std::memcpy(previous, iv, kSm4Block);
  std::size_t offset = 0;
#if defined(__x86_64__)
  if (!portableOnly && haveGfni()) {
    offset = cbcDecryptGroups<64>(cryptBlocksGfni<4>, keys, previous, in, out, length);
    offset += cbcDecryptGroups<16>(cryptBlocksGfni<1>, keys, previous, in + offset, out + offset, length - offset);
  }
#else
  (void)portableOnly;
#endif
  offset += cbcDecryptGroups<8>(cryptBlocks<8>, keys, previous, in + offset, out + offset, length - offset);
  offset += cbcDecryptGroups<1>(cryptBlocks<1>, keys, previous, in + offset, out + offset, length - offset);
}

namespace {

// The counter block as a 128-bit big-endian number, held in two host-order halves.
class Counter {
 public:
  explicit Counter(const unsigned char iv[kSm4Block]) : high_(load64(iv)), low_(load64(iv + 8)) {}

  // Writes the current counter block and moves on to the next, carrying from the low half into the high.
  void next(unsigned char* block) {
    store64(block, high_);
    store64(block + 8, low_);
    if (++low_ == 0) ++high_;
  }

 private:
  static std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
  }
  static void store64(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
  }

  std::uint64_t high_;
  std::uint64_t low_;
};

// out = in ^ stream over length bytes; out may be in.
inline void xorStream(const unsigned char* in, const unsigned char* stream, unsigned char* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(in[i] ^ stream[i]);
}

constexpr std::size_t kCtrChunkBlocks = 64;

// Counter mode over whole groups of kBlocks blocks through crypt, the keystream made in `stream`
// (room for kBlocks blocks); returns the bytes done.
template <std::size_t kBlocks, typename Crypt>
std::size_t ctrGroups(Crypt crypt, const Sm4RoundKeys& keys, Counter& counter, const unsigned char* in,
                      unsigned char* out, std::size_t length, unsigned char* stream) {
  static_assert(kBlocks <= kCtrChunkBlocks, "the keystream buffer holds kCtrChunkBlocks blocks");
  constexpr std::size_t kGroup = kBlocks * kSm4Block;
  std::size_t offset = 0;
  for (; offset + kGroup <= length; offset += kGroup) {
    for (std::size_t b = 0; b < kBlocks; ++b) counter.next(stream + b * kSm4Block);
    crypt(keys, stream, stream);
    xorStream(in + offset, stream, out + offset, kGroup);
  }
  return offset;
}

}  // namespace

void sm4Ctr(const Sm4RoundKeys& keys, const unsigned char iv[16], const unsigned char* in, unsigned char* out,
            std::size_t length, bool portableOnly) {
  Counter counter(iv);
  unsigned char stream[kCtrChunkBlocks * kSm4Block];
  std::size_t offset = 0;
#if defined(__x86_64__)
  if (!portableOnly && haveGfni()) {
    offset = ctrGroups<64>(cryptBlocksGfni<4>, keys, counter, in, out, length, stream);
    offset += ctrGroups<16>(cryptBlocksGfni<1>, keys, counter, in + offset, out + offset, length - offset, stream);
    if (offset < length) {  // the rest, under sixteen blocks: one more group, of which the front is used
      for (std::size_t b = 0; b < 16; ++b) counter.next(stream + b * kSm4Block);
      cryptBlocksGfni<1>(keys, stream, stream);
      xorStream(in + offset, stream, out + offset, length - offset);
      offset = length;
    }
  }
#else
  (void)portableOnly;
#endif
  offset += ctrGroups<8>(cryptBlocks<8>, keys, counter, in + offset, out + offset, length - offset, stream);
  offset += ctrGroups<1>(cryptBlocks<1>, keys, counter, in + offset, out + offset, length - offset, stream);
  if (offset < length) {  // a last partial block takes the front of one more keystream block
    counter.next(stream);
    cryptBlocks<1>(keys, stream, stream);
    xorStream(in + offset, stream, out + offset, length - offset);
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

void sm4WipeKeys(Sm4RoundKeys& keys) { OPENSSL_cleanse(keys.rk, sizeof keys.rk); }

}  // namespace zolpex
