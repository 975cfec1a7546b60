// The JSON conventions shared by every tool.
//
// Writing: compact, keys in the order the caller adds them, "\/" for a forward slash, other
// control characters escaped, other text passed through as UTF-8, doubles in the shortest form
// that reads back as the same double with integral values written without a fraction. A
// non-finite number makes the whole document fail to encode.
//
// Reading: typed readers over parsed documents that reject a missing required key or a value of
// the wrong type or range, treat null like an absent optional key and ignore unknown keys. Every
// failure comes back as an error value with a one-line description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lb::json {

// ---- writing ----

void appendString(std::string& out, std::string_view text);
// False (and nothing appended) for NaN or an infinity.
bool appendDouble(std::string& out, double value);
void appendInt(std::string& out, int64_t value);
void appendUInt(std::string& out, uint64_t value);
void appendBool(std::string& out, bool value);

// Builds one compact document. Any failed value marks the writer failed; result() is then none.
struct Writer {
    std::string out;
    bool failed = false;
    bool needComma = false;

    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view name);
    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(double number);
    Writer& value(float number) { return value(static_cast<double>(number)); }
    Writer& value(int number) { return valueInt(number); }
    Writer& value(long number) { return valueInt(number); }
    Writer& value(long long number) { return valueInt(number); }
    Writer& value(unsigned number) { return valueUInt(number); }
    Writer& value(unsigned long number) { return valueUInt(number); }
    Writer& value(unsigned long long number) { return valueUInt(number); }
    Writer& value(bool flag);
    Writer& valueInt(int64_t number);
    Writer& valueUInt(uint64_t number);
    Writer& raw(std::string_view encoded);  // an already encoded value

    // key + value, left out entirely when the optional is empty.
    template <class T>
    Writer& field(std::string_view name, const T& v) {
        return key(name).value(v);
    }
    template <class T>
    Writer& field(std::string_view name, const std::optional<T>& v) {
        if (v) key(name).value(*v);
        return *this;
    }

    std::optional<std::string> result() const;

   private:
    void separate();
};

// ---- reading ----

using Json = nlohmann::json;
using Array = Json::array_t;

// Parses UTF-8 text (invalid UTF-8 or a NUL byte is rejected); the error describes the fault.
Result<Json> parse(std::string_view text);

bool isObject(const Json& value);
// The elements of an array value; none for any other value.
const Array* arrayElements(const Json& value);

// Required fields: an error ("key \"k\": ...") when the key is missing, null or of the wrong type.
// Optional fields: an absent key or null leaves `out` empty and succeeds; a wrong type fails.
Status requireString(const Json& object, const char* key, std::string& out);
Status requireBool(const Json& object, const char* key, bool& out);
Status requireDouble(const Json& object, const char* key, double& out);
// Integers only (no fraction), within int64 range.
Status requireInt(const Json& object, const char* key, int64_t& out);
// Non-negative integers only.
Status requireUInt(const Json& object, const char* key, uint64_t& out);
// An array (its elements not looked at).
Status requireArray(const Json& object, const char* key, const Array*& out);

Status optionalString(const Json& object, const char* key, std::optional<std::string>& out);
Status optionalBool(const Json& object, const char* key, std::optional<bool>& out);
Status optionalDouble(const Json& object, const char* key, std::optional<double>& out);
Status optionalInt(const Json& object, const char* key, std::optional<int64_t>& out);
Status optionalUInt(const Json& object, const char* key, std::optional<uint64_t>& out);
// An array of arrays of numbers (each inner array of any length); anything else fails.
Status optionalNumberLists(const Json& object, const char* key, std::vector<std::vector<double>>& out);

// Reads the fields of one object in order and keeps the first failure; later reads are skipped.
//   Fields f{element};
//   f.require("id", item.id).require("path", item.path);
//   if (!f.status) return f.status.error();
struct Fields {
    const Json& object;
    Status status{};

    Fields& require(const char* key, std::string& out) { return read(requireString, key, out); }
    Fields& require(const char* key, bool& out) { return read(requireBool, key, out); }
    Fields& require(const char* key, double& out) { return read(requireDouble, key, out); }
    Fields& require(const char* key, int64_t& out) { return read(requireInt, key, out); }
    Fields& require(const char* key, uint64_t& out) { return read(requireUInt, key, out); }
    Fields& optional(const char* key, std::optional<std::string>& out) { return read(optionalString, key, out); }
    Fields& optional(const char* key, std::optional<bool>& out) { return read(optionalBool, key, out); }
    Fields& optional(const char* key, std::optional<double>& out) { return read(optionalDouble, key, out); }
    Fields& optional(const char* key, std::optional<int64_t>& out) { return read(optionalInt, key, out); }
    Fields& optional(const char* key, std::optional<uint64_t>& out) { return read(optionalUInt, key, out); }

   private:
    template <class Reader, class T>
    Fields& read(Reader reader, const char* key, T& out) {
        if (status) status = reader(object, key, out);
        return *this;
    }
};

// The manifest shape several tools share: a JSON array of {"id", "path"} objects, other members
// ignored. An error when the text is not JSON, not an array, or an element lacks a string "id"
// or "path".
struct IdPath {
    std::string id;
    std::string path;
};
Result<std::vector<IdPath>> decodeIdPathList(std::string_view text);

}  // namespace lb::json
