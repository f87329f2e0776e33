// FFmpeg filter texts for colour conversion (zscale or the colorspace
// filter), cropping and scaling, and deinterlacing, and the settings that
// choose how a job converts colour descriptions.
#pragma once

#include <string>

#include "media/quarlo_ffmpeg_utils.h"

namespace Json {
class Value;
}

// How the deinterlacer runs. Any int may arrive from the C interface, which
// maps "good", "none", "wasteful" and "doubler" onto 1, 2, 3 and 3.
enum QuarloDeinterlaceType : int {
    QuarloDeinterlaceUnset = 0,
    QuarloDeinterlaceGood = 1,    // one frame per frame
    QuarloDeinterlaceNone = 2,    // pass everything through
    QuarloDeinterlaceDoubler = 3  // one frame per field
};

enum QuarloFieldOrder : int {
    QuarloFieldOrderAuto = -1,
    QuarloFieldOrderTopFirst = 0,
    QuarloFieldOrderBottomFirst = 1
};

namespace quarlo {

struct ColorspaceTransformSettings {
    // How a video chain converts colour descriptions.
    enum Transform : int { none = 0, zscale = 1, clut = 2 };

    ColorspaceTransformSettings() = default;
    ~ColorspaceTransformSettings() = default;

    // Reads the five keys, each with its default when missing. Throws Error
    // (leaving the record unchanged) on an unknown "colorspace_transform", a
    // member of the wrong type or a v that is not an object.
    ColorspaceTransformSettings& load(Json::Value const& v);
    void save(Json::Value& v) const;
    bool uses_default_settings() const;

    int colorspace_transform = clut;
    unsigned char clut_resolution_log2 = 6;  // lookup table size as a power of two, 4..8
    bool color_specs_override = false;
    bool dither = false;
    std::string csp_xform_tonemap = "gamma:desat=0";  // empty: no tone mapping
};

// Each builder returns the empty text when nothing is needed.
std::string zscale_filter_chain(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& s);
std::string colorspace_filter_chain(AvFrmSpecs const& src, AvFrmSpecs const& dst,
                                    ColorspaceTransformSettings const& s);
// Crop (a one-line or one-column difference) or scale to the target size,
// then square pixels. A negative target side means the source's.
std::string scale_filter_chain(int src_w, int src_h, int dst_w, int dst_h, char const* flags);
// yadif for types good and doubler, with an optional scaler around it; any
// other type gives scale_filter_chain.
std::string deint_filter_chain(int src_w, int src_h, QuarloDeinterlaceType type, int dst_w, int dst_h,
                               QuarloFieldOrder order, char const* flags);

}  // namespace quarlo
