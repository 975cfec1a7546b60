/*
 * Checks base64Encode against fixed input and output pairs covering each padding length, and then
 * checks that a long input gives one unbroken text of the right length and letters.
 */
#include "base64.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::vector<uint8_t> in;
        const char* out;
    } cases[] = {
        {bytesOf(""), ""},
        {bytesOf("f"), "Zg=="},
        {bytesOf("fo"), "Zm8="},
        {bytesOf("foo"), "Zm9v"},
        {bytesOf("foob"), "Zm9vYg=="},
        {bytesOf("fooba"), "Zm9vYmE="},
        {bytesOf("foobar"), "Zm9vYmFy"},
        {{0xfb, 0xff, 0xbf}, "+/+/"},  // the two last letters of the standard alphabet, not - and _
        {{0x00, 0x00, 0x00}, "AAAA"},
        {{0xff}, "/w=="},
    };
    for (const auto& c : cases) EXPECT_EQ(tonescan::base64Encode(c.in), c.out);
}

TEST(Base64, LongInputHasNoLineBreaks) {
    std::vector<uint8_t> bytes(4096);
    // The factor 37 is odd, so each run of 256 bytes takes every byte value once.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string text = tonescan::base64Encode(bytes);
    // Each started group of three bytes gives four letters: (4096 + 2) / 3 = 1366 groups, so 5464
    // letters.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

}  // namespace
