/*
 * Draws status text such as ray name, frame rate, timecode and clock onto decoded pictures passing
 * through a graph component. A font is first rendered into small 4:2:0 textures, one per
 * character, or read from a font file with such textures. Init has to run before text can appear.
 * Consume passes unsuitable messages on untouched and sends the others through a scaling chain;
 * what comes out is wrapped in new messages, drawn on and put downstream. Settings arrive through
 * SetStr and SetInt under two locks, one for options and texts, one for the timed message and the
 * last PTS.
 */
#include "video/debugoverlay.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "media/ffhack.h"
#include "media/frame_convert.h"
#include "video/filter_step.h"
#include "video/video_task_utils.h"

namespace {

constexpr int kOverlayMinWidth = 715;   // smaller pictures are left alone
constexpr int kOverlayMinHeight = 363;
// Counted without the terminator: SetStr writes a zero at index 60, so message_ needs room for 61
// characters.
constexpr size_t kOverlayMessageMax = 60;
constexpr int64_t kOverlayMessageTicks = 1440000;  // 30 s at 48 kHz
constexpr int kFontRecordMaxSide = 100;
// Exactly what a 100x100 glyph needs: 10000 luma bytes plus two chroma planes of 2500.
constexpr int kFontRecordMaxBytes = 15000;

// A line is switched on by its key being present in the options; the value 1 stored with it is not
// looked at.
char const* const kOverlayDefaultKeys[] = {"ray", "opts", "captured", "timecode", "pts", "fps", "clockadjust", "id"};

// Bytes a w x h texture needs so that every read of the renderer (chroma
// rows of ceil(w/2) samples, V at w*h + w*h/4) stays inside it.
int64_t overlay_texture_need(int64_t w, int64_t h) {
    int64_t const n = w * h;
    int64_t const chroma = ((w + 1) / 2) * ((h + 1) / 2);
    // The sums part for odd sides: 25x40 gives 1000 + 2 * 250 = 1500 against 1000 + 250 + 13 * 20
    // = 1510, because the V plane starts at a rounded-down quarter while its rows are rounded up.
    return std::max(n + 2 * (n / 4), n + n / 4 + chroma);
}

// The family fontconfig offers for name, when it really is that family.
std::string overlay_match_font(char const* family, bool exact) {
    // An empty path means no match. With exact unset, whatever font fontconfig considers closest
    // is accepted.
    std::string path;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return path;
    FcPattern* pattern = FcNameParse(reinterpret_cast<FcChar8 const*>(family));
    if (pattern != nullptr) {
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        // fontconfig answers with the nearest font even when the family is not installed, so a
        // result alone proves nothing and the family name has to be compared.
        FcPattern* match = FcFontMatch(config, pattern, &result);
        if (match != nullptr && result == FcResultMatch) {
            FcChar8* file = nullptr;
            FcChar8* found = nullptr;
            bool const named = FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch && found != nullptr &&
                               std::strcmp(reinterpret_cast<char const*>(found), family) == 0;
            // Liberation Sans stands in for Arial with the same metrics.
            bool const twin = found != nullptr && std::strcmp(family, "Arial") == 0 &&
                              std::strcmp(reinterpret_cast<char const*>(found), "Liberation Sans") == 0;
            if ((!exact || named || twin) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
                // The string belongs to match, so it is copied before the pattern is destroyed.
                path = reinterpret_cast<char const*>(file);
            }
        }
        if (match != nullptr) FcPatternDestroy(match);
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return path;
}

// Copies one texture plane into one picture component, with T as the sample type. The loops are
// clipped to the plane while the source index still counts from x0 and y0, so a glyph partly
// outside the picture is cut off, not shifted. sW and sH are 1 where the plane is finer than the
// 4:2:0 texture and a texture sample has to cover two pixels.
template <class T>
void overlay_render_texture(quarlo::AvFrm& picture, AVComponentDescriptor const& comp, int planeW, int planeH,
                            uint8_t const* texture, int sW, int sH, int x0, int y0, int tw, int th) {
    // Lifts 8-bit values to the component's depth and position: 10 bits with shift 0 gives 2, so
    // 235 becomes 940; 10 bits stored in the high bits (shift 6) gives 8.
    int const up = comp.depth + comp.shift - 8;
    int const rowLen = tw >> sW;
    for (int y = std::max(0, y0); y < std::min(planeH, y0 + th); ++y) {
        uint8_t* line = picture.data[comp.plane] + comp.offset + static_cast<ptrdiff_t>(y) * picture.linesize[comp.plane];
        uint8_t const* src = texture + static_cast<ptrdiff_t>((y - y0) >> sH) * rowLen;
        for (int x = std::max(0, x0); x < std::min(planeW, x0 + tw); ++x) {
            auto const v = static_cast<T>(static_cast<uint32_t>(src[(x - x0) >> sW]) << up);
            // The step spreads samples in interleaved planes, for example 2 bytes between U
            // samples in NV12. memcpy avoids relying on the alignment of line.
            std::memcpy(line + static_cast<ptrdiff_t>(x) * (comp.step / static_cast<int>(sizeof(T))) * sizeof(T), &v,
                        sizeof(T));
        }
    }
}

std::string overlay_format(char const* fmt, ...) QZ_PRINTF(1, 2);
// Text beyond 511 characters is cut; vsnprintf terminates the buffer in that case too.
std::string overlay_format(char const* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

}  // namespace

// ---- FreeTypeLoader -------------------------------------------------------------

FreeTypeLoader::~FreeTypeLoader() {
    // The map owns its textures, which come from QuarloMalloc and so go back through QuarloFree.
    for (auto& g : glyphs_) {
        if (g.second.texture != nullptr) QuarloFree(g.second.texture);
    }
}

// Takes ownership of texture and frees the one it replaces, so loading a font twice does not leak.
// The key goes through signed char so that codes above 127 map to the same entry whether plain
// char is signed or not.
void FreeTypeLoader::SetChar(char c, int width, int height, int bytes, uint8_t* texture) {
    FontChar& g = glyphs_[static_cast<signed char>(c)];
    if (g.texture != nullptr) QuarloFree(g.texture);
    g = FontChar{width, height, bytes, texture};
}

// Unknown characters fall back to '?'. If that is missing as well, operator[] inserts a default
// entry, which is why a lookup can change the map and the method is not const.
FontChar const& FreeTypeLoader::GetChar(char c) {
    auto it = glyphs_.find(static_cast<signed char>(c));
    if (it != glyphs_.end()) return it->second;
    return glyphs_[static_cast<signed char>('?')];
}

// Reads the file into data_, then renders from there. Glyphs are replaced at the very end of
// ReadChars, so after a failure those of an earlier load are still in place.
bool FreeTypeLoader::LoadFont(char const* path, int size) {
    size_ = size;
    if (!OpenFontFile(path)) {
        log("Font Failed To Load\n");
        return false;
    }
    if (!ReadChars(size)) {
        log("Failed to read font\n");
        return false;
    }
    return true;
}

// An empty or null path starts the search for an installed font. data_ is cleared first and set
// again on success, so ReadChars cannot render a previous file after a failed open.
bool FreeTypeLoader::OpenFontFile(char const* path) {
    data_.reset();
    std::string file;
    if (path != nullptr && path[0] != '\0') {
        log("Loading Font: %s\n", path);
        file = path;
    } else {
        log("Loading default font\n");
        // Arial where it is installed, else its metric twin, else DejaVu.
        for (char const* family : {"Arial", "Liberation Sans", "DejaVu Sans"}) {
            file = overlay_match_font(family, true);
            if (!file.empty()) break;
        }
        // With none of the three families installed, take whatever fontconfig offers in place of
        // Arial.
        if (file.empty()) file = overlay_match_font("Arial", false);
    }
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in) {
        log("Unable to open font file\n");
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff const size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, so this catches an unreadable file as well as an empty one.
    if (size <= 0) {
        log("Unable to read font file\n");
        return false;
    }
    auto data = std::make_shared<Buffer>(static_cast<size_t>(size));
    data->size = static_cast<uint64_t>(size);
    if (!in.read(reinterpret_cast<char*>(data->data), size)) {
        log("Unable to read font file\n");
        return false;
    }
    data_ = data;
    fontPath_ = file;
    return true;
}

// Works in two passes: the cell height depends on the tallest glyph, so the bitmaps are collected
// first and the textures built afterwards. An error in the first pass leaves the existing glyphs
// alone.
bool FreeTypeLoader::ReadChars(int size) {
    if (!data_) return false;
    struct Rendered {
        int rows, width, left, top;
        std::vector<uint8_t> coverage;
    };
    std::map<int, Rendered> rendered;
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) {
        log("FreeType Library Failed To Load\n");
        return false;
    }
    FT_Face face = nullptr;
    // FreeType reads from this memory for as long as the face exists and does not copy it; data_
    // outlives the face, which is released below.
    if (FT_New_Memory_Face(lib, data_->data, static_cast<FT_Long>(data_->size), 0, &face) != 0) {
        log("Failed FT_New_Memory_Face\n");
        FT_Done_FreeType(lib);
        return false;
    }
    // Width 0 means the same as the height. A size of zero or less is raised to 1.
    bool ok = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::max(1, size))) == 0;
    // Space to '}'. Codes outside this range, '~' included, are drawn as '?' through GetChar.
    for (int code = 32; ok && code <= 125; ++code) {
        // For a character the font lacks, the index is 0, its missing-glyph shape, so such a font
        // still loads.
        if (FT_Load_Glyph(face, FT_Get_Char_Index(face, static_cast<FT_ULong>(code)), FT_LOAD_NO_HINTING) != 0) {
            log("Failed FT_Get_Char_Index character [%c]\n", code);
            ok = false;
            break;
        }
        FT_Glyph glyph = nullptr;
        if (FT_Get_Glyph(face->glyph, &glyph) != 0) {
            log("Failed FT_Get_Glyph character [%c]\n", code);
            ok = false;
            break;
        }
        // The 1 makes FreeType free the outline glyph once the bitmap replaces it. On failure
        // glyph is left as it was, so it has to be released here either way.
        if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0 ||
            glyph->format != FT_GLYPH_FORMAT_BITMAP) {
            FT_Done_Glyph(glyph);
            log("Failed FT_Get_Glyph character [%c]\n", code);
            ok = false;
            break;
        }
        auto* bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
        FT_Bitmap const& bm = bg->bitmap;
        // Negative bearings are raised to 0; otherwise the copy into the cell could start before
        // its first column.
        Rendered r{static_cast<int>(bm.rows), static_cast<int>(bm.width), std::max(0, bg->left), std::max(0, bg->top),
                   {}};
        r.coverage.resize(static_cast<size_t>(r.rows) * r.width);
        // Copied row by row because pitch, the distance between bitmap rows, may be larger than
        // the width, while coverage is packed. A space has no rows and copies nothing.
        for (int y = 0; y < r.rows; ++y) {
            std::memcpy(r.coverage.data() + static_cast<size_t>(y) * r.width, bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch,
                        static_cast<size_t>(r.width));
        }
        rendered[code] = std::move(r);
        FT_Done_Glyph(glyph);
    }
    // The errors inside the loop leave it with break, so they reach this cleanup too.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    if (!ok) return false;

    int R = 0;
    for (auto const& r : rendered) R = std::max(R, r.second.rows);
    // All cells share one height, with a quarter of the tallest bitmap added for parts below the
    // baseline. E is H rounded up to even, for the chroma rows, and B is the baseline row. A
    // tallest bitmap of 30 rows gives H = 37, E = 38 and B = 29.
    int const H = R + R / 4;
    int const E = (H + 1) & ~1;
    int const B = H - 8;
    for (auto const& entry : rendered) {
        Rendered const& r = entry.second;
        // The cell width is also the advance to the next character, so it includes the left
        // bearing and 4 columns of spacing.
        int const T = r.width + r.left + 4;
        // Luma plus two chroma planes of half width and E / 2 rows. For T = 20, H = 37, E = 38
        // that is 740 + 10 * 38 = 1120, above the 1115 that overlay_texture_need asks for.
        int const bytes = T * H + ((T + 1) / 2) * E;
        auto* tex = static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(bytes)));
        // Luma 16 is black in limited range and chroma 128 is neutral, so the text stands in an
        // opaque black box.
        std::memset(tex, 16, static_cast<size_t>(T) * H);
        std::memset(tex + static_cast<size_t>(T) * H, 128, static_cast<size_t>(bytes - T * H));
        // Puts the glyph's top the right distance above the baseline: with B = 29 and top = 22 it
        // starts in row 7. Taller glyphs start in row 0, and rows past the cell are cut.
        int const y0 = std::max(0, B - r.top);
        for (int row = 0; row < r.rows && y0 + row < H; ++row) {
            for (int k = 0; k < r.width; ++k) {
                int const c = r.coverage[static_cast<size_t>(row) * r.width + k];
                // Maps coverage to limited-range luma: 0 stays 16, and 255 gives (56100 + 128) >>
                // 8 = 219, plus 16 = 235, which is white.
                tex[static_cast<size_t>(y0 + row) * T + r.left + k] = static_cast<uint8_t>(((c * 220 + 128) >> 8) + 16);
            }
        }
        SetChar(static_cast<char>(entry.first), T, H, bytes, tex);
    }
    return true;
}

