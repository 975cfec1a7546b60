// demo-overlay: the pictures of the demo page, drawn with the suite's own image and vision
// libraries, so that what the page shows is what the tools see.
//
//   demo-overlay thumb   <image> <out.png> <edge>
//   demo-overlay matte   <photo> <matte.png> <out.png> <edge>     photo through its matte, on a checkerboard
//   demo-overlay anchor  <photo> <x> <y> <out.png> <edge>         anchor (0..1, top-left) and the eye landmarks
//   demo-overlay persons <photo> <out.png> <edge>                 human boxes as figurecontrast finds them
//                                                                 (at its 512-pixel size); prints them as JSON
//   demo-overlay boxes   <photo> <out.png> <edge> [x0 y0 x1 y1]...  given boxes (0..1, top-left)
//   demo-overlay hfim    <file.hfim> <out.png> <edge>             half-float file, tone-mapped
//
// <edge> bounds the longer side of the picture written.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "testutil/image_fixtures.h"
#include "vision/vision.h"

namespace {

struct Colour {
    uint8_t r, g, b;
};
constexpr int kFigurecontrastEdge = 512;
constexpr Colour kAnchor{255, 214, 10}, kEye{0, 229, 255}, kBox{255, 64, 129};

// Boxes and points on the page: 0..1 of the picture, origin top-left.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A failed step: what went wrong, for main to print.
struct Failure {
    std::string message;
};
// Test value first: when it is empty, failure says why; when it is set, failure holds an empty
// message.
template <typename T>
struct Outcome {
    std::optional<T> value;
    Failure failure;
};
// T appears only in the return type, so callers have to name it, as in failed<lb::Rgba8>(...).
template <typename T>
Outcome<T> failed(std::string message) {
    return {std::nullopt, {std::move(message)}};
}

Outcome<lb::Rgba8> loadPicture(const std::string& path, int edge) {
    auto source = lb::openImageFile(path);
    if (!source) return failed<lb::Rgba8>("cannot open " + path);
    auto image = lb::decodeBoundedUpright(*source, edge);
    if (!image) return failed<lb::Rgba8>("cannot decode " + path);
    return {std::move(*image), {}};
}

// Pixels are four bytes each, in rows without padding: in a picture 100 wide, (3, 2) starts at
// byte (2 * 100 + 3) * 4 = 812. The coordinates are not checked, so callers must stay inside the
// picture. The cast comes before the multiplication so that large pictures do not overflow int.
uint8_t* pixelAt(lb::Rgba8& image, int x, int y) {
    return image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 4;
}

// Mixes c over the pixel's colour and leaves its fourth byte alone. alpha must lie in 0..1, or the
// rounded result may not fit a byte. For example, 255 over 100 at 0.25 gives 138.75, stored as
// 139.
void blend(uint8_t* p, Colour c, double alpha) {
    const uint8_t rgb[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(std::lround(rgb[i] * alpha + p[i] * (1 - alpha)));
}

// A ring (or, with inner 0, a disc) of anti-aliased edges around (cx, cy) in pixels.
void drawRing(lb::Rgba8& image, double cx, double cy, double outer, double inner, Colour c) {
    // The loops visit only the ring's bounding square, cut to the picture; the extra pixel leaves
    // room for the soft edge. A ring wholly outside gives an empty range, so nothing is drawn.
    const int x0 = std::max(0, static_cast<int>(cx - outer - 1)), x1 = std::min(image.width - 1, static_cast<int>(cx + outer + 1));
    const int y0 = std::max(0, static_cast<int>(cy - outer - 1)), y1 = std::min(image.height - 1, static_cast<int>(cy + outer + 1));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            // Coverage falls from 1 to 0 over one pixel across each edge: with outer 10, a pixel
            // centre at distance 9.5 gets 1, at 10 gets 0.5 and at 10.5 gets 0. A disc skips the
            // inner factor, which with inner 0 would fade the pixels nearest the centre.
            const double cover = std::clamp(outer - d + 0.5, 0.0, 1.0) * (inner > 0 ? std::clamp(d - inner + 0.5, 0.0, 1.0) : 1.0);
            if (cover > 0) blend(pixelAt(image, x, y), c, cover);
        }
}

// A box outline `line` pixels wide, inside the box's edges, with a dark halo for contrast.
void drawBox(lb::Rgba8& image, const Box& b, double line, Colour c) {
    const double x0 = b.x0 * image.width, y0 = b.y0 * image.height, x1 = b.x1 * image.width, y1 = b.y1 * image.height;
    // Paints four bars: top and bottom over the full width, then the sides only between them, so
    // that the corners are not painted twice.
    auto frame = [&](double inset, double width, Colour colour) {
        const double l = x0 + inset, t = y0 + inset, r = x1 - inset, btm = y1 - inset;
        lb::fillRect(image, {l, t, r - l, width}, colour.r, colour.g, colour.b);
        lb::fillRect(image, {l, btm - width, r - l, width}, colour.r, colour.g, colour.b);
        lb::fillRect(image, {l, t + width, width, btm - t - 2 * width}, colour.r, colour.g, colour.b);
        lb::fillRect(image, {r - width, t + width, width, btm - t - 2 * width}, colour.r, colour.g, colour.b);
    };
    frame(0, line + 2, {0, 0, 0});
    frame(1, line, c);
}

// Line width grows with the picture so that marks look alike at different sizes: a longer side of
// 1000 gives 5 pixels, while 300 would give 1.5 and is raised to 2.
double lineWidth(const lb::Rgba8& image) { return std::max(2.0, std::max(image.width, image.height) / 200.0); }

// Draws the dark ring before the coloured one, 1.5 pixels wider on either side, so that it remains
// as a halo. With a line width of 5 the coloured ring runs from radius 20 to 25 and the dark one
// from 18.5 to 26.5, around a centre dot of radius 4.5.
void drawAnchor(lb::Rgba8& image, double x, double y) {
    const double r = lineWidth(image) * 5, px = x * image.width, py = y * image.height;
    drawRing(image, px, py, r + 1.5, r - lineWidth(image) - 1.5, {0, 0, 0});
    drawRing(image, px, py, r, r - lineWidth(image), kAnchor);
    drawRing(image, px, py, lineWidth(image) * 0.9, 0, kAnchor);
}

// The eye outlines and pupils that the landmark request finds, drawn as dots.
int drawEyes(lb::Rgba8& image) {
    std::optional<std::vector<lb::vision::FaceLandmarkObservation>> faces = lb::vision::detectFaceLandmarks(image);
    // A failed request counts like a photo without faces: the caller still writes its picture and
    // reports 0 points.
    if (!faces) return 0;
    int drawn = 0;
    const double dot = lineWidth(image) * 0.8;
    for (const auto& face : *faces) {
        if (!face.landmarks) continue;
        const lb::vision::NormRect& bb = face.boundingBox;
        auto plot = [&](const std::optional<lb::vision::LandmarkRegion>& region, double radius) {
            if (!region) return;
            for (const lb::vision::NormPoint& p : region->normalizedPoints) {
                // Landmark points are fractions of the face box, which is itself a fraction of the
                // picture, both with the origin at the bottom left. Hence the flip of y: a box at
                // y 0.5 with height 0.2 and a point at 0.5 give 0.6 from the bottom, so 0.4 from
                // the top.
                const double x = (bb.x + p.x * bb.width) * image.width;
                const double y = (1 - (bb.y + p.y * bb.height)) * image.height;
                drawRing(image, x, y, radius + 1, 0, {0, 0, 0});
                drawRing(image, x, y, radius, 0, kEye);
                // Counts plotted points, not eyes or faces.
                ++drawn;
            }
        };
        plot(face.landmarks->leftEye, dot);
        plot(face.landmarks->rightEye, dot);
        plot(face.landmarks->leftPupil, dot * 2);
        plot(face.landmarks->rightPupil, dot * 2);
    }
    return drawn;
}

// The photo seen through its matte: opaque where the matte is white, a grey checkerboard where
// it is black, mixed in between.
lb::Rgba8 onCheckerboard(const lb::Rgba8& photo, const lb::Grey8& matte) {
    // Brought to the photo's exact size, so that the same x and y address both pictures below.
    const lb::Grey8 alpha = lb::resize(matte, photo.width, photo.height, lb::Interpolation::high);
    lb::Rgba8 out = photo;
    const int cell = std::max(8, std::max(photo.width, photo.height) / 48);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            uint8_t* p = pixelAt(out, x, y);
            const double a = alpha.pixels[static_cast<size_t>(y) * alpha.width + x] / 255.0;
            // Cells alternate by the parity of column plus row: with cells of 20 pixels, (25, 5)
            // is in column 1, row 0, an odd sum, and so grey.
            const uint8_t check = ((x / cell) + (y / cell)) % 2 ? 204 : 255;
            for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(std::lround(p[i] * a + check * (1 - a)));
            // The matte has already been worked into the colours, so the result is written fully
            // opaque.
            p[3] = 255;
        }
    return out;
}

