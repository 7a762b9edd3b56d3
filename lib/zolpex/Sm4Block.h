#pragma once
// SM4 (GB/T 32907) block cipher and its CBC mode over whole blocks.
//
// Table-driven: each round is four lookups in 1 KB tables. CBC encryption is serial by nature; CBC
// decryption and the counter mode work on many blocks at a time so that their rounds overlap.

#include <cstddef>
#include <cstdint>

namespace zolpex {

constexpr std::size_t kSm4Block = 16;

struct Sm4RoundKeys {
  std::uint32_t rk[32];
};

// Round keys for encryption, or for decryption (the same keys in reverse order).
void sm4ExpandKey(const unsigned char key[16], bool forDecryption, Sm4RoundKeys& keys);

// in and out may be the same buffer; length is a multiple of 16. Decryption uses AVX-512 with GFNI when
// the processor has them, unless portableOnly asks for the table path every processor runs.
void sm4CbcEncrypt(const Sm4RoundKeys& keys, const unsigned char iv[16], const unsigned char* in, unsigned char* out,
                   std::size_t length);
void sm4CbcDecrypt(const Sm4RoundKeys& keys, const unsigned char iv[16], const unsigned char* in, unsigned char* out,
                   std::size_t length, bool portableOnly = false);

// Counter mode over any length (a last partial block included): the counter block starts at iv and is
// incremented as one 128-bit big-endian number per block, wrapping to zero after all ones. Encryption
// and decryption are the same; in and out may be the same buffer. The keystream never outlives the call.
// AVX-512 with GFNI when the processor has them, unless portableOnly asks for the table path.
void sm4Ctr(const Sm4RoundKeys& keys, const unsigned char iv[16], const unsigned char* in, unsigned char* out,
            std::size_t length, bool portableOnly = false);

// Overwrites round keys in a way the compiler may not drop.
void sm4WipeKeys(Sm4RoundKeys& keys);

}  // namespace zolpex