// Writes the records ReadFont takes: one byte of character code, then width, height and byte count
// as 32-bit little-endian numbers, then the texture. Entries without a texture are left out.
bool FreeTypeLoader::WriteFontFile(char const* path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (auto const& g : glyphs_) {
        if (g.second.texture == nullptr) continue;
        uint8_t head[13];
        head[0] = static_cast<uint8_t>(g.first);
        int32_t const fields[3] = {g.second.width, g.second.height, g.second.bytes};
        for (int i = 0; i < 3; ++i) {
            for (int b = 0; b < 4; ++b) head[1 + 4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(fields[i]) >> (8 * b));
        }
        out.write(reinterpret_cast<char const*>(head), sizeof head);
        out.write(reinterpret_cast<char const*>(g.second.texture), g.second.bytes);
    }
    return static_cast<bool>(out);
}

// ---- DebugOverlay -----------------------------------------------------------------

DebugOverlay::DebugOverlay(int rayIndex, char const* name)
    : QuarloComponent(name), startTime_(Now()), rayIndex_(rayIndex), options_(Json::objectValue) {
    for (char const* key : kOverlayDefaultKeys) options_[key] = 1;
}

// Without a "filter" key the default lines are added to those named in options; with it, just the
// keys given count. Anything but an object is treated as empty and so gets the defaults.
DebugOverlay::DebugOverlay(Json::Value const& options, int rayIndex)
    : QuarloComponent("DebugOverlay"),
      startTime_(Now()),
      rayIndex_(rayIndex),
      options_(options.isObject() ? options : Json::Value(Json::objectValue)) {
    if (!options_.isMember("filter")) {
        for (char const* key : kOverlayDefaultKeys) options_[key] = 1;
    }
}

