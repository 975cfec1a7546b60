#include "vision/models.h"

#include "image/fileio.h"

namespace lb::vision {

std::optional<ModelEntry> modelEntry(const std::string& name) {
    const ModelEntry* row = findModel(name);
    if (!row) return std::nullopt;
    return *row;
}

std::string modelPath(const std::string& fileName) {
    // Without the executable's own folder there is no model folder: an empty path opens nothing.
    const std::optional<std::string> dir = lb::executableDir();
    if (!dir) return {};
    return *dir + "/../share/lightbox/models/" + fileName;
}

Precision modelPrecision(const ModelEntry& entry) {
    return entry.bf16Allowed ? defaultPrecision() : Precision::fp32;
}

}  // namespace lb::vision
