// The one way a tool's answer reaches standard output. A write, flush or close that fails (a
// full disk behind a redirect, a closed descriptor, a reader gone) is a lost answer: the tool
// must end with a failure status instead of reporting success.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lb {

namespace detail {
inline Error lostAnswer(const char* step, int error) {
    return Error{kOutputLost, std::string("standard output: ") + step + " failed: " + std::strerror(error)};
}
}  // namespace detail

// Writes every byte of `text` and flushes, so the caller sees it at once. The error keeps errno
// (EPIPE when the reader is gone) in its message.
inline Status writeStdout(std::string_view text) {
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return detail::lostAnswer("write", errno);
    if (std::fflush(stdout) != 0) return detail::lostAnswer("flush", errno);
    return {};
}

// Ends standard output at the end of a run: the last chance to learn that buffered bytes were lost.
// Nothing may be written to standard output afterwards.
inline Status closeStdout() {
    errno = 0;
    if (std::fclose(stdout) != 0) return detail::lostAnswer("close", errno);
    return {};
}

// Both: the whole answer of a one-shot tool.
inline Status writeAnswer(std::string_view text) {
    if (Status written = writeStdout(text); !written) return written;
    return closeStdout();
}

}  // namespace lb