// Decodes an IEEE 754 half: a sign bit, 5 exponent bits and 10 mantissa bits. Exponent 0 holds
// zero and the subnormals, without the implied leading bit 0x400. The 25 is the bias of 15 plus
// the 10 mantissa bits: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1.
float halfToFloat(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
    if (exponent == 31) return mantissa ? NAN : sign * INFINITY;
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 does
// not fit a signed int.
uint32_t readLE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The linear half-float picture reduced (box average) to `edge`, tone-mapped for a screen:
// extended Reinhard on luminance with the brightest value as white, then the sRGB curve.
Outcome<lb::Rgba8> toneMapped(const std::string& path, int edge) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened yields no bytes and ends here too. The length test must come
    // first, since the comparison and the header reads below need those bytes.
    if (bytes.size() < 24 || std::memcmp(bytes.data(), "HFIM", 4) != 0) return failed<lb::Rgba8>("not a half-float file: " + path);
    const uint32_t w = readLE32(&bytes[8]), h = readLE32(&bytes[12]);
    // The size must match exactly: a 24-byte header and three 2-byte channels per pixel, so 48
    // bytes for a 2x2 picture.
    if (w == 0 || h == 0 || bytes.size() != 24 + 6ull * w * h) return failed<lb::Rgba8>("bad half-float file size: " + path);
    const double scale = std::min(1.0, static_cast<double>(edge) / std::max(w, h));
    const int ow = std::max(1, static_cast<int>(std::lround(w * scale))), oh = std::max(1, static_cast<int>(std::lround(h * scale)));
    std::vector<double> sum(static_cast<size_t>(ow) * oh * 3, 0.0);
    std::vector<int> count(static_cast<size_t>(ow) * oh, 0);
    for (uint32_t y = 0; y < h; ++y) {
        // Rounding the output size down can leave the last source rows past its end: 40x9 at edge
        // 10 has scale 0.25 and 2 output rows, yet row 8 maps to 2 and is pulled back to 1.
        // Columns are treated alike.
        const int oy = std::min(oh - 1, static_cast<int>(y * scale));
        for (uint32_t x = 0; x < w; ++x) {
            const int ox = std::min(ow - 1, static_cast<int>(x * scale));
            const uint8_t* p = &bytes[24 + (static_cast<size_t>(y) * w + x) * 6];
            const size_t o = static_cast<size_t>(oy) * ow + ox;
            for (int c = 0; c < 3; ++c) {
                const float v = halfToFloat(static_cast<uint16_t>(p[2 * c] | (p[2 * c + 1] << 8)));
                // Negative, infinite and NaN samples add 0 but their pixel is still counted.
                // Otherwise a single one could spoil its whole output pixel and the white level
                // taken from all of them.
                sum[o * 3 + c] += std::isfinite(v) ? std::max(0.0f, v) : 0.0f;
            }
            ++count[o];
        }
    }
    double white = 1e-6;
    for (size_t o = 0; o < count.size(); ++o)
        for (int c = 0; c < 3; ++c) white = std::max(white, sum[o * 3 + c] / std::max(1, count[o]));
    // White is the brightest averaged channel, but at least 1, so a dim picture is not stretched
    // to full brightness. At exactly 1 the curve below returns the luminance unchanged.
    white = std::max(white, 1.0);
    lb::Rgba8 out = lb::makeRgba(ow, oh);
    for (size_t o = 0; o < count.size(); ++o) {
        double rgb[3];
        for (int c = 0; c < 3; ++c) rgb[c] = sum[o * 3 + c] / std::max(1, count[o]);
        const double lum = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
        // With white 4, luminance 4 maps to 4 * 1.25 / 5 = 1 and luminance 1 to about 0.53.
        const double mapped = lum * (1 + lum / (white * white)) / (1 + lum);
        // One gain for all three channels keeps their ratios, and so the hue, until the clamp
        // below cuts off what exceeds 1. Black has no luminance to divide by and gets gain 0.
        const double gain = lum > 0 ? mapped / lum * 1.6 : 0;  // 1.6 lifts the mid-tones Reinhard darkens
        for (int c = 0; c < 3; ++c) {
            const double v = std::clamp(rgb[c] * gain, 0.0, 1.0);
            const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            out.pixels[o * 4 + c] = static_cast<uint8_t>(std::lround(encoded * 255));
        }
        out.pixels[o * 4 + 3] = 255;
    }
    return {std::move(out), {}};
}

