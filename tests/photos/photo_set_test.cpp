// The vision answers on real photos, against the labels in this folder. The photos are installed
// by scripts/fetch-photos (scripts/setup runs it); a missing one fails the test that needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <map>
#include <set>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "json/json.h"
#include "testutil/testutil.h"
#include "vision/vision.h"

namespace {

using Row = std::map<std::string, std::string>;

std::vector<Row> readTable(const std::string& name) {
    std::ifstream in(std::string(LB_PHOTO_LABELS) + "/" + name);
    std::vector<Row> rows;
    std::vector<std::string> header;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
        if (header.empty()) {
            header = cells;
            continue;
        }
        Row row;
        for (size_t i = 0; i < header.size(); ++i) row[header[i]] = i < cells.size() ? cells[i] : "";
        rows.push_back(row);
    }
    return rows;
}

std::string photoDir() { return std::string(LB_BIN_DIR) + "/../share/lightbox/photos"; }

// Photo name (file name without its extension) -> installed path.
std::map<std::string, std::string> photoFiles() {
    std::map<std::string, std::string> files;
    for (const Row& row : readTable("photos.tsv")) {
        const std::string& file = row.at("photo");
        if (file.ends_with(".json")) continue;
        files[file.substr(0, file.rfind('.'))] = photoDir() + "/" + file;
    }
    return files;
}

const char* kInstallHint = " is missing: run scripts/setup (it installs the packages of scripts/packages.txt and "
                           "runs scripts/fetch-photos build/share/lightbox/photos)";

// The installed path of a labelled photo; fails the test (with what to install) when it is absent.
std::string photo(const std::string& name) {
    std::string path = photoFiles().at(name);
    if (!lbtest::exists(path)) ADD_FAILURE() << path << kInstallHint;
    return path;
}

TEST(PhotoSet, EveryPhotoIsInstalled) {
    const std::vector<Row> rows = readTable("photos.tsv");
    ASSERT_GE(rows.size(), 40u);
    for (const Row& row : rows) EXPECT_TRUE(lbtest::exists(photoDir() + "/" + row.at("photo"))) << row.at("photo") << kInstallHint;
}

TEST(PhotoSet, LabelsNamePhotosOfTheSet) {
    const std::map<std::string, std::string> files = photoFiles();
    for (const char* table : {"eyes.tsv", "people.tsv", "subjects.tsv"}) {
        const std::vector<Row> rows = readTable(table);
        EXPECT_FALSE(rows.empty()) << table;
        for (const Row& row : rows) EXPECT_TRUE(files.count(row.at("photo"))) << table << ": " << row.at("photo");
    }
}

struct Box {
    double x = 0, y = 0, w = 0, h = 0;  // top-left origin, fractions of the photo
};

Box labelBox(const Row& row) {
    return {std::stod(row.at("x")), std::stod(row.at("y")), std::stod(row.at("w")), std::stod(row.at("h"))};
}

double overlap(const Box& a, const Box& b) {
    const double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    return std::max(0.0, w) * std::max(0.0, h);
}

double boxIou(const Box& a, const Box& b) {
    const double both = overlap(a, b);
    return both / (a.w * a.h + b.w * b.h - both);
}

// How well a detection stands for a labelled person (0: not at all): the boxes' IoU when it is at
// least 0.4, else 0.4 when the detection lies mostly inside the person's rough box (the visible
// part of someone behind others).
double match(const Box& detected, const Box& person) {
    const double both = overlap(detected, person);
    const double iou = boxIou(detected, person);
    if (iou >= 0.4) return iou;
    return both >= 0.75 * detected.w * detected.h ? 0.4 : 0;
}

// figurecontrast's view of the people in a photo: whole bodies on its 512-pixel thumbnail.
std::vector<Box> peopleSeen(const std::string& path) {
    auto thumbnail = lb::loadBoundedUpright(path, 512);
    if (!thumbnail) return {};
    std::optional<std::vector<lb::vision::HumanObservation>> people = lb::vision::detectHumanRectangles(*thumbnail, false);
    EXPECT_TRUE(people.has_value()) << path;
    std::vector<Box> boxes;
    if (people)
        for (const auto& p : *people)
            if (p.confidence >= 0.2f)
                boxes.push_back({p.boundingBox.x, 1 - p.boundingBox.y - p.boundingBox.height, p.boundingBox.width,
                                 p.boundingBox.height});
    return boxes;
}

