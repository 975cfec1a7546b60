// sizeclamp <manifest>: upright JPEG copies, at most 1536 pixels on the longer side, of the
// reference images that are larger; prints one JSON array describing every item.
#include <cstdio>
#include <string>
#include <vector>

#include "answer.h"
#include "clamp.h"
#include "image/fileio.h"
#include "manifest.h"

namespace {

// Any failure ends the run: one message, no line feed, nothing on standard output.
int fail(const std::string& description) {
    const std::string message = "参考尺寸转换失败: " + description;
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    return 1;
}

bool writeStdout(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: sizeclamp <manifest>\n", stderr);
        return 1;
    }

    std::string error;
    auto bytes = lb::readWholeFile(argv[1], &error, lb::kMaxManifestBytes);
    if (!bytes) return fail(error);
    auto items = decodeManifest(*bytes, &error);
    if (!items) return fail(error);

    // One item at a time, in order; copies already written stay when a later item fails.
    std::vector<Result> results;
    for (const Item& item : *items) {
        auto result = clampReference(item, &error);
        if (!result) return fail(error);
        results.push_back(*result);
    }

    auto answer = encodeAnswer(results);
    if (!answer) return fail("the answer could not be encoded as JSON");
    if (!writeStdout(*answer)) return fail("the answer could not be written to standard output");
    return 0;
}
