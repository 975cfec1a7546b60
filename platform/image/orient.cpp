// The eight EXIF orientation transforms: each code gives the upright picture of a stored one.
#include <cstring>

#include "image/image.h"

namespace lb {
namespace {

// Upright pixel (X, Y) of a stored w x h picture shows stored pixel (col, row):
//   1 (X, Y)   2 (w-1-X, Y)   3 (w-1-X, h-1-Y)   4 (X, h-1-Y)
//   5 (Y, X)   6 (Y, h-1-X)   7 (w-1-Y, h-1-X)   8 (w-1-Y, X)
// Codes 5 to 8 give an h x w picture.
template <typename Image, size_t Bytes>
Image orientImpl(const Image& src, int code) {
    if (code < 2 || code > 8 || src.empty()) return src;
    const int w = src.width, h = src.height;
    const bool swap = code >= 5;
    Image dst;
    dst.width = swap ? h : w;
    dst.height = swap ? w : h;
    dst.pixels.resize(size_t(w) * size_t(h) * Bytes);
    const uint8_t* s = src.pixels.data();
    uint8_t* d = dst.pixels.data();
    for (int Y = 0; Y < dst.height; ++Y) {
        uint8_t* out = d + size_t(Y) * size_t(dst.width) * Bytes;
        for (int X = 0; X < dst.width; ++X, out += Bytes) {
            int col = X, row = Y;
            switch (code) {
                case 2: col = w - 1 - X; row = Y; break;
                case 3: col = w - 1 - X; row = h - 1 - Y; break;
                case 4: col = X; row = h - 1 - Y; break;
                case 5: col = Y; row = X; break;
                case 6: col = Y; row = h - 1 - X; break;
                case 7: col = w - 1 - Y; row = h - 1 - X; break;
                case 8: col = w - 1 - Y; row = X; break;
            }
            std::memcpy(out, s + (size_t(row) * size_t(w) + size_t(col)) * Bytes, Bytes);
        }
    }
    return dst;
}

}  // namespace

Rgba8 orient(const Rgba8& src, int code) { return orientImpl<Rgba8, 4>(src, code); }
Grey8 orient(const Grey8& src, int code) { return orientImpl<Grey8, 1>(src, code); }

}  // namespace lb