// Every labelled person is found, one detection each, and nothing else is taken for a person
// (outside the labelled crowds and people a few pixels tall).
TEST(PhotoSet, PeopleWhoAreThereAndNobodyElse) {
    const std::vector<Row> labels = readTable("people.tsv");
    for (const auto& [name, path] : photoFiles()) {
        if (!lbtest::exists(path)) {
            ADD_FAILURE() << path << kInstallHint;
            continue;
        }
        std::vector<Box> persons, ignored;
        for (const Row& row : labels)
            if (row.at("photo") == name) (row.at("kind") == "person" ? persons : ignored).push_back(labelBox(row));
        std::vector<Box> seen = peopleSeen(path);
        // One detection per person, best matches first.
        std::vector<std::tuple<double, size_t, size_t>> pairs;
        for (size_t p = 0; p < persons.size(); ++p)
            for (size_t i = 0; i < seen.size(); ++i)
                if (double m = match(seen[i], persons[p]); m > 0) pairs.emplace_back(m, p, i);
        std::sort(pairs.rbegin(), pairs.rend());
        std::vector<bool> taken(seen.size(), false), found(persons.size(), false);
        for (const auto& [m, p, i] : pairs)
            if (!found[p] && !taken[i]) found[p] = taken[i] = true;
        for (size_t p = 0; p < persons.size(); ++p)
            EXPECT_TRUE(found[p]) << name << ": the person at " << persons[p].x << "," << persons[p].y << " is missed";
        for (size_t i = 0; i < seen.size(); ++i) {
            if (taken[i]) continue;
            bool inIgnored = false;
            for (const Box& g : ignored) inIgnored |= overlap(seen[i], g) >= 0.5 * seen[i].w * seen[i].h;
            EXPECT_TRUE(inIgnored) << name << ": a person that is not there at " << seen[i].x << "," << seen[i].y;
        }
    }
}

// The photos without anybody, as the application asks figurecontrast about them: "none" each.
TEST(PhotoSet, FigurecontrastFindsNobodyWhereNobodyIs) {
    std::set<std::string> withPeople;
    for (const Row& row : readTable("people.tsv")) withPeople.insert(row.at("photo"));
    lb::json::Writer manifest;
    manifest.beginArray();
    size_t count = 0;
    for (const auto& [name, path] : photoFiles()) {
        if (withPeople.count(name)) continue;
        manifest.beginObject().field("id", name).field("path", photo(name)).endObject();
        ++count;
    }
    manifest.endArray();
    const std::string file = lbtest::makeTempDir() + "/nobody.json";
    lbtest::writeFile(file, *manifest.result());
    lbtest::RunResult r = lbtest::runTool("figurecontrast", {file});
    ASSERT_EQ(r.status, 0) << r.err;
    auto answer = lb::json::parse(r.out);
    ASSERT_TRUE(answer && answer->is_array() && answer->size() == count) << r.out;
    for (const lb::json::Json& item : *answer) EXPECT_EQ(item["status"], "none") << item.dump();
}

// cutout-alpha as the application runs it: the result record and the matte (empty when none).
struct Cutout {
    lb::json::Json record;
    cv::Mat matte;  // CV_8U, the decoded size
};
Cutout cutout(const std::string& photoPath, const std::vector<std::string>& options = {}) {
    const std::string out = lbtest::makeTempDir() + "/matte.png";
    std::vector<std::string> args = {photoPath, out};
    args.insert(args.end(), options.begin(), options.end());
    lbtest::RunResult r = lbtest::runTool("cutout-alpha", args);
    EXPECT_EQ(r.status, 0) << r.out;
    Cutout c;
    c.record = lb::json::parse(r.out).value_or(lb::json::Json());
    if (!c.record.value("ok", false)) return c;
    auto image = lb::loadBoundedUpright(out, 1 << 16);
    if (!image) return c;
    c.matte = cv::Mat(image->height, image->width, CV_8U);
    for (size_t i = 0; i < c.matte.total(); ++i) c.matte.data[i] = image->pixels[4 * i];
    return c;
}

// The labelme polygons of one photo: shape index -> label and filled mask at the given size.
struct Shape {
    std::string label;
    cv::Mat mask;
};
std::vector<Shape> labelmeShapes(const std::string& name, cv::Size size) {
    auto doc = lb::json::parse(lbtest::readFile(photoDir() + "/" + name + ".json"));
    EXPECT_TRUE(doc.ok()) << name << ".json" << kInstallHint;
    std::vector<Shape> shapes;
    if (!doc) return shapes;
    const double sx = size.width / (*doc)["imageWidth"].get<double>(), sy = size.height / (*doc)["imageHeight"].get<double>();
    for (const lb::json::Json& s : (*doc)["shapes"]) {
        std::vector<cv::Point> points;
        for (const lb::json::Json& p : s["points"])
            points.emplace_back(int(std::lround(p[0].get<double>() * sx)), int(std::lround(p[1].get<double>() * sy)));
        Shape shape{s["label"].get<std::string>(), cv::Mat::zeros(size, CV_8U)};
        cv::fillPoly(shape.mask, std::vector<std::vector<cv::Point>>{points}, 255);
        shapes.push_back(shape);
    }
    return shapes;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const double both = cv::countNonZero(a & b), either = cv::countNonZero(a | b);
    return either > 0 ? both / either : 0;
}

