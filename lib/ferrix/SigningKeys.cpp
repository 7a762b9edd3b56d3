/*
 * Copies an SM2 key's private scalar into zolpex's key-handle table and releases such handles; the
 * temporary scalar copy is wiped whether or not zolpex accepts it.
 */
#include "ferrix/SigningKeys.h"

#include "zolpex/zolpex.h"

#include <openssl/crypto.h>

namespace ferrix {

std::uint32_t registerSigningKey(const SharedKey& key) {
  Bytes scalar;
  if (!key || !sm2PrivateScalar(key.get(), scalar)) return 0;
  ZolpexKeyHandle handle = 0;
  const int r = GMRegisterSM2PrivateKey(scalar.data(), static_cast<unsigned int>(scalar.size()), &handle);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return r == ZOLPEX_OK ? handle : 0;
}

void releaseSigningKey(std::uint32_t handle) { GMReleaseKeyHandle(handle); }

}  // namespace ferrix
