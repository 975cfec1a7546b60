#include "manifest.h"

#include <string_view>

#include "json/json.h"

std::optional<std::vector<Item>> decodeManifest(const std::vector<uint8_t>& bytes, std::string* error) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string why;
    auto document = lb::json::parse(text, &why);
    if (!document) {
        *error = "the manifest is not valid JSON: " + why;
        return std::nullopt;
    }
    if (!document->is_array()) {
        *error = "the manifest is not a JSON array";
        return std::nullopt;
    }
    std::vector<Item> items;
    items.reserve(document->size());
    for (size_t i = 0; i < document->size(); ++i) {
        const auto& entry = (*document)[i];
        Item item;
        if (!entry.is_object()) {
            why = "not an object";
        } else if (lb::json::requireString(entry, "input", item.input, &why) &&
                   lb::json::requireString(entry, "output", item.output, &why)) {
            items.push_back(std::move(item));
            continue;
        }
        *error = "manifest item " + std::to_string(i + 1) + ": " + why;
        return std::nullopt;
    }
    return items;
}
