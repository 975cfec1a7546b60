#include "clamp.h"

#include <algorithm>

#include "image/image.h"

namespace {

// Every error this tool raises itself carries code 1 and nothing but its domain.
std::string describeError(const char* domain) {
    return std::string("The operation couldn’t be completed. (") + domain + " error 1.)";
}

}  // namespace

std::optional<Result> clampReference(const Item& item, std::string* error) {
    auto source = lb::openImageFile(item.input);
    auto properties = source ? lb::readProperties(*source) : std::nullopt;
    if (!properties || properties->pixelWidth <= 0 || properties->pixelHeight <= 0) {
        *error = describeError("UnreadableReference");
        return std::nullopt;
    }
    const int64_t w = properties->pixelWidth, h = properties->pixelHeight;
    if (std::max(w, h) <= kSizeLimit) return Result{w, h, false, w, h};

    auto reduced = lb::decodeBoundedUpright(*source, kSizeLimit);
    if (!reduced || reduced->empty()) {
        *error = describeError("ReferenceResize");
        return std::nullopt;
    }
    if (!lb::writeJpeg(*reduced, item.output, kJpegQuality)) {
        *error = describeError("ReferenceWrite");
        return std::nullopt;
    }
    return Result{w, h, true, reduced->width, reduced->height};
}
