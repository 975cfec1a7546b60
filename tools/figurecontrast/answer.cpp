/*
 * Writes the results as one JSON array in the order given, so an empty list still yields an array.
 * Encoding failures surface through the writer's final result.
 */
#include "answer.h"

#include "json/json.h"

namespace figurecontrast {

std::optional<std::string> encodeResults(const std::vector<Result>& results) {
    lb::json::Writer w;
    w.beginArray();
    for (const Result& r : results) {
        w.beginObject();
        w.field("id", r.id).field("status", r.status).field("area", r.area).field("subject", r.subject);
        w.field("background", r.background).field("contrast", r.contrast);
        w.endObject();
    }
    w.endArray();
    return w.result();
}

}  // namespace figurecontrast
