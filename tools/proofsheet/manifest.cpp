/*
 * Decodes the JSON manifest into a Manifest and, separately, checks the form of a token. Reading
 * stops at the first failure and returns it as a "manifest" error with its cause. Tokens and the
 * item count are not checked while reading: composeSheet tests each token as it reaches the tile,
 * and makeSheet limits the count.
 */
#include "manifest.h"


#include "image/fileio.h"
#include "json/json.h"

lb::Result<Manifest> readManifest(const std::string& path) {
    auto bytes = lb::readWholeFile(path, lb::kMaxManifestBytes);
    if (!bytes) return lb::Error{"manifest", "The manifest could not be read: " + bytes.error().message};
    auto doc = lb::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!doc) return lb::Error{"manifest", "The manifest is not valid JSON: " + doc.error().message};
    auto bad = [](const std::string& what) {
        return lb::Error{"manifest", "The manifest is not in the correct format: " + what};
    };
    if (!lb::json::isObject(*doc)) return bad("expected an object");
    Manifest m;
    std::optional<bool> detail;
    const lb::json::Array* items = nullptr;
    lb::json::Fields f{*doc};
    f.require("title", m.title).optional("detail", detail);
    // Checked before the items, so a bad title or detail is reported ahead of a bad list.
    if (!f.status) return bad(f.status.error().message);
    // Missing, null or of another type: one message for all three.
    if (!lb::json::requireArray(*doc, "items", items)) return bad("key \"items\": expected an array");
    // Without a detail value the layout is chosen by item count.
    m.detail = detail.value_or(false);
    for (const lb::json::Json& item : *items) {
        Tile t;
        lb::json::Fields tile{item};
        tile.require("token", t.token).require("path", t.path);
        if (!tile.status) return bad(tile.status.error().message);
        m.items.push_back(std::move(t));
    }
    return m;
}

// The pattern ^[FP][1-9][0-9]*-[0-9]{2}$, matched by hand: std::regex recurses once per character
// and overflows the stack on a long token.
bool isValidToken(const std::string& token) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t n = token.size();
    // The length test must come first: it keeps the fixed indexes in range and n - 3 from wrapping
    // below zero. The shortest accepted form is like F1-00.
    if (n < 5 || (token[0] != 'F' && token[0] != 'P') || token[1] < '1' || token[1] > '9') return false;
    if (token[n - 3] != '-' || !digit(token[n - 2]) || !digit(token[n - 1])) return false;
    // Covers only the digits between the first one and the hyphen: indexes 2 and 3 in F120-07,
    // none in F1-07.
    for (size_t i = 2; i < n - 3; ++i)
        if (!digit(token[i])) return false;
    return true;
}
