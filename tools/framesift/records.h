// The request and answer records that cross framesift's standard input and output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framesift {

// One request: an image file and, optionally, the byte range of a preview stored inside it.
struct InputItem {
    std::string id;
    std::string path;
    std::optional<uint64_t> offset;      // byte offset of the embedded preview
    std::optional<int64_t> length;       // its byte length; too short a range is not used
    std::optional<int64_t> orientation;  // EXIF code the caller knows for the picture
};

// One answer; the keys are written in this order.
struct OutputItem {
    std::string id;
    int64_t width = 0;  // upright preview size, 0 when there is no preview
    int64_t height = 0;
    bool hasFace = false;
    std::string anchorKind;  // "eye", "subject", "salient" or "center"
    double eyeX = 0;         // anchor, top-left origin, 4 decimals
    double eyeY = 0;
    double ear = 0;  // eye aspect ratio, 3 decimals
    bool eyeClosed = false;
    double sharpness = 0;
    std::string dHash;  // 16 lower-case hex digits
};

// A JSON array of requests. None when the text is not an array or any element is not a valid
// request: one bad element fails the whole batch.
std::optional<std::vector<InputItem>> decodeInputItems(std::string_view text);

// The compact JSON array of answers; none when a value cannot be written (a non-finite number).
std::optional<std::string> encodeOutputItems(const std::vector<OutputItem>& items);

}  // namespace framesift
