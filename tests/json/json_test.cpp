/*
 * Checks lb::json in both directions: the text its writer produces and the values its reader
 * accepts. Writer cases compare exact strings, so key order, escaping and number format are all
 * fixed by them. Reader cases parse a small document first and then pull typed values out of it by
 * key, looking at the success of each call, at some error messages and at what the output variable
 * holds afterwards. Absent and null keys, wrong types and out-of-range integers each have their
 * expected outcome here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

using namespace lb::json;
using lb::Status;

TEST(JsonWriter, NumbersAndEscapes) {
    // Whole doubles carry no decimal point and negative zero loses its sign. One third needs all
    // sixteen digits to read back as the same double.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {30.0, "30"}, {0.1, "0.1"}, {-0.0, "0"}, {0.2317, "0.2317"}, {1e-7, "1e-07"},
        {1.0 / 3, "0.3333333333333333"}, {-2.5, "-2.5"}, {123456789012.0, "123456789012"},
        {1e300, "1e+300"},
    };
    for (auto& c : cases) {
        std::string s;
        ASSERT_TRUE(appendDouble(s, c.value));
        EXPECT_EQ(s, c.text) << c.value;
        // The comparison is exact, without tolerance: the text has to identify the very same
        // double.
        EXPECT_EQ(std::stod(s), c.value == 0 ? 0.0 : c.value);
    }
    std::string s;
    EXPECT_FALSE(appendDouble(s, std::nan("")));
    EXPECT_FALSE(appendDouble(s, std::numeric_limits<double>::infinity()));
    // JSON has no form for NaN or infinity, and a refused number must leave the string as it was,
    // with no partial text.
    EXPECT_EQ(s, "");

    std::string t;
    appendString(t, "a/b\"c\\\n\t\x01é");
    EXPECT_EQ(t, "\"a\\/b\\\"c\\\\\\n\\t\\u0001é\"");
}

TEST(JsonWriter, ObjectsKeepOrderAndLeaveOutAbsentOptionals) {
    Writer w;
    std::optional<std::string> none;
    std::optional<std::string> some = "x/y";
    // `none` is empty, so "err" disappears altogether instead of being written as null.
    w.beginObject().field("ok", true).field("b", 2).field("a", 0.5).field("err", none).field("p", some);
    w.key("list").beginArray().value(1).value(2.0).beginObject().endObject().endArray().endObject();
    EXPECT_EQ(*w.result(), "{\"ok\":true,\"b\":2,\"a\":0.5,\"p\":\"x\\/y\",\"list\":[1,2,{}]}");

    // The chain can go on after a value that has no JSON form; the failure comes out at result().
    Writer bad;
    bad.beginArray().value(std::nan("")).endArray();
    EXPECT_FALSE(bad.result());
}

TEST(JsonReader, TypeRules) {
    auto doc = parse(R"({"s":"t","n":null,"i":-3,"u":7,"f":1.5,"whole":4.0,"b":true,"extra":[1]})");
    ASSERT_TRUE(doc);
    std::string s;
    EXPECT_TRUE(requireString(*doc, "s", s));
    EXPECT_EQ(s, "t");
    Status missing = requireString(*doc, "missing", s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "key \"missing\": missing");
    EXPECT_FALSE(requireString(*doc, "n", s));  // null is absent
    EXPECT_FALSE(requireString(*doc, "i", s));  // wrong type

    int64_t i;
    uint64_t u;
    EXPECT_TRUE(requireInt(*doc, "i", i));
    EXPECT_EQ(i, -3);
    EXPECT_FALSE(requireUInt(*doc, "i", u));  // negative is out of range
    EXPECT_TRUE(requireUInt(*doc, "u", u));
    EXPECT_FALSE(requireInt(*doc, "f", i));   // fraction
    // 4.0 counts as an integer because it has no fraction, while 1.5 above does not.
    EXPECT_TRUE(requireInt(*doc, "whole", i));
    EXPECT_FALSE(requireInt(*doc, "b", i));

    std::optional<std::string> os;
    std::optional<int64_t> oi;
    std::optional<bool> ob;
    // For optional readers null and a missing key are both success with an empty value; a wrong
    // type is still an error.
    EXPECT_TRUE(optionalString(*doc, "n", os));
    EXPECT_FALSE(os);
    EXPECT_TRUE(optionalString(*doc, "nothere", os));
    EXPECT_FALSE(optionalString(*doc, "i", os));
    EXPECT_TRUE(optionalInt(*doc, "i", oi));
    EXPECT_EQ(*oi, -3);
    EXPECT_TRUE(optionalBool(*doc, "b", ob));
    EXPECT_TRUE(*ob);

    EXPECT_FALSE(parse("{\"a\":\"\xff\"}"));  // invalid UTF-8
    EXPECT_FALSE(parse("[1,"));
    // The explicit length 3 keeps the NUL in the view. The two bytes before it already form a
    // complete array, so the refusal comes from the NUL.
    EXPECT_EQ(parse(std::string_view("[]\0[", 3)).error().message, "a NUL byte in the JSON text");
}

TEST(JsonReader, FieldsKeepTheFirstFailure) {
    auto doc = parse(R"({"id":"a","n":"x","m":null})");
    ASSERT_TRUE(doc);
    std::string id;
    int64_t n = 7;
    std::optional<double> m;
    Fields f{*doc};
    // "n" is the first failure and "absent" a second one, yet the status keeps the message about
    // "n". The null "m" is no failure, `id` keeps the value read before, and `n` keeps its initial
    // 7.
    f.require("id", id).optional("m", m).require("n", n).require("absent", id);
    ASSERT_FALSE(f.status);
    EXPECT_EQ(f.status.error().message, "key \"n\": expected an integer");
    EXPECT_EQ(id, "a");
    EXPECT_EQ(n, 7);
    EXPECT_FALSE(m);
}

TEST(JsonReader, ArraysAndNumberLists) {
    auto doc = parse(R"({"items":[1,{}],"boxes":[[0,0.5],[]],"flat":[1,2],"word":"w"})");
    ASSERT_TRUE(doc);
    const Array* items = nullptr;
    EXPECT_TRUE(requireArray(*doc, "items", items));
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->size(), 2u);
    EXPECT_FALSE(isObject((*items)[0]));
    EXPECT_TRUE(isObject((*items)[1]));
    EXPECT_EQ(arrayElements((*items)[1]), nullptr);
    EXPECT_FALSE(requireArray(*doc, "word", items));

    std::vector<std::vector<double>> lists;
    EXPECT_TRUE(optionalNumberLists(*doc, "boxes", lists));
    EXPECT_EQ(lists, (std::vector<std::vector<double>>{{0, 0.5}, {}}));
    // The list still holds the boxes from the call before, so an absent key has to clear it.
    EXPECT_TRUE(optionalNumberLists(*doc, "none", lists));
    EXPECT_TRUE(lists.empty());
    // "flat" holds bare numbers instead of lists, "word" is no array, and "items" mixes a number
    // with an object.
    for (const char* bad : {"flat", "word", "items"}) EXPECT_FALSE(optionalNumberLists(*doc, bad, lists)) << bad;
}

TEST(JsonReader, IdPathLists) {
    // Key order does not matter and the unknown "x" is ignored.
    auto items = decodeIdPathList(R"([{"id":"a","path":"/p","x":1},{"path":"/q","id":"b"}])");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[1].id, "b");
    EXPECT_EQ((*items)[1].path, "/q");
    for (const char* bad : {"{}", "[1]", R"([{"id":"a"}])", R"([{"id":2,"path":"p"}])", "[", ""})
        EXPECT_FALSE(decodeIdPathList(bad)) << bad;
}

// Integers at and beyond the 64-bit ranges: the parser turns the ones beyond into doubles, which
// must not pass for the nearest integer.
TEST(JsonReader, IntegersOutsideSixtyFourBitsAreRefused) {
    // 18446744073709551616 is 2^64, one past the largest unsigned value. 9007199254740992.0 is
    // 2^53, written as a double but whole, so both readers take it.
    struct Case {
        const char* number;
        bool isInt, isUInt;
    } cases[] = {
        {"-9223372036854775808", true, false},  {"-9223372036854775809", false, false},
        {"9223372036854775807", true, true},    {"9223372036854775808", false, true},
        {"18446744073709551615", false, true},  {"18446744073709551616", false, false},
        {"-1e300", false, false},               {"9007199254740992.0", true, true},
        {"9.3e18", false, false},               {"12.0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        auto doc = parse(std::string("{\"n\":") + c.number + "}");
        ASSERT_TRUE(doc);
        int64_t i;
        uint64_t u;
        EXPECT_EQ(bool(requireInt(*doc, "n", i)), c.isInt);
        EXPECT_EQ(bool(requireUInt(*doc, "n", u)), c.isUInt);
    }
}
