// Allocation failure as an error value: a step that runs out of memory ends with the
// out-of-memory error, which travels up to `main` like any other, instead of an exception that
// aborts the process from whichever thread failed to allocate.
#pragma once

#include <malloc.h>

#include <cstring>
#include <new>

#include <opencv2/core.hpp>

#include "base/result.h"

namespace lb {

inline Error outOfMemory() { return Error{kOutOfMemory, "out of memory"}; }

// OpenCV reports a failed allocation as its own exception (code StsNoMem); inside its parallel
// loops a std::bad_alloc comes back re-raised with the original's text.
inline bool isOutOfMemory(const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem || std::strstr(e.what(), "bad_alloc") != nullptr ||
           std::strstr(e.what(), "Insufficient memory") != nullptr;
}

// Runs one step; a failed allocation in it (ours or OpenCV's) becomes the out-of-memory error
// instead of escaping as an exception. `step` returns a Result of its own.
template <class F>
auto guardMemory(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const cv::Exception& e) {
        if (isOutOfMemory(e)) return outOfMemory();
        throw;
    }
}

// glibc gives each thread that allocates an arena of its own, with 64 MB of address space
// reserved; under OpenCV's pool of one thread per core that reservation alone comes to about a
// gigabyte, so an address-space limit would be reached long before the memory in use. Two arenas
// shared by all threads keep the reservation small (one cutout-alpha run: 2.1 -> 1.3 GB of address
// space, the same resident set and time).
inline void shareMallocArenas() { mallopt(M_ARENA_MAX, 2); }

// For code that reads OpenCV's failures as "no result": running out of memory is not one of them,
// so it goes on up as std::bad_alloc to the caller's guard.
inline void rethrowOutOfMemory(const cv::Exception& e) {
    if (isOutOfMemory(e)) throw std::bad_alloc();
}

}  // namespace lb
