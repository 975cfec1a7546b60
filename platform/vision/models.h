// Where the installed vision models live: <executable dir>/../share/lightbox/models, the same
// shape in the build tree (build/bin, build/share/lightbox/models) and in an install.
#pragma once

#include <string>

namespace lb::vision {

// Full path of an installed model file (it may not exist).
std::string modelPath(const std::string& fileName);

}  // namespace lb::vision
