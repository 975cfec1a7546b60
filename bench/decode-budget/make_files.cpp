// Writes the progressive 12000 x 12000 JPEG, the interlaced 14000 x 14000 PNG and a small JPEG
// into a folder.
#include <cstdio>
#include <string>

#include "testutil/image_fixtures.h"

namespace {

// main builds three images as byte buffers and passes each to save, which succeeds only if the
// file opens, takes the full byte count and closes without error; an empty buffer counts as a
// failure, though its file has been created by then.
bool save(const std::string& path, const lbtest::Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok && !bytes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: decode_budget_make_files <folder>\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    lbtest::JpegFixture small;
    small.width = 640;
    small.height = 480;
    // The sum wraps at 256, so x = 200, y = 100 stores 44.
    small.rowSource = [](int y, uint8_t* row) {
        for (int x = 0; x < 640 * 3; ++x) row[x] = uint8_t(x + y);
    };
    if (!save(dir + "/progressive-12k.jpg", lbtest::progressiveJpeg12k()) ||
        !save(dir + "/interlaced-14k.png", lbtest::gradientPng(14000, true)) || !save(dir + "/small.jpg", writeJpeg(small))) {
        std::fputs("cannot write the files\n", stderr);
        return 1;
    }
    return 0;
}
