// The EXIF orientation reader on arbitrary blocks.
#include "fuzz_util.h"
#include "image/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is caught.
    const std::vector<uint8_t> block(data, data + size);
    const auto code = lb::exifOrientation(block.data(), block.size());
    LB_FUZZ_CHECK(!code || (*code >= 1 && *code <= 8));
    // The same block behind the identifier must read the same.
    std::vector<uint8_t> tagged = {'E', 'x', 'i', 'f', 0, 0};
    tagged.insert(tagged.end(), data, data + size);
    if (size < 6 || std::string_view(reinterpret_cast<const char*>(data), 6) != std::string_view("Exif\0\0", 6))
        LB_FUZZ_CHECK(lb::exifOrientation(tagged.data(), tagged.size()) == code);
    return 0;
}
