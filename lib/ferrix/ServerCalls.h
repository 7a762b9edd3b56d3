#pragma once
// Key-server look-ups shared by the data calls.

#include "ferrix/SmCrypto.h"

#include <string>

namespace ferrix {

// The identity's public key, from the cache or the key server; FERRIX_OK or the failing code.
int publicKeyOf(const std::string& normalizedIdentity, Pkey& key);

}  // namespace ferrix
