// WebP through libwebp. Still pictures are decoded straight to the target size by libwebp's own
// area-averaging rescaler, so only the output is allocated; animations give their first frame.
#include <cstring>
#include <new>

#include <webp/decode.h>
#include <webp/demux.h>

#include "image/codec.h"

namespace lb::detail {
namespace {

// Without an ICCP chunk the stage has a null transform, which decodeWebp tests to pick its output
// colour mode.
ColourStage webpColourStage(const uint8_t* data, size_t size) {
    const auto icc = webpChunk(data, size, "ICCP");
    return icc ? makeColourStage(PixelKind::rgba, icc->data, icc->size) : ColourStage{PixelKind::rgba, nullptr};
}

// Works in place: each row is both source and destination. firstFrame calls this with or without a
// transform, since its pixels are still unpremultiplied; decodeWebp calls it only with one,
// because its rows are otherwise premultiplied already.
void convertRows(const ColourStage& stage, Rgba8& image) {
    for (int y = 0; y < image.height; ++y) {
        uint8_t* row = image.pixels.data() + size_t(y) * size_t(image.width) * 4;
        convertRow(stage, row, row, image.width);
    }
}

std::optional<Rgba8> firstFrame(const uint8_t* data, size_t size, int maxEdge) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
    options.color_mode = MODE_RGBA;  // unpremultiplied, so a profile can be applied before premultiplying
    options.use_threads = 0;
    const WebPData webp{data, size};
    // The decoder reads from the caller's bytes without copying them, so data must stay valid
    // while it lives.
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webp, &options),
                                                                         WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return std::nullopt;
    // Only the check counts here and the returned size is dropped: the decoder delivers the full
    // canvas, and maxEdge is applied by reduceRaster at the end.
    if (!boundedSize(info.canvas_width, info.canvas_height, 0)) return std::nullopt;
    uint8_t* pixels = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp) || !pixels) return std::nullopt;
    Rgba8 frame = makeRgba(int(info.canvas_width), int(info.canvas_height));
    // The pixels belong to the decoder and die with it, so the frame needs its own copy.
    std::memcpy(frame.pixels.data(), pixels, frame.pixels.size());
    convertRows(webpColourStage(data, size), frame);
    return reduceRaster(frame, maxEdge);
}

}  // namespace

std::optional<Rgba8> decodeWebp(const uint8_t* data, size_t size, int maxEdge) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return std::nullopt;
    // WebPDecode does not handle animated files, so they must branch off before the still path.
    if (config.input.has_animation) return firstFrame(data, size, maxEdge);
    const auto target = boundedSize(config.input.width, config.input.height, maxEdge);
    if (!target) return std::nullopt;
    const ColourStage stage = webpColourStage(data, size);
    Rgba8 out = makeRgba(target->width, target->height);
    if (target->width != config.input.width || target->height != config.input.height) {
        config.options.use_scaling = 1;
        config.options.scaled_width = target->width;
        config.options.scaled_height = target->height;
    }
    // Premultiplied straight from libwebp unless a profile must be applied to plain values first.
    config.output.colorspace = stage.transform ? MODE_RGBA : MODE_rgbA;
    // libwebp writes directly into out, whose storage must not move before the decode ends. For a
    // 1000x750 target the stride is 4000 and the size 3,000,000 bytes.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.pixels.data();
    config.output.u.RGBA.stride = target->width * 4;
    config.output.u.RGBA.size = out.pixels.size();
    const VP8StatusCode status = WebPDecode(data, size, &config);
    // Runs before the status checks so that failures release libwebp's state too; external memory
    // is left alone, so out keeps its pixels.
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != VP8_STATUS_OK) return std::nullopt;
    if (stage.transform) convertRows(stage, out);
    return out;
}

}  // namespace lb::detail
