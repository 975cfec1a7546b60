// The network runner against OpenCV's DNN module on the same input tensors, per installed network,
// on real photos: in fp32 the raw outputs agree within 1e-4 (of the output's range where it exceeds
// -1..1: the mesh's pixel coordinates, YOLOX's box terms); in the default precision (bf16 on a
// CPU that has it) what the requests make of them agrees: masks by IoU, boxes by IoU, points
// within a share of the face width.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>

#include <onnx/onnx_pb.h>

#include "net_reference.h"
#include "samples.h"
#include "testutil/testutil.h"
#include "vision/decode.h"
#include "vision/humans.h"
#include "vision/models.h"
#include "vision/net_runner.h"

using namespace nettest;
using lb::vision::Precision;

namespace {

constexpr double kFp32Limit = 1e-4;
constexpr double kMaskIoU = 0.995;
constexpr double kBoxIoU = 0.98;
constexpr double kPointShareOfFace = 0.005;
constexpr float kFaceThreshold = 0.82f;
// Detections this far from the threshold may fall either side of it in another precision.
constexpr float kScoreSlack = 0.05f;

const char* name(Precision p) { return p == Precision::bf16 ? "bf16" : "fp32"; }

// The runner's net for a model file and precision, loaded once per test process.
lb::vision::Network* runnerNet(const std::string& model, Precision precision) {
    static std::map<std::pair<std::string, Precision>, std::shared_ptr<lb::vision::Network>> nets;
    auto key = std::make_pair(model, precision);
    auto found = nets.find(key);
    if (found == nets.end()) {
        auto loaded = lb::vision::loadNetwork(lb::vision::modelPath(model), {}, precision);
        std::shared_ptr<lb::vision::Network> net;
        if (auto* ok = std::get_if<std::shared_ptr<lb::vision::Network>>(&loaded)) net = *ok;
        else ADD_FAILURE() << std::get<lb::vision::NetError>(loaded).message;
        found = nets.emplace(key, net).first;
    }
    return found->second.get();
}

std::optional<std::vector<Blob>> runnerOutputs(const std::string& model, Precision precision,
                                               const std::string& inputName, const Blob& input,
                                               const std::vector<std::string>& outputs) {
    lb::vision::Network* net = runnerNet(model, precision);
    if (net == nullptr) return std::nullopt;
    lb::vision::Tensor t;
    t.shape.assign(input.shape.begin(), input.shape.end());
    t.data = input.values;
    auto ran = lb::vision::runNetwork(*net, {{inputName, t}}, outputs);
    if (auto* err = std::get_if<lb::vision::NetError>(&ran)) {
        ADD_FAILURE() << model << ": " << err->message;
        return std::nullopt;
    }
    std::vector<Blob> out;
    for (const lb::vision::Tensor& r : std::get<std::vector<lb::vision::Tensor>>(ran)) {
        Blob b;
        b.shape.assign(r.shape.begin(), r.shape.end());
        b.values = r.data;
        out.push_back(std::move(b));
    }
    return out;
}

// One input through the reference, the runner forced to fp32 and the runner in the precision the
// requests run the model in (bf16 where the CPU has it, unless the model table keeps the net at
// fp32). The fp32 outputs are checked here. `model` is the table's logical name.
struct Outputs {
    std::vector<Blob> reference, fp32, fast;
    Precision fastPrecision = Precision::fp32;
};

std::optional<Outputs> runAll(const std::string& modelName, const std::string& inputName, const Blob& input,
                              const std::vector<std::string>& outputs) {
    Outputs o;
    const std::optional<lb::vision::ModelEntry> entry = lb::vision::modelEntry(modelName);
    if (!entry) {
        ADD_FAILURE() << "no model " << modelName << " in the table";
        return std::nullopt;
    }
    const std::string model = entry->file;
    auto ref = referenceOutputs(model, input, outputs);
    if (!ref) {
        ADD_FAILURE() << "the reference cannot run " << model;
        return std::nullopt;
    }
    auto fp32 = runnerOutputs(model, Precision::fp32, inputName, input, outputs);
    o.fastPrecision = lb::vision::modelPrecision(*entry);
    auto fast = runnerOutputs(model, o.fastPrecision, inputName, input, outputs);
    if (!fp32 || !fast) return std::nullopt;
    o.fastPrecision = lb::vision::networkPrecision(*runnerNet(model, o.fastPrecision));
    o.reference = std::move(*ref);
    o.fp32 = std::move(*fp32);
    o.fast = std::move(*fast);
    EXPECT_EQ(o.fp32.size(), outputs.size());
    EXPECT_EQ(o.fast.size(), outputs.size());
    if (o.fp32.size() != outputs.size() || o.fast.size() != outputs.size()) return std::nullopt;
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(o.fp32[i].values.size(), o.reference[i].values.size()) << model << " " << outputs[i];
        EXPECT_LE(maxScaledDiff(o.fp32[i], o.reference[i]), kFp32Limit)
            << model << " " << outputs[i] << " in fp32 (max abs diff " << maxAbsDiff(o.fp32[i], o.reference[i]) << ")";
        EXPECT_EQ(o.fast[i].values.size(), o.reference[i].values.size()) << model << " " << outputs[i];
    }
    testing::Test::RecordProperty("precision", name(o.fastPrecision));
    std::printf("%s ran in %s; fp32 forced against the reference, max abs (scaled) diff:", model.c_str(),
                name(o.fastPrecision));
    for (size_t i = 0; i < outputs.size(); ++i)
        std::printf(" %.2g (%.2g)", maxAbsDiff(o.fp32[i], o.reference[i]), maxScaledDiff(o.fp32[i], o.reference[i]));
    std::printf("\n");
    return o;
}

