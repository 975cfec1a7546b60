#include "preview.h"

#include <limits>
#include <vector>

#include "image/fileio.h"

namespace framesift {

namespace {

// A range must be longer than this to be worth reading instead of the whole file.
constexpr int64_t kRangeLengthThreshold = 8192;
// A range read that yields no more than this is not taken for a preview.
constexpr size_t kReadThreshold = 4096;

// The embedded preview's bytes, or none when the range is not to be used (then the whole file is).
std::optional<std::vector<uint8_t>> readPreviewRange(const InputItem& request) {
    if (!request.offset || !request.length || *request.length <= kRangeLengthThreshold) return std::nullopt;
    // A seek the file cannot do (beyond the signed file-offset range) is ignored, so reading
    // goes on from where the handle stands: the start of the file.
    const uint64_t from =
        *request.offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : *request.offset;
    lb::Result<std::vector<uint8_t>> bytes = lb::readFileRange(request.path, from, static_cast<uint64_t>(*request.length));
    if (!bytes || bytes->size() <= kReadThreshold) return std::nullopt;
    return std::move(*bytes);
}

// True unless the data carries an orientation of its own other than 1; only then does the
// caller's code apply.
bool sourceIsUnturned(const lb::ImageSource& source) {
    std::optional<lb::ImageProperties> properties = lb::readProperties(source);
    return !properties || !properties->orientation || *properties->orientation == 1;
}

}  // namespace

std::optional<lb::Rgba8> loadOrientedPreview(const InputItem& request) {
    std::optional<lb::ImageSource> source;
    if (std::optional<std::vector<uint8_t>> range = readPreviewRange(request)) {
        // A range that turns out not to be a picture gives no preview; the whole file is not tried.
        source = lb::openImageBytes(std::move(*range));
    } else if (auto file = lb::openImageFile(request.path)) {
        source = std::move(*file);
    }
    // No memory for the picture gives no preview either: the request is answered as for an
    // unreadable file, and the stream goes on.
    if (!source) return std::nullopt;
    const bool unturned = sourceIsUnturned(*source);
    auto preview = lb::decodeBoundedUpright(*source, kPreviewSize);
    if (!preview) return std::nullopt;
    const int64_t code = request.orientation.value_or(1);
    if (unturned && code >= 2 && code <= 8) return orientPreview(std::move(*preview), code);
    return std::move(*preview);
}

lb::Rgba8 orientPreview(lb::Rgba8 image, int64_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    lb::Rgba8 upright = lb::orient(image, static_cast<int>(orientation));
    if (upright.empty()) return image;
    return upright;
}

}  // namespace framesift
