#include "vision/models.h"

#include "image/fileio.h"

namespace lb::vision {

std::string modelPath(const std::string& fileName) {
    return lb::executableDir() + "/../share/lightbox/models/" + fileName;
}

}  // namespace lb::vision
