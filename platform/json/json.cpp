/*
 * Writes JSON text piece by piece and reads JSON documents with checked types. Writer appends to
 * one string, and a single flag, needComma, decides whether the next element needs a comma; a
 * number JSON cannot express sets failed, and result then gives nothing. Reading starts with
 * parse, which turns the library's exceptions into errors. The require and optional functions look
 * a key up through find, convert the value and name the key in the error they return.
 * decodeIdPathList puts these together for a whole list.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace lb::json {

void appendString(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    // The bytes must be unsigned: as a signed char, a UTF-8 byte would be negative, pass the test
    // for below 0x20 and index hex out of range.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Returns false for NaN and the infinities, which JSON has no form for, and leaves out untouched.
bool appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) return false;
    if (value == 0) {
        out += "0";  // also for -0: no fraction, no sign
        return true;
    }
    // Integral values within the exactly representable range print as integers.
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
        // So 3.0 prints as 3. The bound, 2^53, also keeps the cast well inside int64_t.
        appendInt(out, static_cast<int64_t>(value));
        return true;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double
    // (0.1 stays 0.1), whatever the locale. It writes no terminator, so res.ptr marks the end.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
    return true;
}

void appendInt(std::string& out, int64_t value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void appendUInt(std::string& out, uint64_t value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Runs before each key, value and opening bracket. For {"a":1,"b":2} the brace clears the flag,
// key a clears it again after its colon, the 1 sets it, and so key b gets the comma.
void Writer::separate() {
    if (needComma) out.push_back(',');
    needComma = true;
}

Writer& Writer::beginObject() {
    separate();
    out.push_back('{');
    needComma = false;
    return *this;
}
Writer& Writer::endObject() {
    out.push_back('}');
    // The closed object is itself an element of whatever surrounds it, so a following sibling
    // needs a comma. This is why one flag is enough and no stack of levels is kept.
    needComma = true;
    return *this;
}
Writer& Writer::beginArray() {
    separate();
    out.push_back('[');
    needComma = false;
    return *this;
}
Writer& Writer::endArray() {
    out.push_back(']');
    needComma = true;
    return *this;
}
Writer& Writer::key(std::string_view name) {
    separate();
    appendString(out, name);
    out.push_back(':');
    // The value belongs to this key, so no comma may come between the colon and it.
    needComma = false;
    return *this;
}
Writer& Writer::value(std::string_view text) {
    separate();
    appendString(out, text);
    return *this;
}
Writer& Writer::value(double number) {
    separate();
    // The text now lacks a value at this place; failed is not cleared by later calls here, so
    // result withholds the whole text.
    if (!appendDouble(out, number)) failed = true;
    return *this;
}
Writer& Writer::value(bool flag) {
    separate();
    appendBool(out, flag);
    return *this;
}
Writer& Writer::valueInt(int64_t number) {
    separate();
    appendInt(out, number);
    return *this;
}
Writer& Writer::valueUInt(uint64_t number) {
    separate();
    appendUInt(out, number);
    return *this;
}
// Appends encoded as it stands, with neither escaping nor checking, so it must be one complete
// JSON value.
Writer& Writer::raw(std::string_view encoded) {
    separate();
    out += encoded;
    return *this;
}

std::optional<std::string> Writer::result() const {
    if (failed) return std::nullopt;
    return out;
}

// ---- reading ----

Result<Json> parse(std::string_view text) {
    // nlohmann stops at a NUL byte as if the text ended there, which would accept anything after
    // it. A NUL can never be part of JSON text (inside strings it must be escaped).
    if (text.find('\0') != std::string_view::npos) return Error{"json", "a NUL byte in the JSON text"};
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return Error{"json", e.what()};
    }
}

bool isObject(const Json& value) { return value.is_object(); }

// The pointer refers into value and lasts only as long as that does; null means it is not an
// array.
const Array* arrayElements(const Json& value) { return value.is_array() ? &value.get_ref<const Array&>() : nullptr; }

namespace {

enum class Lookup { missing, present, wrongContainer };

// The returned pointer refers into object and is null unless state is present. Asking a non-object
// gets a state of its own, so callers can tell a wrong container from an absent key.
const Json* find(const Json& object, const char* key, Lookup& state) {
    if (!object.is_object()) {
        state = Lookup::wrongContainer;
        return nullptr;
    }
    auto it = object.find(key);
    // An explicit null counts as absent: required keys then fail as missing, and optional ones
    // come out empty.
    if (it == object.end() || it->is_null()) {
        state = Lookup::missing;
        return nullptr;
    }
    state = Lookup::present;
    return &*it;
}

Error fail(const char* key, const char* what) { return Error{"json", std::string("key \"") + key + "\": " + what}; }

// The parser keeps an integer that does not fit 64 bits as a double. Beyond 2^53 a double no
// longer tells which integer was written (-9223372036854775809 reads as -2^63), so such a value
// is no integer of ours.
constexpr double kExactIntegerLimit = 9007199254740992.0;

// Accepts whole numbers written as floats too: 5.0 gives 5, while 5.5 is refused. out is written
// only on success.
bool asInt(const Json& v, int64_t& out) {
    if (v.is_number_integer()) {
        // The library calls unsigned values integers as well, so those above the int64_t maximum
        // are caught here before the conversion could wrap them to negative.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return false;
        out = v.get<int64_t>();
        return true;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Tested before the cast, since converting a double outside the target's range is
        // undefined.
        if (std::trunc(d) != d || std::fabs(d) > kExactIntegerLimit) return false;
        out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

bool asUInt(const Json& v, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    // The parser stores integers without a minus sign as unsigned, so what is left here was
    // written with one.
    if (v.is_number_integer()) return false;  // negative
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::trunc(d) != d || d < 0 || d > kExactIntegerLimit) return false;
        out = static_cast<uint64_t>(d);
        return true;
    }
    return false;
}

}  // namespace

// Expects parameters named object and key in the function using it, declares state and v there,
// and returns early on failure. Past it, v is not null.
#define LB_LOOKUP_REQUIRED                                               \
    Lookup state;                                                        \
    const Json* v = find(object, key, state);                            \
    if (state == Lookup::wrongContainer) return fail(key, "not in an object"); \
    if (!v) return fail(key, "missing");

// Clears out first, so an absent key succeeds with an empty value and a failure leaves no old
// value behind.
#define LB_LOOKUP_OPTIONAL                                               \
    out.reset();                                                         \
    Lookup state;                                                        \
    const Json* v = find(object, key, state);                            \
    if (state == Lookup::wrongContainer) return fail(key, "not in an object"); \
    if (!v) return {};

Status requireString(const Json& object, const char* key, std::string& out) {
    LB_LOOKUP_REQUIRED
    if (!v->is_string()) return fail(key, "expected a string");
    out = v->get<std::string>();
    return {};
}
Status requireBool(const Json& object, const char* key, bool& out) {
    LB_LOOKUP_REQUIRED
    if (!v->is_boolean()) return fail(key, "expected a boolean");
    out = v->get<bool>();
    return {};
}
Status requireDouble(const Json& object, const char* key, double& out) {
    LB_LOOKUP_REQUIRED
    if (!v->is_number()) return fail(key, "expected a number");
    // Integers are accepted and converted; beyond 2^53 they may round to a neighbouring double.
    out = v->get<double>();
    return {};
}
Status requireInt(const Json& object, const char* key, int64_t& out) {
    LB_LOOKUP_REQUIRED
    if (!asInt(*v, out)) return fail(key, "expected an integer");
    return {};
}
Status requireUInt(const Json& object, const char* key, uint64_t& out) {
    LB_LOOKUP_REQUIRED
    if (!asUInt(*v, out)) return fail(key, "expected a non-negative integer");
    return {};
}

Status optionalString(const Json& object, const char* key, std::optional<std::string>& out) {
    LB_LOOKUP_OPTIONAL
    if (!v->is_string()) return fail(key, "expected a string");
    out = v->get<std::string>();
    return {};
}
Status optionalBool(const Json& object, const char* key, std::optional<bool>& out) {
    LB_LOOKUP_OPTIONAL
    if (!v->is_boolean()) return fail(key, "expected a boolean");
    out = v->get<bool>();
    return {};
}
Status optionalDouble(const Json& object, const char* key, std::optional<double>& out) {
    LB_LOOKUP_OPTIONAL
    if (!v->is_number()) return fail(key, "expected a number");
    out = v->get<double>();
    return {};
}
Status optionalInt(const Json& object, const char* key, std::optional<int64_t>& out) {
    LB_LOOKUP_OPTIONAL
    int64_t n;
    // Converted into a local first, so that out stays empty when the value is refused.
    if (!asInt(*v, n)) return fail(key, "expected an integer");
    out = n;
    return {};
}
Status optionalUInt(const Json& object, const char* key, std::optional<uint64_t>& out) {
    LB_LOOKUP_OPTIONAL
    uint64_t n;
    if (!asUInt(*v, n)) return fail(key, "expected a non-negative integer");
    out = n;
    return {};
}

// out points into object rather than to a copy, so the document must outlive its use.
Status requireArray(const Json& object, const char* key, const Array*& out) {
    LB_LOOKUP_REQUIRED
    out = arrayElements(*v);
    if (!out) return fail(key, "expected an array");
    return {};
}

// An absent key gives an empty list and success, and inner lists may be empty: [[1,2],[]] gives
// two. After an error, out may still hold the lists read before the bad one, so check the status
// first.
Status optionalNumberLists(const Json& object, const char* key, std::vector<std::vector<double>>& out) {
    out.clear();
    Lookup state;
    const Json* v = find(object, key, state);
    if (state == Lookup::wrongContainer) return fail(key, "not in an object");
    if (!v) return {};
    if (!v->is_array()) return fail(key, "expected an array of arrays of numbers");
    for (const Json& list : *v) {
        if (!list.is_array()) return fail(key, "expected an array of arrays of numbers");
        std::vector<double> numbers;
        for (const Json& n : list) {
            if (!n.is_number()) return fail(key, "expected an array of arrays of numbers");
            numbers.push_back(n.get<double>());
        }
        out.push_back(std::move(numbers));
    }
    return {};
}

// The first bad element ends the decoding with its error, and no partial list is returned. Order
// is kept, and an empty array gives an empty list.
Result<std::vector<IdPath>> decodeIdPathList(std::string_view text) {
    auto document = parse(text);
    if (!document) return document.error();
    const Array* elements = arrayElements(*document);
    if (!elements) return Error{"json", "expected an array"};
    std::vector<IdPath> items;
    items.reserve(elements->size());
    for (const Json& element : *elements) {
        IdPath item;
        Fields f{element};
        f.require("id", item.id).require("path", item.path);
        // Checked once for both keys, before item joins the list.
        if (!f.status) return f.status.error();
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace lb::json
