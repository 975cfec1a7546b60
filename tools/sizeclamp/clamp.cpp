/*
 * Measures one image from its properties and decodes it only when its longer side exceeds the
 * limit, then writes the reduced JPEG. Out of memory is passed on as itself at the open and decode
 * steps; the other failures there become a fixed message.
 */
#include "clamp.h"

#include <algorithm>

#include "image/image.h"

namespace {

// Every error this tool raises itself carries code 1 and nothing but its domain.
lb::Error describeError(const char* domain) {
    return {domain, std::string("The operation couldn’t be completed. (") + domain + " error 1.)"};
}

}  // namespace

lb::Result<Result> clampReference(const Item& item) {
    auto source = lb::openImageFile(item.input);
    if (!source && lb::isOutOfMemory(source.error())) return lb::outOfMemory();
    auto properties = source ? lb::readProperties(*source) : std::nullopt;
    if (!properties || properties->pixelWidth <= 0 || properties->pixelHeight <= 0)
        return describeError("UnreadableReference");
    const int64_t w = properties->pixelWidth, h = properties->pixelHeight;
    // Exactly 1536 still passes; no copy is written and the output size repeats the stored one.
    if (std::max(w, h) <= kSizeLimit) return Result{w, h, false, w, h};

    auto reduced = lb::decodeBoundedUpright(*source, kSizeLimit);
    if (!reduced && lb::isOutOfMemory(reduced.error())) return lb::outOfMemory();
    if (!reduced) return describeError("ReferenceResize");
    if (!lb::writeJpeg(*reduced, item.output, kJpegQuality)) return describeError("ReferenceWrite");
    // The output size comes from the upright copy, so its sides may be swapped relative to w and
    // h.
    return Result{w, h, true, reduced->width, reduced->height};
}
