// framesift's line reader and UTF-8 handling on an arbitrary input stream.
//
// The stream arrives through a packet socket, so every read returns one packet: the first input
// byte sets the packet size, which puts the read borders at places the fuzzer chooses and
// exercises lines that straddle them.
#include <sys/socket.h>

#include <algorithm>

#include "fuzz_util.h"
#include "stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view stream = lbfuzz::text(data + 1, size - 1);
    // At most 128 packets, so that they all fit in the socket's buffer before the reading starts.
    const size_t packet = std::max<size_t>(1 + data[0] % 64, (stream.size() + 127) / 128);

    // What the lines must be: the stream split at line feeds, one carriage return dropped before
    // each line feed, invalid UTF-8 repaired; a last line without a line feed counts, an empty end
    // does not.
    std::vector<std::string> expected;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = stream.size();
        std::string_view line = stream.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        expected.push_back(std::string(line));
        start = end + 1;
    }

    int fds[2];
    LB_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    for (size_t at = 0; at < stream.size(); at += packet) {
        const size_t n = std::min(packet, stream.size() - at);
        LB_FUZZ_CHECK(send(fds[1], stream.data() + at, n, 0) == ssize_t(n));
    }
    close(fds[1]);  // end of input once the packets are read

    framesift::LineReader reader;
    reader.fd = fds[0];
    size_t count = 0;
    while (const auto line = framesift::readLine(reader)) {
        LB_FUZZ_CHECK(count < expected.size());
        LB_FUZZ_CHECK(*line == framesift::repairUtf8(expected[count]));
        LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(*line) && framesift::isValidUtf8(*line));
        const std::string_view trimmed = framesift::trimLine(*line);
        LB_FUZZ_CHECK(lbfuzz::wellFormedUtf8(trimmed));
        LB_FUZZ_CHECK(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' ' &&
                                          trimmed.front() != '\t' && trimmed.back() != '\r'));
        ++count;
    }
    close(fds[0]);
    LB_FUZZ_CHECK(count == expected.size());

    // Repairing is idempotent and agrees with the validity test.
    const std::string repaired = framesift::repairUtf8(stream);
    LB_FUZZ_CHECK(framesift::isValidUtf8(stream) == lbfuzz::wellFormedUtf8(stream));
    LB_FUZZ_CHECK(framesift::isValidUtf8(repaired) && framesift::repairUtf8(repaired) == repaired);
    if (framesift::isValidUtf8(stream)) LB_FUZZ_CHECK(repaired == stream);
    return 0;
}
