// The JSON writer: whatever it writes must read back as the values given, and a document built
// from any sequence of calls must either be valid JSON or be refused.
#include <cmath>
#include <cstring>

#include "fuzz_util.h"
#include "json/json.h"

namespace {

using lb::json::Json;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    template <class T>
    T number() {
        T value{};
        uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }
    std::string_view text() {
        const size_t n = std::min<size_t>(byte(), size - at);
        std::string_view s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    }
};

void checkDouble(double value) {
    std::string out;
    const bool ok = lb::json::appendDouble(out, value);
    LB_FUZZ_CHECK(ok == std::isfinite(value));
    if (!ok) {
        LB_FUZZ_CHECK(out.empty());
        return;
    }
    const auto back = lb::json::parse(out);
    LB_FUZZ_CHECK(back && back->is_number());
    LB_FUZZ_CHECK(back->get<double>() == value);  // -0 reads back as 0, which compares equal
    // Integral values carry no fraction or exponent while they are exact.
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
        LB_FUZZ_CHECK(out.find_first_of(".eE") == std::string::npos);
}

void checkString(std::string_view text) {
    std::string out;
    lb::json::appendString(out, text);
    LB_FUZZ_CHECK(out.find('/') == std::string::npos || out.find("\\/") != std::string::npos);
    for (unsigned char c : out) LB_FUZZ_CHECK(c >= 0x20);
    const auto back = lb::json::parse(out);
    // Only well-formed UTF-8 can read back; the writer passes other bytes through untouched.
    LB_FUZZ_CHECK(bool(back) == lbfuzz::wellFormedUtf8(text));
    if (back) LB_FUZZ_CHECK(back->is_string() && back->get<std::string>() == text);
}

// A document from a sequence of writer calls: containers are kept balanced, keys appear only in
// objects. The result must parse and hold what was written.
void checkWriter(Input& in) {
    lb::json::Writer writer;
    Json expected;
    std::vector<Json*> open;  // containers being filled
    std::string pendingKey;
    bool nonFinite = false;
    auto place = [&](Json value) -> Json* {
        if (open.empty()) {
            expected = std::move(value);
            return &expected;
        }
        Json& parent = *open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        parent[pendingKey] = std::move(value);
        return &parent[pendingKey];
    };
    bool done = false;
    int steps = 0;
    while (in.more() && !done && steps++ < 200) {
        const bool inObject = !open.empty() && open.back()->is_object();
        if (inObject) {
            // Keys must be valid UTF-8 and distinct for the comparison to hold.
            const std::string_view key = in.text();
            if (!lbfuzz::wellFormedUtf8(key) || open.back()->contains(key)) continue;
            writer.key(key);
            pendingKey = std::string(key);
        }
        const uint8_t op = in.byte() % 9;
        switch (op) {
            case 0: {
                const std::string_view s = in.text();
                if (!lbfuzz::wellFormedUtf8(s)) {
                    writer.value(std::string_view("x"));
                    place("x");
                } else {
                    writer.value(s);
                    place(std::string(s));
                }
                break;
            }
            case 1: {
                const double d = in.number<double>();
                writer.value(d);
                if (!std::isfinite(d)) nonFinite = true;
                place(std::isfinite(d) ? d : 0.0);
                break;
            }
            case 2: {
                const int64_t v = in.number<int64_t>();
                writer.valueInt(v);
                place(v);
                break;
            }
            case 3: {
                const uint64_t v = in.number<uint64_t>();
                writer.valueUInt(v);
                place(v);
                break;
            }
            case 4: {
                const bool b = in.byte() & 1;
                writer.value(b);
                place(b);
                break;
            }
            case 5:
                writer.beginObject();
                open.push_back(place(Json::object()));
                break;
            case 6:
                writer.beginArray();
                open.push_back(place(Json::array()));
                break;
            default:  // close the innermost container, or finish
                if (inObject) {  // a key was written: give it a value first
                    writer.value(true);
                    place(true);
                }
                if (open.empty()) {
                    done = true;
                } else {
                    if (open.back()->is_object()) writer.endObject();
                    else writer.endArray();
                    open.pop_back();
                }
                break;
        }
        if (open.empty() && op != 5 && op != 6) done = true;  // one top-level value
    }
    while (!open.empty()) {
        if (open.back()->is_object()) writer.endObject();
        else writer.endArray();
        open.pop_back();
    }
    const auto text = writer.result();
    if (nonFinite) {
        LB_FUZZ_CHECK(!text);
        return;
    }
    LB_FUZZ_CHECK(text);
    if (text->empty()) return;
    const auto back = lb::json::parse(*text);
    LB_FUZZ_CHECK(back);
    LB_FUZZ_CHECK(*back == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in{data + 1, size - 1};
    switch (data[0] % 4) {
        case 0: checkString(lbfuzz::text(data + 1, size - 1)); break;
        case 1:
            while (in.more()) checkDouble(in.number<double>());
            break;
        case 2:
            while (in.more()) {
                const int64_t v = in.number<int64_t>();
                std::string a, b;
                lb::json::appendInt(a, v);
                lb::json::appendUInt(b, uint64_t(v));
                const auto ra = lb::json::parse(a), rb = lb::json::parse(b);
                LB_FUZZ_CHECK(ra && ra->get<int64_t>() == v && rb && rb->get<uint64_t>() == uint64_t(v));
            }
            break;
        default: checkWriter(in); break;
    }
    return 0;
}
