/*
 * Converts frames between pixel formats with libswscale and decides which converter a caller gets.
 * make_clut_transform reads one process-wide factory pointer and falls back to a FormatTransform,
 * which takes no colour settings. Its constructor settles the target description once; each
 * transform call then checks the frame against it and returns either a copy of the AvFrm or a
 * newly allocated, relabelled picture.
 */
#include "media/quarlo_clut_interface.h"

#include <atomic>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/exception.h"
#include "media/ff_error.h"

namespace quarlo {

namespace {

// Null means that no factory is installed.
std::atomic<ClutTransformFactory> installed_factory{nullptr};

// Pixel format is not compared here; transform tests it separately.
bool same_colours(AvFrmSpecs const& a, AvFrmSpecs const& b) {
    return a.colorspace == b.colorspace && a.color_range == b.color_range && a.color_primaries == b.color_primaries &&
           a.color_trc == b.color_trc;
}

}  // namespace

std::shared_ptr<ClutTransformInterface> make_clut_transform(AvFrmSpecs const& src, AvFrmSpecs const& dst,
                                                            ColorspaceTransformSettings const& settings) {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread replaces the factory in between.
    if (ClutTransformFactory factory = installed_factory.load()) return factory(src, dst, settings);
    return std::make_shared<FormatTransform>(src, dst);
}

void set_clut_transform_factory(ClutTransformFactory factory) {
    installed_factory.store(factory);
}

// ---------------------------------------------------------------------------
// FormatTransform

FormatTransform::FormatTransform(AvFrmSpecs const& src, AvFrmSpecs const& dst) : src_specs_(src), dst_specs_(dst) {
    // The converter never scales.
    dst_specs_.width = src_specs_.width;
    dst_specs_.height = src_specs_.height;
    // One differing tag is enough to replace all four, so the target never mixes tags from both
    // sides.
    if (!same_colours(src_specs_, dst_specs_)) {
        std::string const before = to_str(dst_specs_);
        dst_specs_.colorspace = src_specs_.colorspace;
        dst_specs_.color_range = src_specs_.color_range;
        dst_specs_.color_primaries = src_specs_.color_primaries;
        dst_specs_.color_trc = src_specs_.color_trc;
        dlog("format transform: overriding output specs %s -> %s", before.c_str(), to_str(dst_specs_).c_str());
    }
    dlog("format transform: src: %s", to_str(src_specs_).c_str());
    dlog("format transform: dst: %s", to_str(dst_specs_).c_str());
}

AvFrm FormatTransform::transform(AvFrm const& src) const {
    // Either side differing is refused: the output is made at the
    // converter's size and must not be filled from a smaller picture.
    if (src.get_pix_fmt() != src_specs_.get_pix_fmt() || src.width != dst_specs_.width ||
        src.height != dst_specs_.height) {
        detail::throw_assertion(__FILE__, __LINE__,
                                "src.get_pix_fmt() != src_specs_.get_pix_fmt() || src.width != dst_specs_.width && "
                                "src.height != dst_specs_.height");
    }
    // Tests the frame's own tags, because the check above covers only format and size.
    if (same_colours(AvFrmSpecs(src), dst_specs_) && src.sw_pix_fmt() == dst_specs_.get_pix_fmt()) return AvFrm(src);

    AvFrm dst;
    // Properties include the source's colour tags, so they are copied before override_specs
    // replaces them. Format and size are not among them, yet av_frame_get_buffer needs both, so
    // the override must also precede the allocation.
    int err = av_frame_copy_props(&dst, &src);
    QZ_THROW_IF(err < 0);
    override_specs(dst, dst_specs_);
    err = av_frame_get_buffer(&dst, 64);
    if (err < 0) QZ_FAIL_AV(err);

    SwsContext* sws = sws_getContext(src.width, src.height, src.get_pix_fmt(), dst.width, dst.height,
                                     dst.get_pix_fmt(), SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (sws == nullptr) QZ_FAIL("%s:%d - %s", __FILE__, __LINE__, "unsupported pixel format conversion");
    // Same colours on both sides: only layout and bit depth change.
    int const full = src.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    int const* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // 0 and 1 << 16 are neutral brightness, contrast and saturation in 16.16 fixed point.
    sws_setColorspaceDetails(sws, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
    err = sws_scale(sws, src.data, src.linesize, 0, src.height, dst.data, dst.linesize);
    // Freed before the error test, so a failed scale does not leak the context.
    sws_freeContext(sws);
    if (err < 0) QZ_FAIL_AV(err);
    return dst;
}

}  // namespace quarlo
