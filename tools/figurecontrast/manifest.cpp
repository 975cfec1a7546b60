#include "manifest.h"

#include <string_view>

#include "image/fileio.h"
#include "json/json.h"

namespace figurecontrast {

lb::Result<std::vector<Item>> readManifest(const std::string& path) {
    std::string why;
    auto bytes = lb::readWholeFile(path, &why);
    if (!bytes) return lb::Error{"manifest", why};
    auto list = lb::json::decodeIdPathList(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!list) return list.error();
    std::vector<Item> items;
    items.reserve(list->size());
    for (lb::json::IdPath& entry : *list) items.push_back({std::move(entry.id), std::move(entry.path)});
    return items;
}

}  // namespace figurecontrast
