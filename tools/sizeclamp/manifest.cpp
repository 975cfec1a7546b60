/*
 * Parses the manifest bytes as JSON and converts the array entry by entry, stopping at the first
 * bad one with an error that names it.
 */
#include "manifest.h"

#include <string_view>

#include "json/json.h"

lb::Result<std::vector<Item>> decodeManifest(const std::vector<uint8_t>& bytes) {
    // The view borrows the bytes without copying, so they must stay alive while it is used.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto document = lb::json::parse(text);
    if (!document) return lb::Error{"manifest", "the manifest is not valid JSON: " + document.error().message};
    const lb::json::Array* entries = lb::json::arrayElements(*document);
    if (!entries) return lb::Error{"manifest", "the manifest is not a JSON array"};
    std::vector<Item> items;
    items.reserve(entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
        const lb::json::Json& entry = (*entries)[i];
        Item item;
        // Stands as the reason unless the entry is an object, whose field error then replaces it.
        std::string why = "not an object";
        if (lb::json::isObject(entry)) {
            lb::json::Fields f{entry};
            f.require("input", item.input).require("output", item.output);
            if (f.status) {
                items.push_back(std::move(item));
                continue;
            }
            why = f.status.error().message;
        }
        // Positions count from 1: a number as first entry gives "manifest item 1: not an object".
        return lb::Error{"manifest", "manifest item " + std::to_string(i + 1) + ": " + why};
    }
    return items;
}
