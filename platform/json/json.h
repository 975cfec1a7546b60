// The JSON conventions shared by every tool.
//
// Writing: compact, keys in the order the caller adds them, "\/" for a forward slash, other
// control characters escaped, other text passed through as UTF-8, doubles in the shortest form
// that reads back as the same double with integral values written without a fraction. A
// non-finite number makes the whole document fail to encode.
//
// Reading: nlohmann::json documents with helpers that reject a missing required key or a value
// of the wrong type or range, treat null like an absent optional key and ignore unknown keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Parses UTF-8 text (invalid UTF-8 is rejected); none with a description in *error on failure.
std::optional<Json> parse(std::string_view text, std::string* error = nullptr);

// Required fields: false, with a description in *error, when the key is missing, null or of the
// wrong type. Optional fields: an absent key or null leaves `out` empty and succeeds; a wrong
// type fails.
bool requireString(const Json& object, const char* key, std::string& out, std::string* error = nullptr);
bool requireBool(const Json& object, const char* key, bool& out, std::string* error = nullptr);
bool requireDouble(const Json& object, const char* key, double& out, std::string* error = nullptr);
// Integers only (no fraction), within int64 range.
bool requireInt(const Json& object, const char* key, int64_t& out, std::string* error = nullptr);
// Non-negative integers only.
bool requireUInt(const Json& object, const char* key, uint64_t& out, std::string* error = nullptr);

bool optionalString(const Json& object, const char* key, std::optional<std::string>& out, std::string* error = nullptr);
bool optionalBool(const Json& object, const char* key, std::optional<bool>& out, std::string* error = nullptr);
bool optionalDouble(const Json& object, const char* key, std::optional<double>& out, std::string* error = nullptr);
bool optionalInt(const Json& object, const char* key, std::optional<int64_t>& out, std::string* error = nullptr);
bool optionalUInt(const Json& object, const char* key, std::optional<uint64_t>& out, std::string* error = nullptr);

}  // namespace lb::json
