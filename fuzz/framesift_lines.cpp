// framesift's line reader and UTF-8 handling on an arbitrary input stream.
//
// The stream is read in 64 KiB chunks; the first two input bytes place the chunk border inside
// the rest of the input, behind a padding line, so lines that straddle it are exercised.
#include "fuzz_util.h"
#include "stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t shift = (size_t(data[0]) | size_t(data[1]) << 8) % (size - 1);
    data += 2;
    size -= 2;
    std::string stream(65536 - 1 - shift, 'a');
    stream.push_back('\n');
    stream.append(lbfuzz::text(data, size));

    // What the lines must be: the stream split at line feeds, one carriage return dropped before
    // each, invalid UTF-8 repaired; a last line without a line feed counts, an empty end does not.
    std::vector<std::string> expected;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = stream.size();
        std::string_view line(stream.data() + start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        expected.push_back(std::string(line));
        start = end + 1;
    }

    framesift::LineReader reader;
    reader.fd = open(lbfuzz::memoryFile(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()).c_str(),
                     O_RDONLY | O_CLOEXEC);
    LB_FUZZ_CHECK(reader.fd >= 0);
    size_t count = 0;
    while (const auto line = framesift::readLine(reader)) {
        LB_FUZZ_CHECK(count < expected.size());
        LB_FUZZ_CHECK(*line == framesift::repairUtf8(expected[count]));
        LB_FUZZ_CHECK(line->find('\n') == std::string::npos);
        LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(*line) && framesift::isValidUtf8(*line));
        const std::string_view trimmed = framesift::trimLine(*line);
        LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(trimmed));
        LB_FUZZ_CHECK(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' ' &&
                                          trimmed.front() != '\t' && trimmed.back() != '\r'));
        ++count;
    }
    LB_FUZZ_CHECK(count == expected.size());
    close(reader.fd);

    // Repairing is idempotent and agrees with the validity test.
    const std::string_view raw = lbfuzz::text(data, size);
    const std::string repaired = framesift::repairUtf8(raw);
    LB_FUZZ_CHECK(framesift::isValidUtf8(raw) == lbfuzz::wellFormedUtf8(raw));
    LB_FUZZ_CHECK(framesift::isValidUtf8(repaired) && framesift::repairUtf8(repaired) == repaired);
    if (framesift::isValidUtf8(raw)) LB_FUZZ_CHECK(repaired == raw);
    return 0;
}
