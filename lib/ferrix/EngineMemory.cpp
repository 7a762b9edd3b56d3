/*
 * Each block handed to callers has a 16-byte header holding a tag and the size, followed by the
 * data and one extra zero byte. engineStrdup therefore returns a terminated string without copying
 * a terminator. engineFree steps back to the header, aborts on a tag that is not the live one,
 * marks the block freed, zeroes the data and frees the whole allocation. FreeEngineMemory is the
 * exported entry to engineFree.
 */
#include "ferrix/EngineMemory.h"

#include "ferrix/ferrix.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrix {

namespace {

constexpr std::uint64_t kLiveTag = 0x46455252494d454dULL;   // "FERRIMEM"
constexpr std::uint64_t kFreedTag = 0x4645525246524545ULL;  // "FERRFREE"

struct alignas(16) BlockHeader {
  std::uint64_t tag;
  std::uint64_t size;
};

[[noreturn]] void refuse(const void* memory, const char* why) {
  std::fprintf(stderr, "FreeEngineMemory: %p %s\n", memory, why);
  std::abort();
}

}  // namespace

void* engineAllocate(std::size_t size) {
  // The extra byte holds the terminator written below. A request of size 0 still gives a one-byte,
  // terminated block.
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size + 1));
  if (header == nullptr) return nullptr;
  header->tag = kLiveTag;
  header->size = size;
  auto* data = reinterpret_cast<unsigned char*>(header + 1);
  data[size] = 0;
  return data;
}

char* engineStrdup(const std::string& text) {
  auto* copy = static_cast<char*>(engineAllocate(text.size()));
  if (copy != nullptr) std::memcpy(copy, text.data(), text.size());
  return copy;
}

void engineFree(void* memory) {
  if (memory == nullptr) return;
  auto* header = static_cast<BlockHeader*>(memory) - 1;
  // The freed tag is checked before the live one so that a second release gets its own message.
  if (header->tag == kFreedTag) refuse(memory, "was already released");
  if (header->tag != kLiveTag) refuse(memory, "is not engine memory");
  header->tag = kFreedTag;
  std::memset(memory, 0, header->size);  // engine texts may be tokens
  std::free(header);
}

}  // namespace ferrix

extern "C" FERRIX_API void FreeEngineMemory(void* memory) { ferrix::engineFree(memory); }
