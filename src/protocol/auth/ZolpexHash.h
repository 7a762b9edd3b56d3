#pragma once
// Owning handle of a zolpex hash object, for the digests that sign and check the extension's data.

#include <memory>

#include "zolpex/zolpex.h"

namespace plimoauth {

struct HashDeleter {
  void operator()(ZolpexHash* hash) const { GMCryptDestroyHash(hash); }
};
using HashHandle = std::unique_ptr<ZolpexHash, HashDeleter>;

}  // namespace plimoauth
