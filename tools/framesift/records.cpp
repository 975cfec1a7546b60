/*
 * Turns one line of JSON into requests and a batch of answers back into JSON text. Decoding checks
 * elements one at a time, and the first bad one discards those already decoded. Encoding builds
 * the whole array before its text is checked, so a caller gets complete output or none.
 */
#include "records.h"

#include "json/json.h"
#include "stream.h"

namespace framesift {

namespace {

std::optional<InputItem> decodeInputItem(const lb::json::Json& element) {
    if (!lb::json::isObject(element)) return std::nullopt;
    InputItem item;
    // "offset" must be a non-negative integer; "length" may be negative (the range is then unused).
    lb::json::Fields f{element};
    f.require("id", item.id)
        .require("path", item.path)
        .optional("offset", item.offset)
        .optional("length", item.length)
        .optional("orientation", item.orientation);
    // The chained calls leave their outcome in f.status, so this one test covers all five fields.
    if (!f.status) return std::nullopt;
    return item;
}

}  // namespace

std::optional<std::vector<InputItem>> decodeInputItems(std::string_view text) {
    auto document = lb::json::parse(text);
    // Text that does not parse and a top level that is not an array both give null here; an empty
    // array gives an empty list instead.
    const lb::json::Array* elements = document ? lb::json::arrayElements(*document) : nullptr;
    if (!elements) return std::nullopt;
    std::vector<InputItem> items;
    items.reserve(elements->size());
    for (const lb::json::Json& element : *elements) {
        std::optional<InputItem> item = decodeInputItem(element);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

std::optional<std::string> encodeOutputItems(const std::vector<OutputItem>& items) {
    lb::json::Writer writer;
    writer.beginArray();
    for (const OutputItem& item : items) {
        writer.beginObject()
            .field("id", item.id)
            .key("width").valueInt(item.width)
            .key("height").valueInt(item.height)
            .field("hasFace", item.hasFace)
            .field("anchorKind", item.anchorKind)
            .field("eyeX", item.eyeX)
            .field("eyeY", item.eyeY)
            .field("ear", item.ear)
            .field("eyeClosed", item.eyeClosed)
            .field("sharpness", item.sharpness)
            .field("dHash", item.dHash)
            .endObject();
    }
    writer.endArray();
    std::optional<std::string> text = writer.result();
    // A finished text is still refused unless it is valid UTF-8; main then answers with an empty
    // array.
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    return text;
}

}  // namespace framesift
