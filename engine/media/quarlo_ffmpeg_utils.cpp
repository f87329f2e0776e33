/*
 * Describes pictures in FFmpeg's own enumerations and turns those descriptions into text, presets
 * and guesses. Pixel format facts such as depth, planes and chroma shifts come from the library's
 * descriptor table, and names come from its name lookups, with a number standing in where no name
 * exists. The AvFrmSpecs methods change the object in place and return it so that calls can be
 * chained, while guess_specs and change_specs leave their argument alone and return a new value.
 * The text functions build on one another, from single names up to a whole frame.
 */
#include "media/quarlo_ffmpeg_utils.h"

#include <json/value.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "core/utils.h"
#include "media/ffhack.h"

namespace quarlo {

namespace {

// Null for AV_PIX_FMT_NONE and for numbers outside the library's table, so callers test the result
// before they read it.
AVPixFmtDescriptor const* descriptor(int format) {
    return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

// The library's name, or the number when the library has no name for it.
std::string name_or_number(char const* name, int value) {
    return name != nullptr ? std::string(name) : std::to_string(value);
}

std::string pix_fmt_name(int v) {
    return name_or_number(av_get_pix_fmt_name(static_cast<AVPixelFormat>(v)), v);
}
std::string colorspace_name(int v) {
    return name_or_number(av_color_space_name(static_cast<AVColorSpace>(v)), v);
}
std::string range_name(int v) {
    return name_or_number(av_color_range_name(static_cast<AVColorRange>(v)), v);
}
std::string primaries_name(int v) {
    return name_or_number(av_color_primaries_name(static_cast<AVColorPrimaries>(v)), v);
}
std::string transfer_name(int v) {
    return name_or_number(av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(v)), v);
}
std::string chroma_location_name(int v) {
    return name_or_number(av_chroma_location_name(static_cast<AVChromaLocation>(v)), v);
}

// Semi-planar 4:2:0: luma in plane 0, both chroma components interleaved in plane 1.
bool is_semi_planar_420(AVPixFmtDescriptor const* d) {
    // Shifts of 1 mean chroma at half width and half height. NV12 and P010 pass; YUV420P fails
    // because its third component sits in plane 2. A null descriptor counts as no, which lets
    // set_csp fall back to a planar format.
    return d != nullptr && d->nb_components >= 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 &&
           d->comp[0].plane == 0 && d->comp[1].plane == 1 && d->comp[2].plane == 1;
}

// One plane per component, in component order. GBRP fails although it has three planes, because
// its first component, R, lies in plane 2.
bool is_planar(AVPixFmtDescriptor const& d) {
    return d.nb_components >= 3 && d.comp[0].plane == 0 && d.comp[1].plane == 1 && d.comp[2].plane == 2;
}

// The chroma shifts are not looked at here; pixel_transform_supports checks them separately.
bool is_semi_planar(AVPixFmtDescriptor const& d) {
    return d.nb_components >= 3 && d.comp[0].plane == 0 && d.comp[1].plane == 1 && d.comp[2].plane == 1;
}

// The elements in set order with the separator between them.
std::string join(std::set<std::string> const& items, char const* separator) {
    std::ostringstream os;
    bool first = true;
    for (auto const& item : items) {
        // The separator goes before each item but the first, so an empty set gives an empty string
        // and nothing trails at the end.
        if (!first) os << separator;
        os << item;
        first = false;
    }
    return os.str();
}

// Asks for the name of each value from 0 to count - 1. The set sorts the names and drops
// duplicates. Values without a name give null, which must be tested before the string comparison.
template <typename Names>
std::string collect_names(int count, Names name_of) {
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        char const* name = name_of(i);
        if (name == nullptr || reserved_unknown_unspecified(name)) continue;
        names.insert(name);
    }
    return join(names, ",");
}

}  // namespace

// The match is exact and case-sensitive, and strcmp needs a non-null name.
bool reserved_unknown_unspecified(char const* name) {
    return std::strcmp(name, "reserved") == 0 || std::strcmp(name, "unknown") == 0 ||
           std::strcmp(name, "unspecified") == 0;
}

char const* get_all_colorspace_names() {
    // Built on the first call and kept until the program ends, so the returned pointer stays valid
    // for the callers that print it. The three functions below work the same way.
    static AvColorspaceNames const list{
        collect_names(AVCOL_SPC_NB, [](int i) { return av_color_space_name(static_cast<AVColorSpace>(i)); })};
    return list.names.c_str();
}

char const* get_all_color_range_names() {
    static AvColorRangeNames const list{
        collect_names(AVCOL_RANGE_NB, [](int i) { return av_color_range_name(static_cast<AVColorRange>(i)); })};
    return list.names.c_str();
}

