// Whole-person soft mask: every person that YOLOX finds, each masked as in the person instance
// request (IS-Net's outline inside the person's box, the refined selfie mask where IS-Net did not
// separate the person), united. On photos IS-Net's outline follows hair, fingers and clothing far
// better than the upsampled selfie mask, and the boxes keep it off animals and objects.
#include <algorithm>

#include "vision/instance_masks.h"

namespace lb::vision {

std::optional<std::vector<Grey8>> generatePersonSegmentation(const Rgba8& image) {
    if (image.empty() || image.pixels.size() != size_t(image.width) * image.height * 4) return std::nullopt;
    int mw = 0, mh = 0;
    maskSizeFor(image.width, image.height, mw, mh);
    std::optional<std::vector<PersonMask>> persons = personMasks(image, mw, mh);
    if (!persons) return std::nullopt;
    Grey8 all = makeGrey(mw, mh);  // no person: an empty mask, as the service gives
    for (const PersonMask& p : *persons)
        for (size_t i = 0; i < all.pixels.size(); ++i) all.pixels[i] = std::max(all.pixels[i], p.soft.pixels[i]);
    return std::vector<Grey8>{std::move(all)};
}

}  // namespace lb::vision
