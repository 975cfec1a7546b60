#include "manifest.h"


#include "image/fileio.h"
#include "json/json.h"

std::optional<Manifest> readManifest(const std::string& path, std::string& error) {
    std::string why;
    auto bytes = lb::readWholeFile(path, &why, lb::kMaxManifestBytes);
    if (!bytes) {
        error = "The manifest could not be read: " + (why.empty() ? std::string("unreadable file") : why);
        return std::nullopt;
    }
    auto doc = lb::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &why);
    if (!doc) {
        error = "The manifest is not valid JSON: " + why;
        return std::nullopt;
    }
    Manifest m;
    std::optional<bool> detail;
    auto bad = [&](const std::string& what) {
        error = "The manifest is not in the correct format: " + what;
        return std::nullopt;
    };
    if (!doc->is_object()) return bad("expected an object");
    if (!lb::json::requireString(*doc, "title", m.title, &why)) return bad(why);
    if (!lb::json::optionalBool(*doc, "detail", detail, &why)) return bad(why);
    m.detail = detail.value_or(false);
    auto items = doc->find("items");
    if (items == doc->end() || !items->is_array()) return bad("key \"items\": expected an array");
    for (const auto& item : *items) {
        Tile t;
        if (!lb::json::requireString(item, "token", t.token, &why) ||
            !lb::json::requireString(item, "path", t.path, &why))
            return bad(why);
        m.items.push_back(std::move(t));
    }
    return m;
}

// The pattern ^[FP][1-9][0-9]*-[0-9]{2}$, matched by hand: std::regex recurses once per character
// and overflows the stack on a long token.
bool isValidToken(const std::string& token) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t n = token.size();
    if (n < 5 || (token[0] != 'F' && token[0] != 'P') || token[1] < '1' || token[1] > '9') return false;
    if (token[n - 3] != '-' || !digit(token[n - 2]) || !digit(token[n - 1])) return false;
    for (size_t i = 2; i < n - 3; ++i)
        if (!digit(token[i])) return false;
    return true;
}
