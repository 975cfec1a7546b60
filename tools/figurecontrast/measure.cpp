/*
 * Takes one item through opening, bounded decoding, person detection and contrast measurement,
 * stopping at the first failure.
 */
#include "measure.h"

#include "contrast.h"
#include "detection.h"

namespace figurecontrast {

lb::Result<Result> measure(const Item& item) {
    auto source = lb::openImageFile(item.path);
    // Running out of memory is kept apart from Unreadable: main ends the whole run on it, while
    // other errors only mark this item unavailable.
    if (!source && lb::isOutOfMemory(source.error())) return lb::outOfMemory();
    if (!source) return makeError("Unreadable", "the image cannot be opened");
    auto thumbnail = lb::decodeBoundedUpright(*source, kThumbnailMaxEdge);
    if (!thumbnail && lb::isOutOfMemory(thumbnail.error())) return lb::outOfMemory();
    if (!thumbnail) return makeError("Unreadable", "the image cannot be decoded");

    auto boxes = detectPeople(*thumbnail);
    if (!boxes) return makeError("Vision", "the human rectangle request failed");

    auto sums = measureContrast(*thumbnail, *boxes);
    if (!sums) return sums.error();
    return classify(item.id, *sums);
}

}  // namespace figurecontrast
