/*
 * Turns the result structs into a line of JSON: encode() writes an object with a fixed key order,
 * and answerLine() adds the line feed or turns an empty optional into an error.
 */
#include "answer.h"

#include "json/json.h"

namespace lightgraft {

namespace {

// Each box becomes an inner array, so two boxes give [[...],[...]] and an empty list gives [].
void boxes(lb::json::Writer& w, const std::vector<Box>& list) {
    w.beginArray();
    for (const Box& b : list) {
        w.beginArray();
        for (double v : b) w.value(v);
        w.endArray();
    }
    w.endArray();
}

}  // namespace

std::optional<std::string> encode(const InspectAnswer& a) {
    lb::json::Writer w;
    w.beginObject().field("width", a.width).field("height", a.height).key("faces");
    // key() has just written the name, so its value must follow directly.
    boxes(w, a.faces);
    w.endObject();
    return w.result();
}

std::optional<std::string> encode(const ProtectAnswer& a) {
    lb::json::Writer w;
    w.beginObject()
        .field("width", a.width)
        .field("height", a.height)
        .field("previewWidth", a.previewWidth)
        .field("previewHeight", a.previewHeight)
        .field("protectedFaces", a.protectedFaces)
        .field("protectedPixels", a.protectedPixels)
        .field("method", kMethod)
        .key("regions");
    boxes(w, a.regions);
    w.endObject();
    return w.result();
}

lb::Result<std::string> answerLine(const std::optional<std::string>& json) {
    if (!json) return lb::Error{"answer", "Cannot write the answer: a number is not finite"};
    return *json + "\n";
}

}  // namespace lightgraft
