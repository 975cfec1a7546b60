// lightgraft: puts the source photo's faces back into a generated rendition of it, re-lit with
// the rendition's low-frequency light, and writes the result and a preview as JPEG.
//
//   lightgraft <manifest.json>
#include <algorithm>
#include <cmath>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "answer.h"
#include "image/fileio.h"
#include "manifest.h"
#include "raster.h"
#include "regions.h"
#include "transfer.h"

namespace {

const char* const kFrameChanged = "生成图画幅发生变化，本次结果未导入；没有自动重试";

struct Size {
    int width = 0, height = 0;
};

double aspect(const lb::Rgba8& image) { return double(image.width) / double(image.height); }

Manifest readManifest(const std::string& path) {
    std::string error;
    auto bytes = lb::readWholeFile(path, &error, lb::kMaxManifestBytes);
    if (!bytes) fail(error);
    auto manifest = decodeManifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
    if (!manifest) fail(error);
    return std::move(*manifest);
}

// The rendition must keep the photo's framing: aspects within 3.5 % in log terms.
bool sameFrame(const lb::Rgba8& source, const lb::Rgba8& generated) {
    double drift = std::log(aspect(generated) / aspect(source));
    return std::fabs(drift) <= 0.035;  // false for NaN too
}

// The generated image's width at the source photo's aspect.
Size workingCanvas(const lb::Rgba8& source, const lb::Rgba8& generated) {
    int W = generated.width;
    return {W, std::max(1, int(std::round(W / aspect(source))))};
}

// Square cells, for pictures up to 64 times taller than wide; a taller picture (a 1 x 4096
// strip would ask for 786432 rows, 15 GB and two minutes) gets taller cells instead.
constexpr double kMaxGridHeight = 64.0 * kGridWidth;

Size analysisGrid(const lb::Rgba8& source) {
    return {kGridWidth, std::max(24, int(std::round(std::min(kGridWidth / aspect(source), kMaxGridHeight))))};
}

// Detector trouble means no faces. Without a thread to be had the search runs when its answer is
// first needed.
std::future<std::vector<Box>> startFaceSearch(const lb::Rgba8& source) {
    auto search = [&source] { return detect(source).value_or(std::vector<Box>{}); };
    try {
        return std::async(std::launch::async, search);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, search);
    }
}

Size previewSize(Size canvas) {
    double s = std::min(1.0, 1280.0 / std::max(canvas.width, canvas.height));
    return {std::max(1, int(std::round(canvas.width * s))), std::max(1, int(std::round(canvas.height * s)))};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("Expected manifest");
    // A buffer too large for this machine ends the run like any other failed allocation.
    std::set_new_handler([] { fail(invalid("Cannot allocate image pixels")); });
    Manifest manifest = readManifest(argv[1]);
    lb::Rgba8 source = load(manifest.source);
    // The face search runs beside the rendition's decode; it is always finished before the run
    // goes on or ends.
    std::future<std::vector<Box>> faceSearch = startFaceSearch(source);

    if (manifest.mode == "inspect") {
        std::vector<Box> faces = faceSearch.get();
        print(encode(InspectAnswer{source.width, source.height, faces}));
        return 0;
    }
    if (manifest.mode != "protect" || !manifest.generated || !manifest.output || !manifest.preview) {
        faceSearch.wait();
        fail(invalid("Invalid processing request"));
    }

    std::optional<lb::Rgba8> decoded = tryLoad(*manifest.generated);
    std::vector<Box> faces = faceSearch.get();
    if (!decoded) fail(invalid("Cannot decode image"));
    lb::Rgba8 generated = std::move(*decoded);
    if (!sameFrame(source, generated)) fail(invalid(kFrameChanged));

    // The light is measured on a small grid drawn from the decoded images themselves; then the
    // decoded images become the canvas buffers (taken over as they are when already that size).
    Size canvas = workingCanvas(source, generated);
    Size grid = analysisGrid(source);
    RasterBuffer srcSmall = pixels(source, grid.width, grid.height);
    RasterBuffer genSmall = pixels(generated, grid.width, grid.height);
    RasterBuffer srcFull = pixels(std::move(source), canvas.width, canvas.height);
    RasterBuffer outBuf = pixels(std::move(generated), canvas.width, canvas.height);
    std::vector<Box> regionList = regions(manifest.regions, faces);

    const SrgbTable table = srgbDecodingTable();
    LinearMap srcLow = blur(linearMap(srcSmall, table), grid.width, grid.height, kBlurRadius);
    LinearMap genLow = blur(linearMap(genSmall, table), grid.width, grid.height, kBlurRadius);
    int64_t written = transfer(srcFull, outBuf, canvas.width, canvas.height, srcLow, genLow, grid.height, regionList);
    srcFull = RasterBuffer();  // not needed past the transfer: the encoders get the memory

    lb::Rgba8 result = image(std::move(outBuf), canvas.width, canvas.height);
    save(result, *manifest.output, 0.96);

    Size pv = previewSize(canvas);
    save(image(pixels(result, pv.width, pv.height), pv.width, pv.height), *manifest.preview, 0.87);

    print(encode(ProtectAnswer{canvas.width, canvas.height, pv.width, pv.height, int64_t(regionList.size()),
                               written, regionList}));
    return 0;
}
