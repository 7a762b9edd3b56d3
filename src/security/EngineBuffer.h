#pragma once
// The output buffer of a security-engine call. Whoever filled it decides how it is released: memory
// the service allocated goes back with free(), memory the engine handed out with FreeEngineMemory.
// One buffer per call, on the caller's stack or inside the caller's object; never copied.

#include <cstddef>
#include <cstdint>
#include <string>

class EngineBuffer {
 public:
  EngineBuffer() = default;
  ~EngineBuffer() { clear(); }

  EngineBuffer(const EngineBuffer&) = delete;
  EngineBuffer& operator=(const EngineBuffer&) = delete;
  EngineBuffer(EngineBuffer&& other) noexcept;
  EngineBuffer& operator=(EngineBuffer&& other) noexcept;

  // Releases every non-null pointer the way it was allocated and zeroes every field.
  void clear();

  // Replaces the contents with `length` zeroed bytes of service memory (plus a terminating zero that
  // `size` does not count, so text results can be read as C strings). False when memory is short.
  bool allocate(std::size_t length);

  // The data as bytes (empty when there is none).
  std::string dataString() const;
  // The signers and the recipients of a decrypted mail ("" when absent).
  std::string signers() const { return second ? second : ""; }
  std::string recipients() const { return third ? third : ""; }

  std::uint32_t size = 0;
  unsigned char* data = nullptr;
  char* second = nullptr;  // signers, for mail decryption
  char* third = nullptr;   // recipients, for mail decryption
  bool serviceAllocated = false;

 private:
  void release(void* memory) const;
};