// The measure behind a check, printed for the record of which net agrees how well in which precision.
void note(const std::string& what, double value, Precision p) { std::printf("  %s in %s: %.5f\n", what.c_str(), name(p), value); }

std::string caseName(const std::string& photo) {
    std::string n = photo.substr(photo.rfind('/') + 1);
    n = n.substr(0, n.find('.'));
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// ---- YuNet, shared by the face, mesh and iris cases ----

const std::vector<std::string> kYuNetOutputs = {"cls_8",  "cls_16",  "cls_32",  "obj_8", "obj_16", "obj_32",
                                                "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};

std::vector<lb::vision::PixelFace> facesOf(std::vector<Blob> outputs, const Blob& input, float threshold) {
    std::vector<cv::Mat> mats;
    for (Blob& b : outputs) mats.push_back(asMat(b));
    return lb::vision::decodeYuNet(mats, cv::Size(input.shape[3], input.shape[2]), threshold);
}

// The largest face the reference finds, in image pixels.
std::optional<lb::vision::PixelFace> referenceFace(const lb::Rgba8& photo) {
    Letterboxed in = letterboxInput(photo, 640, 0, 32, 0);
    auto out = referenceOutputs(lb::vision::modelEntry("yunet")->file, in.input, kYuNetOutputs);
    if (!out) return std::nullopt;
    std::vector<lb::vision::PixelFace> faces = facesOf(*out, in.input, kFaceThreshold);
    if (faces.empty()) return std::nullopt;
    auto best = std::max_element(faces.begin(), faces.end(),
                                 [](const auto& a, const auto& b) { return a.box.area() < b.box.area(); });
    lb::vision::PixelFace f = *best;
    const float inv = float(1 / in.scale);
    f.box = cv::Rect2f(f.box.x * inv, f.box.y * inv, f.box.width * inv, f.box.height * inv);
    for (cv::Point2f& p : f.keypoints) p *= inv;
    return f;
}

// Largest distance between corresponding (x, y) points of two n x stride point lists, in the
// units of the values.
double largestPointMove(const Blob& a, const Blob& b, size_t points, size_t stride) {
    double worst = 0;
    for (size_t i = 0; i < points && (i * stride + 1) < a.values.size() && (i * stride + 1) < b.values.size(); ++i)
        worst = std::max(worst, std::hypot(double(a.values[i * stride]) - b.values[i * stride],
                                           double(a.values[i * stride + 1]) - b.values[i * stride + 1]));
    return worst;
}

}  // namespace

// ---- IS-Net at both detail levels ----

using IsNetCase = std::tuple<int, const char*>;
class IsNetAgrees : public testing::TestWithParam<IsNetCase> {};

TEST_P(IsNetAgrees, MaskMatchesTheReference) {
    const auto [size, photoName] = GetParam();
    const lb::Rgba8 photo = visiontest::sample(photoName);
    ASSERT_FALSE(photo.empty()) << photoName;
    const std::string model = size == 1024 ? "isnet" : "isnet640";
    auto o = runAll(model, "input", isnetInput(photo, size), {"output"});
    ASSERT_TRUE(o);
    note("mask IoU at 0.5", maskIoU(o->fast[0], o->reference[0], 0.5f), o->fastPrecision);
    EXPECT_GE(maskIoU(o->fast[0], o->reference[0], 0.5f), kMaskIoU) << name(o->fastPrecision);
}

INSTANTIATE_TEST_SUITE_P(Photos, IsNetAgrees,
                         testing::Combine(testing::Values(1024, 640),
                                          testing::Values("opencv/messi5.jpg", "skimage/astronaut.png",
                                                          "skimage/coffee.png")),
                         [](const auto& info) {
                             return caseName(std::get<1>(info.param)) + "_" + std::to_string(std::get<0>(info.param));
                         });

// The fast look runs the 1024 file at 640 with its baked Resize sizes scaled: the same net as the
// installed 640 file (the same weights, its sizes rewritten at install), so the same mask (to
// rounding: the loaded net's convolutions keep the paths their 1024 plan chose, Winograd's or
// oneDNN's, where the 640 file plans its own). A pass at the declared 1024 before and after keeps
// its own sizes.
TEST(IsNetSizes, The1024FileAt640IsThe640File) {
    const lb::Rgba8 photo = visiontest::sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    auto loaded = lb::vision::loadNetwork(lb::vision::modelPath(lb::vision::modelEntry("isnet")->file), {}, Precision::fp32);
    auto* net = std::get_if<std::shared_ptr<lb::vision::Network>>(&loaded);
    ASSERT_NE(net, nullptr);
    auto run = [&](int size) -> std::vector<float> {
        const Blob in = isnetInput(photo, size);
        lb::vision::Tensor t{{in.shape.begin(), in.shape.end()}, in.values};
        auto ran = lb::vision::runNetwork(**net, {{"input", t}}, {"output"});
        if (auto* err = std::get_if<lb::vision::NetError>(&ran)) {
            ADD_FAILURE() << err->message;
            return {};
        }
        return std::get<std::vector<lb::vision::Tensor>>(ran).at(0).data;
    };
    const std::vector<float> before = run(1024);
    lb::vision::scaleBakedSizes(**net);
    const std::vector<float> at640 = run(640);
    const std::vector<float> after = run(1024);
    auto own640 = runnerOutputs(lb::vision::modelEntry("isnet640")->file, Precision::fp32, "input", isnetInput(photo, 640),
                                {"output"});
    ASSERT_TRUE(own640);
    ASSERT_EQ(at640.size(), own640->at(0).values.size());
    double worst = 0;
    for (size_t i = 0; i < at640.size(); ++i) worst = std::max(worst, std::abs(double(at640[i]) - own640->at(0).values[i]));
    // 2e-5: the 1024 plan runs the 16x16 stage by Winograd's method (full tiles), so the loaded
    // net's 10x10 stage at 640 keeps it too, where the 640 file's plan has oneDNN (1.02e-5 apart).
    EXPECT_LE(worst, 2e-5);
    EXPECT_EQ(before, after);
}

// ---- faces, face mesh and iris on the face photos ----

// A test on one sample photo (a missing one fails, naming the package to install).
class OnPhoto : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        photo = visiontest::sample(GetParam());
        ASSERT_FALSE(photo.empty()) << GetParam();
    }
    lb::Rgba8 photo;
};

