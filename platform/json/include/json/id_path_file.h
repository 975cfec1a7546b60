// The manifest of the tools that take a JSON array of {"id", "path"} objects, read from its file
// into the tool's own record type. Header only, for tools that link the image library's file
// reader too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "image/fileio.h"
#include "json/json.h"

namespace lb::json {

// Item is an aggregate {id, path}. An error when the file cannot be read or decodeIdPathList
// refuses its text.
template <class Item>
Result<std::vector<Item>> readIdPathFile(const std::string& path) {
    auto bytes = readWholeFile(path, kMaxManifestBytes);
    if (!bytes) return Error{"manifest", bytes.error().message};
    auto list = decodeIdPathList(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!list) return list.error();
    std::vector<Item> items;
    items.reserve(list->size());
    for (IdPath& entry : *list) items.push_back(Item{std::move(entry.id), std::move(entry.path)});
    return items;
}

}  // namespace lb::json
