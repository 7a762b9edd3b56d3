#pragma once
// The authentication library's own SM3: the standard compression function and padding with an initial
// value and a step constant (steps 16..63) of this system's own. Client ids and device PINs held by
// servers and devices were made with these constants, so they never change; the published ones are
// injectable so that the algorithm itself can be checked against the standard's test vectors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plimoauth {

constexpr std::size_t kSm3DigestSize = 32;
constexpr std::size_t kSm3BlockSize = 64;
using Sm3Digest = std::array<unsigned char, kSm3DigestSize>;

struct Sm3Constants {
  std::array<std::uint32_t, 8> initialValue;
  std::uint32_t lateStepConstant;  // T for steps 16..63
};

// The constants of this library (fixed for every installation).
const Sm3Constants& librarySm3Constants();
// The constants of GB/T 32905.
const Sm3Constants& publishedSm3Constants();

class Sm3 {
 public:
  explicit Sm3(const Sm3Constants& constants = librarySm3Constants());
  void update(const void* data, std::size_t length);
  Sm3Digest finish();

 private:
  void compress(const unsigned char* block);

  const Sm3Constants& constants_;
  std::uint32_t lowCount_ = 0;  // bytes taken, as two 32-bit halves
  std::uint32_t highCount_ = 0;
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, kSm3BlockSize> buffer_{};
  std::size_t buffered_ = 0;
};

Sm3Digest sm3Digest(const void* data, std::size_t length, const Sm3Constants& constants = librarySm3Constants());

// RFC 2104 over the SM3 above: a key longer than a block is replaced by its digest.
Sm3Digest hmacSm3(const void* key, std::size_t keyLength, const void* data, std::size_t length,
                  const Sm3Constants& constants = librarySm3Constants());

std::string upperHex(const unsigned char* data, std::size_t length);

}  // namespace plimoauth
