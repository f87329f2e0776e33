// The per-pixel work of the colour converter: one kernel per pair of chroma
// layouts, format-only (depth shift, chroma copied or averaged) or through
// the table (trilinear interpolation, chroma as the truncated mean of the
// block's converted values), each for the four pairs of sample containers.
//
// All kernels share one block walker: the block is the destination's chroma
// sample (2x2 for 4:2:0, 2x1 for 4:2:2, 1x1 for 4:4:4); a worker converts
// the block columns index, index + pool_size, ... of every block row. Pixels
// outside the picture are neither read nor written, and a block cut by the
// picture edge averages the pixels it has (1, 2 or 4, always a power of two).
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "video/quarlo_clut.h"

namespace quarlo {

namespace {

// Chosen at compile time as the source and destination of a kernel. kNv12 and kYuv420 have the
// same subsampling and differ in whether Cb and Cr share a plane.
enum Layout { kNv12, kYuv420, kYuv422, kYuv444 };

// Both helpers return log2 factors, as the pixel format descriptor does, so they serve for
// comparison with it and as shift counts: x = 7 in 4:2:0 has chroma column 7 >> 1 = 3.
constexpr int chroma_w(Layout l) { return l == kYuv444 ? 0 : 1; }
constexpr int chroma_h(Layout l) { return l == kNv12 || l == kYuv420 ? 1 : 0; }

// Recovers the two sample types from a kernel's context argument. The general template has no
// definition, so a context of another type fails to compile.
template <typename Ctx>
struct ContextTypes;
template <typename TS, typename TD>
struct ContextTypes<FormatContext<TS, TD>> {
    using TSrc = TS;
    using TDst = TD;
};

// Where the samples of one frame are. Cb and Cr of chroma column u are
// elements u * step of their rows (step 2 for interleaved chroma, where Cr
// is the element after Cb).
template <typename T>
struct Planes {
    // Base pointers are bytes because strides count bytes; the row functions step in bytes first
    // and cast to the sample type afterwards.
    uint8_t* y;
    ptrdiff_t y_stride;
    uint8_t* cb;
    ptrdiff_t cb_stride;
    uint8_t* cr;
    ptrdiff_t cr_stride;
    int step;

