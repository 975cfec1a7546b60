// proofsheet: renders a captioned contact sheet JPEG of up to 40 candidate images and prints its
// pixel size.
#include <cstdio>
#include <string>

#include "base/memory.h"
#include "base/output.h"
#include "image/fileio.h"
#include "image/image.h"
#include "layout.h"
#include "manifest.h"
#include "sheet.h"

namespace {

int fail(const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
}

// The sheet is composed completely before anything is written; the answer is its size line.
lb::Result<std::string> makeSheet(const std::string& manifestPath, const std::string& outputPath) {
    auto manifest = readManifest(manifestPath);
    if (!manifest) return manifest.error();

    const int count = static_cast<int>(manifest->items.size());
    if (count < 1 || count > 40) return lb::Error{"manifest", "Invalid candidate count"};
    const Layout layout = chooseLayout(manifest->detail, count);

    auto sheet = composeSheet(*manifest, layout);
    if (!sheet) return sheet.error();

    const auto jpeg = lb::encodeJpeg(*sheet, 0.87);
    if (!jpeg) return lb::Error{"sheet", "Cannot encode contact sheet"};
    if (!lb::writeFileAtomic(outputPath, jpeg->data(), jpeg->size())) return lb::Error{"sheet", "Cannot save contact sheet"};
    return std::to_string(layout.sheetWidth) + "x" + std::to_string(layout.sheetHeight) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("Expected manifest and output");
    lb::prepareMemory();
    auto answer = lb::guardMemory([&] { return makeSheet(argv[1], argv[2]); });
    if (!answer && answer.error().domain == lb::kOutOfMemory) return fail("Cannot create contact sheet: out of memory");
    if (!answer) return fail(answer.error().message);
    if (!lb::writeAnswer(*answer)) return fail("Cannot write the answer");
    return 0;
}