DebugOverlay::~DebugOverlay() = default;

// Returns a copy, so the caller can read it without holding the lock.
Json::Value DebugOverlay::options() const {
    ScopeLock guard(const_cast<Lock&>(lock));
    return options_;
}

// Tests presence alone: a key with the value 0 or false still switches its line on.
bool DebugOverlay::has_option(char const* key) const {
    ScopeLock guard(const_cast<Lock&>(lock));
    return options_.isMember(key);
}

void DebugOverlay::drop_option(char const* key) {
    ScopeLock guard(lock);
    options_.removeMember(key);
}

// Takes the path SetStr stored under "overlayfont", so that has to be set before this call. If no
// font can be rendered, the prepared textures in font_i420.dat are used, and a failure there
// raises. The large font is optional; without it RenderText stays with the normal one.
void DebugOverlay::Init() {
    int size = 30;
    std::string path;
    {
        // Held just long enough to copy the settings, so font loading does not block the other
        // users of the lock.
        ScopeLock guard(lock);
        if (options_.isMember("font_size") && options_["font_size"].isIntegral()) size = options_["font_size"].asInt();
        path = fontPath_;
    }
    if (!font_.LoadFont(path.c_str(), size)) ReadFont("font_i420.dat");
    largeLoaded_ = largeFont_.LoadFont(path.c_str(), 50);
}

