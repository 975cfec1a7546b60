#include "image/codec.h"

namespace lb::detail {

std::optional<Rgba8> decodeWebp(const uint8_t*, size_t, int) { return std::nullopt; }

}  // namespace lb::detail
