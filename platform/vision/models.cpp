#include "vision/models.h"

#include <unistd.h>

#include <climits>

namespace lb::vision {

namespace {

// Folder of the running executable, from /proc/self/exe ("" when it cannot be read).
std::string runningExecutableDir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

}  // namespace

std::string modelPath(const std::string& fileName) {
    return runningExecutableDir() + "/../share/lightbox/models/" + fileName;
}

}  // namespace lb::vision