// Adds the records of a prepared font file to font_. The end of the file, even inside a record
// header, ends the reading quietly; bad sizes or a cut texture raise.
void DebugOverlay::ReadFont(char const* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) QZ_FAIL("Unable to open font file");
    for (;;) {
        char c = 0;
        if (!in.get(c)) return;
        uint8_t raw[12];
        if (!in.read(reinterpret_cast<char*>(raw), sizeof raw)) return;
        int32_t fields[3];
        for (int i = 0; i < 3; ++i) {
            uint32_t v = 0;
            // Little-endian, so the highest byte is taken first: 2C 01 00 00 gives 300.
            for (int b = 3; b >= 0; --b) v = (v << 8) | raw[4 * i + b];
            fields[i] = static_cast<int32_t>(v);
        }
        int const width = fields[0];
        int const height = fields[1];
        int const bytes = fields[2];
        // The fields are signed, so a huge stored number can turn up negative and must be refused
        // before it becomes an allocation size.
        if (width > kFontRecordMaxSide || height > kFontRecordMaxSide || bytes > kFontRecordMaxBytes || width < 0 ||
            height < 0 || bytes < 0) {
            quarlo::detail::throw_assertion(__FILE__, __LINE__, "width > 100 || height > 100 || bytes > 15000");
        }
        // A texture smaller than its size promises would be read past.
        if (bytes < overlay_texture_need(width, height)) {
            QZ_FAIL("Font record of character %d: %d bytes cannot hold a %dx%d glyph", c, bytes, width, height);
        }
        // A 0x0 record with 0 bytes passes the checks above, hence the minimum of one byte.
        auto* tex = static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(std::max(bytes, 1))));
        if (!in.read(reinterpret_cast<char*>(tex), bytes)) {
            // The texture passes to font_ with SetChar, so until then it must be freed here.
            QuarloFree(tex);
            QZ_FAIL("Font record of character %d: the file ends inside its texture", c);
        }
        font_.SetChar(c, width, height, bytes, tex);
    }
}

// Unknown keys are ignored. Strings are copied, and values read by Consume and the drawing methods
// are guarded by the lock belonging to them.
void DebugOverlay::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr) return;
    std::string const k = key;
    if (k == "profileStr") {
        ScopeLock guard(lock);
        // The first text is kept; later ones have no effect, in line with Consume, which builds
        // the profile once.
        if (profileText_.empty()) profileText_ = value;
    } else if (k == "cms_dralox_id") {
        ScopeLock guard(lock);
        draloxId_ = value;
    } else if (k == "overlayfont") {
        ScopeLock guard(lock);
        fontPath_ = value;
    } else if (k == "overlaymessage") {
        ScopeLock guard(messageLock_);
        std::strncpy(message_, value, kOverlayMessageMax);
        // strncpy writes no terminator when the text fills the 60 characters.
        message_[kOverlayMessageMax] = '\0';
        // Counts from the last picture drawn by draw_top_lines. It replaces an earlier end, so
        // "overlaymessagetime" has to be set after the message. An empty message removes the
        // current one.
        messageEnd_ = lastPts_ + kOverlayMessageTicks;
    }
}