class FaceNetsAgree : public OnPhoto {};

TEST_P(FaceNetsAgree, YuNetBoxesAndKeypoints) {
    const Letterboxed in = letterboxInput(photo, 640, 0, 32, 0);
    auto o = runAll("yunet", "input", in.input, kYuNetOutputs);
    ASSERT_TRUE(o);
    const auto ref = facesOf(o->reference, in.input, kFaceThreshold - kScoreSlack);
    const auto fast = facesOf(o->fast, in.input, kFaceThreshold - kScoreSlack);
    size_t clear = 0;
    for (const auto& r : ref) {
        if (r.score < kFaceThreshold + kScoreSlack) continue;
        ++clear;
        const lb::vision::PixelFace* match = nullptr;
        for (const auto& f : fast)
            if (!match || boxIoU(f.box, r.box) > boxIoU(match->box, r.box)) match = &f;
        ASSERT_NE(match, nullptr) << "a face the reference finds is missing in " << name(o->fastPrecision);
        note("face box IoU", boxIoU(match->box, r.box), o->fastPrecision);
        EXPECT_GE(boxIoU(match->box, r.box), kBoxIoU) << name(o->fastPrecision);
        double worst = 0;
        for (size_t k = 0; k < r.keypoints.size(); ++k) worst = std::max(worst, cv::norm(match->keypoints[k] - r.keypoints[k]));
        note("largest keypoint move / face width", worst / r.box.width, o->fastPrecision);
        for (size_t k = 0; k < r.keypoints.size(); ++k)
            EXPECT_LE(cv::norm(match->keypoints[k] - r.keypoints[k]), kPointShareOfFace * r.box.width)
                << "keypoint " << k << " in " << name(o->fastPrecision);
    }
    EXPECT_GE(clear, 1u) << "the reference finds no clear face";
}

