/*
 * Writes features as a JSON array through a single writer, whose final result decides success for
 * the whole answer.
 */
#include "answer.h"

#include "json/json.h"

namespace tonescan {

namespace {

// N is deduced, so one helper serves arrays of different lengths.
template <size_t N>
void writeNumbers(lb::json::Writer& w, const char* name, const std::array<double, N>& values) {
    w.key(name).beginArray();
    for (double v : values) w.value(v);
    w.endArray();
}

}  // namespace

std::optional<std::string> encodeFeatures(const std::vector<Feature>& features) {
    lb::json::Writer w;
    w.beginArray();
    for (const Feature& f : features) {
        w.beginObject();
        // The order of these calls fixes the member order in the output.
        w.field("id", f.id).field("aspect", f.aspect);
        writeNumbers(w, "grid", f.grid);
        writeNumbers(w, "rows", f.rows);
        writeNumbers(w, "cols", f.cols);
        w.field("spread", f.spread).field("chroma", f.chroma).field("embedding", f.embedding);
        w.endObject();
    }
    w.endArray();
    return w.result();
}

}  // namespace tonescan
