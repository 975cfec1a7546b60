// Whole-file reads and atomic writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lb {

// The domain of a file that cannot be read; the message names the path and the reason.
inline constexpr const char* kReadFailed = "read";

// The most any one read takes (a whole image or model file, or a byte range of one).
constexpr uint64_t kMaxReadBytes = 1ull << 30;
// The most a manifest may hold; a larger one is refused like an unreadable one.
constexpr uint64_t kMaxManifestBytes = 64ull << 20;

// Only regular files are read. FIFOs, sockets, devices, directories and the files of /proc and
// /sys are refused before anything could block or stream without end, and so is a path holding
// a NUL byte (it names no file).

// Failures are kReadFailed errors whose message reads "cannot read “<path>”: <reason>", except a
// buffer that cannot be had, which is the out-of-memory error.

// A read-only descriptor of the regular file at `path`, which the caller closes.
Result<int> openInputFile(const std::string& path);

// The whole file. A file larger than maxBytes is refused.
Result<std::vector<uint8_t>> readWholeFile(const std::string& path, uint64_t maxBytes = kMaxReadBytes);

// Up to `length` bytes from `offset`. Refused when the bytes to read exceed kMaxReadBytes.
Result<std::vector<uint8_t>> readFileRange(const std::string& path, uint64_t offset, uint64_t length);

// Writes the data to an unnamed file in the folder of `path` (O_TMPFILE; where the file system
// has none, a hidden ".lbtmp-XXXXXX" file), flushes it and renames it over `path`. The folder must
// exist. On failure nothing is left behind and an existing file is untouched. An existing `path`
// that is neither a regular file nor a symbolic link (a device, FIFO, socket or folder) is
// refused; a symbolic link is replaced by the new file, never written through. The first write
// into a folder removes this user's ".lbtmp-" files there that are older than kStaleTempSeconds
// (left by a killed run).
bool writeFileAtomic(const std::string& path, const void* data, size_t size);
constexpr int kStaleTempSeconds = 600;

// Creates the folder and its parents (like mkdir -p); true when it exists afterwards.
bool makeDirectories(const std::string& path);

bool fileExists(const std::string& path);

// Folder that holds the running executable (from /proc/self/exe), or nothing when the link cannot
// be read: the tools find their data relative to it, so there is no fallback.
std::optional<std::string> executableDir();

}  // namespace lb
