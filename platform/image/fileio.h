// Whole-file reads and atomic writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lb {

// The whole file, or none (with a short description in *error when given).
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, std::string* error = nullptr);

// Up to `length` bytes from `offset`; none when the file cannot be opened or read.
std::optional<std::vector<uint8_t>> readFileRange(const std::string& path, uint64_t offset, uint64_t length);

// Writes to a temporary file beside `path`, flushes it and renames it over `path`. The folder must
// exist. On failure nothing is left behind and an existing file is untouched.
bool writeFileAtomic(const std::string& path, const void* data, size_t size);

// Creates the folder and its parents (like mkdir -p); true when it exists afterwards.
bool makeDirectories(const std::string& path);

bool fileExists(const std::string& path);

// Folder that holds the running executable (from /proc/self/exe), or nothing when the link cannot
// be read: the tools find their data relative to it, so there is no fallback.
std::optional<std::string> executableDir();

}  // namespace lb
