// lightgraft's manifest decoder, and the caller's face boxes it hands to region selection.
#include <cmath>

#include "fuzz_util.h"
#include "manifest.h"
#include "regions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lightgraft;
    const auto manifest = decodeManifest(lbfuzz::text(data, size));
    if (!manifest) {
        LB_FUZZ_CHECK(!manifest.error().message.empty());
        return 0;
    }
    // The caller's boxes as face boxes too, so both lists see hostile values.
    std::vector<Box> faces;
    for (const auto& box : manifest->regions)
        if (box.size() == 4) faces.push_back({box[0], box[1], box[2], box[3]});
    for (const auto& faceList : {std::vector<Box>{}, faces}) {
        const std::vector<Box> kept = regions(manifest->regions, faceList);
        LB_FUZZ_CHECK(kept.size() <= kMaxRegions);
        for (const Box& box : kept)
            for (double v : box) LB_FUZZ_CHECK(std::isfinite(v));
    }
    return 0;
}