    T* y_row(int row) const { return reinterpret_cast<T*>(y + row * y_stride); }
    T* cb_row(int row) const { return reinterpret_cast<T*>(cb + row * cb_stride); }
    T* cr_row(int row) const { return reinterpret_cast<T*>(cr + row * cr_stride); }
};

// Resolves planes and offsets through the descriptor instead of assuming an order. The result
// points into the frame's buffers and owns nothing, so it is valid as long as the frame is.
template <typename T>
Planes<T> planes_of(AVFrame const& f, AVPixFmtDescriptor const& d, bool interleaved) {
    AVComponentDescriptor const& cy = d.comp[0];
    AVComponentDescriptor const& cb = d.comp[1];
    AVComponentDescriptor const& cr = d.comp[2];
    Planes<T> p{};
    p.y = f.data[cy.plane] + cy.offset;
    p.y_stride = f.linesize[cy.plane];
    p.cb = f.data[cb.plane] + cb.offset;
    p.cb_stride = f.linesize[cb.plane];
    if (interleaved) {
        // Cb and Cr where the descriptor puts them: NV12 has Cb first, NV21
        // Cr first; either way a pair is two elements.
        p.cr = f.data[cr.plane] + cr.offset;
        p.cr_stride = f.linesize[cr.plane];
        p.step = 2;
    } else {
        p.cr = f.data[cr.plane] + cr.offset;
        p.cr_stride = f.linesize[cr.plane];
        p.step = 1;
    }
    return p;
}

// The hard assertion text of a kernel's layout guard.
template <Layout S, Layout D>
char const* guard_text() {
    // The text is built once per layout pair and is static, so the returned pointer stays valid
    // after the function ends.
    static std::string const text = "src_desc.log2_chroma_w != " + std::to_string(chroma_w(S)) +
                                    " || src_desc.log2_chroma_h != " + std::to_string(chroma_h(S)) +
                                    " || dst_desc.log2_chroma_w != " + std::to_string(chroma_w(D)) +
                                    " || dst_desc.log2_chroma_h != " + std::to_string(chroma_h(D));
    return text.c_str();
}

// Guards a kernel against a frame its template arguments do not describe; a mismatch would make
// the walker read or write at wrong positions.
template <Layout S, Layout D, typename TSrc, typename TDst>
void check_layouts(AVPixFmtDescriptor const& src_desc, AVPixFmtDescriptor const& dst_desc) {
    if (src_desc.log2_chroma_w != chroma_w(S) || src_desc.log2_chroma_h != chroma_h(S) ||
        dst_desc.log2_chroma_w != chroma_w(D) || dst_desc.log2_chroma_h != chroma_h(D)) {
        detail::throw_assertion(__FILE__, __LINE__, guard_text<S, D>());
    }
    // Interleaved chroma needs both components in one plane, one at offset 0 and the other one
    // sample later, with pairs two samples apart. For uint16_t that means offsets 0 and 2 in
    // either order and a step of 4, so a sample type of the wrong size is caught too.
    if (S == kNv12) {
        AVComponentDescriptor const& src_comp_u = src_desc.comp[1];
        AVComponentDescriptor const& src_comp_v = src_desc.comp[2];
        QZ_ASSERT(src_comp_u.plane == src_comp_v.plane && src_comp_u.offset + src_comp_v.offset == sizeof(TSrc) &&
                  src_comp_u.step == 2 * sizeof(TSrc));
    }
    if (D == kNv12) {
        AVComponentDescriptor const& dst_comp_u = dst_desc.comp[1];
        AVComponentDescriptor const& dst_comp_v = dst_desc.comp[2];
        QZ_ASSERT(dst_comp_u.plane == dst_comp_v.plane && dst_comp_u.offset + dst_comp_v.offset == sizeof(TDst) &&
                  dst_comp_u.step == 2 * sizeof(TDst));
    }
}

// Format-only conversion of one sample: the depth change by one shift.
struct Depth {
    // At most one of the two shifts is nonzero. From 10 to 8 bits right is 2 and 1023 becomes 255;
    // from 8 to 10 bits left is 2 and 255 becomes 1020, since the new low bits are filled with
    // zeros.
    int right;
    int left;
    uint32_t operator()(uint32_t v) const { return (v >> right) << left; }
};

// Trilinear interpolation of one pixel in the table: along luma, then Cb,
// then Cr, each step a truncating weighted mean of two 16-bit values.
struct Lookup {
    // A view of the converter's table with its strides counted in 16-bit elements: the next luma
    // point is 3 away, the next Cb point 3 * points and the next Cr point 3 * points * points.
    // With 17 points per axis these are 3, 51 and 867.
    uint16_t const* table;
    uint32_t frac_bits;
    uint32_t cell;
    uint32_t frac_mask;
    ptrdiff_t step_cb;
    ptrdiff_t step_cr;
    uint32_t points;

