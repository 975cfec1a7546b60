/*
 * Turns a JSON array of objects with string id and path into items, all or nothing: an unreadable
 * file, a root that isn't an array or one element failing either field gives nullopt, while an
 * empty array gives an empty list.
 */
#include "manifest.h"

#include <string_view>

#include "image/fileio.h"
#include "json/json.h"

namespace tonescan {

std::optional<std::vector<Item>> readManifest(const std::string& path) {
    auto bytes = lb::readWholeFile(path, nullptr, lb::kMaxManifestBytes);
    if (!bytes) return std::nullopt;
    auto doc = lb::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<Item> items;
    items.reserve(doc->size());
    for (const auto& element : *doc) {
        Item item;
        if (!lb::json::requireString(element, "id", item.id) || !lb::json::requireString(element, "path", item.path))
            return std::nullopt;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace tonescan
