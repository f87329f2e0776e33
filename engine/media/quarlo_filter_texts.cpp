/*
 * Turns pairs of picture descriptions, sizes and deinterlacing choices into FFmpeg filter graph
 * text, and moves the conversion settings to and from JSON. The two colour builders share one
 * path: the target is completed from the source, an unchanged pair gives the empty text, and the
 * rest is spelled out in the names each filter understands. The deinterlacing builder hands over
 * to the scaling builder when no deinterlacer is wanted. The builders keep no state, so the result
 * depends on the arguments alone.
 */
#include "media/quarlo_filter_texts.h"

#include <json/value.h>

#include <sstream>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "core/utils.h"

namespace quarlo {

// ---------------------------------------------------------------------------
// Settings

ColorspaceTransformSettings& ColorspaceTransformSettings::load(Json::Value const& v) {
    // Every member is read before any field changes, so that a member of the
    // wrong type raises Error and leaves the record as it was.
    if (!v.isObject() && !v.isNull()) throw new Error("Colour conversion settings are not a JSON object");
    // A missing key, or a null v, yields the fallback. The conversion runs inside the try block,
    // so a member of the wrong type surfaces as an Error that names its key.
    auto read = [&v](char const* key, Json::Value const& fallback, auto convert) {
        try {
            return convert(v.get(key, fallback));
        } catch (Json::Exception const& x) {
            throw new Error("Unusable colour conversion setting \"%s\": %s", key, x.what());
        }
    };
    auto text = [](Json::Value const& x) { return x.asString(); };
    auto flag = [](Json::Value const& x) { return x.asBool(); };

    std::string const colorspace_transform = to_lower(read("colorspace_transform", "clut", text));
    // This check has to come before the assignments below, where the mapping to the enum turns
    // every text other than "zscale" and "none" into clut. The text is already lower case, so
    // "ZScale" passes.
    QZ_THROW_IF(colorspace_transform != "none" && colorspace_transform != "zscale" && colorspace_transform != "clut");
    // A negative number cannot be read as unsigned and raises Error, while one that is merely too
    // large, such as 12, is accepted and limited to 8 below.
    unsigned const resolution = read("clut_resolution_log2", 6u, [](Json::Value const& x) { return x.asUInt(); });
    bool const override_specs = read("color_specs_override", false, flag);
    bool const dither_on = read("dither", false, flag);
    std::string const tonemap = read("csp_xform_tonemap", "gamma:desat=0", text);

    this->colorspace_transform = colorspace_transform == "zscale" ? zscale
                                 : colorspace_transform == "none" ? none
                                                                  : clut;
    // The limits are applied before narrowing to unsigned char. Narrowing first would wrap 263 to
    // 7, which looks valid, instead of giving 8.
    clut_resolution_log2 = static_cast<unsigned char>(resolution < 4 ? 4 : resolution > 8 ? 8 : resolution);
    color_specs_override = override_specs;
    dither = dither_on;
    csp_xform_tonemap = tonemap;
    return *this;
}

void ColorspaceTransformSettings::save(Json::Value& v) const {
    // A mode outside the enum is written as "none", so load never meets a mode name it would
    // reject in a saved record.
    char const* mode = colorspace_transform == zscale ? "zscale" : colorspace_transform == clut ? "clut" : "none";
    v["colorspace_transform"] = mode;
    v["clut_resolution_log2"] = static_cast<int>(clut_resolution_log2);
    v["color_specs_override"] = color_specs_override;
    v["csp_xform_tonemap"] = csp_xform_tonemap;
    v["dither"] = dither;
}

// These values repeat the field initialisers in the header and the fallbacks in load; a changed
// default has to be changed in all three places.
bool ColorspaceTransformSettings::uses_default_settings() const {
    return colorspace_transform == clut && clut_resolution_log2 == 6 && !color_specs_override &&
           csp_xform_tonemap == "gamma:desat=0" && !dither;
}

// ---------------------------------------------------------------------------
// Colour conversion

namespace {

// zscale's names; anything else lets the filter take the frame's own value.
char const* zscale_matrix(AVColorSpace v) {
    switch (v) {
        case AVCOL_SPC_BT709: return "709";
        case AVCOL_SPC_BT470BG: return "470bg";
        case AVCOL_SPC_SMPTE170M: return "170m";
        case AVCOL_SPC_BT2020_NCL: return "2020_ncl";
        case AVCOL_SPC_BT2020_CL: return "2020_cl";
        default: return "input";
    }
}

char const* zscale_primaries(AVColorPrimaries v) {
    switch (v) {
        case AVCOL_PRI_BT709: return "709";
        case AVCOL_PRI_SMPTE170M: return "170m";
        case AVCOL_PRI_SMPTE240M: return "240m";
        case AVCOL_PRI_BT2020: return "2020";
        default: return "input";
    }
}

char const* to_zscale_transfer(AVColorTransferCharacteristic v) {
    switch (v) {
        case AVCOL_TRC_BT709: return "709";
        // This transfer goes by "601" in zscale, although the matrix and the primaries of the same
        // standard are called "170m".
        case AVCOL_TRC_SMPTE170M: return "601";
        case AVCOL_TRC_LINEAR: return "linear";
        case AVCOL_TRC_IEC61966_2_1: return "iec61966-2-1";
        case AVCOL_TRC_BT2020_10: return "2020_10";
        case AVCOL_TRC_BT2020_12: return "2020_12";
        case AVCOL_TRC_SMPTE2084: return "smpte2084";
        case AVCOL_TRC_ARIB_STD_B67: return "arib-std-b67";
        default: return "input";
    }
}

char const* zscale_chroma_location(AVChromaLocation v) {
    switch (v) {
        case AVCHROMA_LOC_LEFT: return "left";
        case AVCHROMA_LOC_CENTER: return "center";
        case AVCHROMA_LOC_TOPLEFT: return "topleft";
        case AVCHROMA_LOC_TOP: return "top";
        case AVCHROMA_LOC_BOTTOMLEFT: return "bottomleft";
        case AVCHROMA_LOC_BOTTOM: return "bottom";
        default: return "input";
    }
}

// Unspecified counts as limited here. The source side therefore tests for an unspecified range
// before calling, while a target range unknown on both sides comes out as "limited".
char const* zscale_range(AVColorRange v) { return v == AVCOL_RANGE_JPEG ? "full" : "limited"; }

// The target of a conversion: dst, with every unspecified value taken from src.
AvFrmSpecs effective_target(AvFrmSpecs const& src, AvFrmSpecs const& dst) {
    // For example, a dst that names only yuv420p, with a 10-bit BT.2020 src, gives yuv420p that is
    // still BT.2020. Chroma location is not filled in.
    AvFrmSpecs t = dst;
    if (t.format == AV_PIX_FMT_NONE) t.format = src.format;
    if (t.color_range == AVCOL_RANGE_UNSPECIFIED) t.color_range = src.color_range;
    if (t.colorspace == AVCOL_SPC_UNSPECIFIED) t.colorspace = src.colorspace;
    if (t.color_primaries == AVCOL_PRI_UNSPECIFIED) t.color_primaries = src.color_primaries;
    if (t.color_trc == AVCOL_TRC_UNSPECIFIED) t.color_trc = src.color_trc;
    return t;
}

// Compares the same five values that effective_target fills in, so a dst with all of them
// unspecified needs no conversion, and a difference in chroma location alone does not cause one.
bool nothing_to_convert(AvFrmSpecs const& s, AvFrmSpecs const& t) {
    return t.format == s.format && t.color_range == s.color_range && t.colorspace == s.colorspace &&
           t.color_primaries == s.color_primaries && t.color_trc == s.color_trc;
}

// Dithering applies only when precision is lost: 10 to 8 bits qualifies, 8 to 10 does not.
// Comparing the formats first avoids asking for bit depths when the format stays the same.
bool wants_dither(AvFrmSpecs const& s, AvFrmSpecs const& t, ColorspaceTransformSettings const& settings) {
    return t.format != s.format && settings.dither && bitdepth(t.format) < bitdepth(s.format);
}

// Nominal peak luminance in cd/m2 of the linear light between the two zscale
// stages, when exactly one side is HDR.
double nominal_peak_luminance(AvFrmSpecs const& s, AvFrmSpecs const& t) {
    if (!s.is_hdr() && t.is_hdr()) return 203;
    switch (t.color_trc) {
        case AVCOL_TRC_SMPTE2084: return 10000;
        case AVCOL_TRC_ARIB_STD_B67:
        case AVCOL_TRC_BT2020_10:
        case AVCOL_TRC_BT2020_12: return 1000;
        default: return 100;
    }
}

// FFmpeg's own names; the colorspace filter has no ARIB STD-B67 and takes
// BT.2020 10-bit in its place.
std::string ff_name(char const* name) { return name != nullptr ? name : "unknown"; }
std::string colorspace_filter_transfer(AVColorTransferCharacteristic v) {
    if (v == AVCOL_TRC_ARIB_STD_B67) v = AVCOL_TRC_BT2020_10;
    // The lookup returns null for a value it does not know, and a std::string must not be built
    // from null, hence the detour through ff_name.
    return ff_name(av_color_transfer_name(v));
}

// The colorspace filter names its output formats without the byte order
// ("yuv420p10", not "yuv420p10le") and knows no others.
std::string colorspace_filter_format(AVPixelFormat v) {
    switch (v) {
        case AV_PIX_FMT_YUV420P10LE: return "yuv420p10";
        case AV_PIX_FMT_YUV420P12LE: return "yuv420p12";
        case AV_PIX_FMT_YUV422P10LE: return "yuv422p10";
        case AV_PIX_FMT_YUV422P12LE: return "yuv422p12";
        case AV_PIX_FMT_YUV444P10LE: return "yuv444p10";
        case AV_PIX_FMT_YUV444P12LE: return "yuv444p12";
        default: return ff_name(av_get_pix_fmt_name(v));
    }
}

}  // namespace

// Works in two stages: the first zscale decodes the source to linear light, the second encodes
// that for the target. T.format influences only the early return and the dithering; it is not
// written into the text, so the graph must settle the output format elsewhere.
std::string zscale_filter_chain(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& s) {
    AvFrmSpecs const& S = src;
    AvFrmSpecs const T = effective_target(src, dst);
    if (nothing_to_convert(S, T)) return {};

    std::ostringstream os;
    os << "zscale=min=" << zscale_matrix(S.colorspace);
    // Unspecified source values are left out so that the filter relies on the frame itself;
    // writing the range regardless would declare it limited.
    if (S.color_range != AVCOL_RANGE_UNSPECIFIED) os << ":rin=" << zscale_range(S.color_range);
    if (S.color_primaries != AVCOL_PRI_UNSPECIFIED) os << ":pin=" << zscale_primaries(S.color_primaries);
    if (S.color_trc != AVCOL_TRC_UNSPECIFIED) os << ":tin=" << to_zscale_transfer(S.color_trc);
    if (S.chroma_location != AVCHROMA_LOC_UNSPECIFIED) os << ":cin=" << zscale_chroma_location(S.chroma_location);
    // Tone mapping needs linear light in floating point, which also keeps values above nominal
    // white that an integer format would clip.
    os << ":t=linear,format=gbrpf32le";
    // The setting is pasted in as it stands, so its colons separate filter options: the default
    // becomes "tonemap=gamma:desat=0".
    if (S.is_hdr() && !T.is_hdr() && !s.csp_xform_tonemap.empty()) os << ",tonemap=" << s.csp_xform_tonemap;
    os << ",zscale=tin=linear";
    // Only a change between HDR and SDR sets the peak; otherwise the filter keeps its own default
    // in both directions.
    if (S.is_hdr() != T.is_hdr()) os << ":npl=" << nominal_peak_luminance(S, T);
    os << ":p=" << zscale_primaries(T.color_primaries) << ":m=" << zscale_matrix(T.colorspace)
       << ":r=" << zscale_range(T.color_range) << ":t=" << to_zscale_transfer(T.color_trc);
    if (wants_dither(S, T, s)) os << ":dither=ordered";
    return os.str();
}

// A single filter does the whole conversion here, with both sides named explicitly and the target
// format included. It has no tone mapping step, so csp_xform_tonemap has no effect.
std::string colorspace_filter_chain(AvFrmSpecs const& src, AvFrmSpecs const& dst,
                                    ColorspaceTransformSettings const& s) {
    AvFrmSpecs const& S = src;
    AvFrmSpecs const T = effective_target(src, dst);
    if (nothing_to_convert(S, T)) return {};

    std::ostringstream os;
    os << "colorspace=ispace=" << ff_name(av_color_space_name(S.colorspace))
       << ":space=" << ff_name(av_color_space_name(T.colorspace))
       << ":iprimaries=" << ff_name(av_color_primaries_name(S.color_primaries))
       << ":primaries=" << ff_name(av_color_primaries_name(T.color_primaries))
       << ":itrc=" << colorspace_filter_transfer(S.color_trc) << ":trc=" << colorspace_filter_transfer(T.color_trc)
       << ":irange=" << ff_name(av_color_range_name(S.color_range))
       << ":range=" << ff_name(av_color_range_name(T.color_range));
    if (wants_dither(S, T, s)) os << ":dither=fsb";
    os << ":format=" << colorspace_filter_format(T.format);
    return os.str();
}

// ---------------------------------------------------------------------------
// Scaling and deinterlacing

namespace {

void write_scale(std::ostringstream& os, int w, int h, char const* flags) {
    os << "scale=" << w << ":" << h;
    if (flags != nullptr) os << ":flags=" << flags;
}

}  // namespace

std::string scale_filter_chain(int src_w, int src_h, int dst_w, int dst_h, char const* flags) {
    // Negative sides are resolved before the comparison, so -1 by -1 counts as unchanged and gives
    // the empty text.
    if (dst_w < 0) dst_w = src_w;
    if (dst_h < 0) dst_h = src_h;
    if (src_w == dst_w && src_h == dst_h) return {};
    std::ostringstream os;
    // A single extra line or column is cropped rather than resampled.
    if (src_w == dst_w && src_h == dst_h + 1) {
        os << "crop=h=" << dst_h;
    } else if (src_h == dst_h && src_w == dst_w + 1) {
        os << "crop=w=" << dst_w;
    } else {
        write_scale(os, dst_w, dst_h, flags);
    }
    // The scale filter adjusts the sample aspect ratio to preserve the display shape; this sets it
    // back to square. So 1920x1080 to 1280x720 with null flags gives "scale=1280:720,setsar=1",
    // and 1920x1081 to 1920x1080 gives "crop=h=1080,setsar=1".
    os << ",setsar=1";
    return os.str();
}

// The width shrinks before yadif, while widening and any change of height wait until after it,
// because vertical resampling would mix the lines of the two fields. With type good, automatic
// order and null flags, 1920x1080 to 1280x720 becomes
// "scale=1280:1080,yadif=mode=send_frame:parity=auto:deint=interlaced,scale=1280:720,setsar=1".
std::string deint_filter_chain(int src_w, int src_h, QuarloDeinterlaceType type, int dst_w, int dst_h,
                               QuarloFieldOrder order, char const* flags) {
    if (type != QuarloDeinterlaceGood && type != QuarloDeinterlaceDoubler) {
        return scale_filter_chain(src_w, src_h, dst_w, dst_h, flags);
    }
    if (dst_w < 0) dst_w = src_w;
    if (dst_h < 0) dst_h = src_h;
    std::ostringstream os;
    // Narrowing first keeps the source height, so the fields stay intact.
    if (dst_w < src_w) {
        write_scale(os, dst_w, src_h, flags);
        os << ",";
    }
    // Any order other than the two explicit ones leaves the choice to yadif, which then goes by
    // the field order marked on the frame.
    char const* parity = order == QuarloFieldOrderTopFirst      ? "tff"
                         : order == QuarloFieldOrderBottomFirst ? "bff"
                                                                : "auto";
    // send_field doubles the frame rate, for example from 25 to 50. With deint=interlaced, frames
    // not marked as interlaced are not deinterlaced.
    os << (type == QuarloDeinterlaceDoubler ? "yadif=mode=send_field:parity=" : "yadif=mode=send_frame:parity=")
       << parity << ":deint=interlaced";
    if (dst_w > src_w || dst_h != src_h) {
        os << ",";
        write_scale(os, dst_w, dst_h, flags);
        os << ",setsar=1";
    }
    return os.str();
}

}  // namespace quarlo
