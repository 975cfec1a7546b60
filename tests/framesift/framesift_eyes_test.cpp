// framesift's eye judgement on real faces of the labelled photo set (tests/photos/eyes.tsv): each
// labelled face is cut out of its photo, so that it is the largest face there, and framesift
// answers for all of them in one batch, as the application would send them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "json/json.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

using lb::json::Json;

struct LabelledFace {
    std::string photo;
    double x = 0, y = 0, w = 0, h = 0;  // top-left origin, shares of the upright photo
    std::string state;                  // open | closed | half | small
    std::string note;
};

const std::string kPhotoDir = std::string(LB_BIN_DIR) + "/../share/lightbox/photos";

std::vector<LabelledFace> labelledFaces() {
    std::vector<LabelledFace> faces;
    std::ifstream in(std::string(LB_SOURCE_DIR) + "/tests/photos/eyes.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("photo\t", 0) == 0) continue;
        std::istringstream fields(line);
        LabelledFace f;
        std::string x, y, w, h;
        std::getline(fields, f.photo, '\t');
        std::getline(fields, x, '\t');
        std::getline(fields, y, '\t');
        std::getline(fields, w, '\t');
        std::getline(fields, h, '\t');
        std::getline(fields, f.state, '\t');
        std::getline(fields, f.note, '\t');
        f.x = std::stod(x), f.y = std::stod(y), f.w = std::stod(w), f.h = std::stod(h);
        faces.push_back(f);
    }
    return faces;
}

// The photo file of a set name ("faceapi-sample1" -> its .jpg or .png), or "" when not installed.
std::string photoPath(const std::string& name) {
    for (const char* ext : {".jpg", ".png"})
        if (lbtest::exists(kPhotoDir + "/" + name + ext)) return kPhotoDir + "/" + name + ext;
    return "";
}

std::optional<lb::Rgba8> upright(const std::string& path) {
    auto image = lb::loadBoundedUpright(path, 2048);
    if (!image) return std::nullopt;
    return std::move(*image);
}

// The face with 0.6 of its box around it: its neighbours, cut by the edge, come out smaller.
std::optional<lb::Rgba8> faceCut(const lb::Rgba8& photo, const LabelledFace& f) {
    const double bw = f.w * photo.width, bh = f.h * photo.height;
    return lb::crop(photo, lb::RectD{f.x * photo.width - 0.6 * bw, f.y * photo.height - 0.6 * bh, 2.2 * bw, 2.2 * bh});
}

std::string writePng(const std::string& dir, const std::string& name, const lb::Rgba8& image) {
    const std::string path = dir + "/" + name + ".png";
    EXPECT_TRUE(lbtest::writeRgbaPng(image, path)) << path;
    return path;
}