    void operator()(uint32_t y, uint32_t cb, uint32_t cr, uint32_t out[3]) const {
        // The low bits are the position within the cell and weigh the upper neighbour; the rest of
        // the cell weighs the lower one. With 8-bit input and resolution 4, y = 200 lies in cell
        // 12 with fy = 8 and gy = 8, halfway between points 12 and 13.
        uint32_t const fy = y & frac_mask;
        uint32_t const fcb = cb & frac_mask;
        uint32_t const fcr = cr & frac_mask;
        uint32_t const gy = cell - fy;
        uint32_t const gcb = cell - fcb;
        uint32_t const gcr = cell - fcr;
        // The inputs must already be masked to the source width. The highest cell index is then
        // points - 2, so the upper neighbour on each axis still exists; for 8-bit input at
        // resolution 4, y = 255 reads points 15 and 16, which were built from the same lattice
        // value.
        uint16_t const* e =
            table + 3 * ((static_cast<ptrdiff_t>(cr >> frac_bits) * points + (cb >> frac_bits)) * points +
                         (y >> frac_bits));
        for (int c = 0; c < 3; ++c) {
            uint16_t const* p = e + c;
            // The first digit of these names is the Cb neighbour, the second the Cr neighbour. The
            // two weights add up to the cell size, at most 4096 for 16-bit input at resolution 4,
            // so 65535 * 4096 still fits in 32 bits.
            uint32_t const a00 = (p[0] * gy + p[3] * fy) >> frac_bits;
            uint32_t const a10 = (p[step_cb] * gy + p[step_cb + 3] * fy) >> frac_bits;
            uint32_t const a01 = (p[step_cr] * gy + p[step_cr + 3] * fy) >> frac_bits;
            uint32_t const a11 = (p[step_cr + step_cb] * gy + p[step_cr + step_cb + 3] * fy) >> frac_bits;
            // Cb is blended next, which leaves one value per Cr neighbour for the last step. The
            // result keeps the table's 16-bit scale.
            uint32_t const b0 = (a00 * gcb + a10 * fcb) >> frac_bits;
            uint32_t const b1 = (a01 * gcb + a11 * fcb) >> frac_bits;
            out[c] = (b0 * gcr + b1 * fcr) >> frac_bits;
        }
    }
};

// The averages divide by shifting, which works because a block holds 1, 2 or 4 pixels.
constexpr uint32_t log2_of_count(unsigned m) { return m == 4 ? 2 : m == 2 ? 1 : 0; }

// Walks this worker's blocks, writes a luma sample per pixel and gathers chroma for one output
// sample per block. The template arguments fix layouts, mode and containers at compile time, so
// these choices cost nothing inside the pixel loop.
template <Layout S, Layout D, bool kTable, typename TSrc, typename TDst>
void convert(Clut const& clut, AvFrm const& src, AVPixFmtDescriptor const& src_desc, AvFrm& dst,
             AVPixFmtDescriptor const& dst_desc, unsigned pool_size, unsigned index) {
    check_layouts<S, D, TSrc, TDst>(src_desc, dst_desc);

    constexpr int bw = D == kYuv444 ? 1 : 2;
    constexpr int bh = D == kNv12 || D == kYuv420 ? 2 : 1;
    int const width = dst.width;
    int const height = dst.height;
    // Rounding up keeps the cut block at an odd edge: a width of 5 gives 3 block columns, the last
    // holding pixel 4 alone.
    int const cols = bw == 2 ? (width + 1) / 2 : width;
    int const rows = bh == 2 ? (height + 1) / 2 : height;
    // A pool size of 0 would leave the column loop below without a step, so it would not end.
    if (cols <= 0 || rows <= 0 || pool_size == 0) return;

    Planes<TSrc> const in = planes_of<TSrc>(src, src_desc, S == kNv12);
    Planes<TDst> const out = planes_of<TDst>(dst, dst_desc, D == kNv12);
    // Stray bits above the source width would index past the table.
    uint32_t const mask = clut.src_mask();

    // Positive when the destination has fewer bits, negative when it has more; from 10 to 8 bits
    // it is 2, which Depth turns into a right shift.
    int const shift = static_cast<int>(clut.src_bits()) - static_cast<int>(clut.dst_bits());
    Depth const depth{shift > 0 ? shift : 0, shift < 0 ? -shift : 0};
    // Table results are 16 bits wide, so an 8-bit destination drops the low 8 and a 10-bit one the
    // low 6.
    uint32_t const out_shift = clut.lut_bits() > clut.dst_bits() ? clut.lut_bits() - clut.dst_bits() : 0;
    Lookup lookup{};
    if (kTable) {
        // The table fields are read in this mode alone; without a table the converter's entry
        // pointer is null and lookup stays empty.
        uint32_t const points = clut.points();
        lookup = Lookup{clut.lut_entries(), clut.frac_bits(), clut.cell_size(), clut.frac_mask(),
                        static_cast<ptrdiff_t>(3) * points,
                        static_cast<ptrdiff_t>(3) * points * points, points};
    }

    for (int br = 0; br < rows; ++br) {
        // With 8 workers, worker 3 takes columns 3, 11, 19 and so on. The shares do not overlap,
        // so the workers write to one frame without locking, and a worker whose index is beyond
        // the last column does nothing.
        for (int bc = static_cast<int>(index); bc < cols; bc += static_cast<int>(pool_size)) {
            uint32_t sum_cb = 0;
            uint32_t sum_cr = 0;
            unsigned m = 0;
            for (int dy = 0; dy < bh; ++dy) {
                int const y = br * bh + dy;
                if (y >= height) break;
                TSrc const* sy = in.y_row(y);
                // The source chroma row follows the source's own subsampling. From 4:2:2 to 4:2:0,
                // rows 4 and 5 read chroma rows 4 and 5, which are then averaged; from 4:2:0 both
                // read row 2.
                int const cv = y >> chroma_h(S);
                TSrc const* scb = in.cb_row(cv);
                TSrc const* scr = in.cr_row(cv);
                TDst* dy_row = out.y_row(y);
                for (int dx = 0; dx < bw; ++dx) {
                    int const x = bc * bw + dx;
                    if (x >= width) break;
                    // In interleaved chroma a pair takes two elements, so pixel 6 has chroma
                    // column 3 and element 6.
                    int const cu = (x >> chroma_w(S)) * in.step;
                    uint32_t const vy = sy[x] & mask;
                    uint32_t const vcb = scb[cu] & mask;
                    uint32_t const vcr = scr[cu] & mask;
                    if (kTable) {
                        uint32_t o[3];
                        // The lookup runs per pixel even where pixels share a chroma sample,
                        // because the converted chroma depends on luma as well. That is why the
                        // results are averaged, not the inputs.
                        lookup(vy, vcb, vcr, o);
                        dy_row[x] = static_cast<TDst>(o[0] >> out_shift);
                        sum_cb += o[1];
                        sum_cr += o[2];
                    } else {
                        dy_row[x] = static_cast<TDst>(depth(vy));
                        // Raw source values are summed and the depth changes after the mean, so
                        // the average is taken at source precision. Four pixels sharing one 4:2:0
                        // sample add it four times, and the mean gives it back unchanged.
                        sum_cb += vcb;
                        sum_cr += vcr;
                    }
                    // Counts the pixels inside the picture. It is at least 1 here, since the loop
                    // bounds admit no block that lies wholly outside.
                    ++m;
                }
            }
            uint32_t const n = log2_of_count(m);
            uint32_t cb;
            uint32_t cr;
            if (kTable) {
                // Shifting twice drops the same bits as one shift by n + out_shift would. The sum
                // of four 16-bit values fits easily in 32 bits.
                cb = (sum_cb >> n) >> out_shift;
                cr = (sum_cr >> n) >> out_shift;
            } else {
                // Values 100, 101, 101 and 101 add up to 403, and 403 >> 2 is 100; going from 8 to
                // 10 bits then stores 400.
                cb = depth(sum_cb >> n);
                cr = depth(sum_cr >> n);
            }
            // A block is exactly one destination chroma sample, so the block's row and column
            // serve as chroma coordinates; in 4:4:4 they are the pixel's own.
            int const cu = bc * out.step;
            out.cb_row(br)[cu] = static_cast<TDst>(cb);
            out.cr_row(br)[cu] = static_cast<TDst>(cr);
        }
    }
}

}  // namespace

// The named kernels: one template per layout pair and family.
#define QUARLO_DEFINE_KERNEL(family, kTable, S, D, s_name, d_name)                                          \
    template <typename Ctx>                                                                                  \
    void family##_##s_name##_##d_name(Ctx const& ctx, AvFrm const& src, AVPixFmtDescriptor const& src_desc, \
                                      AvFrm& dst, AVPixFmtDescriptor const& dst_desc, unsigned pool_size,   \
                                      unsigned index) {                                                     \
        using Types = ContextTypes<Ctx>;                                                                     \
        convert<S, D, kTable, typename Types::TSrc, typename Types::TDst>(ctx.clut, src, src_desc, dst,      \
                                                                          dst_desc, pool_size, index);       \
    }
