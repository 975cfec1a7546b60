#include "vision/models.h"

#include <array>

#include "image/fileio.h"

namespace lb::vision {

namespace {

constexpr std::array<ModelEntry, 7> kModels = {{
    {"yunet", "yunet_n_640_640.onnx", false},
    {"facemesh", "face_landmark.onnx", false},
    {"iris", "iris_landmark.onnx", false},
    // In bf16 a person box of the sample photos moved to IoU 0.973 and a selfie mask to IoU 0.86
    // against fp32, and both nets are too small for bf16 to save time: they stay fp32 as well.
    {"selfie", "selfie_segmentation_landscape.onnx", false},
    {"yolox", "yolox_nano.onnx", false},
    {"isnet", "isnet_general.onnx", true},
    {"isnet640", "isnet_general_640.onnx", true},
}};

}  // namespace

std::optional<ModelEntry> modelEntry(const std::string& name) {
    for (const ModelEntry& e : kModels)
        if (name == e.name) return e;
    return std::nullopt;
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
