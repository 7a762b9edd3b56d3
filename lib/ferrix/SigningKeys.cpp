#include "ferrix/SigningKeys.h"

namespace ferrix {

std::uint32_t registerSigningKey(const SharedKey&) { return 0; }

void releaseSigningKey(std::uint32_t) {}

}  // namespace ferrix
