#include "manifest.h"

#include "json/json.h"

namespace lightgraft {

lb::Result<Manifest> decodeManifest(std::string_view text) {
    auto document = lb::json::parse(text);
    if (!document) return lb::Error{"manifest", document.error().message};
    Manifest m;
    lb::json::Fields f{*document};
    f.require("mode", m.mode)
        .require("source", m.source)
        .optional("generated", m.generated)
        .optional("output", m.output)
        .optional("preview", m.preview);
    // "regions" must be an array of arrays of numbers; anything else rejects the whole manifest.
    if (f.status) f.status = lb::json::optionalNumberLists(*document, "regions", m.regions);
    if (!f.status) return lb::Error{"manifest", f.status.error().message};
    return m;
}

}  // namespace lightgraft
