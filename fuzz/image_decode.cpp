// Bounded upright decoding of untrusted bytes: sniffing, header properties and the decode itself.
// Built once per format (LB_FUZZ_FORMAT names the one a target keeps) so each target's corpus
// stays on its own decoder; inputs of another format are ignored.
#include <algorithm>

#include "fuzz_util.h"
#include "image/codec.h"
#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto source = lb::openImageBytes(std::vector<uint8_t>(data, data + size));
    if (!source || source->format != lb::ImageFormat::LB_FUZZ_FORMAT) return 0;
    const auto props = lb::readProperties(*source);
    if (props) {
        LB_FUZZ_CHECK(props->pixelWidth > 0 && props->pixelHeight > 0);
        LB_FUZZ_CHECK(!props->orientation || (*props->orientation >= 1 && *props->orientation <= 8));
    }

    // Small bounds keep a run fast; the bound varies with the input so that the DCT scale
    // choices and the reducer's ratios vary too.
    const int bound = 24 + int(size % 97);
    const auto image = lb::decodeBoundedUpright(*source, bound);
    if (!image) return 0;
    LB_FUZZ_CHECK(image->width > 0 && image->height > 0);
    LB_FUZZ_CHECK(std::max(image->width, image->height) <= bound);
    LB_FUZZ_CHECK(image->pixels.size() == size_t(image->width) * size_t(image->height) * 4);
    for (size_t i = 0; i < image->pixels.size(); i += 4) {
        const uint8_t* p = image->pixels.data() + i;
        LB_FUZZ_CHECK(p[0] <= p[3] && p[1] <= p[3] && p[2] <= p[3]);  // premultiplied
    }
    // The decoded picture is the one the header describes, turned upright and bounded.
    if (props) {
        const bool turned = props->orientation && *props->orientation >= 5;
        const auto expected = lb::detail::boundedSize(turned ? props->pixelHeight : props->pixelWidth,
                                                      turned ? props->pixelWidth : props->pixelHeight, bound);
        LB_FUZZ_CHECK(expected && expected->width == image->width && expected->height == image->height);
    }
    return 0;
}