// Gives a layout pair both families, so that the dispatcher can pick either one for the same pair
// name.
#define QUARLO_DEFINE_PAIR(S, D, s_name, d_name)                           \
    QUARLO_DEFINE_KERNEL(format_transform, false, S, D, s_name, d_name) \
    QUARLO_DEFINE_KERNEL(clut_transform, true, S, D, s_name, d_name)
// The destination's chroma is nowhere finer than the source's in these pairs, so the walker needs
// to average chroma but not to interpolate it.
QUARLO_DEFINE_PAIR(kNv12, kNv12, nv12, nv12)
QUARLO_DEFINE_PAIR(kNv12, kYuv420, nv12, yuv420)
QUARLO_DEFINE_PAIR(kYuv420, kYuv420, yuv420, yuv420)
QUARLO_DEFINE_PAIR(kYuv422, kYuv420, yuv422, yuv420)
QUARLO_DEFINE_PAIR(kYuv422, kYuv422, yuv422, yuv422)
QUARLO_DEFINE_PAIR(kYuv444, kYuv420, yuv444, yuv420)
QUARLO_DEFINE_PAIR(kYuv444, kYuv422, yuv444, yuv422)
QUARLO_DEFINE_PAIR(kYuv444, kYuv444, yuv444, yuv444)
#undef QUARLO_DEFINE_PAIR
#undef QUARLO_DEFINE_KERNEL

