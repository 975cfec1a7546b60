// lightgraft: puts the source photo's faces back into a generated rendition of it, re-lit with
// the rendition's low-frequency light, and writes the result and a preview as JPEG.
//
//   lightgraft <manifest.json>
#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "answer.h"
#include "base/memory.h"
#include "base/output.h"
#include "image/fileio.h"
#include "manifest.h"
#include "raster.h"
#include "regions.h"
#include "transfer.h"
#include "vision/vision.h"

namespace lightgraft {
namespace {

const char* const kFrameChanged = "生成图画幅发生变化，本次结果未导入；没有自动重试";

struct Size {
    int width = 0, height = 0;
};

double aspect(const lb::Rgba8& image) { return double(image.width) / double(image.height); }

lb::Result<Manifest> readManifest(const std::string& path) {
    auto bytes = lb::readWholeFile(path, lb::kMaxManifestBytes);
    if (!bytes) return lb::Error{"manifest", bytes.error().message};
    return decodeManifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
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

// Detector trouble means no faces. A failed allocation in the search comes back out of get(),
// inside the run's memory guard. Without a thread to be had the search runs when its answer is
// first needed.
using FaceSearch = std::future<std::vector<Box>>;

FaceSearch startFaceSearch(const lb::Rgba8& source) {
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

// The whole run up to its answer line. Output files are written before the answer exists.
lb::Result<std::string> run(const std::string& manifestPath) {
    auto manifest = readManifest(manifestPath);
    if (!manifest) return manifest.error();
    auto loaded = load(manifest->source);
    if (!loaded) return loaded.error();
    lb::Rgba8 source = std::move(*loaded);
    // The face search runs beside the rendition's decode; it is always finished before the run
    // goes on or ends.
    FaceSearch faceSearch = startFaceSearch(source);

    if (manifest->mode == "inspect") {
        std::vector<Box> faces = faceSearch.get();
        return answerLine(encode(InspectAnswer{source.width, source.height, faces}));
    }
    if (manifest->mode != "protect" || !manifest->generated || !manifest->output || !manifest->preview) {
        faceSearch.wait();
        return invalid("Invalid processing request");
    }

    auto decoded = load(*manifest->generated);
    std::vector<Box> faces = faceSearch.get();
    if (!decoded) return decoded.error();
    lb::Rgba8 generated = std::move(*decoded);
    if (!sameFrame(source, generated)) return invalid(kFrameChanged);

    // The light is measured on a small grid drawn from the decoded images themselves; then the
    // decoded images become the canvas buffers (taken over as they are when already that size).
    Size canvas = workingCanvas(source, generated);
    Size grid = analysisGrid(source);
    auto srcSmall = pixels(source, grid.width, grid.height);
    if (!srcSmall) return srcSmall.error();
    auto genSmall = pixels(generated, grid.width, grid.height);
    if (!genSmall) return genSmall.error();
    auto srcFull = pixels(std::move(source), canvas.width, canvas.height);
    if (!srcFull) return srcFull.error();
    auto outBuf = pixels(std::move(generated), canvas.width, canvas.height);
    if (!outBuf) return outBuf.error();
    std::vector<Box> regionList = regions(manifest->regions, faces);

    const SrgbTable table = srgbDecodingTable();
    LinearMap srcLow = blur(linearMap(*srcSmall, table), grid.width, grid.height, kBlurRadius);
    LinearMap genLow = blur(linearMap(*genSmall, table), grid.width, grid.height, kBlurRadius);
    int64_t written = transfer(*srcFull, *outBuf, canvas.width, canvas.height, srcLow, genLow, grid.height, regionList);
    *srcFull = RasterBuffer();  // not needed past the transfer: the encoders get the memory

    auto result = image(std::move(*outBuf), canvas.width, canvas.height);
    if (!result) return result.error();
    if (lb::Status saved = save(*result, *manifest->output, 0.96); !saved) return saved.error();

    Size pv = previewSize(canvas);
    auto previewPixels = pixels(*result, pv.width, pv.height);
    if (!previewPixels) return previewPixels.error();
    auto preview = image(std::move(*previewPixels), pv.width, pv.height);
    if (!preview) return preview.error();
    if (lb::Status saved = save(*preview, *manifest->preview, 0.87); !saved) return saved.error();

    return answerLine(encode(ProtectAnswer{canvas.width, canvas.height, pv.width, pv.height,
                                           int64_t(regionList.size()), written, regionList}));
}

// The message on standard error, without a line feed, and the failure status.
int fail(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace
}  // namespace lightgraft

int main(int argc, char** argv) {
    lb::vision::restartWithSleepingWaits(argv);
    using namespace lightgraft;
    lb::prepareMemory();
    if (argc != 2) return fail("Expected manifest");
    auto answer = lb::guardMemory([&] { return run(argv[1]); });
    // A buffer too large for this machine ends the run like any other failed allocation.
    if (!answer && answer.error().domain == lb::kOutOfMemory)
        return fail(describe(invalid("Cannot allocate image pixels")));
    if (!answer) return fail(describe(answer.error()));
    if (lb::Status written = lb::writeAnswer(*answer); !written)
        return fail("Cannot write the answer: " + written.error().message);
    return 0;
}
