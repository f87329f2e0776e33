/*
 * Converts pictures between colour descriptions and pixel formats by preparing a 3D table once and
 * then sharing the pixel work among worker threads. Construction settles the bit widths, starts
 * the workers and, if the colours differ and the settings ask for it, runs a frame of grid points
 * through a filter chain, whose output becomes the table. A conversion allocates an output frame,
 * queues one shared task on the workers, waits for them, and raises a stored failure on the
 * calling thread. When the table cannot be built, the converter changes the format alone and
 * labels its output with the source colours.
 */
#include "video/quarlo_clut.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "media/ff_error.h"
#include "media/quarlo_filter_chain.h"
#include "video/video_task_utils.h"

namespace quarlo {

namespace {

// Pixel format and size do not count here: a difference in those alone needs no table.
bool same_colours(AvFrmSpecs const& a, AvFrmSpecs const& b) {
    return a.colorspace == b.colorspace && a.color_range == b.color_range && a.color_primaries == b.color_primaries &&
           a.color_trc == b.color_trc;
}

// The most significant bit of a sample in its container: component 0's
// shift plus its depth.
uint8_t bit_width(AVPixFmtDescriptor const* d) {
    // For yuv420p10 this gives 0 + 10 = 10; for P010 it gives 6 + 10 = 16, so a P010 sample is
    // handled as a 16-bit value whose low six bits are zero.
    return static_cast<uint8_t>(d->comp[0].shift + d->comp[0].depth);
}

int bit_width_of_component(AVPixFmtDescriptor const* d, int c) {
    return d->comp[c].shift + d->comp[c].depth;
}

AVPixFmtDescriptor const* known_descriptor(AVPixelFormat format, char const* side) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(format);
    // Callers read comp[0] to comp[2] without further checks, so grey formats and unknown ones
    // have to stop here.
    if (d == nullptr || d->nb_components < 3) {
        throw new Error("Unable to create a colour converter: the %s pixel format %d is not a known 3-component format",
                        side, static_cast<int>(format));
    }
    return d;
}

std::shared_ptr<ClutTransformInterface> make_lut_converter(AvFrmSpecs const& src, AvFrmSpecs const& dst,
                                                           ColorspaceTransformSettings const& settings) {
    return std::make_shared<ClutTransform>(src, dst, settings);
}

// Filter chains of the engine get the table converter as soon as the
// library is loaded.
struct FactoryInstaller {
    FactoryInstaller() { install_clut_transform(); }
} const factory_installer;

}  // namespace

void install_clut_transform() {
    set_clut_transform_factory(&make_lut_converter);
}

// ---------------------------------------------------------------------------
// Clut

