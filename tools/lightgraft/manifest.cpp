#include "manifest.h"

#include "json/json.h"

namespace {

// "regions" must be an array of arrays of numbers; anything else rejects the whole manifest.
bool decodeRegions(const lb::json::Json& object, std::vector<std::vector<double>>& out, std::string* error) {
    auto it = object.find("regions");
    if (it == object.end() || it->is_null()) return true;
    auto wrongType = [&] {
        if (error) *error = "key \"regions\": expected an array of arrays of numbers";
        return false;
    };
    if (!it->is_array()) return wrongType();
    for (const auto& box : *it) {
        if (!box.is_array()) return wrongType();
        std::vector<double> numbers;
        for (const auto& v : box) {
            if (!v.is_number()) return wrongType();
            numbers.push_back(v.get<double>());
        }
        out.push_back(std::move(numbers));
    }
    return true;
}

}  // namespace

std::optional<Manifest> decodeManifest(std::string_view text, std::string* error) {
    auto document = lb::json::parse(text, error);
    if (!document) return std::nullopt;
    Manifest m;
    if (!lb::json::requireString(*document, "mode", m.mode, error) ||
        !lb::json::requireString(*document, "source", m.source, error) ||
        !lb::json::optionalString(*document, "generated", m.generated, error) ||
        !lb::json::optionalString(*document, "output", m.output, error) ||
        !lb::json::optionalString(*document, "preview", m.preview, error) ||
        !decodeRegions(*document, m.regions, error))
        return std::nullopt;
    return m;
}
