#include "image/codec.h"

namespace lb::detail {

std::optional<Rgba8> decodeTiff(const uint8_t*, size_t, int) { return std::nullopt; }

}  // namespace lb::detail
namespace lb::detail {
std::optional<ImageProperties> tiffProperties(const uint8_t*, size_t) { return std::nullopt; }
}
