// tonescan's manifest reader on an arbitrary file.
#include "fuzz_util.h"
#include "json/json.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto items = tonescan::readManifest(lbfuzz::memoryFile(data, size));
    // A rejected input passes without a look at its error; only accepted manifests are compared.
    if (!items) return 0;
    const auto document = lb::json::parse(lbfuzz::text(data, size));
    // Equal sizes mean the reader may not skip an element, and they keep index i valid in both
    // lists below.
    LB_FUZZ_CHECK(document && document->is_array() && document->size() == items->size());
    for (size_t i = 0; i < items->size(); ++i) {
        // Compared by position, so reordered items fail too.
        LB_FUZZ_CHECK((*document)[i]["id"] == (*items)[i].id);
        LB_FUZZ_CHECK((*document)[i]["path"] == (*items)[i].path);
    }
    return 0;
}
