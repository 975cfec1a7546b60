// proofsheet: renders a captioned contact sheet JPEG of up to 40 candidate images and prints its
// pixel size.
#include <cstdio>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("Expected manifest and output");
    std::string error;
    const auto manifest = readManifest(argv[1], error);
    if (!manifest) return fail(error);

    const int count = static_cast<int>(manifest->items.size());
    if (count < 1 || count > 40) return fail("Invalid candidate count");
    const Layout layout = chooseLayout(manifest->detail, count);

    const auto sheet = composeSheet(*manifest, layout, error);
    if (!sheet) return fail(error);

    // The sheet is complete; only now is anything written.
    const auto jpeg = lb::encodeJpeg(*sheet, 0.87);
    if (!jpeg) return fail("Cannot encode contact sheet");
    if (!lb::writeFileAtomic(argv[2], jpeg->data(), jpeg->size())) return fail("Cannot save contact sheet");

    std::printf("%dx%d\n", layout.sheetWidth, layout.sheetHeight);
    return 0;
}