AvFrm make_clut_lattice(AvFrmSpecs const& src, unsigned res_log2) {
    // The point count grows with the cube: 17^3 = 4913 points at resolution 4, 257^3 = 16974593 at
    // resolution 8.
    QZ_THROW_IF(res_log2 < 4 || res_log2 > 8);
    AVPixFmtDescriptor const* src_desc = known_descriptor(src.format, "source");
    bool const rgb = (src_desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    // Without chroma subsampling one pixel can carry three independent coordinates, which a grid
    // point needs.
    AVPixelFormat const format = rgb ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_YUV444P16LE;
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);

    uint32_t const cells = 1u << res_log2;
    uint32_t const last = cells - 1;
    uint32_t const points = cells + 1;
    uint64_t const total = static_cast<uint64_t>(points) * points * points;
    // Half the bits of the largest index go to the column, which keeps the frame roughly square.
    // At resolution 4 the largest index, 4912, has 13 bits, so the width is 2^6 = 64; 4913 points
    // then need 77 rows, made even as 78.
    int const width_log2 = bitmask_width(total - 1) / 2;
    uint32_t const width = 1u << width_log2;
    uint32_t height = static_cast<uint32_t>((total + width - 1) / width);
    if (height & 1) ++height;

    AvFrm lattice;
    // The lattice is labelled with the source colours because the filter chain converts from what
    // the frame says it is. Size and format are set afterwards, so that the lattice's own values
    // stand.
    override_specs(lattice, src);
    lattice.width = static_cast<int>(width);
    lattice.height = static_cast<int>(height);
    lattice.format = format;
    int const err = av_frame_get_buffer(&lattice, 64);
    if (err < 0) QZ_FAIL_AV(err);

    // Point n = (i * points + j) * points + k sits at row n / width, column
    // n % width; component 0 holds k, 1 holds j, 2 holds i, each clamped to
    // the last cell (the last point repeats it: the last cell is flat).
    // Written row by row with the indices counted along, since a table of
    // resolution 8 has 17 million points.
    uint8_t* base[3];
    ptrdiff_t stride[3];
    int shifts[3];
    for (int c = 0; c < 3; ++c) {
        AVComponentDescriptor const& comp = desc->comp[c];
        base[c] = lattice.data[comp.plane] + comp.offset;
        stride[c] = lattice.linesize[comp.plane];
        // Moves a cell index to the top bits of the 16-bit sample. At resolution 4 the shift is
        // 12, so index 3 becomes 12288, the same level as 48 in an 8-bit source, which is where
        // cell 3 begins there.
        shifts[c] = bit_width_of_component(desc, c) - static_cast<int>(res_log2);
    }
    uint32_t i = 0, j = 0, k = 0;
    uint64_t n = 0;
    // The rows run to the rounded-up height, so n can reach total before the last row; such a row
    // writes no points and is cleared whole.
    for (uint32_t row = 0; row < height; ++row) {
        uint16_t* line[3];
        for (int c = 0; c < 3; ++c) line[c] = reinterpret_cast<uint16_t*>(base[c] + static_cast<ptrdiff_t>(row) * stride[c]);
        uint32_t col = 0;
        for (; col < width && n < total; ++col, ++n) {
            line[0][col] = static_cast<uint16_t>((k < last ? k : last) << shifts[0]);
            line[1][col] = static_cast<uint16_t>((j < last ? j : last) << shifts[1]);
            line[2][col] = static_cast<uint16_t>((i < last ? i : last) << shifts[2]);
            // The indices count like an odometer, k fastest and i slowest, which gives the point
            // order the table lookup relies on without a division per point.
            if (++k == points) {
                k = 0;
                if (++j == points) {
                    j = 0;
                    ++i;
                }
            }
        }
        // Past the last point, and the row's padding: zero.
        for (int c = 0; c < 3; ++c) {
            uint8_t* const from = reinterpret_cast<uint8_t*>(line[c] + col);
            // The end is taken from the stride rather than the width, so the alignment padding is
            // cleared along with the unused columns.
            uint8_t* const row_end = lattice.data[desc->comp[c].plane] + static_cast<ptrdiff_t>(row + 1) * stride[c];
            if (row_end > from) std::memset(from, 0, static_cast<size_t>(row_end - from));
        }
    }
    return lattice;
}

// The descriptors, bit widths and resolution must be in place before init() runs, since it derives
// the cell geometry from them. Failures inside init() are absorbed here; an unknown pixel format
// still throws.
Clut::Clut(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& settings,
           unsigned workers)
    : settings_(settings), src_specs_(src), dst_specs_(dst) {
    res_log2_ = settings_.clut_resolution_log2;
    // The converter never scales.
    dst_specs_.width = src_specs_.width;
    dst_specs_.height = src_specs_.height;

    unsigned const n = workers != 0 ? workers : static_cast<unsigned>(CountCores());
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        std::string const name = qz_strfmt("Clut::workers_[%i]", static_cast<int>(i));
        // The index and pool size given here later decide which block columns the worker converts,
        // so they have to match its place among the n workers.
        workers_.push_back(std::make_shared<Worker>(i, n, name.c_str()));
    }

    src_desc_ = known_descriptor(src_specs_.format, "source");
    dst_desc_ = known_descriptor(dst_specs_.format, "destination");
    src_bits_ = bit_width(src_desc_);
    dst_bits_ = bit_width(dst_desc_);
    // Ten bits give 1023. The separate case for 32 avoids shifting a 32-bit value by its full
    // width, which is undefined.
    src_mask_ = src_bits_ >= 32 ? 0xffffffffu : (1u << src_bits_) - 1u;

    // With equal colours a table would be an identity that only adds rounding, so it is not built.
    if (same_colours(src_specs_, dst_specs_)) settings_.colorspace_transform = ColorspaceTransformSettings::none;

    if (settings_.colorspace_transform == ColorspaceTransformSettings::clut) {
        try {
            init();
        } catch (Error* e) {
            // Errors are thrown as pointers, so the handler that swallows one must also delete it.
            dlog("Failed to generate CLUT transform: %s", e->what());
            delete e;
            settings_.colorspace_transform = ColorspaceTransformSettings::none;
        } catch (std::exception const& e) {
            dlog("Failed to generate CLUT transform: %s", e.what());
            settings_.colorspace_transform = ColorspaceTransformSettings::none;
        } catch (...) {
            dlog("Failed to generate CLUT transform: unexpected exception");
            settings_.colorspace_transform = ColorspaceTransformSettings::none;
        }
        if (settings_.colorspace_transform != ColorspaceTransformSettings::clut) {
            // Nothing of a half-built table may remain.
            lut_ = AvFrm();
            // init() fills the geometry before the steps that can throw, so a failure may leave
            // some of these fields set.
            lut_specs_.clear();
            lut_desc_ = nullptr;
            cells_ = cells_minus_1_ = points_ = lut_width_ = lut_width_minus_1_ = lut_height_ = 0;
            cell_size_ = frac_mask_ = 0;
            lut_width_log2_ = frac_bits_ = lut_bits_ = 0;
        }
    }

    // Without a table (mode none, or zscale, which builds none either) the
    // pixels keep their colours: the output says which colours they are.
    if (settings_.colorspace_transform != ColorspaceTransformSettings::clut) {
        // The label must follow the pixels: if the target colours stayed here, later stages would
        // read unconverted samples as converted ones.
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
}

