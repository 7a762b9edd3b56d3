#pragma once
// Registration of logged-in private keys in zolpex's key-handle table, so that code signing through
// zolpex (the authentication library) can use the key by its handle.

#include "ferrix/Engine.h"

#include <cstdint>

namespace ferrix {

// The handle of the registered key; 0 when zolpex cannot take it.
std::uint32_t registerSigningKey(const SharedKey& key);
void releaseSigningKey(std::uint32_t handle);

}  // namespace ferrix
