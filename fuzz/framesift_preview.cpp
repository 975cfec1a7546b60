// framesift's preview loading: a request's byte range, the caller's orientation and the bounded
// decode of what the range (or the whole file) holds.
//
// Input: one flag byte (bit 0 offset, bit 1 length, bit 2 orientation given), three 8-byte
// little-endian values (offset, length, orientation), then the file's bytes.
#include <algorithm>
#include <cstring>

#include "fuzz_util.h"
#include "preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 25) return 0;
    uint64_t values[3];
    std::memcpy(values, data + 1, sizeof values);
    framesift::InputItem request;
    request.id = "f";
    request.path = lbfuzz::memoryFile(data + 25, size - 25);
    if (data[0] & 1) request.offset = values[0];
    if (data[0] & 2) request.length = int64_t(values[1]);
    if (data[0] & 4) request.orientation = int64_t(values[2]);
    const auto preview = framesift::loadOrientedPreview(request);
    if (preview) {
        LB_FUZZ_CHECK(!preview->empty() && std::max(preview->width, preview->height) <= framesift::kPreviewSize);
        LB_FUZZ_CHECK(preview->pixels.size() == size_t(preview->width) * size_t(preview->height) * 4);
    }
    return 0;
}