void DebugOverlay::SetInt(char const* key, long long value) {
    if (key == nullptr) return;
    std::string const k = key;
    // Seconds from the last drawn PTS: 5 with lastPts_ = 96000 ends at 96000 + 240000 = 336000. A
    // negative value stores -1, which draw_top_lines does not treat as an end.
    if (k == "overlaymessagetime") {
        ScopeLock guard(messageLock_);
        int64_t ticks = 0;
        if (value < 0) {
            messageEnd_ = -1;
        } else if (__builtin_mul_overflow(value, int64_t{48000}, &ticks) ||
                   __builtin_add_overflow(lastPts_, ticks, &messageEnd_)) {
            // More seconds than the clock counts: the message stays.
            messageEnd_ = INT64_MAX;
        }
    } else if (k == "overlayenabled") {
        // Atomic, read by Consume without a lock.
        enabled_ = value != 0;
    }
}

// Lets others ask whether an overlay is present and whether it shows the ray. The first answer
// does not depend on "overlayenabled". out is left untouched when the result is false.
bool DebugOverlay::QueryInt(char const* key, long long& out) {
    if (key == nullptr) return false;
    std::string const k = key;
    if (k == "debugOverlay") {
        out = 1;
        return true;
    }
    if (k == "debugOverlayShowRay" && has_option("ray")) {
        out = 1;
        return true;
    }
    return false;
}

// Adds up the cell widths and takes the greatest height; an empty text gives 0 x 0.
void DebugOverlay::TextSize(char const* text, int& width, int& height) {
    width = 0;
    height = 0;
    for (char const* p = text; *p != '\0'; ++p) {
        FontChar const& g = font_.GetChar(*p);
        width += g.width;
        height = std::max(height, g.height);
    }
}

// Draws text with x and y as the top left corner of the first cell. Pictures it cannot draw on are
// left unchanged without an error. It writes into the frame of m, so the caller must make sure no
// one else relies on those pixels.
void DebugOverlay::RenderText(char const* text, GraphMessage* m, int x, int y) {
    if (!m->frame || !m->vi) return;
    std::shared_ptr<quarlo::AvFrm> picture = quarlo::get_avfrm(*m->frame, *m->vi);
    if (!picture) return;
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    QZ_ASSERT(d);
    // Hardware pictures have no planes to write to here, and big-endian samples do not fit the
    // native values the renderer stores.
    if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE))) return;
    // Textures are 4:2:0: coarser chroma cannot be served.
    if (d->log2_chroma_w > 1 || d->log2_chroma_h > 1) return;
    bool const raw = !m->frame->avfrm;
    // Gives the picture its own planes if they are shared, so the text does not show up for other
    // holders.
    if (!raw && picture->make_writable() < 0) return;
    bool const large = largeLoaded_ && rayIndex_ >= 0 && rayIndex_ <= 2;
    // Leaves alpha alone; a gray picture has just the one component.
    int const comps = std::min<int>(3, d->nb_components);
    for (char const* p = text; *p != '\0'; ++p) {
        FontChar const& g = large ? largeFont_.GetChar(*p) : font_.GetChar(*p);
        // The renderer does not check the texture's bounds, so a glyph with too few bytes is
        // skipped here.
        if (g.texture != nullptr && g.width > 0 && g.height > 0 && g.bytes >= overlay_texture_need(g.width, g.height)) {
            int64_t const n = static_cast<int64_t>(g.width) * g.height;
            for (int c = 0; c < comps; ++c) {
                AVComponentDescriptor const& comp = d->comp[c];
                if (comp.depth < 8 || comp.depth > 16) continue;
                int const lw = c == 0 ? 0 : d->log2_chroma_w;
                int const lh = c == 0 ? 0 : d->log2_chroma_h;
                // Planes follow each other in the texture: luma, U at n, V at n + n / 4.
                uint8_t const* tex = g.texture + (c == 0 ? 0 : (c == 1 ? n : n + n / 4));
                int const planeW = AV_CEIL_RSHIFT(picture->width, lw);
                int const planeH = AV_CEIL_RSHIFT(picture->height, lh);
                // The texture chroma is already halved, so 4:2:0 needs no further shift (1 - 1 =
                // 0), while 4:4:4 uses each sample twice (1 - 0 = 1). In 4:2:2 just the rows are
                // doubled.
                int const sW = c == 0 ? 0 : 1 - lw;
                int const sH = c == 0 ? 0 : 1 - lh;
                int const tw = AV_CEIL_RSHIFT(g.width, lw);
                int const th = AV_CEIL_RSHIFT(g.height, lh);
                int const x0 = c == 0 ? x : AV_CEIL_RSHIFT(x, lw);
                // Lines stacked from the bottom can begin above the picture. Negative values are
                // rounded away from zero like positive ones: -3 becomes -2, as 3 becomes 2.
                int const y0 = c == 0 ? y : (y < 0 ? -AV_CEIL_RSHIFT(-y, lh) : AV_CEIL_RSHIFT(y, lh));
                if (comp.depth == 8) {
                    overlay_render_texture<uint8_t>(*picture, comp, planeW, planeH, tex, sW, sH, x0, y0, tw, th);
                } else {
                    overlay_render_texture<uint16_t>(*picture, comp, planeW, planeH, tex, sW, sH, x0, y0, tw, th);
                }
            }
        }
        // Advances for skipped glyphs too, so the rest of the text keeps its place.
        x += g.width;
    }
}

