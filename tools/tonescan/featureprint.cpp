#include "featureprint.h"

#include "base64.h"
#include "vision/vision.h"

namespace tonescan {

PrintOutcome featurePrint(const lb::Rgba8& thumbnail) {
    PrintOutcome outcome;
    auto observations = lb::vision::generateFeaturePrint(thumbnail);
    if (!observations) {
        outcome.failed = true;
        return outcome;
    }
    if (observations->empty()) return outcome;
    const auto& first = observations->front();
    // A print that cannot be compared with itself is not usable by the caller either.
    if (!lb::vision::computeDistance(first, first)) {
        outcome.failed = true;
        return outcome;
    }
    outcome.embedding = base64Encode(first.data);
    return outcome;
}

}  // namespace tonescan
