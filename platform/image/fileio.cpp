#include "image/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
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

Error readError(const std::string& path, const std::string& reason) {
    return Error{kReadFailed, "cannot read \xE2\x80\x9C" + path + "\xE2\x80\x9D: " + reason};
}

Error readError(const std::string& path, int err) { return readError(path, std::strerror(err)); }

bool onPseudoFileSystem(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

// Why a file of this mode is not read, or none for a regular file.
const char* refusal(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    return "not a regular file";
}

// A read-only descriptor of the regular file at `path` and its size. The mode is checked before
// the open (opening a FIFO would wait for a writer, opening a device can act on it), the open
// does not wait, and the descriptor is checked again in case the path changed in between.
struct OpenFile {
    int fd = -1;
    uint64_t size = 0;
};

Result<OpenFile> openRegularFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) return readError(path, ENOENT);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return readError(path, errno);
    if (const char* why = refusal(st.st_mode)) return readError(path, why);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return readError(path, errno);
    const char* why = fstat(fd, &st) != 0 ? std::strerror(errno) : refusal(st.st_mode);
    if (!why && onPseudoFileSystem(fd)) why = "not a regular file";
    if (why) {
        Error error = readError(path, why);
        close(fd);
        return error;
    }
    return OpenFile{fd, static_cast<uint64_t>(st.st_size)};
}

// A buffer of `size` bytes, or the out-of-memory error.
Result<std::vector<uint8_t>> makeBuffer(size_t size) {
    try {
        return std::vector<uint8_t>(size);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

std::string sizeText(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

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

// Temporary names: short, so that they fit whatever the length of the output's own name, and
// recognisable, so that a later run can remove what a killed one left.
const char kTempPrefix[] = ".lbtmp-";
constexpr size_t kTempRandomChars = 6;

bool isTempName(const char* name) {
    const size_t prefix = sizeof kTempPrefix - 1;
    if (std::strncmp(name, kTempPrefix, prefix) != 0 || std::strlen(name) != prefix + kTempRandomChars) return false;
    for (size_t i = prefix; i < prefix + kTempRandomChars; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

std::string randomTempName(const std::string& folder) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[kTempRandomChars] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
    }
    std::string name = folder + "/" + kTempPrefix;
    for (uint8_t b : bytes) name += letters[b % (sizeof letters - 1)];
    return name;
}

// Removes this user's temporary files in the folder that no write can still be using: a writer
// touches its file with every write and renames it within moments of the last one. Done once per
// folder and process.
void removeStaleTemps(const std::string& folder) {
    static std::mutex lock;
    static std::set<std::string> swept;
    {
        std::lock_guard guard(lock);
        if (!swept.insert(folder).second) return;
    }
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    const time_t cutoff = time(nullptr) - kStaleTempSeconds;
    while (dirent* entry = readdir(dir)) {
        if (!isTempName(entry->d_name)) continue;
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime < cutoff) unlinkat(dirFd, entry->d_name, 0);
    }
    closedir(dir);
}

// Gives the complete unnamed file a temporary name in its folder (then renamed over the output).
bool linkUnnamed(int fd, const std::string& folder, std::string* temp) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 8; ++attempt) {
        *temp = randomTempName(folder);
        // AT_EMPTY_PATH needs a capability; the /proc link works for everyone where /proc is mounted.
        if (linkat(fd, "", AT_FDCWD, temp->c_str(), AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Writes, flushes and closes the descriptor; false (closed all the same) on any failure.
bool writeAndClose(int fd, const void* data, size_t size, mode_t mode) {
    bool ok = fchmod(fd, mode) == 0;
    ok = ok && writeFully(fd, static_cast<const uint8_t*>(data), size);
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace

Result<int> openInputFile(const std::string& path) {
    auto file = openRegularFile(path);
    if (!file) return std::move(file).error();
    return file->fd;
}

Result<std::vector<uint8_t>> readWholeFile(const std::string& path, uint64_t maxBytes) {
    auto file = openRegularFile(path);
    if (!file) return std::move(file).error();
    FdCloser closer{file->fd};
    const uint64_t size = file->size;
    const auto tooLarge = [&] { return readError(path, "larger than " + sizeText(maxBytes)); };
    if (size > maxBytes) return tooLarge();
    auto bytes = makeBuffer(static_cast<size_t>(size));
    if (!bytes) return bytes;
    size_t got = 0;
    if (!readFully(file->fd, bytes->data(), bytes->size(), 0, &got)) return readError(path, errno);
    bytes->resize(got);
    if (got < size) return bytes;  // shrank while we read
    // Grew while we read: read on to the end, within the bound.
    uint8_t chunk[65536];
    for (uint64_t at = got;;) {
        ssize_t n = pread(file->fd, chunk, sizeof chunk, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return readError(path, errno);
        }
        if (n == 0) break;
        at += static_cast<uint64_t>(n);
        if (at > maxBytes) return tooLarge();
        try {
            bytes->insert(bytes->end(), chunk, chunk + n);
        } catch (const std::bad_alloc&) {
            return outOfMemory();
        }
    }
    return bytes;
}

Result<std::vector<uint8_t>> readFileRange(const std::string& path, uint64_t offset, uint64_t length) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return readError(path, EINVAL);
    auto file = openRegularFile(path);
    if (!file) return std::move(file).error();
    FdCloser closer{file->fd};
    // Never allocate more than the file holds, nor more than any read may take.
    const uint64_t want = offset >= file->size ? 0 : std::min(length, file->size - offset);
    if (want > kMaxReadBytes) return readError(path, "range larger than " + sizeText(kMaxReadBytes));
    auto bytes = makeBuffer(static_cast<size_t>(want));
    if (!bytes) return bytes;
    size_t got = 0;
    if (!readFully(file->fd, bytes->data(), bytes->size(), offset, &got)) return readError(path, errno);
    bytes->resize(got);
    return bytes;
}

bool writeFileAtomic(const std::string& path, const void* data, size_t size) {
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return false;
    std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";

    // Only a regular file (or a link, which is replaced) may be written over: renaming over a
    // device or FIFO would replace it, and the caller's path never meant one.
    struct stat old {};
    const bool exists = lstat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return false;
    // The new file keeps the mode of the file it replaces, else gets the one a plain create would.
    const bool keepMode = exists && S_ISREG(old.st_mode);
    removeStaleTemps(folder);

    std::string temp;
    bool named = false;
    // Unnamed until complete, so a killed run leaves nothing in the folder.
    const int unnamed = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        FdCloser closer{unnamed};
        bool ok = (!keepMode || fchmod(unnamed, old.st_mode & 07777) == 0) &&
                  writeFully(unnamed, static_cast<const uint8_t*>(data), size) && fsync(unnamed) == 0;
        if (ok && linkUnnamed(unnamed, folder, &temp)) {
            named = true;
        } else if (!ok) {
            return false;  // a write error (a full disk) would fail the named file alike
        }
    }
    if (!named) {
        // No unnamed files on this file system (or no way to link one): a hidden named file.
        temp = folder + "/" + kTempPrefix + std::string(kTempRandomChars, 'X');
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return false;
        // mkstemp makes the file private.
        if (!writeAndClose(fd, data, size, keepMode ? old.st_mode & 07777 : 0666 & ~currentUmask())) {
            unlink(temp.c_str());
            return false;
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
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
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0;
}

std::optional<std::string> executableDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe.parent_path().string();
}

}  // namespace lb
