// sensor-unpack: develops one camera RAW file neutrally into linear half-float RGB and writes it
// as an HFIM file, then reports the run in one JSON status line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "develop.h"
#include "hfim.h"
#include "image/fileio.h"
#include "options.h"

namespace {

double absoluteSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    std::string line = "{\"ok\":false,\"error\":\"" + escaped + "\"}\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

bool entryExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double t0 = absoluteSeconds();
    const std::vector<std::string> args(argv, argv + argc);
    const auto options = parseOptions(args);
    if (!options) fail("usage: sensor-unpack <inputRaw> <outputHfim> [--max-edge N]");
    if (!entryExists(options->inPath)) fail("input_not_found");

    Development dev = develop(options->inPath, options->maxEdge);
    switch (dev.error) {
        case DevelopError::unsupportedRaw: fail("unsupported_raw");
        case DevelopError::outputNil: fail("raw_output_nil");
        case DevelopError::scaledNil: fail("raw_scaled_nil");
        case DevelopError::none: break;
    }

    // Exact fit: a developed long edge more than 2 pixels over the bound is scaled down to it.
    int64_t outW = 0, outH = 0;
    fittedSize(dev, options->maxEdge, outW, outH);
    if (outW > UINT32_MAX || outH > UINT32_MAX || dev.natW > UINT32_MAX || dev.natH > UINT32_MAX)
        fail("image_too_large");
    const int64_t pxCount = outW * outH;

    HfimFile outData = hfimBuffer(static_cast<uint32_t>(outW), static_cast<uint32_t>(outH),
                                              static_cast<uint32_t>(dev.natW), static_cast<uint32_t>(dev.natH));
    writeHalfPixels(dev, outW, outH, outData.pixels());
    dev.raw.reset();
    const HfimStats stats = measureHfim(outData, pxCount);

    const std::string folder = std::filesystem::path(options->outPath).parent_path().string();
    if (!folder.empty() && !lb::makeDirectories(folder)) fail("output_folder_failed");
    if (!lb::writeFileAtomic(options->outPath, outData.bytes.get(), outData.size)) fail("write_failed");

    const int64_t ms = static_cast<int64_t>((absoluteSeconds() - t0) * 1000.0);
    const std::string line =
        statusLine(outW, outH, dev.natW, dev.natH, stats, pxCount, static_cast<int64_t>(outData.size), ms) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}
