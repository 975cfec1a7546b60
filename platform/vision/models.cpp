#include "vision/models.h"

#include "image/fileio.h"

namespace lb::vision {

std::string modelPath(const std::string& fileName) {
    // Without the executable's own folder there is no model folder: an empty path opens nothing.
    const std::optional<std::string> dir = lb::executableDir();
    if (!dir) return {};
    return *dir + "/../share/lightbox/models/" + fileName;
}

}  // namespace lb::vision