// Size and bit rate come from the profile's ray, the format description from the picture itself.
std::string DebugOverlay::profile_line(ProfileRay const& ray, quarlo::AvFrm const& picture) const {
    return overlay_format("%dx%d @ %dkbps, %s", ray.encW, ray.encH, ray.vKbps,
                          quarlo::csp_short_desc(quarlo::AvFrmSpecs(picture)).c_str());
}

// Takes over m. Messages without matching video, or with the overlay disabled, go on as they are,
// and so do encoded or small pictures and those without a profile or sample rate. The rest are
// scaled if needed and leave through output_filtered_frames, possibly not during the same call.
void DebugOverlay::Consume(GraphMessage* m) {
    bool const video = enabled_.load() && m->vi && m->frame && m->frame->mediaIndex == m->vi->mediaIndex &&
                       (!m->frame->data.empty() || m->frame->avfrm);
    if (!video) {
        Put(m);
        return;
    }
    // The profile needs the sample rate, so it is built at the first video message that carries
    // audio info and then kept.
    if (m->ai && !profile_) {
        std::string text;
        {
            ScopeLock guard(lock);
            text = profileText_;
        }
        if (!text.empty()) {
            auto profile = std::make_shared<Profile>(text.c_str(), static_cast<int>(m->ai->sampleRate), true);
            ProfileRay* ray = nullptr;
            // A negative index marks the overlay ahead of the rays; it takes the last ray's size
            // as its target.
            if (rayIndex_ < 0) {
                ray = profile->rays[profile->ray_count - 1];
            } else if (rayIndex_ < profile->ray_count) {
                ray = profile->rays[rayIndex_];
            }
            if (ray == nullptr) QZ_FAIL("%s: the profile has no ray %d", name.c_str(), rayIndex_);
            ray->CalcEncodedSize(m->vi->width, m->vi->height, m->vi->pixelARNum, m->vi->pixelARDen);
            profile_ = profile;
            ray_ = ray;
        }
    }
    if (!profile_ || m->IsEncoded() || !m->ai || m->ai->sampleRate == 0 || m->vi->width < kOverlayMinWidth ||
        m->vi->height < kOverlayMinHeight) {
        Put(m);
        return;
    }
    // Owned until its picture is in the chain, so a failure cannot leak it.
    quarlo::AutoRef<GraphMessage> owned;
    owned.adopt(m);
    quarlo::AvFrm picture(*quarlo::get_avfrm(*m->frame, *m->vi));
    picture.pts = m->frame->pts;
    auto format = static_cast<AVPixelFormat>(picture.format);
    int width = picture.width;
    int height = picture.height;
    // Just the overlay with a negative index rescales, to the encoded size of its ray and a 4:2:0
    // format. Ray overlays keep the size and format they get.
    if (rayIndex_ < 0 && !(picture.width == ray_->encW && picture.height == ray_->encH)) {
        width = ray_->encW;
        height = ray_->encH;
        format = quarlo::find_nearest_yuv420(format);
    }
    if (outSpecs_.format != format || outSpecs_.colorspace != picture.colorspace ||
        outSpecs_.color_range != picture.color_range || outSpecs_.color_primaries != picture.color_primaries ||
        outSpecs_.color_trc != picture.color_trc) {
        outSpecs_ = quarlo::change_specs(quarlo::AvFrmSpecs(picture), format, width, height);
    }
    if (chain_.has_graph() && !chain_.same_traits(picture, outSpecs_, nullptr)) {
        // A null picture flushes the chain, so pictures still inside the old graph go out before
        // one with different traits enters.
        chain_.push(nullptr);
        output_filtered_frames(m);
    }
    // PTS count audio samples, so one tick is 1/48000 s at 48 kHz.
    AVRational const timeBase{1, static_cast<int>(m->ai->sampleRate)};
    GraphMessage* mine = owned.release();
    quarlo::AutoRefPtr<GraphMessage> templ = quarlo::push_to_chain(
        chain_, picture, timeBase, outSpecs_, quarlo::VideoFilterChain::scale, nullptr, "DebugOverlay", mine);
    // Nothing, one picture or several may be ready at this point.
    output_filtered_frames(templ.get());
}

void DebugOverlay::output_filtered_frames(GraphMessage const* templ) {
    while (std::shared_ptr<quarlo::AvFrm> frame = quarlo::pull_from_chain(chain_)) {
        // Messages share one info object as long as size and format stay the same. A change makes
        // a new copy, so messages already sent keep theirs.
        if (!outVi_ || outVi_->width != frame->width || outVi_->height != frame->height ||
            outVi_->get_pix_fmt() != frame->format) {
            std::shared_ptr<APVideoCodecInfo> vi(templ->vi->Copy());
            vi->width = static_cast<uint16_t>(frame->width);
            vi->height = static_cast<uint16_t>(frame->height);
            vi->pixelFormat = static_cast<uint16_t>(frame->format);
            // The output is declared to have square pixels.
            vi->pixelARNum = 1;
            vi->pixelARDen = 1;
            outVi_ = vi;
        }
        GraphMessage* out = templ->CopyWithFrame(WrapFrame(frame, outVi_->mediaIndex, "DebugOverlay", false));
        out->vi = outVi_;
        quarlo::AutoRef<GraphMessage> owned;  // released if drawing fails
        owned.adopt(out);
        if (rayIndex_ >= 0) {
            draw_ray_lines(out);
        } else {
            draw_top_lines(out);
        }
        // Ownership passes to Put after drawing is done.
        Put(owned.release());
    }
}

