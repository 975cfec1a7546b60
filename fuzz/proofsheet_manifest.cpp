// proofsheet's manifest reader and token check on an arbitrary file.
#include "fuzz_util.h"
#include "manifest.h"

namespace {

// F or P, a positive number without a leading zero, a hyphen and two digits, checked by hand.
bool tokenByHand(const std::string& t) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (t.size() < 5 || (t[0] != 'F' && t[0] != 'P') || t[1] < '1' || t[1] > '9') return false;
    const size_t hyphen = t.size() - 3;
    if (t[hyphen] != '-' || !digit(t[hyphen + 1]) || !digit(t[hyphen + 2])) return false;
    for (size_t i = 2; i < hyphen; ++i)
        if (!digit(t[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto manifest = readManifest(lbfuzz::memoryFile(data, size));
    if (!manifest) {
        LB_FUZZ_CHECK(!manifest.error().message.empty());
        return 0;
    }
    for (const Tile& tile : manifest->items) LB_FUZZ_CHECK(isValidToken(tile.token) == tokenByHand(tile.token));
    return 0;
}