// "Nothing stands out" is answered as no subject, not as a sliver of the picture.
TEST(PhotoSet, NoSubjectWhereNothingStandsOut) {
    for (const Row& row : readTable("subjects.tsv")) {
        if (row.at("ref") != "none") continue;
        Cutout c = cutout(photo(row.at("photo")));
        EXPECT_FALSE(c.record.value("ok", true)) << row.at("photo") << ": " << c.record.dump();
        EXPECT_EQ(c.record.value("error", ""), "No foreground subject detected") << row.at("photo");
    }
}

// A person mask follows what the person holds past the detection box, with no straight cut: the
// astronaut's helmet, held at her side, comes whole in person mode.
TEST(PhotoSet, APersonMaskIsNotCutByItsBox) {
    Cutout c = cutout(photo("skimage-astronaut"), {"--mode", "person"});
    ASSERT_FALSE(c.matte.empty()) << c.record.dump();
    const int W = c.matte.cols, H = c.matte.rows;
    const cv::Mat helmet = c.matte(cv::Rect(int(0.78 * W), int(0.72 * H), int(0.14 * W), int(0.2 * H)));
    EXPECT_GT(cv::mean(helmet)[0], 0.9 * 255);
}

// A vehicle that IS-Net finds only in part comes whole inside its detection box: the truck's red
// cargo body, lost against the red brick behind it, goes with its white cab, and the car beside
// it that IS-Net left out comes along. YOLOX ends the truck's box short of the body's end: the body
// past the tree in front of it comes too, the tree does not.
TEST(PhotoSet, AVehicleFoundInPartComesWhole) {
    const std::string name = "labelme-video00000100";
    Cutout c = cutout(photo(name));
    ASSERT_FALSE(c.matte.empty()) << c.record.dump();
    const cv::Mat matte = c.matte >= 128;
    cv::Mat labelled = cv::Mat::zeros(matte.size(), CV_8U);
    const std::vector<Shape> shapes = labelmeShapes(name, matte.size());
    // The cab and the body up to the tree, the body past it (the cab alone is under two thirds of
    // the first, the body ended at the box held a quarter of the second), the car at the frame's edge.
    ASSERT_EQ(shapes.size(), 3u);
    for (size_t k = 0; k < shapes.size(); ++k) {
        labelled |= shapes[k].mask;
        EXPECT_GE(cv::countNonZero(matte & shapes[k].mask), 0.8 * cv::countNonZero(shapes[k].mask))
            << shapes[k].label << " #" << k;
    }
    // Not the street around them, and not the tree in front of the body (it came with the body,
    // 16 % of the matte; what is left of it is its edges and the road between it and the car).
    cv::Mat around(matte.size(), CV_8U, cv::Scalar(255));
    around(cv::boundingRect(labelled)).setTo(0);
    EXPECT_LT(cv::countNonZero(matte & around), 0.02 * cv::countNonZero(matte));
    EXPECT_LT(cv::countNonZero(matte & ~labelled), 0.08 * cv::countNonZero(matte));
}

