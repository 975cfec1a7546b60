/*
 * Streams the results into a JSON writer, one object per result in the order given, and returns
 * whatever the writer yields, which may be none.
 */
#include "answer.h"

#include "json/json.h"

std::optional<std::string> encodeAnswer(const std::vector<Result>& results) {
    lb::json::Writer writer;
    writer.beginArray();
    for (const Result& r : results) {
        writer.beginObject()
            .field("width", r.width)
            .field("height", r.height)
            .field("resized", r.resized)
            .field("outputWidth", r.outputWidth)
            .field("outputHeight", r.outputHeight)
            .endObject();
    }
    writer.endArray();
    return writer.result();
}