// Two lines from the top, the second below the first: with cells 37 high they start at 47 and 94.
// Index 0 is named A, 1 is B.
void DebugOverlay::draw_ray_lines(GraphMessage* m) {
    // The picture is drawn on in a copy of its own.
    m->frame.reset(m->frame->Copy());
    std::string const ray = overlay_format("RAY: %c", 'A' + rayIndex_);
    int w = 0;
    int h1 = 0;
    TextSize(ray.c_str(), w, h1);
    RenderText(ray.c_str(), m, 10, h1 + 10);
    if (profile_ && ray_ != nullptr && m->frame->avfrm) {
        std::string const line = profile_line(*ray_, *m->frame->avfrm);
        int h2 = 0;
        TextSize(line.c_str(), w, h2);
        RenderText(line.c_str(), m, 10, h1 + h2 + 20);
    }
}

// Gives a null value when there is no graph or no answer; callers test isObject before using it.
Json::Value DebugOverlay::unified_status() {
    if (graph == nullptr) return Json::Value();
    try {
        return graph->QueryJSON("unified_status");
    } catch (QueryFailed const&) {
        // Nothing answers: the lines say "Unknown" instead of ending the graph.
        return Json::Value();
    }
}

// Tries three sources in turn: the graph's estimator, the one kept here, and the distance to the
// previous picture. Returns 0 if none can tell.
double DebugOverlay::estimate_fps(int64_t pts, long long rate) {
    if (pts > 0 && rate != 0) {
        // Brings PTS to 48 kHz ticks: 44100 at a rate of 44100 becomes 48000. The estimator is fed
        // even when the graph answers, so it is ready as a fallback.
        int64_t const p = rate == 48000 ? pts : pts * 48000 / rate;
        if (p > 0) estimator_.push(p);
    }
    double f = graph != nullptr ? graph->QueryDouble("framerate_estimator_.estimate_fps()", 0.0) : 0.0;
    if (f == 0.0) f = estimator_.estimate_fps();
    int64_t last = 0;
    {
        ScopeLock guard(messageLock_);
        last = lastPts_;
    }
    // lastPts_ still belongs to the previous picture here. At 48 kHz a distance of 1920 is 0.04 s,
    // so 25 fps.
    if (f == 0.0 && last > 0 && pts > 0 && pts != last) f = 1.0 / (static_cast<double>(pts - last) / 48000.0);
    return f;
}

