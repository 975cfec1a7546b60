#include "featureprint.h"

#include "base64.h"
#include "vision/vision.h"

namespace tonescan {

lb::Result<std::optional<std::string>> featurePrint(const lb::Rgba8& thumbnail) {
    const lb::Error refused{"vision", kFeatureFallbackMessage};
    auto observations = lb::vision::generateFeaturePrint(thumbnail);
    if (!observations) return refused;
    if (observations->empty()) return std::optional<std::string>{};
    const auto& first = observations->front();
    // A print that cannot be compared with itself is not usable by the caller either.
    if (!lb::vision::computeDistance(first, first)) return refused;
    return std::optional<std::string>{base64Encode(first.data)};
}

}  // namespace tonescan