// Accepts 1 to 8192. std::stoi throws on text without a number and on values beyond int; both
// become an empty result.
std::optional<int> parseEdge(const std::string& text) {
    try {
        const int edge = std::stoi(text);
        if (edge > 0 && edge <= 8192) return edge;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<double> parseNumber(const std::string& text) {
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        // The whole text must be a number, so "0.5x" is refused; the finite test is needed because
        // std::stod also reads "nan" and "inf".
        if (used == text.size() && std::isfinite(v)) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string boxesJson(const std::vector<Box>& boxes) {
    std::string out = "[";
    for (const Box& b : boxes) {
        // Beyond the opening bracket means that a box is already there, so a comma is due. No
        // boxes gives "[]".
        if (out.size() > 1) out += ",";
        char text[128];
        std::snprintf(text, sizeof text, "[%.4f,%.4f,%.4f,%.4f]", b.x0, b.y0, b.x1, b.y1);
        out += text;
    }
    return out + "]";
}

// Runs one command; on success the picture is written and `printed` holds what goes to stdout.
std::optional<Failure> run(const std::vector<std::string>& args, std::string& printed) {
    const std::string usage = "usage: demo-overlay thumb|matte|anchor|persons|boxes|hfim ... (see the source)";
    if (args.empty()) return Failure{usage};
    const std::string& command = args[0];
    auto finish = [&](Outcome<lb::Rgba8>& picture, const std::string& out) -> std::optional<Failure> {
        if (!picture.value) return picture.failure;
        if (!lbtest::writeRgbaPng(*picture.value, out)) return Failure{"cannot write " + out};
        return std::nullopt;
    };
    // Handled apart from the table below because its input goes through toneMapped and not through
    // loadPicture.
    if (command == "hfim" && args.size() == 4) {
        std::optional<int> edge = parseEdge(args[3]);
        if (!edge) return Failure{"bad edge: " + args[3]};
        Outcome<lb::Rgba8> picture = toneMapped(args[1], *edge);
        return finish(picture, args[2]);
    }
    // Positions count from the command itself at 0: in "thumb in.jpg out.png 300" the output is 2,
    // the edge is 3 and minArgs is 4.
    struct Shape {
        const char* name;
        size_t outIndex, edgeIndex, minArgs;
    };
    constexpr Shape kShapes[] = {{"thumb", 2, 3, 4}, {"matte", 3, 4, 5}, {"anchor", 4, 5, 6}, {"persons", 2, 3, 4}, {"boxes", 2, 3, 4}};
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (command == s.name) shape = &s;
    // Only boxes may have more than minArgs arguments; the others need exactly that many.
    if (!shape || args.size() < shape->minArgs || (command != "boxes" && args.size() != shape->minArgs)) return Failure{usage};
    std::optional<int> edge = parseEdge(args[shape->edgeIndex]);
    if (!edge) return Failure{"bad edge: " + args[shape->edgeIndex]};
    Outcome<lb::Rgba8> picture = loadPicture(args[1], *edge);
    if (!picture.value) return picture.failure;
    // Refers to the picture inside the outcome, so what the branches draw is what finish writes at
    // the end. thumb has no branch: its picture is written as loaded.
    lb::Rgba8& image = *picture.value;
    if (command == "matte") {
        Outcome<lb::Rgba8> matte = loadPicture(args[2], std::max(image.width, image.height));
        if (!matte.value) return matte.failure;
        picture.value = onCheckerboard(image, lb::toGrey(*matte.value));
    } else if (command == "anchor") {
        std::optional<double> x = parseNumber(args[2]), y = parseNumber(args[3]);
        if (!x || !y) return Failure{"bad anchor: " + args[2] + " " + args[3]};
        // The eyes come before the anchor, so that the detector sees the photo without marks and
        // the anchor lies on top of the dots.
        printed = "{\"eyePoints\":" + std::to_string(drawEyes(image)) + "}\n";
        drawAnchor(image, *x, *y);
    } else if (command == "persons") {
        // The detector's answer depends on the picture's size, so it looks at figurecontrast's.
        Outcome<lb::Rgba8> analysed = loadPicture(args[1], kFigurecontrastEdge);
        if (!analysed.value) return analysed.failure;
        std::optional<std::vector<lb::vision::HumanObservation>> humans = lb::vision::detectHumanRectangles(*analysed.value, false);
        if (!humans) return Failure{"the human detector failed (are the models installed?)"};
        std::vector<Box> boxes;
        for (const auto& human : *humans) {
            // Written as a negated comparison so that a NaN confidence is dropped as well.
            if (!(human.confidence >= 0.2f)) continue;  // the threshold figurecontrast keeps
            const lb::vision::NormRect& r = human.boundingBox;
            // Turns the detector's bottom-left origin into Box's top-left one: y 0.2 with height
            // 0.5 becomes y0 0.3 and y1 0.8. Being fractions, the boxes fit the picture drawn on,
            // whatever its size.
            boxes.push_back({r.x, 1 - r.y - r.height, r.x + r.width, 1 - r.y});
        }
        for (const Box& b : boxes) drawBox(image, b, lineWidth(image), kBox);
        printed = boxesJson(boxes) + "\n";
    } else if (command == "boxes") {
        // The first four arguments are the command, photo, output and edge; minArgs has ensured
        // they exist, so the subtraction cannot wrap below zero.
        if ((args.size() - 4) % 4 != 0) return Failure{"boxes come as four numbers each"};
        for (size_t i = 4; i < args.size(); i += 4) {
            std::optional<double> v[4] = {parseNumber(args[i]), parseNumber(args[i + 1]), parseNumber(args[i + 2]), parseNumber(args[i + 3])};
            // Returning here leaves no picture written, even if earlier boxes have already been
            // drawn in memory.
            if (!v[0] || !v[1] || !v[2] || !v[3]) return Failure{"bad box at argument " + std::to_string(i)};
            drawBox(image, {*v[0], *v[1], *v[2], *v[3]}, lineWidth(image), kBox);
        }
    }
    return finish(picture, args[shape->outIndex]);
}

}  // namespace

int main(int argc, char** argv) {
    std::string printed;
    const std::optional<Failure> failure = run(std::vector<std::string>(argv + 1, argv + argc), printed);
    if (failure) {
        std::fprintf(stderr, "demo-overlay: %s\n", failure->message.c_str());
        return 1;
    }
    // Reached only once the picture is written, so a failed command prints nothing to stdout. The
    // flush makes a failed write of this text show in the exit status.
    std::fputs(printed.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
