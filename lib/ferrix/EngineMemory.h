#pragma once
// Memory the engine hands to its callers: tagged so that FreeEngineMemory can tell its own blocks from
// anything else and refuses (loudly) a pointer it did not hand out, or one it already took back.

#include <cstddef>
#include <string>

namespace ferrix {

void* engineAllocate(std::size_t size);
char* engineStrdup(const std::string& text);
void engineFree(void* memory);

}  // namespace ferrix
