// sizeclamp's manifest decoder on arbitrary bytes.
#include "fuzz_util.h"
#include "json/json.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const auto items = decodeManifest(bytes);
    if (!items) {
        LB_FUZZ_CHECK(!items.error().message.empty());
        return 0;
    }
    // Accepted: an array whose every element named its input and output.
    const auto document = lb::json::parse(lbfuzz::text(data, size));
    LB_FUZZ_CHECK(document && document->is_array() && document->size() == items->size());
    for (size_t i = 0; i < items->size(); ++i) {
        LB_FUZZ_CHECK((*document)[i]["input"] == (*items)[i].input);
        LB_FUZZ_CHECK((*document)[i]["output"] == (*items)[i].output);
    }
    return 0;
}