namespace {

// The layout found at run time from a descriptor, with kOther for what no kernel handles; Layout
// is its compile-time counterpart.
enum Class { kOther, kSemi420, kPlanar420, kPlanar422, kPlanar444 };

// Sorts by structure rather than by format name, so formats that differ only in bit depth or in
// the order of Cb and Cr fall into one class.
Class classify(AVPixFmtDescriptor const& d) {
    if (d.nb_components < 3 || (d.flags & AV_PIX_FMT_FLAG_RGB) != 0) return kOther;
    if (d.comp[0].plane != 0) return kOther;
    // Both chroma components in plane 1 means interleaved, as in NV12, NV21 and P010. Packed
    // formats such as YUYV keep everything in plane 0, match neither test and end as kOther.
    bool const semi = d.comp[1].plane == 1 && d.comp[2].plane == 1;
    bool const planar = d.comp[1].plane == 1 && d.comp[2].plane == 2;
    int const w = d.log2_chroma_w;
    int const h = d.log2_chroma_h;
    // Interleaved chroma is accepted with 4:2:0 subsampling alone; NV16, which is 4:2:2, is
    // refused.
    if (semi) return w == 1 && h == 1 ? kSemi420 : kOther;
    if (!planar) return kOther;
    if (w == 1 && h == 1) return kPlanar420;
    if (w == 1 && h == 0) return kPlanar422;
    if (w == 0 && h == 0) return kPlanar444;
    return kOther;
}

// Takes the colours from the frame itself, so the choice of kernel follows what this picture says
// it is.
bool same_colours(AVFrame const& f, AvFrmSpecs const& s) {
    return f.colorspace == s.colorspace && f.color_range == s.color_range &&
           f.color_primaries == s.color_primaries && f.color_trc == s.color_trc;
}

}  // namespace