char const* get_all_color_primaries_names() {
    static AvColorPrimariesNames const list{collect_names(
        AVCOL_PRI_NB, [](int i) { return av_color_primaries_name(static_cast<AVColorPrimaries>(i)); })};
    return list.names.c_str();
}

char const* get_all_color_transfer_names() {
    static AvColorTransferNames const list{collect_names(AVCOL_TRC_NB, [](int i) {
        return av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(i));
    })};
    return list.names.c_str();
}

// ---------------------------------------------------------------------------
// AvFrmSpecs

AvFrmSpecs::AvFrmSpecs(AvFrm const& frame)
    : width(frame.width),
      height(frame.height),
      format(frame.sw_pix_fmt()),
      colorspace(frame.colorspace),
      color_range(frame.color_range),
      color_primaries(frame.color_primaries),
      color_trc(frame.color_trc),
      chroma_location(frame.chroma_location),
      sample_aspect_ratio(frame.sample_aspect_ratio) {}

// Replaces all four colour fields: a missing key reads as "unknown", which the library maps to the
// unspecified value. Fields are stored as they are parsed, so a throw on color_trc leaves the
// first three already changed.
AvFrmSpecs& AvFrmSpecs::load(Json::Value const& v) {
    std::string const cs = v.get("colorspace", "unknown").asString();
    int const csp = av_color_space_from_name(cs.c_str());
    // The lookup returns a negative error code for a name it does not know. Testing the int before
    // the cast keeps that code out of the enumeration.
    if (csp < 0) QZ_FAIL("invalid colorspace: [%s], must be one of [%s]", cs.c_str(), get_all_colorspace_names());
    colorspace = static_cast<AVColorSpace>(csp);

    std::string const range = v.get("color_range", "unknown").asString();
    int const rng = av_color_range_from_name(range.c_str());
    if (rng < 0) {
        QZ_FAIL("invalid color_range: [%s], must be one of [%s]", range.c_str(), get_all_color_range_names());
    }
    color_range = static_cast<AVColorRange>(rng);

    std::string const primaries = v.get("color_primaries", "unknown").asString();
    int const pri = av_color_primaries_from_name(primaries.c_str());
    if (pri < 0) {
        QZ_FAIL("invalid color_primaries: [%s], must be one of [%s]", primaries.c_str(),
                get_all_color_primaries_names());
    }
    color_primaries = static_cast<AVColorPrimaries>(pri);

    std::string const trc_name = v.get("color_trc", "unknown").asString();
    int const trc = av_color_transfer_from_name(trc_name.c_str());
    if (trc < 0) {
        QZ_FAIL("invalid color_trc: [%s], must be one of [%s]", trc_name.c_str(), get_all_color_transfer_names());
    }
    color_trc = static_cast<AVColorTransferCharacteristic>(trc);
    return *this;
}

AvFrmSpecs& AvFrmSpecs::override_with(AvFrmSpecs const& o) {
    override_specs(*this, o);
    return *this;
}

AvFrmSpecs& AvFrmSpecs::add_missing_specs(AvFrmSpecs const& o) {
    // The qualification is needed: inside this member the plain name finds the member itself and
    // hides the free template.
    quarlo::add_missing_specs(*this, o);
    return *this;
}

AvFrmSpecs& AvFrmSpecs::guess_missing_specs() {
    *this = guess_specs(*this);
    return *this;
}

// A preset also rewrites the pixel format and keeps only whether it was semi-planar 4:2:0. NV12
// with "hlg" becomes P010LE; YUV422P or an unset format with "sdr" becomes YUV420P. Size, chroma
// location and aspect stay as they were.
AvFrmSpecs& AvFrmSpecs::set_csp(std::string const& name) {
    std::string const csp = to_lower(name);
    bool const sdr = csp == "sdr";
    bool const hlg = csp == "hlg";
    bool const hdr10 = csp == "hdr10";
    if (!sdr && !hlg && !hdr10) return *this;
    // Taken before the branches below overwrite format.
    bool const semi_planar = is_semi_planar_420(descriptor(format));
    if (sdr) {
        format = semi_planar ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        colorspace = AVCOL_SPC_BT709;
        color_primaries = AVCOL_PRI_BT709;
        color_trc = AVCOL_TRC_BT709;
    } else {
        format = semi_planar ? AV_PIX_FMT_P010LE : AV_PIX_FMT_YUV420P10LE;
        colorspace = AVCOL_SPC_BT2020_NCL;
        color_primaries = AVCOL_PRI_BT2020;
        // The two HDR presets differ only in this transfer curve.
        color_trc = hlg ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_SMPTE2084;
    }
    color_range = AVCOL_RANGE_MPEG;
    return *this;
}

