#include "security/EngineBuffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "ferrix/ferrix.h"

EngineBuffer::EngineBuffer(EngineBuffer&& other) noexcept
    : size(std::exchange(other.size, 0)),
      data(std::exchange(other.data, nullptr)),
      second(std::exchange(other.second, nullptr)),
      third(std::exchange(other.third, nullptr)),
      serviceAllocated(std::exchange(other.serviceAllocated, false)) {}

EngineBuffer& EngineBuffer::operator=(EngineBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    size = std::exchange(other.size, 0);
    data = std::exchange(other.data, nullptr);
    second = std::exchange(other.second, nullptr);
    third = std::exchange(other.third, nullptr);
    serviceAllocated = std::exchange(other.serviceAllocated, false);
  }
  return *this;
}

void EngineBuffer::release(void* memory) const {
  if (memory == nullptr) return;
  if (serviceAllocated) {
    std::free(memory);
  } else {
    FreeEngineMemory(memory);
  }
}

void EngineBuffer::clear() {
  release(data);
  release(second);
  release(third);
  size = 0;
  data = nullptr;
  second = nullptr;
  third = nullptr;
  serviceAllocated = false;
}

bool EngineBuffer::allocate(std::size_t length) {
  clear();
  if (length >= UINT32_MAX) return false;
  auto* memory = static_cast<unsigned char*>(std::calloc(length + 1, 1));
  if (memory == nullptr) return false;
  data = memory;
  size = static_cast<std::uint32_t>(length);
  serviceAllocated = true;
  return true;
}

std::string EngineBuffer::dataString() const {
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}
