// The colour converter that a video filter chain applies to every frame it
// pulls, and how a chain obtains one.
//
// The lookup-table converter proper lives with the colour-processing code;
// it installs its maker with set_clut_transform_factory. Until one is
// installed, make_clut_transform hands out a FormatTransform, which changes
// only the pixel format and labels its output with the colour the pixels
// really have.
#pragma once

#include <memory>

#include "media/ffhack.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_texts.h"

namespace quarlo {

class ClutTransformInterface {
public:
    virtual ~ClutTransformInterface() = default;
    // A new frame in the target description (or a new reference to src when
    // it already is in it). Throws Error for a frame of another source
    // format or size.
    virtual AvFrm transform(AvFrm const& src) const = 0;
    // Description of the frames the converter accepts.
    virtual AvFrmSpecs const& src_specs() const = 0;
};

using ClutTransformFactory = std::shared_ptr<ClutTransformInterface> (*)(AvFrmSpecs const& src,
                                                                         AvFrmSpecs const& dst,
                                                                         ColorspaceTransformSettings const& settings);

// A converter from src to dst at src's size, made by the installed factory
// (or a FormatTransform when none is installed).
std::shared_ptr<ClutTransformInterface> make_clut_transform(AvFrmSpecs const& src, AvFrmSpecs const& dst,
                                                            ColorspaceTransformSettings const& settings);
// Installs the maker of lookup-table converters; null restores FormatTransform.
void set_clut_transform_factory(ClutTransformFactory factory);

// Pixel-format-only conversion. The target keeps dst's pixel format and
// chroma location but takes src's size, and src's colour space, range,
// primaries and transfer whenever they differ from dst's: the pixels are
// never colour-converted, so the output says which colour they have.
class FormatTransform : public ClutTransformInterface {
public:
    FormatTransform(AvFrmSpecs const& src, AvFrmSpecs const& dst);

    AvFrm transform(AvFrm const& src) const override;
    AvFrmSpecs const& src_specs() const override { return src_specs_; }
    AvFrmSpecs const& dst_specs() const { return dst_specs_; }

private:
    AvFrmSpecs src_specs_;
    AvFrmSpecs dst_specs_;
};

}  // namespace quarlo