// The matrix decides first: without a BT.2020 matrix the answer is "sdr" whatever the transfer
// says. A BT.2020 picture whose transfer is neither HLG nor PQ, such as the BT2020_10 that
// guess_specs fills in, is logged and also reported as "sdr".
char const* AvFrmSpecs::get_csp() const {
    if (!is_hdr()) return "sdr";
    if (color_trc == AVCOL_TRC_ARIB_STD_B67) return "hlg";
    if (color_trc == AVCOL_TRC_SMPTE2084) return "hdr10";
    dlog("unexpected color specs: %s", csp_short_desc(*this).c_str());
    return "sdr";
}

// ---------------------------------------------------------------------------
// Rules

AvFrmSpecs guess_specs(AvFrmSpecs const& s) {
    using namespace specs_field;
    // The order of the steps matters, since primaries and transfer read the colorspace filled in
    // before them. A bare YUV420P10LE becomes limited range, BT2020_NCL, BT2020 and BT2020_10;
    // with colorspace BT709 already set, it gets BT709 primaries and transfer instead.
    AvFrmSpecs g = s;
    // A format the library does not know is guessed like an 8-bit picture.
    int d = bitdepth(s.format);
    if (d == 0) d = 8;
    if (!range_set(g.color_range)) g.color_range = AVCOL_RANGE_MPEG;
    if (!colorspace_set(g.colorspace)) g.colorspace = d == 8 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT2020_NCL;
    if (!primaries_or_trc_set(g.color_primaries)) {
        g.color_primaries = (d == 8 || g.colorspace == AVCOL_SPC_BT709) ? AVCOL_PRI_BT709 : AVCOL_PRI_BT2020;
    }
    if (!primaries_or_trc_set(g.color_trc)) {
        if (g.colorspace == AVCOL_SPC_BT709 || d == 8) {
            g.color_trc = AVCOL_TRC_BT709;
        } else if (d == 10) {
            g.color_trc = AVCOL_TRC_BT2020_10;
        } else if (d == 12) {
            g.color_trc = AVCOL_TRC_BT2020_12;
        } else {
            // Left for depths such as 9, 14 or 16 when the colorspace is not BT.709.
            g.color_trc = AVCOL_TRC_SMPTE2084;
        }
    }
    return g;
}

AvFrmSpecs change_specs(AvFrmSpecs const& s, AVPixelFormat format, int width, int height) {
    // A width or height of zero or less means keep the current one. When nothing changes, the
    // colours survive as well; any real change, even of size alone, goes on to the reset for 8-bit
    // formats below.
    if (format == s.format && (width <= 0 || width == s.width) && (height <= 0 || height == s.height)) return s;
    AvFrmSpecs c = s;
    c.format = format;
    c.width = width > 0 ? width : s.width;
    c.height = height > 0 ? height : s.height;
    // Depth 0, the answer for an unknown format, lands here too. Above 8 bits the source's colours
    // are kept, so going from 8 to 10 bits does not turn SDR into HDR.
    if (bitdepth(format) <= 8) {
        c.colorspace = AVCOL_SPC_BT709;
        c.color_range = AVCOL_RANGE_MPEG;
        c.color_primaries = AVCOL_PRI_BT709;
        c.color_trc = AVCOL_TRC_BT709;
    }
    return c;
}

// Checks sample width first, then chroma layout. Planar sources may keep or lower their chroma
// resolution but not raise it: 4:2:2 to 4:2:0 passes, 4:2:0 to 4:4:4 does not. Semi-planar 4:2:0
// may go to either 4:2:0 layout, but a planar source has no way to a semi-planar target.
bool pixel_transform_supports(AVPixFmtDescriptor const& src, AVPixFmtDescriptor const& dst) {
    if (src.nb_components < 3 || dst.nb_components < 3) return false;
    // Shift plus depth counts the bits up to the top used one: P010 has depth 10 and shift 6 and
    // gives 16, YUV420P10LE gives 10.
    int const src_bits = src.comp[0].shift + src.comp[0].depth;
    int const dst_bits = dst.comp[0].shift + dst.comp[0].depth;
    if (src_bits > 16) return false;
    // Narrow sources stay narrow: 10-bit to 8-bit passes, 8-bit to 10-bit is refused.
    if (src_bits <= 8 ? dst_bits > 8 : dst_bits > 16) return false;

    // Packs both shifts into one number, so 4:2:0 with 1 and 1 gives 11 and 4:2:2 with 1 and 0
    // gives 10. Other layouts, such as 4:4:0 with 1, match no case.
    auto const sub = [](AVPixFmtDescriptor const& d) { return d.log2_chroma_w * 10 + d.log2_chroma_h; };
    int const s = sub(src);
    int const d = sub(dst);
    constexpr int k444 = 0, k422 = 10, k420 = 11;
    if (is_planar(src) && is_planar(dst)) {
        switch (s) {
            case k444: return d == k444 || d == k422 || d == k420;
            case k422: return d == k422 || d == k420;
            case k420: return d == k420;
            default: return false;
        }
    }
    if (is_semi_planar(src) && s == k420 && d == k420) return is_semi_planar(dst) || is_planar(dst);
    return false;
}

