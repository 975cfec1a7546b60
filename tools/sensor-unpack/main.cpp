// sensor-unpack: develops one camera RAW file neutrally into linear half-float RGB and writes it
// as an HFIM file, then reports the run in one JSON status line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/output.h"
#include "develop.h"
#include "hfim.h"
#include "image/fileio.h"
#include "options.h"

namespace {

double absoluteSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The tool's errors carry their status word as the message.
lb::Error failure(const char* word) { return lb::Error{"sensor-unpack", word}; }

// The whole development up to the status line; the HFIM file is written before the line exists.
lb::Result<std::string> unpack(const Options& options, double t0) {
    if (!lb::fileExists(options.inPath)) return failure("input_not_found");

    auto developed = develop(options.inPath, options.maxEdge);
    if (!developed) return developed.error();
    Development& dev = *developed;

    // Exact fit: a developed long edge more than 2 pixels over the bound is scaled down to it.
    int64_t outW = 0, outH = 0;
    fittedSize(dev, options.maxEdge, outW, outH);
    if (outW > UINT32_MAX || outH > UINT32_MAX || dev.natW > UINT32_MAX || dev.natH > UINT32_MAX)
        return failure("image_too_large");
    const int64_t pxCount = outW * outH;

    HfimFile outData = hfimBuffer(static_cast<uint32_t>(outW), static_cast<uint32_t>(outH),
                                  static_cast<uint32_t>(dev.natW), static_cast<uint32_t>(dev.natH));
    writeHalfPixels(dev, outW, outH, outData.pixels());
    dev.raw.reset();
    const HfimStats stats = measureHfim(outData, pxCount);

    const std::string folder = std::filesystem::path(options.outPath).parent_path().string();
    if (!folder.empty() && !lb::makeDirectories(folder)) return failure("output_folder_failed");
    if (!lb::writeFileAtomic(options.outPath, outData.bytes.get(), outData.size)) return failure("write_failed");

    const int64_t ms = static_cast<int64_t>((absoluteSeconds() - t0) * 1000.0);
    return statusLine(outW, outH, dev.natW, dev.natH, stats, pxCount, static_cast<int64_t>(outData.size), ms) + "\n";
}

// The JSON failure line on standard error, and the failure status.
int fail(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    std::string line = "{\"ok\":false,\"error\":\"" + escaped + "\"}\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const double t0 = absoluteSeconds();
    lb::prepareMemory();
    const std::vector<std::string> args(argv, argv + argc);
    const auto options = parseOptions(args);
    if (!options) return fail("usage: sensor-unpack <inputRaw> <outputHfim> [--max-edge N]");

    auto line = lb::guardMemory([&] { return unpack(*options, t0); });
    if (!line && line.error().domain == lb::kOutOfMemory) return fail("out_of_memory");
    if (!line) return fail(line.error().message);
    if (!lb::writeAnswer(*line)) return fail("status_line_lost");
    return 0;
}
