// The colour lookup-table converter: SDR, HLG and HDR10 pictures reach the
// colour description a rendition needs by trilinear interpolation in a 3D
// table built once through the zscale chain, and pixel format and bit width
// change without a general-purpose scaler, on one worker per processor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/quarlo_worker.h"
#include "media/ffhack.h"
#include "codecs/hwclut_transform.h"
#include "media/quarlo_clut_interface.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_texts.h"

struct AVPixFmtDescriptor;
struct AVBufferRef;

namespace quarlo {

// The converter proper. The table and every derived quantity are fixed at
// construction; transform may then run from any one thread at a time.
class Clut {
public:
    // Builds the table when the settings ask for one and the colours differ;
    // a failing build is logged and leaves a format-only converter whose
    // output carries the source colours. workers 0 means one per processor.
    // Throws Error only for a pixel format the media library does not know.
    Clut(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& settings,
         unsigned workers = 0);
    ~Clut();
    Clut(Clut const&) = delete;
    Clut& operator=(Clut const&) = delete;

    // A new frame in dst_specs() (or a new reference to frame when it is in
    // it already). Blocks until every worker is done; throws Error for a
    // frame of another format or size, an unsupported layout pair or bit
    // width, or an output that cannot be allocated. Nothing is lost: the
    // input frame is never written.
    AvFrm transform(AvFrm const& frame) const;

    AvFrmSpecs const& src_specs() const { return src_specs_; }
    AvFrmSpecs const& dst_specs() const { return dst_specs_; }
    AvFrmSpecs const& lut_specs() const { return lut_specs_; }
    ColorspaceTransformSettings const& settings() const { return settings_; }
    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // The packed table (one plane of Y, Cb, Cr 16-bit entries); empty
    // without a table.
    AvFrm const& lut() const { return lut_; }
    uint16_t const* lut_entries() const { return reinterpret_cast<uint16_t const*>(lut_.data[0]); }
    uint32_t cells() const { return cells_; }
    uint32_t points() const { return points_; }
    uint32_t lut_width() const { return lut_width_; }
    uint8_t lut_width_log2() const { return lut_width_log2_; }
    uint32_t lut_height() const { return lut_height_; }
    uint32_t cell_size() const { return cell_size_; }
    uint32_t frac_mask() const { return frac_mask_; }
    uint8_t frac_bits() const { return frac_bits_; }
    uint8_t res_log2() const { return res_log2_; }
    uint8_t src_bits() const { return src_bits_; }
    uint8_t lut_bits() const { return lut_bits_; }
    uint8_t dst_bits() const { return dst_bits_; }
    uint32_t src_mask() const { return src_mask_; }
    AVPixFmtDescriptor const* src_desc() const { return src_desc_; }
    AVPixFmtDescriptor const* dst_desc() const { return dst_desc_; }

private:
    void init();