int bitdepth(AVPixelFormat format) {
    AVPixFmtDescriptor const* d = descriptor(format);
    // Only the first component counts, and storage size does not: P010LE gives 10. Zero stands for
    // an unknown format.
    return d != nullptr ? d->comp[0].depth : 0;
}

std::string bitdepth_to_str(AVPixelFormat format) {
    return std::to_string(bitdepth(format)) + "-bit";
}

AVPixelFormat find_nearest_yuv420(AVPixelFormat format) {
    AVPixFmtDescriptor const* d = descriptor(format);
    // Hardware formats have a descriptor but may list no components, so they take the 8-bit
    // fallback too.
    if (d == nullptr || d->nb_components == 0) return AV_PIX_FMT_YUV420P;
    // Chroma layout is ignored: YUV444P10LE gives YUV420P10LE. Depths without a case, 16 among
    // them, end up at 8-bit YUV420P.
    switch (d->comp[0].depth) {
        case 9: return AV_PIX_FMT_YUV420P9LE;
        case 10: return AV_PIX_FMT_YUV420P10LE;
        case 12: return AV_PIX_FMT_YUV420P12LE;
        case 14: return AV_PIX_FMT_YUV420P14LE;
        default: return AV_PIX_FMT_YUV420P;
    }
}

// ---------------------------------------------------------------------------
// Texts

std::string csp_short_desc(AvFrmSpecs const& s) {
    // An HLG picture reads "10-bit bt2020nc/bt2020/arib-std-b67 (yuv420p10le)".
    return std::to_string(bitdepth(s.format)) + "-bit " + colorspace_name(s.colorspace) + "/" +
           primaries_name(s.color_primaries) + "/" + transfer_name(s.color_trc) + " (" + pix_fmt_name(s.format) +
           ")";
}

std::string color_specs_to_str(AvFrmSpecs const& s) {
    // Unspecified fields are left out: limited-range NV12 with only its matrix set gives
    // "nv12(tv), 8-bit, colorspace: bt709".
    std::string out = pix_fmt_name(s.format);
    // Appended piece by piece: GCC 12 at -O3 warns (falsely) of an overlap in
    // the temporary of "(" + name + ")".
    if (s.color_range != AVCOL_RANGE_UNSPECIFIED) out.append("(").append(range_name(s.color_range)).append(")");
    out += ", " + bitdepth_to_str(s.format);
    if (s.colorspace != AVCOL_SPC_UNSPECIFIED) out += ", colorspace: " + colorspace_name(s.colorspace);
    if (s.color_primaries != AVCOL_PRI_UNSPECIFIED) out += ", primaries: " + primaries_name(s.color_primaries);
    if (s.color_trc != AVCOL_TRC_UNSPECIFIED) out += ", trc: " + transfer_name(s.color_trc);
    if (s.chroma_location != AVCHROMA_LOC_UNSPECIFIED) {
        out += ", chroma_loc: " + chroma_location_name(s.chroma_location);
    }
    return out;
}

std::string to_str(AvFrmSpecs const& s) {
    return "AVFrame(" + std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + color_specs_to_str(s) + ")";
}

std::string to_str(AvFrm const& frame) {
    std::string out = "AVFrame(";
    // AvFrmSpecs takes the software format from a frame, so the frame's own format is put in front
    // when the two differ.
    if (frame.format != frame.sw_pix_fmt()) out += pix_fmt_name(frame.format) + ", ";
    out += std::to_string(frame.width) + "x" + std::to_string(frame.height) + "@" +
           color_specs_to_str(AvFrmSpecs(frame)) + ")";
    return out;
}

std::string to_str(AVPixelFormat format, int width, int height) {
    // The widest case, two numbers of 11 characters, two spaces and the terminator, takes 25
    // bytes, so nothing is cut off.
    char size[32];
    std::snprintf(size, sizeof size, "%4d %4d ", width, height);
    return size + pix_fmt_name(format);
}

}  // namespace quarlo
