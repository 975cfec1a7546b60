// The JSON reader and its field helpers on arbitrary text.
#include <cmath>

#include "fuzz_util.h"
#include "json/json.h"

namespace {

using lb::json::Json;

// Every helper on one key of one value; whatever they accept must be what the document holds.
void readKey(const Json& object, const char* key) {
    std::string s;
    bool b = false;
    double d = 0;
    int64_t i = 0;
    uint64_t u = 0;
    // A null member counts as missing, so every require helper must refuse it, while
    // optionalString must succeed and leave its result empty.
    const bool present = object.is_object() && object.contains(key) && !object.at(key).is_null();
    const lb::Status string = lb::json::requireString(object, key, s);
    if (string) LB_FUZZ_CHECK(present && object.at(key).is_string());
    else LB_FUZZ_CHECK(!string.error().message.empty());
    if (lb::json::requireBool(object, key, b)) LB_FUZZ_CHECK(present && object.at(key).is_boolean());
    if (lb::json::requireDouble(object, key, d)) LB_FUZZ_CHECK(present && object.at(key).is_number());
    if (lb::json::requireInt(object, key, i)) {
        LB_FUZZ_CHECK(present && object.at(key).is_number());
        // A fraction may pass only if nothing is lost: 1.0 read as 1 holds, 1.5 read as 1 aborts.
        // Large integers, which a double may round, pass by the second test.
        LB_FUZZ_CHECK(object.at(key).get<double>() == double(i) || object.at(key).is_number_integer());
    }
    if (lb::json::requireUInt(object, key, u)) {
        LB_FUZZ_CHECK(present && object.at(key).is_number());
        // Only the sign of a float is checked here, and -0.0 passes because it compares equal to
        // 0.
        LB_FUZZ_CHECK(!object.at(key).is_number_float() || object.at(key).get<double>() >= 0);
    }

    std::optional<std::string> os;
    std::optional<bool> ob;
    std::optional<double> od;
    std::optional<int64_t> oi;
    std::optional<uint64_t> ou;
    const bool okString = lb::json::optionalString(object, key, os).ok();
    if (object.is_object() && !present) LB_FUZZ_CHECK(okString && !os);
    if (okString && os) LB_FUZZ_CHECK(*os == object.at(key).get<std::string>());
    if (lb::json::optionalBool(object, key, ob) && ob) LB_FUZZ_CHECK(*ob == object.at(key).get<bool>());
    if (lb::json::optionalDouble(object, key, od) && od) LB_FUZZ_CHECK(!std::isnan(*od));
    // Compared only where both forms accept the key and a value is present; requireInt overwrites
    // i from above.
    if (lb::json::optionalInt(object, key, oi) && oi && lb::json::requireInt(object, key, i)) LB_FUZZ_CHECK(*oi == i);
    if (lb::json::optionalUInt(object, key, ou) && ou && lb::json::requireUInt(object, key, u)) LB_FUZZ_CHECK(*ou == u);
}

void visit(const Json& value, int depth) {
    // Bounds the recursion, and with it the stack: a container at depth 64 is still examined, but
    // the walk goes no deeper.
    if (depth > 64) return;
    if (value.is_string()) LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(value.get_ref<const std::string&>()));
    if (value.is_object()) {
        static const char* const names[] = {"id", "path", "input", "output", "offset", "length", "orientation"};
        for (const char* name : names) readKey(value, name);
        for (const auto& [key, member] : value.items()) {
            LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(key));
            // c_str() ends at the first NUL, so a name with an escaped NUL is looked up by its
            // front part, in `present` and in the helpers alike.
            readKey(value, key.c_str());
            visit(member, depth + 1);
        }
    } else if (value.is_array()) {
        readKey(value, "id");  // not an object: every helper refuses
        for (const auto& element : value) visit(element, depth + 1);
    }
}

}  // namespace

// A refusal must carry a message; a parsed document is walked from its root at depth 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto document = lb::json::parse(lbfuzz::text(data, size));
    if (!document) {
        LB_FUZZ_CHECK(!document.error().message.empty());
        return 0;
    }
    // Text that parses is well-formed UTF-8 as a whole.
    LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(lbfuzz::text(data, size)));
    visit(*document, 0);
    return 0;
}
