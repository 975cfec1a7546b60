#include "image/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace lb {

namespace {

// Closes the descriptor when the scope ends, keeping errno as it was.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
};

void setError(std::string* error, const std::string& path, int err) {
    if (error) *error = "cannot read \xE2\x80\x9C" + path + "\xE2\x80\x9D: " + std::strerror(err);
}

bool readFully(int fd, uint8_t* data, size_t size, uint64_t offset, size_t* got) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return true;
}

bool writeFully(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The process umask without changing it (umask() would race with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

}  // namespace

std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, path, errno);
        return std::nullopt;
    }
    FdCloser closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        setError(error, path, errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        setError(error, path, EISDIR);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t size = static_cast<size_t>(st.st_size);
        bytes.resize(size);
        size_t got = 0;
        if (!readFully(fd, bytes.data(), size, 0, &got)) {
            setError(error, path, errno);
            return std::nullopt;
        }
        bytes.resize(got);
        if (lseek(fd, static_cast<off_t>(got), SEEK_SET) < 0) {
            setError(error, path, errno);
            return std::nullopt;
        }
    }
    // Files that report no size (pipes, /proc) or grew while we read: read on to the end.
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, path, errno);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> readFileRange(const std::string& path, uint64_t offset, uint64_t length) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FdCloser closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    // Never allocate more than the file can hold.
    uint64_t want = length;
    if (S_ISREG(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        want = offset >= size ? 0 : std::min(length, size - offset);
    }
    if (want > static_cast<uint64_t>(std::numeric_limits<size_t>::max() / 2)) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(want));
    size_t got = 0;
    if (!readFully(fd, bytes.data(), bytes.size(), offset, &got)) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

bool writeFileAtomic(const std::string& path, const void* data, size_t size) {
    if (path.empty() || path.back() == '/') return false;
    std::filesystem::path target(path);
    std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    std::string name = target.filename().string();
    // Hidden, in the target folder, so the rename stays on one file system.
    std::string temp = folder + "/." + name + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;

    // mkstemp makes the file private; give it the mode a plain create would (or keep the mode of
    // the file being replaced).
    struct stat old {};
    mode_t mode = (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ? (old.st_mode & 07777)
                                                                           : (0666 & ~currentUmask());
    bool ok = fchmod(fd, mode) == 0;
    ok = ok && writeFully(fd, static_cast<const uint8_t*>(data), size);
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here does not undo the write.
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::optional<std::string> executableDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe.parent_path().string();
}

}  // namespace lb