// Runs on each worker thread, and every worker reaches the same decision because the inputs are
// the same. A throw from here is caught by the task and kept for the caller.
template <typename TSrc, typename TDst>
void clut_transform(Clut const& clut, AvFrm const& src, AVPixFmtDescriptor const& src_desc, AvFrm& dst,
                    AVPixFmtDescriptor const& dst_desc, unsigned pool_size, unsigned index) {
    // Through the table only when there is one and the colours differ.
    bool const table =
        clut.settings().colorspace_transform == ColorspaceTransformSettings::clut && !same_colours(src, clut.dst_specs());
    // Carries the sample types into the kernels, which deduce them from this argument.
    FormatContext<TSrc, TDst> const ctx{clut};
    Class const s = classify(src_desc);
    Class const d = classify(dst_desc);
#define QUARLO_RUN(pair)                                                                                \
    do {                                                                                                \
        if (table) {                                                                                    \
            clut_transform_##pair(ctx, src, src_desc, dst, dst_desc, pool_size, index);               \
        } else {                                                                                        \
            format_transform_##pair(ctx, src, src_desc, dst, dst_desc, pool_size, index);             \
        }                                                                                               \
        return;                                                                                         \
    } while (0)
    // The macro returns after its kernel, so reaching the end of this list means that no pair
    // matched. Other combinations, such as planar 4:2:0 to interleaved, end in the throw below.
    if (s == kSemi420 && d == kSemi420) QUARLO_RUN(nv12_nv12);
    if (s == kSemi420 && d == kPlanar420) QUARLO_RUN(nv12_yuv420);
    if (s == kPlanar420 && d == kPlanar420) QUARLO_RUN(yuv420_yuv420);
    if (s == kPlanar422 && d == kPlanar420) QUARLO_RUN(yuv422_yuv420);
    if (s == kPlanar422 && d == kPlanar422) QUARLO_RUN(yuv422_yuv422);
    if (s == kPlanar444 && d == kPlanar420) QUARLO_RUN(yuv444_yuv420);
    if (s == kPlanar444 && d == kPlanar422) QUARLO_RUN(yuv444_yuv422);
    if (s == kPlanar444 && d == kPlanar444) QUARLO_RUN(yuv444_yuv444);
#undef QUARLO_RUN
    // The variable exists for its name: the condition text becomes the error message
    // "!pixel_transform" that the header promises.
    bool const pixel_transform = false;
    QZ_THROW_IF(!pixel_transform);
}

// The template bodies live in this source file, so other units can link only to the versions
// instantiated here. A new sample type or layout pair has to be added to these lists as well.
#define QUARLO_INSTANTIATE_KERNELS(TS, TD)                                                                   \
    template void clut_transform<TS, TD>(Clut const&, AvFrm const&, AVPixFmtDescriptor const&, AvFrm&,        \
                                         AVPixFmtDescriptor const&, unsigned, unsigned);                    \
    QUARLO_INSTANTIATE_PAIR(TS, TD, nv12_nv12)                                                                \
    QUARLO_INSTANTIATE_PAIR(TS, TD, nv12_yuv420)                                                              \
    QUARLO_INSTANTIATE_PAIR(TS, TD, yuv420_yuv420)                                                            \
    QUARLO_INSTANTIATE_PAIR(TS, TD, yuv422_yuv420)                                                            \
    QUARLO_INSTANTIATE_PAIR(TS, TD, yuv422_yuv422)                                                            \
    QUARLO_INSTANTIATE_PAIR(TS, TD, yuv444_yuv420)                                                            \
    QUARLO_INSTANTIATE_PAIR(TS, TD, yuv444_yuv422)                                                            \
    QUARLO_INSTANTIATE_PAIR(TS, TD, yuv444_yuv444)
// Defining this after the macro that uses it is fine, since macros are expanded where they are
// used; it must come before the first use below.
#define QUARLO_INSTANTIATE_PAIR(TS, TD, pair)                                                                 \
    template void format_transform_##pair<FormatContext<TS, TD>>(FormatContext<TS, TD> const&, AvFrm const&, \
                                                                 AVPixFmtDescriptor const&, AvFrm&,          \
                                                                 AVPixFmtDescriptor const&, unsigned, unsigned); \
    template void clut_transform_##pair<FormatContext<TS, TD>>(FormatContext<TS, TD> const&, AvFrm const&,   \
                                                               AVPixFmtDescriptor const&, AvFrm&,            \
                                                               AVPixFmtDescriptor const&, unsigned, unsigned);
// These four combinations match the ones Xform::execute selects; leaving one out would show up as
// an unresolved symbol at link time.
QUARLO_INSTANTIATE_KERNELS(uint8_t, uint8_t)
QUARLO_INSTANTIATE_KERNELS(uint8_t, uint16_t)
QUARLO_INSTANTIATE_KERNELS(uint16_t, uint8_t)
QUARLO_INSTANTIATE_KERNELS(uint16_t, uint16_t)
#undef QUARLO_INSTANTIATE_PAIR
#undef QUARLO_INSTANTIATE_KERNELS

}  // namespace quarlo
