// sizeclamp <manifest>: upright JPEG copies, at most 1536 pixels on the longer side, of the
// reference images that are larger; prints one JSON array describing every item.
#include <cstdio>
#include <string>
#include <vector>

#include "answer.h"
#include "base/memory.h"
#include "base/output.h"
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

lb::Result<std::vector<Item>> readManifest(const std::string& path) {
    auto bytes = lb::readWholeFile(path, lb::kMaxManifestBytes);
    if (!bytes) return lb::Error{"manifest", bytes.error().message};
    return decodeManifest(*bytes);
}

// One item at a time, in order; copies already written stay when a later item fails.
lb::Result<std::string> clampAll(const std::vector<Item>& items) {
    std::vector<Result> results;
    for (const Item& item : items) {
        auto result = clampReference(item);
        if (!result) return result.error();
        results.push_back(*result);
    }
    auto answer = encodeAnswer(results);
    if (!answer) return lb::Error{"answer", "the answer could not be encoded as JSON"};
    return *answer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: sizeclamp <manifest>\n", stderr);
        return 1;
    }
    lb::prepareMemory();
    auto answer = lb::guardMemory([&]() -> lb::Result<std::string> {
        auto items = readManifest(argv[1]);
        if (!items) return items.error();
        return clampAll(*items);
    });
    if (!answer) return fail(answer.error().message);
    if (!lb::writeAnswer(*answer)) return fail("the answer could not be written to standard output");
    return 0;
}
