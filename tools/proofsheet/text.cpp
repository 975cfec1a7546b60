#include "text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>

namespace {

struct FaceHolder {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

// Unhinted outlines so that advances are the font's own widths.
constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_HINTING;

template <class Fn>
double shape(const Font& font, double size, std::string_view text, Fn&& perGlyph) {
    auto* holder = static_cast<FaceHolder*>(font.face.get());
    FT_Face face = holder->face;
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72);
    hb_font_t* hbFont = hb_ft_font_create_referenced(face);
    hb_ft_font_set_load_flags(hbFont, kLoadFlags);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(hbFont, buf, nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    double pen = 0;
    for (unsigned i = 0; i < n; ++i) {
        perGlyph(face, info[i].codepoint, pen + pos[i].x_offset / 64.0, pos[i].y_offset / 64.0);
        pen += pos[i].x_advance / 64.0;
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(hbFont);
    return pen;
}

}  // namespace

void FontFaceDeleter::operator()(void* p) const {
    auto* holder = static_cast<FaceHolder*>(p);
    if (holder->face) FT_Done_Face(holder->face);
    if (holder->library) FT_Done_FreeType(holder->library);
    delete holder;
}

std::optional<Font> openFont(const std::string& family) {
    std::string file;
    // A private configuration, destroyed after the match: nothing of fontconfig outlives the call.
    if (FcConfig* config = FcInitLoadConfigAndFonts()) {
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
        if (pat) {
            FcConfigSubstitute(config, pat, FcMatchPattern);
            FcDefaultSubstitute(pat);
            FcResult result;
            if (FcPattern* match = FcFontMatch(config, pat, &result)) {
                FcChar8* path = nullptr;
                if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
                    file = reinterpret_cast<const char*>(path);
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pat);
        }
        FcConfigDestroy(config);
    }
    if (file.empty()) return std::nullopt;
    auto* holder = new FaceHolder;
    Font font;
    font.face.reset(holder);
    font.file = file;
    if (FT_Init_FreeType(&holder->library) || FT_New_Face(holder->library, file.c_str(), 0, &holder->face))
        return std::nullopt;
    return font;
}

namespace {

// Long texts are shaped a piece at a time, and only as far as the canvas can show them, so that a
// caption of millions of characters costs what a visible one does. Pieces end at grapheme
// boundaries; only kerning across a boundary, in texts longer than a piece, can differ.
constexpr size_t kShapePieceBytes = 4096;

// Calls `atStart` with the byte offset of each grapheme cluster's start, in order, until it
// returns false. An invalid byte stands for one replacement character.
template <class AtStart>
void forEachGraphemeStart(std::string_view text, AtStart&& atStart) {
    const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const utf8proc_ssize_t len = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t i = 0;
    utf8proc_int32_t prev = -1, state = 0;
    while (i < len) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(s + i, len - i, &cp);
        if (n <= 0) {
            n = 1;
            cp = 0xFFFD;
        }
        if ((prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) && !atStart(static_cast<size_t>(i)))
            return;
        prev = cp;
        i += n;
    }
}

// Length of the longest prefix of whole graphemes within maxBytes (at least one grapheme).
size_t graphemePrefixBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t cut = 0, over = text.size();
    forEachGraphemeStart(text, [&](size_t start) {
        if (start > maxBytes) {
            over = start;
            return false;
        }
        cut = start;
        return true;
    });
    if (over == text.size()) return text.size();
    return cut > 0 ? cut : over;
}

}  // namespace

double drawText(lb::Rgba8& dst, const Font& font, double size, std::string_view text, double x, double y,
                uint8_t grey) {
    double pen = 0;
    while (!text.empty() && x + pen < dst.width + 2 * size) {  // glyphs further right cannot reach the canvas
        const size_t length = graphemePrefixBytes(text, kShapePieceBytes);
        const double start = x + pen;
        pen += shape(font, size, text.substr(0, length), [&](FT_Face face, unsigned glyph, double gx, double gy) {
            // Place the glyph at its exact sub-pixel position: the fraction goes into the outline.
            const double ox = start + gx, oy = y - gy;
            const double fx = std::floor(ox), fy = std::floor(oy);
            FT_Vector delta{static_cast<FT_Pos>(std::lround((ox - fx) * 64)), static_cast<FT_Pos>(-std::lround((oy - fy) * 64))};
            FT_Set_Transform(face, nullptr, &delta);
            if (FT_Load_Glyph(face, glyph, kLoadFlags) || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL)) return;
            const FT_Bitmap& bm = face->glyph->bitmap;
            const int left = static_cast<int>(fx) + face->glyph->bitmap_left;
            const int top = static_cast<int>(fy) - face->glyph->bitmap_top;
            for (unsigned r = 0; r < bm.rows; ++r) {
                const int py = top + static_cast<int>(r);
                if (py < 0 || py >= dst.height) continue;
                for (unsigned c = 0; c < bm.width; ++c) {
                    const int px = left + static_cast<int>(c);
                    if (px < 0 || px >= dst.width) continue;
                    const unsigned a = bm.buffer[r * bm.pitch + c];
                    if (!a) continue;
                    uint8_t* p = &dst.pixels[(static_cast<size_t>(py) * dst.width + px) * 4];
                    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((grey * a + p[k] * (255 - a) + 127) / 255);
                    p[3] = static_cast<uint8_t>((255 * a + p[3] * (255 - a) + 127) / 255);
                }
            }
            FT_Set_Transform(face, nullptr, nullptr);
        });
        text.remove_prefix(length);
    }
    return pen;
}

double measureText(const Font& font, double size, std::string_view text) {
    return shape(font, size, text, [](FT_Face, unsigned, double, double) {});
}

std::string firstGraphemes(std::string_view text, size_t count) {
    size_t end = text.size(), clusters = 0;
    forEachGraphemeStart(text, [&](size_t start) {
        if (clusters == count) {
            end = start;
            return false;
        }
        ++clusters;
        return true;
    });
    return std::string(text.substr(0, end));
}
