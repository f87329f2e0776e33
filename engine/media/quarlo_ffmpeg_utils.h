// What a picture is: size, pixel format and colour description, with FFmpeg's
// enumerations, and the rules that fill, guess, change and print them.
#pragma once

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

struct AVPixFmtDescriptor;
namespace Json {
class Value;
}

namespace quarlo {

class AvFrm;

// Which fields of a description count as set. Primaries and transfer are
// tested as unsigned numbers: 0, 2 (unspecified) and 3 (reserved) are unset.
namespace specs_field {
inline bool size_set(int v) { return v > 0; }
inline bool format_set(int v) { return v != AV_PIX_FMT_NONE; }
inline bool colorspace_set(int v) { return v != AVCOL_SPC_UNSPECIFIED && v != AVCOL_SPC_RESERVED; }
inline bool range_set(int v) { return v != AVCOL_RANGE_UNSPECIFIED; }
inline bool primaries_or_trc_set(int v) { return static_cast<unsigned>(v) == 1 || static_cast<unsigned>(v) > 3; }
inline bool chroma_location_set(int v) { return v != AVCHROMA_LOC_UNSPECIFIED; }
inline bool sar_set(AVRational const& v) { return v.num != 0; }
}  // namespace specs_field

struct AvFrmSpecs {
    AvFrmSpecs() = default;
    AvFrmSpecs(AvFrm const& frame);  // NOLINT: a frame converts to its description

    void clear() { *this = AvFrmSpecs(); }
    AVPixelFormat get_pix_fmt() const { return format; }

    // Reads "colorspace", "color_range", "color_primaries" and "color_trc"
    // by their library names; throws Error on a name the library does not know.
    AvFrmSpecs& load(Json::Value const& v);
    AvFrmSpecs& override_with(AvFrmSpecs const& o);
    AvFrmSpecs& add_missing_specs(AvFrmSpecs const& o);
    AvFrmSpecs& guess_missing_specs();
    // Applies the colour preset "sdr", "hlg" or "hdr10" (any case); other
    // names change nothing.
    AvFrmSpecs& set_csp(std::string const& name);
    char const* get_csp() const;
    bool is_hdr() const { return colorspace == AVCOL_SPC_BT2020_NCL || colorspace == AVCOL_SPC_BT2020_CL; }

    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries color_primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic color_trc = AVCOL_TRC_UNSPECIFIED;
    AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;
    AVRational sample_aspect_ratio = AVRational{0, 1};
};

// Copies every field that is set in src onto dst (an AvFrmSpecs or an AvFrm).
template <typename T>
void override_specs(T& dst, AvFrmSpecs const& src) {
    using namespace specs_field;
    if (size_set(src.width)) dst.width = src.width;
    if (size_set(src.height)) dst.height = src.height;
    if (format_set(src.format)) dst.format = src.format;
    if (colorspace_set(src.colorspace)) dst.colorspace = src.colorspace;
    if (range_set(src.color_range)) dst.color_range = src.color_range;
    if (primaries_or_trc_set(src.color_primaries)) dst.color_primaries = src.color_primaries;
    if (primaries_or_trc_set(src.color_trc)) dst.color_trc = src.color_trc;
    if (chroma_location_set(src.chroma_location)) dst.chroma_location = src.chroma_location;
    if (sar_set(src.sample_aspect_ratio)) dst.sample_aspect_ratio = src.sample_aspect_ratio;
}

// Every field that is unset in dst (an AvFrmSpecs or an AvFrm) takes src's value.
template <typename T>
void add_missing_specs(T& dst, AvFrmSpecs const& src) {
    using namespace specs_field;
    if (!size_set(dst.width)) dst.width = src.width;
    if (!size_set(dst.height)) dst.height = src.height;
    if (!format_set(dst.format)) dst.format = src.format;
    if (!colorspace_set(dst.colorspace)) dst.colorspace = src.colorspace;
    if (!range_set(dst.color_range)) dst.color_range = src.color_range;
    if (!primaries_or_trc_set(dst.color_primaries)) dst.color_primaries = src.color_primaries;
    if (!primaries_or_trc_set(dst.color_trc)) dst.color_trc = src.color_trc;
    if (!chroma_location_set(dst.chroma_location)) dst.chroma_location = src.chroma_location;
    if (!sar_set(dst.sample_aspect_ratio)) dst.sample_aspect_ratio = src.sample_aspect_ratio;
}

// Size, pixel format (a frame's own format, not its software format) and the
// four colour values; chroma location and aspect do not count.
template <typename A, typename B>
bool same_specs(A const& a, B const& b) {
    return a.width == b.width && a.height == b.height && static_cast<int>(a.format) == static_cast<int>(b.format) &&
           a.colorspace == b.colorspace && a.color_range == b.color_range &&
           a.color_primaries == b.color_primaries && a.color_trc == b.color_trc;
}

AvFrmSpecs guess_specs(AvFrmSpecs const& s);
AvFrmSpecs change_specs(AvFrmSpecs const& s, AVPixelFormat format, int width, int height);
bool pixel_transform_supports(AVPixFmtDescriptor const& src, AVPixFmtDescriptor const& dst);

int bitdepth(AVPixelFormat format);
std::string bitdepth_to_str(AVPixelFormat format);
AVPixelFormat find_nearest_yuv420(AVPixelFormat format);

std::string csp_short_desc(AvFrmSpecs const& s);
std::string color_specs_to_str(AvFrmSpecs const& s);
std::string to_str(AvFrmSpecs const& s);
std::string to_str(AvFrm const& frame);
std::string to_str(AVPixelFormat format, int width, int height);

// True for the names the name lists leave out.
bool reserved_unknown_unspecified(char const* name);

// The names that AvFrmSpecs::load accepts, ascending and comma-separated;
// each list is built once.
struct AvColorspaceNames {
    std::string names;
};
struct AvColorRangeNames {
    std::string names;
};
struct AvColorPrimariesNames {
    std::string names;
};
struct AvColorTransferNames {
    std::string names;
};
char const* get_all_colorspace_names();
char const* get_all_color_range_names();
char const* get_all_color_primaries_names();
char const* get_all_color_transfer_names();

}  // namespace quarlo