TEST_P(FaceNetsAgree, MeshAndIrisLandmarks) {
    const auto face = referenceFace(photo);
    ASSERT_TRUE(face) << "the reference finds no face";
    const double faceWidth = face->box.width;
    // The mesh crop as the landmark request takes it: 1.5 x the box's longer side, levelled on
    // the eyes, 192 px, values -1..1.
    const cv::Point2d centre(face->box.x + face->box.width / 2.0, face->box.y + face->box.height / 2.0);
    const double side = 1.5 * std::max(face->box.width, face->box.height);
    const cv::Point2d le = face->keypoints[0], re = face->keypoints[1];
    const cv::Matx23d meshMap = cropToImage(centre, side, std::atan2(re.y - le.y, re.x - le.x), 192, false);
    auto mesh = runAll("facemesh", "input_1", cropInput(photo, meshMap, 192, 2.0 / 255, -1), {"conv2d_20"});
    ASSERT_TRUE(mesh);
    const double meshMove = largestPointMove(mesh->fast[0], mesh->reference[0], 468, 3) * side / 192;
    note("largest mesh point move / face width", meshMove / faceWidth, mesh->fastPrecision);
    EXPECT_LE(meshMove, kPointShareOfFace * faceWidth) << "mesh in " << name(mesh->fastPrecision);

    // Each eye's crop from the reference mesh's corners (33/133 and 362/263).
    const float* p = mesh->reference[0].values.data();
    auto point = [&](int i) { return applyMap(meshMap, p[i * 3], p[i * 3 + 1]); };
    const std::pair<int, int> corners[2] = {{133, 33}, {362, 263}};
    for (int eye = 0; eye < 2; ++eye) {
        const bool mirror = eye == 0;
        const cv::Point2d inner = point(corners[eye].first), outer = point(corners[eye].second);
        const cv::Point2d a = mirror ? outer : inner, b = mirror ? inner : outer;
        const double length = std::hypot(b.x - a.x, b.y - a.y), irisSide = 2.3 * length;
        const cv::Matx23d irisMap = cropToImage((a + b) * 0.5, irisSide, std::atan2(b.y - a.y, b.x - a.x), 64, mirror);
        auto iris = runAll("iris", "input_1", cropInput(photo, irisMap, 64, 1.0 / 255, 0),
                           {"output_eyes_contours_and_brows", "output_iris"});
        ASSERT_TRUE(iris);
        const double lids = largestPointMove(iris->fast[0], iris->reference[0], 16, 3) * irisSide / 64;
        const double pupil = largestPointMove(iris->fast[1], iris->reference[1], 5, 3) * irisSide / 64;
        note("largest iris point move / face width", std::max(lids, pupil) / faceWidth, iris->fastPrecision);
        EXPECT_LE(lids, kPointShareOfFace * faceWidth) << "eye " << eye << " in " << name(iris->fastPrecision);
        EXPECT_LE(pupil, kPointShareOfFace * faceWidth) << "eye " << eye << " in " << name(iris->fastPrecision);
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, FaceNetsAgree,
                         testing::Values("skimage/astronaut.png", "matplotlib/grace_hopper.jpg", "opencv/messi5.jpg"),
                         [](const auto& info) { return caseName(info.param); });

// ---- people: YOLOX and the selfie model ----

class PeopleNetsAgree : public OnPhoto {};

TEST_P(PeopleNetsAgree, YoloxBoxes) {
    // The human request's input: two stride-32 cells of grey beside the picture.
    const Letterboxed in = letterboxInput(photo, 416, 114, 32, 64);
    auto o = runAll("yolox", "images", in.input, {"output"});
    ASSERT_TRUE(o);
    const cv::Size size(in.input.shape[3], in.input.shape[2]);
    const float low = lb::vision::kPersonThreshold - kScoreSlack;
    const auto ref = lb::vision::decodeYolox(asMat(o->reference[0]), size, low, -1);
    const auto fast = lb::vision::decodeYolox(asMat(o->fast[0]), size, low, -1);
    size_t clear = 0;
    for (const auto& r : ref) {
        if (r.score < lb::vision::kPersonThreshold + kScoreSlack) continue;
        ++clear;
        double best = 0;
        for (const auto& f : fast)
            if (f.classId == r.classId) best = std::max(best, boxIoU(f.box, r.box));
        note("box IoU (class " + std::to_string(r.classId) + ")", best, o->fastPrecision);
        EXPECT_GE(best, kBoxIoU) << "class " << r.classId << " score " << r.score << " in " << name(o->fastPrecision);
    }
    EXPECT_GE(clear, 1u) << "the reference finds nothing clear";
}

TEST_P(PeopleNetsAgree, SelfieMaskOnEachPerson) {
    const Letterboxed in = letterboxInput(photo, 416, 114, 32, 64);
    auto people = referenceOutputs(lb::vision::modelEntry("yolox")->file, in.input, {"output"});
    ASSERT_TRUE(people);
    const auto found = lb::vision::decodeYolox(asMat((*people)[0]), cv::Size(in.input.shape[3], in.input.shape[2]),
                                               lb::vision::kPersonThreshold, 0);
    ASSERT_FALSE(found.empty()) << "the reference finds no person";
    for (const auto& d : found) {
        const cv::Rect box = cv::Rect(cv::Rect2d(d.box.x / in.scale, d.box.y / in.scale, d.box.width / in.scale,
                                                 d.box.height / in.scale)) &
                             cv::Rect(0, 0, photo.width, photo.height);
        if (box.width < 8 || box.height < 8) continue;
        auto o = runAll("selfie", "input_1:0", selfieInput(photo, box), {"segment_back"});
        ASSERT_TRUE(o);
        note("person mask IoU at 0.5", maskIoU(o->fast[0], o->reference[0], 0.5f), o->fastPrecision);
        EXPECT_GE(maskIoU(o->fast[0], o->reference[0], 0.5f), kMaskIoU) << name(o->fastPrecision);
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, PeopleNetsAgree,
                         testing::Values("opencv/basketball1.png", "skimage/astronaut.png", "opencv/messi5.jpg"),
                         [](const auto& info) { return caseName(info.param); });

// ---- what the runner refuses ----

namespace {

// A one-node ONNX graph x -> op -> y over a 1 x 3 x 8 x 8 float tensor, as serialised bytes.
std::string oneNodeModel(const std::string& op) {
    onnx::ModelProto model;
    model.set_ir_version(8);
    model.add_opset_import()->set_version(13);
    onnx::GraphProto* graph = model.mutable_graph();
    graph->set_name("one node");
    auto tensorValue = [](onnx::ValueInfoProto* v, const char* name) {
        v->set_name(name);
        onnx::TypeProto_Tensor* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(onnx::TensorProto::FLOAT);
        for (int d : {1, 3, 8, 8}) t->mutable_shape()->add_dim()->set_dim_value(d);
    };
    tensorValue(graph->add_input(), "x");
    tensorValue(graph->add_output(), "y");
    onnx::NodeProto* node = graph->add_node();
    node->set_op_type(op);
    node->set_name("the node");
    node->add_input("x");
    node->add_output("y");
    return model.SerializeAsString();
}

std::string loadError(const std::string& path) {
    auto loaded = lb::vision::loadNetwork(path, {}, Precision::fp32);
    if (auto* err = std::get_if<lb::vision::NetError>(&loaded)) return err->message;
    return "";
}

}  // namespace

TEST(NetRunnerLoad, RefusesWhatItCannotRunNamingTheFile) {
    const std::string dir = lbtest::makeTempDir();
    struct Case {
        const char* file;
        std::string bytes;
        const char* named;  // besides the file, the message names this
    };
    const std::string relu = oneNodeModel("Relu");
    const Case cases[] = {
        {"unknown-op.onnx", oneNodeModel("FrobnicateOp"), "FrobnicateOp"},
        {"truncated.onnx", relu.substr(0, relu.size() / 2), ""},
        {"not-onnx.onnx", std::string(64, '\x7f'), ""},
        {"empty.onnx", "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.file;
        lbtest::writeFile(path, c.bytes);
        const std::string message = loadError(path);
        EXPECT_NE(message.find(path), std::string::npos) << c.file << ": " << message;
        EXPECT_NE(message.find(c.named), std::string::npos) << c.file << ": " << message;
    }
    const std::string missing = dir + "/missing.onnx";
    EXPECT_NE(loadError(missing).find(missing), std::string::npos) << loadError(missing);
    // The same graph with a known op loads and runs.
    lbtest::writeFile(dir + "/relu.onnx", relu);
    auto loaded = lb::vision::loadNetwork(dir + "/relu.onnx", {}, Precision::fp32);
    auto* net = std::get_if<std::shared_ptr<lb::vision::Network>>(&loaded);
    ASSERT_NE(net, nullptr) << std::get<lb::vision::NetError>(loaded).message;
    lb::vision::Tensor x{{1, 3, 8, 8}, std::vector<float>(192)};
    for (size_t i = 0; i < x.data.size(); ++i) x.data[i] = float(i % 7) - 3.0f;
    auto ran = lb::vision::runNetwork(**net, {{"x", x}}, {"y"});
    auto* y = std::get_if<std::vector<lb::vision::Tensor>>(&ran);
    ASSERT_NE(y, nullptr) << std::get<lb::vision::NetError>(ran).message;
    ASSERT_EQ(y->size(), 1u);
    ASSERT_EQ((*y)[0].data.size(), x.data.size());
    for (size_t i = 0; i < x.data.size(); ++i) EXPECT_EQ((*y)[0].data[i], std::max(0.0f, x.data[i])) << i;
}