// One framesift batch over the files; the answers by id.
std::map<std::string, Json> answersFor(const std::vector<std::pair<std::string, std::string>>& idsAndPaths) {
    Json batch = Json::array();
    for (const auto& [id, path] : idsAndPaths) batch.push_back({{"id", id}, {"path", path}});
    const lbtest::RunResult r = lbtest::runTool("framesift", {}, batch.dump() + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::map<std::string, Json> byId;
    auto answers = lb::json::parse(r.out.substr(0, r.out.find('\n')));
    if (!answers || !answers->is_array()) {
        ADD_FAILURE() << "no answer line: " << r.out;
        return byId;
    }
    for (const Json& a : *answers) byId[a["id"].get<std::string>()] = a;
    return byId;
}

// A long motion blur along a slant (a camera shaken while the shutter is open).
lb::Rgba8 motionBlurred(const lb::Rgba8& image, int length) {
    cv::Mat kernel = cv::Mat::zeros(length, length, CV_32F);
    for (int i = 0; i < length; ++i) kernel.at<float>(length - 1 - i / 2, i) = 1.0f / length;
    lb::Rgba8 out = image;
    const cv::Mat src(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat dst(out.height, out.width, CV_8UC4, out.pixels.data());
    cv::filter2D(src, dst, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    return out;
}

// JPEG quality 40 and back.
lb::Rgba8 reencoded(const lb::Rgba8& image) {
    std::optional<std::vector<uint8_t>> bytes = lb::encodeJpeg(image, 0.4);
    EXPECT_TRUE(bytes);
    std::optional<lb::ImageSource> source = bytes ? lb::openImageBytes(*bytes) : std::nullopt;
    auto back = source ? lb::decodeFull(*source) : lb::Result<lb::Rgba8>(lb::Error{"test", "not encoded"});
    EXPECT_TRUE(back);
    return back ? *back : image;
}

const char* kMissingPhotos = "labelled photos are not installed: run scripts/fetch-photos build/share/lightbox/photos "
                             "(scripts/setup does)";

}  // namespace

// Every labelled closed eye flagged, no open eye flagged, but for two known misses: a blink whose
// lids are a slit over the iris, which the iris model draws as open as any open eye (0.30), and a
// face in profile whose near eye, shut and seen from the side, is drawn open and lifts the mean
// (its far eye, hidden behind the nose, reads near shut).
TEST(FramesiftEyePhotos, ClosedEyesAreFlaggedAndOpenEyesAreNot) {
    const std::vector<LabelledFace> faces = labelledFaces();
    ASSERT_FALSE(faces.empty());
    const std::string dir = lbtest::makeTempDir();
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<const LabelledFace*> scored;
    std::map<std::string, lb::Rgba8> photos;
    for (const LabelledFace& f : faces) {
        if (f.state != "open" && f.state != "closed") continue;
        const std::string path = photoPath(f.photo);
        ASSERT_FALSE(path.empty()) << f.photo << ": " << kMissingPhotos;
        if (!photos.count(f.photo)) photos[f.photo] = *upright(path);
        std::optional<lb::Rgba8> cut = faceCut(photos[f.photo], f);
        ASSERT_TRUE(cut) << f.photo;
        const std::string id = f.photo + "@" + std::to_string(f.x).substr(0, 5);
        requests.push_back({id, writePng(dir, id, *cut)});
        scored.push_back(&f);
    }
    const std::map<std::string, Json> answers = answersFor(requests);
    ASSERT_EQ(answers.size(), requests.size());

    const std::map<std::string, std::string> knownMisses = {{"faceapi-sample5@0.409", "blink drawn open"},
                                                            {"faceapi-sample2@0.192", "profile, near eye drawn open"}};
    int closed = 0, flagged = 0, open = 0, falseClosed = 0;
    for (size_t i = 0; i < scored.size(); ++i) {
        const LabelledFace& f = *scored[i];
        const Json& a = answers.at(requests[i].first);
        const bool isClosed = f.state == "closed", saidClosed = a["eyeClosed"].get<bool>();
        std::printf("%-26s %-6s ear %.3f eyeClosed %d %s\n", requests[i].first.c_str(), f.state.c_str(),
                    a["ear"].get<double>(), saidClosed, f.note.c_str());
        EXPECT_TRUE(a["hasFace"].get<bool>()) << requests[i].first;
        (isClosed ? closed : open) += 1;
        flagged += isClosed && saidClosed;
        falseClosed += !isClosed && saidClosed;
        if (knownMisses.count(requests[i].first)) continue;
        EXPECT_EQ(saidClosed, isClosed) << requests[i].first << " (" << f.state << ", ear " << a["ear"] << ")";
    }
    std::printf("closed eyes flagged %d of %d; open eyes flagged %d of %d\n", flagged, closed, falseClosed, open);
    EXPECT_GE(closed, 6);
    EXPECT_GE(open, 15);
}

// Blur and re-encoding change the picture, not the eye: a motion blur and JPEG quality 40 leave
// open and shut eyes as they were, and the ratio near where it was.
TEST(FramesiftEyePhotos, BlurAndJpegDoNotFlipTheAnswer) {
    struct Case {
        const char* photo;
        double x;  // of the labelled face
        bool closed;
    };
    const Case cases[] = {{"faceapi-sample3", 0.560, false}, {"faceapi-sample6", 0.348, false},
                          {"faceapi-sample2", 0.752, true}, {"faceapi-sample1", 0.435, true}};
    const std::vector<LabelledFace> faces = labelledFaces();
    const std::string dir = lbtest::makeTempDir();
    std::vector<std::pair<std::string, std::string>> requests;
    for (const Case& c : cases) {
        const std::string path = photoPath(c.photo);
        ASSERT_FALSE(path.empty()) << c.photo << ": " << kMissingPhotos;
        const LabelledFace* face = nullptr;
        for (const LabelledFace& f : faces)
            if (f.photo == c.photo && std::abs(f.x - c.x) < 1e-6) face = &f;
        ASSERT_NE(face, nullptr) << c.photo;
        std::optional<lb::Rgba8> cut = faceCut(*upright(path), *face);
        ASSERT_TRUE(cut);
        // The blur is 4.5 % of the face's width long, about a fifth of an eye (9 pixels on a face
        // of 200): longer blurs smear an open eye into what the iris model draws as a shut one.
        const int length = static_cast<int>(std::lround(0.045 * cut->width / 2.2)) | 1;
        const std::string id = c.photo;
        requests.push_back({id, writePng(dir, id, *cut)});
        requests.push_back({id + " blurred", writePng(dir, id + "-blurred", motionBlurred(*cut, length))});
        requests.push_back({id + " jpeg40", writePng(dir, id + "-jpeg40", reencoded(*cut))});
        requests.push_back({id + " both", writePng(dir, id + "-both", reencoded(motionBlurred(*cut, length)))});
    }
    const std::map<std::string, Json> answers = answersFor(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (const Case& c : cases) {
        const double plain = answers.at(c.photo)["ear"].get<double>();
        for (const char* change : {"", " blurred", " jpeg40", " both"}) {
            const Json& a = answers.at(std::string(c.photo) + change);
            std::printf("%-16s %-8s ear %.3f eyeClosed %d\n", c.photo, change, a["ear"].get<double>(),
                        a["eyeClosed"].get<bool>());
            EXPECT_EQ(a["eyeClosed"].get<bool>(), c.closed) << c.photo << change;
            EXPECT_NEAR(a["ear"].get<double>(), plain, 0.12) << c.photo << change;
        }
    }
}