Clut::~Clut() {
    // The workers stop with their last reference.
    workers_.clear();
}

// Builds the table by letting the filter chain convert a picture whose pixels are the grid points;
// pixel n of the result is then the destination colour of point n.
void Clut::init() {
    QZ_THROW_IF(res_log2_ < 4 || res_log2_ > 8);
    // Fewer source bits than the resolution would make frac_bits_ negative; more than 16 would not
    // fit the sample containers of the kernels.
    QZ_THROW_IF(src_bits_ < res_log2_ || src_bits_ > 16);

    bool const rgb = (src_desc_->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    AVPixelFormat const lattice_format = rgb ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_YUV444P16LE;

    cells_ = 1u << res_log2_;
    cells_minus_1_ = cells_ - 1;
    points_ = cells_ + 1;
    // A source value splits into a cell index above and a position within the cell below. With 10
    // bits and resolution 5, frac_bits_ is 5, a cell spans 32 levels and the mask is 31.
    frac_bits_ = static_cast<uint8_t>(src_bits_ - res_log2_);
    cell_size_ = 1u << frac_bits_;
    frac_mask_ = cell_size_ - 1;

    AvFrm lattice = make_clut_lattice(src_specs_, res_log2_);
    lut_width_ = static_cast<uint32_t>(lattice.width);
    lut_width_minus_1_ = lut_width_ - 1;
    lut_width_log2_ = static_cast<uint8_t>(bitmask_width(lut_width_minus_1_));
    lut_height_ = static_cast<uint32_t>(lattice.height);

    // The table takes the destination's colours but keeps the lattice's format and size, so the
    // chain changes colours and leaves the pixel positions alone.
    lut_specs_ = dst_specs_;
    lut_specs_.format = lattice_format;
    lut_specs_.width = static_cast<int>(lut_width_);
    lut_specs_.height = static_cast<int>(lut_height_);
    lut_desc_ = av_pix_fmt_desc_get(lattice_format);
    lut_bits_ = bit_width(lut_desc_);

    dlog("CLUT transform: src: %s", to_str(src_specs_).c_str());
    dlog("CLUT transform: lut: %s", to_str(lut_specs_).c_str());
    dlog("CLUT transform: dst: %s", to_str(dst_specs_).c_str());

    VideoFilterChain chain;
    chain.settings_ = settings_;
    AvFrm converted = chain.xform_colorspace(lattice, lut_specs_);
    dlog("Clut filters: %s", chain.filters_desc().c_str());
    // A result of another size or format would no longer map pixel n to point n.
    QZ_THROW_IF(converted.get_pix_fmt() != lattice_format || converted.width != lattice.width ||
                converted.height != lattice.height);
    // Packing puts the three 16-bit components of an entry side by side, 6 bytes in all. The check
    // after it also demands rows without padding.
    lut_ = VideoFilterChain::to_packed_format(converted);
    // The kernels index the packed table as one flat array of entries.
    QZ_THROW_IF(lut_.data[0] == nullptr || lut_.linesize[0] != static_cast<int>(6 * lut_width_));
}

AvFrm Clut::transform(AvFrm const& frame) const {
    // The bit widths, mask and table were derived for this format and size, so a different frame
    // cannot be converted with them.
    QZ_THROW_IF(frame.get_pix_fmt() != src_specs_.format || frame.width != dst_specs_.width ||
                frame.height != dst_specs_.height);
    QZ_THROW_IF(frame.data[0] == nullptr);

    // The frame's own colours are compared, not those given at construction. A frame with the
    // right colours in another format still goes on to the workers, which then skip the table.
    if (same_colours(AvFrmSpecs(frame), dst_specs_) && frame.sw_pix_fmt() == dst_specs_.format) return AvFrm(frame);

    AvFrm out;
    // The properties are copied first because they include the source's colour fields, which the
    // next step replaces.
    int err = av_frame_copy_props(&out, &frame);
    QZ_THROW_IF(err < 0);
    override_specs(out, dst_specs_);
    out.width = dst_specs_.width;
    out.height = dst_specs_.height;
    out.format = dst_specs_.format;
    err = av_frame_get_buffer(&out, 64);
    if (err < 0) QZ_FAIL_AV(err);

    // The task refers to frame and out without owning them, so this call must not return before
    // the workers are done.
    auto task = std::make_shared<Xform>(*this, frame, out, static_cast<unsigned>(workers_.size()));
    for (auto const& worker : workers_) worker->add(task);
    for (auto const& worker : workers_) worker->wait_until_finished();
    // This comes after the last wait, so no worker is still writing to out or to its failure slot
    // when the exception leaves.
    task->rethrow_failure();
    return out;
}

// ---------------------------------------------------------------------------
// ClutTransform

ClutTransform::ClutTransform(AvFrmSpecs const& src, AvFrmSpecs const& dst, ColorspaceTransformSettings const& settings,
                             unsigned workers)
    : clut_(src, dst, settings, workers) {}

// ---------------------------------------------------------------------------
// Xform

Xform::Xform(Clut const& clut, AvFrm const& src, AvFrm& dst, unsigned pool_size)
    : clut_(clut), src_(src), dst_(dst), failures_(pool_size) {}

void Xform::execute(Worker const& worker) {
    // A failure must not end the worker's thread: it is kept for the caller.
    try {
        AVPixFmtDescriptor const& sd = *clut_.src_desc();
        AVPixFmtDescriptor const& dd = *clut_.dst_desc();
        unsigned const src_bits = clut_.src_bits();
        unsigned const dst_bits = clut_.dst_bits();
        unsigned const n = worker.pool_size();
        unsigned const k = worker.index();
        if (src_bits > 16 || dst_bits > 16) {
            QZ_ASSERT(false);
            QZ_RUNTIME_FAIL("unsupported pixel format transform");
        }
        // The container follows the bit width: up to 8 bits a sample is one byte, above that two.
        // yuv420p10 (10) and P010 (16) both take the uint16_t path.
        if (src_bits <= 8) {
            if (dst_bits <= 8) {
                clut_transform<uint8_t, uint8_t>(clut_, src_, sd, dst_, dd, n, k);
            } else {
                clut_transform<uint8_t, uint16_t>(clut_, src_, sd, dst_, dd, n, k);
            }
        } else if (dst_bits <= 8) {
            clut_transform<uint16_t, uint8_t>(clut_, src_, sd, dst_, dd, n, k);
        } else {
            clut_transform<uint16_t, uint16_t>(clut_, src_, sd, dst_, dd, n, k);
        }
    } catch (...) {
        // Each worker writes its own slot, so the vector needs no lock.
        if (worker.index() < failures_.size()) failures_[worker.index()] = std::current_exception();
    }
}

// The first failure is the one with the lowest worker index, not the earliest in time. Whatever
// type was thrown, the caller receives an Error with its text.
void Xform::rethrow_failure() {
    std::string first;
    bool failed = false;
    for (auto& failure : failures_) {
        if (!failure) continue;
        std::string text = failure_text(failure);
        // Emptied slots keep a second call from raising the same failure again.
        failure = nullptr;
        if (!failed) first = std::move(text);
        failed = true;
    }
    if (failed) throw new Error("%s", first.c_str());
}

}  // namespace quarlo
