#pragma once
// The hash object shared by the digest and the signature calls.

#include <openssl/evp.h>

#include "zolpex/zolpex.h"

struct ZolpexHash {
  EVP_MD_CTX* context = nullptr;
  bool started = false;
  bool finished = false;  // digest holds the final value
  unsigned char digest[ZOLPEX_SM3_DIGEST_LENGTH] = {};
};
