// HEIF / HEIC (and AVIF) through libheif: the primary image, with the file's own rotation,
// mirroring and crop applied by libheif. Properties report those turns as the equivalent EXIF
// orientation over the unturned size, so that callers which turn "unturned" sources themselves
// leave these alone and sizes computed from the properties match what is decoded.
//
// libheif is opened on the first HEIF file, not linked: with its HEVC and AV1 codecs it adds about
// 5 ms to the start of every process, and most runs never meet a HEIF file.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <libheif/heif.h>

#include "image/codec.h"

namespace lb::detail {
namespace {

#define LB_HEIF_FUNCTIONS(X)                                                                        \
    X(heif_init) X(heif_context_alloc) X(heif_context_free) X(heif_context_read_from_memory_without_copy) \
    X(heif_context_get_primary_image_handle) X(heif_context_set_maximum_image_size_limit)           \
    X(heif_image_handle_release) X(heif_image_handle_get_width) X(heif_image_handle_get_height)     \
    X(heif_image_handle_has_alpha_channel) X(heif_image_handle_is_premultiplied_alpha)              \
    X(heif_image_handle_get_color_profile_type) X(heif_image_handle_get_raw_color_profile_size)     \
    X(heif_image_handle_get_raw_color_profile) X(heif_image_handle_get_nclx_color_profile)          \
    X(heif_nclx_color_profile_free) X(heif_decoding_options_alloc) X(heif_decoding_options_free)    \
    X(heif_decode_image) X(heif_image_release) X(heif_image_get_plane_readonly)                     \
    X(heif_image_get_width) X(heif_image_get_height) X(heif_image_get_bits_per_pixel_range)

struct HeifApi {
#define LB_HEIF_MEMBER(f) decltype(&::f) f = nullptr;
    LB_HEIF_FUNCTIONS(LB_HEIF_MEMBER)
#undef LB_HEIF_MEMBER
};

// The library's functions, once per process (with its codecs registered); null when it cannot be
// opened or lacks one of them, and then no HEIF file decodes.
const HeifApi* heif() {
    static const HeifApi* api = [] () -> const HeifApi* {
        void* library = dlopen(LB_HEIF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static HeifApi loaded;
        bool complete = true;
#define LB_HEIF_LOOKUP(f)                                                   \
    loaded.f = reinterpret_cast<decltype(&::f)>(dlsym(library, #f));       \
    complete = complete && loaded.f != nullptr;
        LB_HEIF_FUNCTIONS(LB_HEIF_LOOKUP)
#undef LB_HEIF_LOOKUP
        if (!complete) return nullptr;
        loaded.heif_init(nullptr);
        return &loaded;
    }();
    return api;
}

using Context = std::unique_ptr<heif_context, void (*)(heif_context*)>;
using Handle = std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)>;
using Image = std::unique_ptr<heif_image, void (*)(const heif_image*)>;

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// A box of an ISO base media file: its type and payload.
struct Box {
    char type[4];
    const uint8_t* payload;
    size_t size;
};

// The child boxes of a payload, in order; stops quietly at the first malformed header.
std::vector<Box> children(const uint8_t* d, size_t n) {
    std::vector<Box> boxes;
    size_t at = 0;
    while (n - at >= 8 && boxes.size() < 4096) {
        uint64_t size = be32(d + at);
        size_t header = 8;
        if (size == 1) {
            if (n - at < 16) break;
            size = (uint64_t(be32(d + at + 8)) << 32) | be32(d + at + 12);
            header = 16;
        } else if (size == 0) {
            size = n - at;
        }
        if (size < header || size > n - at) break;
        Box box;
        std::memcpy(box.type, d + at + 4, 4);
        box.payload = d + at + header;
        box.size = size_t(size) - header;
        boxes.push_back(box);
        at += size_t(size);
    }
    return boxes;
}

const Box* find(const std::vector<Box>& boxes, const char* type) {
    for (const Box& b : boxes)
        if (std::memcmp(b.type, type, 4) == 0) return &b;
    return nullptr;
}

// The rotation ('irot') and mirroring ('imir') properties of the primary item, applied in their
// listed order, expressed as one EXIF orientation code; 1 when there are none.
std::optional<int> transformCode(const uint8_t* data, size_t size) {
    const auto top = children(data, size);
    const Box* meta = find(top, "meta");
    if (!meta || meta->size < 4) return std::nullopt;
    const auto inMeta = children(meta->payload + 4, meta->size - 4);  // meta is a full box
    const Box* pitm = find(inMeta, "pitm");
    const Box* iprp = find(inMeta, "iprp");
    if (!pitm || !iprp || pitm->size < 6) return std::nullopt;
    const uint32_t primary = pitm->payload[0] == 0 ? (uint32_t(pitm->payload[4]) << 8) | pitm->payload[5]
                                                   : (pitm->size >= 8 ? be32(pitm->payload + 4) : 0);
    const auto inIprp = children(iprp->payload, iprp->size);
    const Box* ipco = find(inIprp, "ipco");
    if (!ipco) return std::nullopt;
    const auto properties = children(ipco->payload, ipco->size);

    // A small asymmetric picture is turned by each property; the code that turns it the same
    // way is the answer. This keeps the composition rules in one place: lb::orient.
    Grey8 probe = makeGrey(3, 2);
    for (int i = 0; i < 6; ++i) probe.pixels[size_t(i)] = uint8_t(i + 1);
    Grey8 turned = probe;
    for (const Box& ipma : inIprp) {
        if (std::memcmp(ipma.type, "ipma", 4) != 0 || ipma.size < 8) continue;
        const uint8_t version = ipma.payload[0];
        const bool wideIndex = ipma.payload[3] & 1;
        const uint8_t* p = ipma.payload + 4;
        const uint8_t* end = ipma.payload + ipma.size;
        uint32_t entries = be32(p);
        p += 4;
        while (entries-- > 0) {
            const size_t idSize = version < 1 ? 2 : 4;
            if (size_t(end - p) < idSize + 1) return std::nullopt;
            const uint32_t item = idSize == 2 ? (uint32_t(p[0]) << 8) | p[1] : be32(p);
            p += idSize;
            const unsigned count = *p++;
            const size_t associationSize = wideIndex ? 2 : 1;
            if (size_t(end - p) < count * associationSize) return std::nullopt;
            for (unsigned k = 0; k < count; ++k, p += associationSize) {
                if (item != primary) continue;
                const unsigned index = wideIndex ? ((unsigned(p[0]) << 8) | p[1]) & 0x7FFF : p[0] & 0x7F;
                if (index == 0 || index > properties.size()) continue;
                const Box& property = properties[index - 1];
                if (property.size < 1) continue;
                if (std::memcmp(property.type, "irot", 4) == 0) {
                    // Quarter turns anticlockwise; EXIF code 8 turns a quarter anticlockwise.
                    for (int q = 0; q < (property.payload[0] & 3); ++q) turned = orient(turned, 8);
                } else if (std::memcmp(property.type, "imir", 4) == 0) {
                    // Mode 0 mirrors top and bottom, mode 1 left and right (as libheif does).
                    turned = orient(turned, (property.payload[0] & 1) ? 2 : 4);
                }
            }
        }
    }
    for (int code = 1; code <= 8; ++code) {
        const Grey8 candidate = orient(probe, code);
        if (candidate.width == turned.width && candidate.pixels == turned.pixels) return code;
    }
    return std::nullopt;
}

struct Opened {
    const HeifApi* api;
    Context context{nullptr, api->heif_context_free};
    Handle handle{nullptr, api->heif_image_handle_release};
};

std::optional<Opened> openPrimary(const uint8_t* data, size_t size) {
    // The codecs are registered once, before decoders on several threads first need them, and
    // kept for the life of the process.
    const HeifApi* api = heif();
    if (!api) return std::nullopt;
    Opened o{api};
    o.context.reset(api->heif_context_alloc());
    if (!o.context) return std::nullopt;
    if (api->heif_context_read_from_memory_without_copy(o.context.get(), data, size, nullptr).code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* handle = nullptr;
    if (api->heif_context_get_primary_image_handle(o.context.get(), &handle).code != heif_error_Ok || !handle)
        return std::nullopt;
    o.handle.reset(handle);
    return o;
}

ColourStage heifColourStage(const HeifApi& api, const heif_image_handle* handle, PixelKind kind) {
    const heif_color_profile_type type = api.heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        std::vector<uint8_t> icc(api.heif_image_handle_get_raw_color_profile_size(handle));
        if (!icc.empty() && api.heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
            return makeColourStage(kind, icc.data(), icc.size());
    } else if (type == heif_color_profile_type_nclx) {
        heif_color_profile_nclx* nclx = nullptr;
        const heif_error error = api.heif_image_handle_get_nclx_color_profile(handle, &nclx);
        // libheif hands out the profile even with an error (unknown primaries): free it either way.
        const std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> owned(
            nclx, api.heif_nclx_color_profile_free);
        if (error.code == heif_error_Ok && nclx) {
            const int primaries = nclx->color_primaries;
            const double p[8] = {nclx->color_primary_red_x,   nclx->color_primary_red_y,
                                 nclx->color_primary_green_x, nclx->color_primary_green_y,
                                 nclx->color_primary_blue_x,  nclx->color_primary_blue_y,
                                 nclx->color_primary_white_x, nclx->color_primary_white_y};
            // 1 is BT.709 (the sRGB primaries) and 2 unspecified; others (Display P3, BT.2020)
            // are converted.
            if (primaries != 1 && primaries != 2 && p[0] > 0 && p[7] > 0) return makePrimariesStage(kind, p);
        }
    }
    return ColourStage{kind, nullptr};
}

}  // namespace

std::optional<ImageProperties> heifProperties(const uint8_t* data, size_t size) {
    const auto opened = openPrimary(data, size);
    if (!opened) return std::nullopt;
    const HeifApi& api = *opened->api;
    const int width = api.heif_image_handle_get_width(opened->handle.get());
    const int height = api.heif_image_handle_get_height(opened->handle.get());
    if (width <= 0 || height <= 0) return std::nullopt;
    ImageProperties props;
    const std::optional<int> code = transformCode(data, size);
    const bool swapped = code && *code >= 5;
    props.pixelWidth = swapped ? height : width;
    props.pixelHeight = swapped ? width : height;
    if (code && *code != 1) props.orientation = code;
    return props;
}

std::optional<Rgba8> decodeHeif(const uint8_t* data, size_t size, int maxEdge) {
    const auto opened = openPrimary(data, size);
    if (!opened) return std::nullopt;
    const HeifApi& api = *opened->api;
    const heif_image_handle* handle = opened->handle.get();
    const int width = api.heif_image_handle_get_width(handle), height = api.heif_image_handle_get_height(handle);
    const auto target = boundedSize(width, height, maxEdge);
    if (!target) return std::nullopt;
    // A damaged stream can code a far larger picture than the image claims (gigabytes of planes
    // from a file of a few hundred bytes); libheif refuses to decode beyond this. The margin
    // leaves room for coding padding and for tiles that overhang a small grid.
    api.heif_context_set_maximum_image_size_limit(opened->context.get(), std::max(width, height) + 1024);
    const bool alpha = api.heif_image_handle_has_alpha_channel(handle);
    const PixelKind kind = !alpha ? PixelKind::rgb
                           : api.heif_image_handle_is_premultiplied_alpha(handle) ? PixelKind::rgbaPremultiplied
                                                                              : PixelKind::rgba;
    std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(api.heif_decoding_options_alloc(),
                                                                                     api.heif_decoding_options_free);
    if (!options) return std::nullopt;
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    const heif_error error = api.heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                                               alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                               options.get());
    if (decoded && error.code != heif_error_Ok) api.heif_image_release(decoded);
    // A picture beyond libheif's security limits is a damaged file, not a shortage of memory.
    if (error.code == heif_error_Memory_allocation_error && error.subcode != heif_suberror_Security_limit_exceeded)
        throw std::bad_alloc();
    if (error.code != heif_error_Ok || !decoded) return std::nullopt;
    const Image image(decoded, api.heif_image_release);
    int stride = 0;
    const uint8_t* plane = api.heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int w = api.heif_image_get_width(decoded, heif_channel_interleaved);
    const int h = api.heif_image_get_height(decoded, heif_channel_interleaved);
    if (!plane || w != width || h != height || api.heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved) != 8 ||
        stride < w * channelCount(kind))
        return std::nullopt;
    const ColourStage stage = heifColourStage(api, handle, kind);
    AreaReducer reducer(w, h, target->width, target->height);
    std::vector<uint8_t> rgba(size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        convertRow(stage, plane + size_t(y) * size_t(stride), rgba.data(), w);
        reducer.push(rgba.data());
    }
    return reducer.finish();
}

}  // namespace lb::detail