// A point on one person of a group that sits together picks that person, not the group.
TEST(PhotoSet, APointPicksOnePersonOfAGroup) {
    const std::string name = "voc-2011_000006";
    const std::string path = photo(name);
    cv::Size size;
    {
        auto source = lb::openImageFile(path);
        ASSERT_TRUE(source.has_value());
        auto image = lb::decodeBoundedUpright(*source, 2048);
        ASSERT_TRUE(image.has_value());
        size = cv::Size(image->width, image->height);
    }
    std::vector<cv::Mat> people;
    for (const Shape& s : labelmeShapes(name, size))
        if (s.label == "person" && cv::countNonZero(s.mask) > 0.02 * size.area()) people.push_back(s.mask);
    ASSERT_EQ(people.size(), 3u);
    for (size_t k = 0; k < people.size(); ++k) {
        // The person's own pixel nearest the middle of her mask.
        cv::Moments m = cv::moments(people[k], true);
        cv::Point centre(int(m.m10 / m.m00), int(m.m01 / m.m00));
        std::vector<cv::Point> inside;
        cv::findNonZero(people[k], inside);
        cv::Point at = *std::min_element(inside.begin(), inside.end(), [&](const cv::Point& a, const cv::Point& b) {
            return cv::norm(a - centre) < cv::norm(b - centre);
        });
        char point[64];
        std::snprintf(point, sizeof point, "%.4f,%.4f", double(at.x) / size.width, double(at.y) / size.height);
        Cutout c = cutout(path, {"--point", point});
        ASSERT_FALSE(c.matte.empty()) << point << ": " << c.record.dump();
        const cv::Mat picked = c.matte >= 128;
        EXPECT_GE(iou(picked, people[k]), 0.5) << "person " << k << " at " << point;
        // Not the group: at most a margin of a neighbour whose outline she overlaps.
        for (size_t other = 0; other < people.size(); ++other) {
            if (other == k) continue;
            EXPECT_LT(cv::countNonZero(picked & people[other]), 0.3 * cv::countNonZero(people[other]))
                << "person " << k << " at " << point << " takes in person " << other;
        }
    }
}

// The picture saved as a JPEG of the given quality (0..1), as a file of its own.
std::string savedAsJpeg(const lb::Rgba8& image, double quality) {
    auto jpeg = lb::encodeJpeg(image, quality);
    EXPECT_TRUE(jpeg.has_value());
    const std::string path = lbtest::makeTempDir() + "/copy.jpg";
    if (jpeg) lbtest::writeFile(path, std::string(jpeg->begin(), jpeg->end()));
    return path;
}

// A small JPEG keeps the subject that fills its frame: enlarged five times for IS-Net's 1024 look,
// with JPEG's smoothing, these came out as a few per cent of the frame (or as no subject at all).
TEST(PhotoSet, ASmallJpegKeepsItsSubject) {
    std::map<std::string, Row> labelled;
    for (const Row& row : readTable("subjects.tsv")) labelled[row.at("photo")] = row;
    for (const std::string name : {"skimage-chelsea", "jigzo-horse", "jigzo-train"}) {
        auto image = lb::loadBoundedUpright(photo(name), 1 << 16);
        ASSERT_TRUE(image.has_value()) << name;
        const double k = 200.0 / std::max(image->width, image->height);
        const lb::Rgba8 small = lb::resize(*image, int(std::lround(image->width * k)),
                                           int(std::lround(image->height * k)), lb::Interpolation::high);
        Cutout c = cutout(savedAsJpeg(small, 0.75));
        ASSERT_FALSE(c.matte.empty()) << name << ": " << c.record.dump();
        std::vector<cv::Point> kept;
        cv::findNonZero(c.matte >= 128, kept);
        const cv::Rect r = cv::boundingRect(kept);
        const Box found{double(r.x) / c.matte.cols, double(r.y) / c.matte.rows, double(r.width) / c.matte.cols,
                        double(r.height) / c.matte.rows};
        Box expected;
        std::stringstream(labelled.at(name).at("value")) >> expected.x >> expected.y >> expected.w >> expected.h;
        EXPECT_GE(boxIou(found, expected), 0.5) << name << ": found " << r << " of " << c.matte.size();
    }
}

// A person IS-Net loses in a coarser JPEG comes whole: saved again at quality 60 or 40, the right
// man of the two men kept a quarter of his box or less, his legs and jacket left out.
TEST(PhotoSet, APersonLostInACoarserJpegComesWhole) {
    const std::string name = "voc-2011_000003";
    auto image = lb::loadBoundedUpright(photo(name), 1 << 16);
    ASSERT_TRUE(image.has_value());
    const cv::Size size(image->width, image->height);
    std::vector<cv::Mat> people;
    for (const Shape& s : labelmeShapes(name, size))
        if (s.label == "person" && cv::countNonZero(s.mask) > 0.02 * size.area()) people.push_back(s.mask);
    ASSERT_EQ(people.size(), 2u);
    for (const double quality : {0.6, 0.4}) {
        Cutout c = cutout(savedAsJpeg(*image, quality));
        ASSERT_FALSE(c.matte.empty()) << quality << ": " << c.record.dump();
        const cv::Mat matte = c.matte >= 128;
        for (size_t k = 0; k < people.size(); ++k)
            EXPECT_GE(cv::countNonZero(matte & people[k]), 0.8 * cv::countNonZero(people[k]))
                << "person " << k << " at quality " << quality;
    }
}

}  // namespace