// Writes the ray lines from the top down and the others from the bottom up, in a fixed order. A
// line without data takes no space, so those above it move down.
void DebugOverlay::draw_top_lines(GraphMessage* m) {
    if (!m->frame->avfrm) return;
    int const pictureH = m->frame->avfrm->height;
    int64_t const pts = m->frame->pts;
    long long const rate = m->ai ? m->ai->sampleRate : 0;
    Json::Value const meta = m->GetMeta();
    int w = 0;
    int h = 0;
    if (has_option("ray")) {
        int hTop = 0;
        TextSize("TOP", w, hTop);
        RenderText("TOP", m, 10, hTop + 10);
        if (profile_ && ray_ != nullptr) {
            std::string const line = profile_line(*ray_, *m->frame->avfrm);
            TextSize(line.c_str(), w, h);
            RenderText(line.c_str(), m, 10, hTop + h + 20);
        }
    }
    // Top edge of the last line drawn. With a height of 720 and cells of 37 the lines start at
    // 673, 626 and so on.
    int cursor = pictureH;
    // Draws one stacked line; a line that needs room and has none is
    // switched off for good.
    auto line = [&](char const* key, std::string const& text, bool roomCheck) {
        TextSize(text.c_str(), w, h);
        int const y = cursor - 10 - h;
        cursor = y;
        if (roomCheck && y <= 4) {
            elog("Not enough room for %s, disabling", key);
            drop_option(key);
            return;
        }
        RenderText(text.c_str(), m, 10, y);
    };
    if (has_option("slice") && m->tm) line("slice", overlay_format("Slice: %lld", (long long)m->tm->sliceNumber), false);
    if (has_option("signal") || has_option("bmdriver")) {
        Json::Value const status = unified_status();
        // Other kinds of answer, null included, show "Unknown" and are not indexed.
        bool const known = status.isObject();
        if (has_option("signal")) {
            line("signal",
                 known && status["signal"].isString() ? "Signal: " + status["signal"].asString() : "Signal: Unknown", false);
        }
        if (has_option("bmdriver")) {
            line("bmdriver",
                 known && status["blackmagic_driver_version"].isString()
                     ? "BMDriver: " + status["blackmagic_driver_version"].asString()
                     : "BMDriver: Unknown",
                 false);
        }
    }
    if (has_option("cpu")) line("cpu", overlay_format("CPU: %s", sysinfo_.GetCPU()), false);
    if (has_option("mem")) line("mem", overlay_format("Memory: %s", sysinfo_.GetMem()), false);
    if (has_option("uptime")) {
        // Microseconds since construction, split into weeks, days, hours, minutes, seconds and
        // milliseconds: 90061001000 shows as 000w 1:01:01:01:001.
        long long const d = Now() - startTime_;
        line("uptime",
             overlay_format("Uptime: %03lldw %lld:%02lld:%02lld:%02lld:%03lld", d / 604800000000LL,
                            (d / 86400000000LL) % 7, (d / 3600000000LL) % 24, (d / 60000000LL) % 60,
                            (d / 1000000LL) % 60, (d / 1000LL) % 1000),
             false);
    }
    if (has_option("opts") && meta.isMember("original_pts")) {
        // From 48 kHz to 90 kHz ticks, multiplying first to keep precision: 3200 becomes 6000.
        line("opts", overlay_format("Original PTS: %lld", (long long)(meta["original_pts"].asInt64() * 90000 / 48000)),
             false);
    }
    if (meta.isMember("captured")) {
        // Milliseconds since the epoch: 1500 shows as 00:00:01.500 in UTC.
        long long const c = meta["captured"].asInt64();
        time_t const secs = static_cast<time_t>(c / 1000);
        char clock[32] = {};
        struct tm parts {};
        if (has_option("captured") && gmtime_r(&secs, &parts) != nullptr) {
            std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
            line("captured", overlay_format("Wall clock (UTC): %s.%03d", clock, static_cast<int>(c % 1000)), false);
        }
        if (has_option("localtime") && localtime_r(&secs, &parts) != nullptr) {
            std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
            line("localtime", overlay_format("Wall clock (Local): %s.%03d", clock, static_cast<int>(c % 1000)), false);
        }
    }
    Json::Value const& timecode = meta["timecode"];
    if (has_option("timecode") && timecode.isIntegral() && graph != nullptr &&
        graph->QueryInt("sourceHasRealTimecodes", 0) != 0) {
        // The time of day is the low 32 bits; a calendar date may stand above them.
        auto const tc = static_cast<uint32_t>(timecode.isInt64() ? static_cast<uint64_t>(timecode.asInt64())
                                                                 : timecode.asUInt64());
        // One byte each for hours, minutes, seconds and frames: 0x0A1E0F05 shows as 10:30:15;05.
        line("timecode",
             overlay_format("Timecode: %d:%02d:%02d;%02d", (tc >> 24) & 0xff, (tc >> 16) & 0xff, (tc >> 8) & 0xff,
                            tc & 0xff),
             true);
    }
    if (has_option("pts") && pts >= 0 && rate > 0) {
        // At 48 kHz a PTS of 5886000 is 122625 ms, shown as 0:02:02.625.
        long long const ms = pts * 1000 / rate;
        line("pts",
             overlay_format("PTS: %d:%02d:%02d.%03d", static_cast<int>(ms / 3600000), static_cast<int>((ms / 60000) % 60),
                            static_cast<int>((ms / 1000) % 60), static_cast<int>(ms % 1000)),
             true);
    }
    // Called even with "fps" switched off, which keeps the estimator supplied.
    double const f = estimate_fps(pts, rate);
    if (has_option("fps") && f > 0) {
        std::string text = overlay_format("Source FPS: %02.2f", f);
        double const top = graph != nullptr ? graph->QueryDouble("output_fps_estimator_.estimate_fps()", 0.0) : 0.0;
        if (top > 0) text = overlay_format("%s,  Top Ray FPS: %02.2f", text.c_str(), top);
        line("fps", text, true);
    }
    long long const adjust = quarlo::logstate::clock_adjust();
    if (has_option("clockadjust") && adjust > 0) line("clockadjust", overlay_format("Clock adjust: %lld", adjust), true);
    std::string id;
    {
        // Released before line runs, since has_option and drop_option take the same lock.
        ScopeLock guard(lock);
        id = draloxId_;
    }
    if (has_option("id") && !id.empty()) line("id", "Dralox ID: " + id, true);

    // Taken after estimate_fps, which locks it too, and held to the end so that message, end time
    // and lastPts_ change together.
    ScopeLock guard(messageLock_);
    if (message_[0] != '\0') {
        TextSize(message_, w, h);
        RenderText(message_, m, 10, cursor - 10 - h);
        // The picture that reaches the end still shows the message; the next one does not.
        if (messageEnd_ > 0 && messageEnd_ <= pts) message_[0] = '\0';
    }
    // Stored last because estimate_fps needs the previous picture's value, and SetStr and SetInt
    // count message times from it.
    lastPts_ = pts;
}