    ColorspaceTransformSettings settings_;
    std::vector<std::shared_ptr<Worker>> workers_;
    AvFrm lut_;
    AvFrmSpecs src_specs_;
    AvFrmSpecs lut_specs_;
    AvFrmSpecs dst_specs_;
    AVPixFmtDescriptor const* src_desc_ = nullptr;
    AVPixFmtDescriptor const* lut_desc_ = nullptr;
    AVPixFmtDescriptor const* dst_desc_ = nullptr;
    uint32_t cells_ = 0;
    uint32_t cells_minus_1_ = 0;
    uint8_t res_log2_ = 0;
    uint32_t points_ = 0;
    uint32_t lut_width_ = 0;
    uint32_t lut_width_minus_1_ = 0;
    uint8_t lut_width_log2_ = 0;
    uint32_t lut_height_ = 0;
    uint32_t cell_size_ = 0;
    uint32_t frac_mask_ = 0;
    uint8_t frac_bits_ = 0;
    uint8_t src_bits_ = 0;
    uint8_t lut_bits_ = 0;
    uint8_t dst_bits_ = 0;
    uint32_t src_mask_ = 0;
};

// The lattice a table is built from: L = 2^res_log2 + 1 points per axis,
// point n = (i * L + j) * L + k at row n >> c, column n & (W - 1) of a W x H
// 16-bit 4:4:4 frame (GBRP16LE for an RGB source) carrying src's colours;
// index N = L - 1 repeats N - 1, so the last cell of every axis is flat.
// Entries after the last point are 0.
AvFrm make_clut_lattice(AvFrmSpecs const& src, unsigned res_log2);

// The converter for pictures in memory.
class ClutTransform : public ClutTransformInterface {
public:
    ClutTransform(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& settings,
                  unsigned workers = 0);
    AvFrm transform(AvFrm const& frame) const override { return clut_.transform(frame); }
    AvFrmSpecs const& src_specs() const override { return clut_.src_specs(); }
    Clut const& clut() const { return clut_; }

private:
    Clut clut_;
};

// The converter for pictures held in a hardware frames context is
// quarlo::HWClutTransform (codecs/hwclut_transform.h): the decoders need it
// below this area.

// What every kernel gets of the converter.
template <typename TSrc, typename TDst>
struct FormatContext {
    Clut const& clut;
};

// One conversion: the same task runs on every worker, each converting its
// interleaved share of the block columns. A failure is kept per worker and
// raised on the caller's thread by Clut::transform.
class Xform : public Worker::Task {
public:
    Xform(Clut const& clut, AvFrm const& src, AvFrm& dst, unsigned pool_size);
    void execute(Worker const& worker) override;
    // Raises the first failure of any worker as Error (and frees the others).
    void rethrow_failure();

private:
    Clut const& clut_;
    AvFrm const& src_;
    AvFrm& dst_;
    std::vector<std::exception_ptr> failures_;
};

// Selects the kernel for the pair of layouts (format-only or through the
// table) and runs this worker's share. Throws Error "!pixel_transform" for a
// pair without a kernel.
template <typename TSrc, typename TDst>
void clut_transform(Clut const& clut, AvFrm const& src, AVPixFmtDescriptor const& src_desc, AvFrm& dst,
                    AVPixFmtDescriptor const& dst_desc, unsigned pool_size, unsigned index);

// The format-only kernels (layout and bit width, colours untouched) and the
// table kernels (trilinear interpolation, chroma as the truncated mean of the
// block's converted values). Ctx is a FormatContext; each call converts the
// block columns index, index + pool_size, ... of every block row.
#define QUARLO_CLUT_KERNEL(name)                                                                            \
    template <typename Ctx>                                                                                 \
    void name(Ctx const& ctx, AvFrm const& src, AVPixFmtDescriptor const& src_desc, AvFrm& dst,            \
              AVPixFmtDescriptor const& dst_desc, unsigned pool_size, unsigned index);
QUARLO_CLUT_KERNEL(format_transform_nv12_nv12)
QUARLO_CLUT_KERNEL(format_transform_nv12_yuv420)
QUARLO_CLUT_KERNEL(format_transform_yuv420_yuv420)
QUARLO_CLUT_KERNEL(format_transform_yuv422_yuv420)
QUARLO_CLUT_KERNEL(format_transform_yuv422_yuv422)
QUARLO_CLUT_KERNEL(format_transform_yuv444_yuv420)
QUARLO_CLUT_KERNEL(format_transform_yuv444_yuv422)
QUARLO_CLUT_KERNEL(format_transform_yuv444_yuv444)
QUARLO_CLUT_KERNEL(clut_transform_nv12_nv12)
QUARLO_CLUT_KERNEL(clut_transform_nv12_yuv420)
QUARLO_CLUT_KERNEL(clut_transform_yuv420_yuv420)
QUARLO_CLUT_KERNEL(clut_transform_yuv422_yuv420)
QUARLO_CLUT_KERNEL(clut_transform_yuv422_yuv422)
QUARLO_CLUT_KERNEL(clut_transform_yuv444_yuv420)
QUARLO_CLUT_KERNEL(clut_transform_yuv444_yuv422)
QUARLO_CLUT_KERNEL(clut_transform_yuv444_yuv444)
#undef QUARLO_CLUT_KERNEL

// Makes make_clut_transform hand out ClutTransform. The engine library
// installs it when it loads; calling it again does no harm.
void install_clut_transform();

}  // namespace quarlo
