// Allocation failure as an error value: a step that runs out of memory ends with the
// out-of-memory error, which travels up to `main` like any other, instead of an exception that
// aborts the process from whichever thread failed to allocate.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include <opencv2/core.hpp>

#include "base/result.h"

namespace lb {

// OpenCV reports a failed allocation as its own exception (code StsNoMem); inside its parallel
// loops a std::bad_alloc comes back re-raised with the original's text.
inline bool isOutOfMemory(const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem || std::strstr(e.what(), "bad_alloc") != nullptr ||
           std::strstr(e.what(), "Insufficient memory") != nullptr;
}

// A thread that could not be started: its stack is memory the process could not have. TBB (under
// OpenCV's parallel loops) reports it as a plain runtime_error naming pthread_create.
inline bool isThreadShortage(const std::runtime_error& e) {
    if (auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code() == std::errc::resource_unavailable_try_again;
    return std::strstr(e.what(), "pthread_create") != nullptr;
}

// Runs one step; a failed allocation in it (ours or OpenCV's, memory or a thread) becomes the
// out-of-memory error instead of escaping as an exception. `step` returns a Result of its own.
template <class F>
auto guardMemory(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const cv::Exception& e) {
        if (isOutOfMemory(e)) return outOfMemory();
        throw;
    } catch (const std::runtime_error& e) {
        if (isThreadShortage(e)) return outOfMemory();
        throw;
    }
}


// A bound a tool chose for its own allocation pattern (framesift: one arena), which the network
// runner's default for its thread pool leaves alone.
inline std::atomic<int>& chosenMallocArenas() {
    static std::atomic<int> arenas{0};
    return arenas;
}
inline void chooseMallocArenas(int arenas) {
    chosenMallocArenas() = arenas;
    mallopt(M_ARENA_MAX, arenas);
}

// glibc gives each thread that allocates an arena of its own, with 64 MB of address space
// reserved; under OpenCV's pool of one thread per core that reservation alone comes to about a
// gigabyte, so an address-space limit would be reached long before the memory in use. Two arenas
// shared by all threads keep the reservation small (one cutout-alpha run: 2.1 -> 1.3 GB of address
// space, the same resident set and time). A tool whose main thread and a helper allocate at the
// same time asks for three (see prepareMemory).
inline void shareMallocArenas(int arenas = 2) { chooseMallocArenas(arenas); }

// Whether the process runs under a bound on its address space (RLIMIT_AS).
inline bool addressSpaceBounded() {
    struct rlimit limit;
    return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

// OpenCV's thread pool starts its threads on first use, some of them from its own threads; one
// that cannot be started there (no memory left for its stack) ends the process from a thread no
// caller can catch. Started up front, while memory is plentiful, they are all there when the work
// needs them. Each chunk waits (up to a shared deadline) until every chunk has begun, so that
// every thread of the pool takes one.
inline void startThreadPool() {
    const int threads = cv::getNumThreads();
    if (threads <= 1) return;
    std::atomic<int> begun{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    try {
        cv::parallel_for_(
            cv::Range(0, threads),
            [&](const cv::Range& r) {
                begun += r.end - r.start;
                while (begun.load() < threads && std::chrono::steady_clock::now() < deadline) {
                }
            },
            threads);
    } catch (const std::exception&) {
        // Fewer threads than cores: the work runs on those there are.
    }
}

// Both, at the start of a one-shot tool's main (before any thread starts: glibc fixes its bound on
// arenas when the first thread allocates).
inline void prepareMemory(int arenas = 2) {
    shareMallocArenas(arenas);
    startThreadPool();
}

// For code that reads OpenCV's failures as "no result": running out of memory is not one of them,
// so it goes on up as std::bad_alloc to the caller's guard.
inline void rethrowOutOfMemory(const cv::Exception& e) {
    if (isOutOfMemory(e)) throw std::bad_alloc();
}

}  // namespace lb
