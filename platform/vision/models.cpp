#include "vision/models.h"

#include <array>

#include "image/fileio.h"

namespace lb::vision {

namespace {

constexpr std::array<ModelEntry, 7> kModels = {{
    {"yunet", "yunet_n_640_640.onnx", false},
    {"facemesh", "face_landmark.onnx", false},
    {"iris", "iris_landmark.onnx", false},
    {"selfie", "selfie_segmentation_landscape.onnx", true},
    {"yolox", "yolox_nano.onnx", true},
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
    return lb::executableDir() + "/../share/lightbox/models/" + fileName;
}

Precision modelPrecision(const ModelEntry& entry) {
    return entry.bf16Allowed ? defaultPrecision() : Precision::fp32;
}

}  // namespace lb::vision
