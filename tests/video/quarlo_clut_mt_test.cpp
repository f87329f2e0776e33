// The colour lookup-table converter: table quantities, the table against the
// ffmpeg tool running the same zscale chain, fallbacks, every kernel pair
// against the definition at odd sizes and any worker count, worked
// examples, PSNR against ffmpeg's zscale on whole pictures, and bad input.
#include "video/quarlo_clut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "media/quarlo_filter_chain.h"
#include "media/quarlo_filter_texts.h"
#include "support/test_support.h"
#include "video/clut_test_support.h"

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using quarlo::Clut;
using quarlo::ClutTransform;
using quarlo::ColorspaceTransformSettings;
using vusk_clut_test::get;
using vusk_clut_test::noise_picture;
using vusk_clut_test::put;
using vusk_test::error_text;
using vusk_test::ScratchDir;

namespace {

// Fills in just the mode and the table resolution and leaves the other fields at their defaults.
// The resolution is a power of two, so 6 divides each component's range into 64 cells.
ColorspaceTransformSettings settings(int mode = ColorspaceTransformSettings::clut, int res_log2 = 6) {
    ColorspaceTransformSettings s;
    s.colorspace_transform = mode;
    s.clut_resolution_log2 = static_cast<unsigned char>(res_log2);
    return s;
}

// Compares the four colour tags and leaves out size and pixel format, so descriptions in different
// formats can still match. The fallback tests need this, because there the output has the source's
// colours in the destination's format.
bool same_colours(AvFrmSpecs const& a, AvFrmSpecs const& b) {
    return a.colorspace == b.colorspace && a.color_range == b.color_range && a.color_primaries == b.color_primaries &&
           a.color_trc == b.color_trc;
}

// Table value of component c at lattice indices (a luma, b Cb, c Cr).
uint32_t entry(Clut const& clut, uint32_t a, uint32_t b, uint32_t cr, int c) {
    uint32_t const L = clut.points();
    // Luma runs fastest, then Cb, then Cr, with three values per point. With 17 points per axis,
    // indices (1, 2, 3) give point (3 x 17 + 2) x 17 + 1 = 902, whose triple starts at element
    // 2706.
    return clut.lut_entries()[3 * ((static_cast<size_t>(cr) * L + b) * L + a) + c];
}

// The converted 16-bit triple of one source triple, by the definition:
// trilinear, luma then Cb then Cr, every step truncating.
void interpolate(Clut const& clut, uint32_t y, uint32_t cb, uint32_t cr, uint32_t out[3]) {
    // The cell size is 1 << F, which is why masking with C - 1 gives the fraction below. A 10-bit
    // value of 1023 at r = 6 has F = 4, so it splits into cell 63 and fraction 15. Its upper
    // neighbour is index 64, the last of the 65 points, so index + 1 stays inside the table.
    uint32_t const F = clut.frac_bits();
    uint32_t const C = clut.cell_size();
    uint32_t const iy = y >> F, icb = cb >> F, icr = cr >> F;
    uint32_t const fy = y & (C - 1), fcb = cb & (C - 1), fcr = cr & (C - 1);
    for (int c = 0; c < 3; ++c) {
        uint32_t B[2];
        for (uint32_t dc = 0; dc < 2; ++dc) {
            uint32_t A[2];
            for (uint32_t db = 0; db < 2; ++db) {
                // The two weights add up to C, so the shift by F divides by exactly their sum.
                // When the cell size is 1 the fraction is 0 and the upper neighbour counts for
                // nothing, but it is still read and so must exist.
                A[db] = (entry(clut, iy, icb + db, icr + dc, c) * (C - fy) + entry(clut, iy + 1, icb + db, icr + dc, c) * fy) >> F;
            }
            // Each stage drops its remainder before the next one starts, so blending Cb or Cr
            // before luma could give a result that differs in the last bit. The order here is part
            // of what the kernels are compared against.
            B[dc] = (A[0] * (C - fcb) + A[1] * fcb) >> F;
        }
        out[c] = (B[0] * (C - fcr) + B[1] * fcr) >> F;
    }
}

// What the converter must produce for src: blocks of the destination's
// chroma grid, pixels outside the picture left out of the means.
AvFrm expected(Clut const& clut, AvFrm const& src, bool table) {
    // The shape and colours come from the converter's own destination description rather than the
    // one a test asked for. After a fallback the two differ, and this one is what the output
    // carries.
    AvFrm out;
    quarlo::override_specs(out, clut.dst_specs());
    // A fatal gtest assertion returns without a value and so cannot stand in a function that
    // returns a frame. A failed allocation is recorded here as a plain expectation.
    EXPECT_GE(av_frame_get_buffer(&out, 0), 0);
    AVPixFmtDescriptor const* sd = clut.src_desc();
    AVPixFmtDescriptor const* dd = clut.dst_desc();
    // Keeps only the bits the source format counts as its sample: 1023 for 10-bit planar words,
    // 65535 for P010, whose samples fill the high end of a 16-bit word.
    uint32_t const mask = (1u << clut.src_bits()) - 1u;
    // Positive when the destination has fewer bits, negative when it has more. From 10 to 8 bits
    // 1023 >> 2 gives 255, and from 8 to 10 bits 255 << 2 gives 1020, not 1023, since the new low
    // bits stay zero.
    int const shift = clut.src_bits() - clut.dst_bits();
    auto depth = [shift](uint32_t v) { return shift >= 0 ? v >> shift : v << -shift; };
    // A block is the group of pixels that shares one destination chroma sample: 2x2 for 4:2:0, 2x1
    // for 4:2:2 and a single pixel for 4:4:4.
    int const bw = 1 << dd->log2_chroma_w, bh = 1 << dd->log2_chroma_h;
    for (int by = 0; by * bh < out.height; ++by) {
        for (int bx = 0; bx * bw < out.width; ++bx) {
            uint32_t sum[2] = {0, 0};
            uint32_t m = 0;
            // The extra bounds cut blocks at the right and bottom edges. In a 7x5 picture with
            // 4:2:0 output, the bottom right block holds a single pixel, and its chroma is that
            // pixel's value alone.
            for (int y = by * bh; y < (by + 1) * bh && y < out.height; ++y) {
                for (int x = bx * bw; x < (bx + 1) * bw && x < out.width; ++x) {
                    uint32_t const v = get(src, 0, x, y) & mask;
                    // Each pixel takes the chroma sample that covers it, without interpolating
                    // between neighbours. With subsampled sources the same sample is therefore
                    // added several times to a block's sum.
                    uint32_t const cb = get(src, 1, x >> sd->log2_chroma_w, y >> sd->log2_chroma_h) & mask;
                    uint32_t const cr = get(src, 2, x >> sd->log2_chroma_w, y >> sd->log2_chroma_h) & mask;
                    if (table) {
                        uint32_t o[3];
                        interpolate(clut, v, cb, cr, o);
                        // Table values have 16 bits. Luma is cut to the destination depth at once,
                        // while the chroma sums below keep all 16 bits until the mean is taken, so
                        // fewer low bits are lost.
                        put(out, 0, x, y, o[0] >> (16 - clut.dst_bits()));
                        sum[0] += o[1];
                        sum[1] += o[2];
                    } else {
                        put(out, 0, x, y, depth(v));
                        sum[0] += cb;
                        sum[1] += cr;
                    }
                    ++m;
                }
            }
            // The base-2 logarithm of the pixel count. Blocks are at most 2x2 and edges cut off
            // whole rows or columns, so the count is 1, 2 or 4 and the shift divides exactly by
            // it.
            int const n = m == 4 ? 2 : m == 2 ? 1 : 0;
            for (int c = 0; c < 2; ++c) {
                uint32_t const mean = sum[c] >> n;
                // The mean comes first and the change of depth second. For 10-bit 4:2:2 samples
                // 1023 above 1022, the 2x2 block sums to 4090, the mean is 1022, and 1022 >> 2
                // gives 255.
                put(out, c + 1, bx, by, table ? mean >> (16 - clut.dst_bits()) : depth(mean));
            }
        }
    }
    return out;
}

// First differing sample of the two pictures' three components, or "".
std::string compare(AvFrm const& a, AvFrm const& b) {
    // The loops below take their bounds from a alone, so pictures of unequal shape have to be
    // turned away first. Colour tags are not looked at, and tests that care about them check them
    // separately.
    if (a.width != b.width || a.height != b.height || a.format != b.format) return "different shape";
    // Goes through components, not planes, so interleaved and planar chroma are compared in the
    // same way.
    for (int c = 0; c < 3; ++c) {
        int const w = c == 0 ? a.width : vusk_clut_test::chroma_w(a);
        int const h = c == 0 ? a.height : vusk_clut_test::chroma_h(a);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (get(a, c, x, y) != get(b, c, x, y)) {
                    return "component " + std::to_string(c) + " at " + std::to_string(x) + "," + std::to_string(y) +
                           ": " + std::to_string(get(a, c, x, y)) + " != " + std::to_string(get(b, c, x, y));
                }
            }
        }
    }
    // An empty string means equal. Tests compare the result with "", so a failure prints the place
    // and both values.
    return {};
}

// The captured log is how these tests learn which filter chain was built and whether a build fell
// back. A test that builds several converters must call clear() between them to tell their lines
// apart.
class ClutTest : public quarlo_test::LogCaptureTest {};

}  // namespace

// The cell size is two to the power of source bits minus r: 8 - 6 gives 4, and P010 counts as 16
// bits, so 16 - 6 gives 1024. The table's width and height depend on r alone: 65 cubed is 274625
// points, which in rows of 512 take 537 rows, rounded up to the even 538.
TEST_F(ClutTest, QuantitiesFollowResolutionAndSourceWidth) {
    struct Case {
        AVPixelFormat src;
        int r;
        uint32_t cell, frac_bits, width, height;
    } const cases[] = {
        {AV_PIX_FMT_YUV420P, 6, 4, 2, 512, 538},
        {AV_PIX_FMT_YUV420P, 4, 16, 4, 64, 78},
        {AV_PIX_FMT_P010LE, 6, 1024, 10, 512, 538},
        {AV_PIX_FMT_YUV420P10LE, 6, 16, 4, 512, 538},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " r " + std::to_string(c.r));
        ClutTransform const t(vusk_clut_test::hlg(c.src, 4, 4), vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 4, 4),
                              settings(ColorspaceTransformSettings::clut, c.r), 2);
        Clut const& clut = t.clut();
        ASSERT_EQ(ColorspaceTransformSettings::clut, clut.settings().colorspace_transform);
        EXPECT_EQ(c.cell, clut.cell_size());
        EXPECT_EQ(c.frac_bits, clut.frac_bits());
        EXPECT_EQ(c.width, clut.lut_width());
        EXPECT_EQ(c.height, clut.lut_height());
        EXPECT_EQ(AV_PIX_FMT_RGB48LE, clut.lut().format);
        EXPECT_EQ(16, clut.lut_bits());
    }
    // A P010 word holding 1023 in its ten high bits: cell 63 at fraction 960.
    EXPECT_EQ(63u, (1023u << 6) >> 10);
    // 1023 << 6 is 65472, and taking away 63 x 1024 = 64512 leaves 960. The six low bits of such a
    // word are zero, so the fraction never reaches 1023.
    EXPECT_EQ(960u, (1023u << 6) & 1023u);
}

// The table is exactly what ffmpeg makes of the same lattice with the chain
// the converter logged.
TEST_F(ClutTest, TableEqualsFfmpegRunningTheLoggedChain) {
    struct Case {
        char const* name;
        AvFrmSpecs src, dst;
        int r;
    } const cases[] = {
        {"hlg->sdr r4", vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 16, 16), vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 16, 16), 4},
        {"pq->sdr r6", vusk_clut_test::pq(AV_PIX_FMT_P010LE, 16, 16), vusk_clut_test::sdr(AV_PIX_FMT_NV12, 16, 16), 6},
        {"sdr->hlg r5", vusk_clut_test::sdr(AV_PIX_FMT_YUV422P, 16, 16), vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 16, 16), 5},
    };
    // Every case's lattice goes through its chain in one run of the tool.
    ScratchDir dir;
    // Transforms and lattices are kept past the loop because the tables can only be compared after
    // the single ffmpeg run that follows it.
    std::vector<std::unique_ptr<ClutTransform>> transforms;
    std::vector<AvFrm> lattices;
    std::string inputs;
    std::string graph;
    std::string outputs;
    for (size_t k = 0; k < std::size(cases); ++k) {
        auto const& c = cases[k];
        SCOPED_TRACE(c.name);
        // Forgets the previous case's log. Otherwise a case that logged no chain would pick up the
        // one before it and be compared with the wrong filters.
        clear();
        transforms.push_back(
            std::make_unique<ClutTransform>(c.src, c.dst, settings(ColorspaceTransformSettings::clut, c.r), 2));
        // A failed build does not throw but falls back to a converter without a table, so the mode
        // has to be checked before the log and the entries are used.
        ASSERT_EQ(ColorspaceTransformSettings::clut, transforms.back()->clut().settings().colorspace_transform);

        std::string chain;
        for (auto const& line : lines()) {
            // The prefix is 14 characters long, which is the offset used to cut it off. If several
            // lines match, the last one wins.
            size_t const at = line.find("Clut filters: ");
            if (at != std::string::npos) chain = line.substr(at + 14);
        }
        // buffer=...,<chain>,buffersink
        size_t const first = chain.find(',');
        // The search for the sink runs from the end. The search for the first comma works only
        // while the buffer's own arguments contain none.
        size_t const sink = chain.rfind(",buffersink");
        ASSERT_NE(std::string::npos, first) << chain;
        ASSERT_NE(std::string::npos, sink) << chain;
        // Keeps what lies between the two commas. In "buffer=A,zscale=B,buffersink" they sit at 8
        // and 17, so 8 characters from position 9 give "zscale=B".
        std::string const filters = chain.substr(first + 1, sink - first - 1);
        EXPECT_NE(std::string::npos, filters.find("zscale")) << filters;

        // Made anew from the same source description and resolution, so that ffmpeg starts from
        // the same lattice values as the converter's table.
        lattices.push_back(quarlo::make_clut_lattice(c.src, static_cast<unsigned>(c.r)));
        AvFrm const& lattice = lattices.back();
        std::string const n = std::to_string(k);
        vusk_test::write_file(dir.path("lattice" + n + ".raw"), vusk_test::packed_bytes(lattice));
        // The raw input carries the source colours, as the converter's lattice does.
        inputs += vusk_clut_test::raw_input(dir.path("lattice" + n + ".raw"), "yuv444p16le", lattice.width,
                                            lattice.height, vusk_clut_test::colour_options(c.src));
        // Each case adds exactly one input, so the case number is also ffmpeg's input number. The
        // separator goes before every chain but the first, which leaves no empty chain at the end.
        graph += (k == 0 ? "[" : ";[") + n + "]" + filters + "[table" + n + "]";
        outputs += " -map [table" + n + "] -f rawvideo -pix_fmt yuv444p16le " + dir.path("table" + n + ".raw");
    }
    ASSERT_TRUE(vusk_test::run_ffmpeg(inputs + "-filter_complex \"" + graph + "\"" + outputs));
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        Clut const& clut = transforms[k]->clut();
        AvFrm const& lattice = lattices[k];
        vusk_test::Bytes const ref = vusk_test::read_file(dir.path("table" + std::to_string(k) + ".raw"));
        size_t const plane = static_cast<size_t>(lattice.width) * lattice.height * 2;
        ASSERT_EQ(3 * plane, ref.size());
        // The lattice picture has more pixels than the table has points. At r = 4 it is 64 x 78 =
        // 4992 pixels for 17 cubed = 4913 points, and the 79 left over are filling that is not
        // compared.
        size_t const points = static_cast<size_t>(clut.points()) * clut.points() * clut.points();
        uint16_t const* ours = clut.lut_entries();
        size_t mismatches = 0;
        for (size_t n = 0; n < points; ++n) {
            for (int p = 0; p < 3; ++p) {
                uint16_t theirs;
                // The table stores interleaved triples while ffmpeg wrote three separate planes,
                // so point n of component p lies 2n bytes into plane p. Copying the bytes avoids
                // reading 16-bit values through a byte pointer.
                std::memcpy(&theirs, ref.data() + p * plane + 2 * n, 2);
                // The counter goes up on each mismatch because it is evaluated only after the
                // values differ, but just the first three are printed. A wholly wrong table would
                // otherwise flood the output.
                if (ours[3 * n + p] != theirs && mismatches++ < 3) {
                    ADD_FAILURE() << "entry " << n << " component " << p << ": " << ours[3 * n + p] << " != " << theirs;
                }
            }
        }
        EXPECT_EQ(0u, mismatches);
    }
}

// ---------------------------------------------------------------------------
// Fallbacks

TEST_F(ClutTest, EqualDescriptionsBuildNoTable) {
    // The pixel formats differ but the colours are equal, and only colours call for a table.
    // Nothing was given up here, so the requested output description stands and no override is
    // logged.
    ClutTransform const t(vusk_clut_test::sdr(AV_PIX_FMT_YUV422P, 4, 2), vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 4, 2),
                          settings(), 2);
    EXPECT_EQ(ColorspaceTransformSettings::none, t.clut().settings().colorspace_transform);
    EXPECT_EQ(nullptr, t.clut().lut().data[0]);
    EXPECT_EQ(0u, t.clut().lut_width());
    EXPECT_TRUE(logged("format transform: src: "));
    EXPECT_TRUE(logged("format transform: dst: "));
    EXPECT_FALSE(logged("overriding output specs"));
    EXPECT_FALSE(logged("Clut filters"));
}

// The constructor must survive a filter chain that cannot be built. It keeps the requested pixel
// format but takes over the source's colour tags, because samples that were never colour converted
// would be wrongly labelled with the destination's.
TEST_F(ClutTest, FailingBuildLeavesFormatConverterWithSourceColours) {
    ColorspaceTransformSettings s = settings();
    s.csp_xform_tonemap = "no_such_algorithm";  // the tonemap filter refuses it
    AvFrmSpecs const src = vusk_clut_test::pq(AV_PIX_FMT_YUV420P10LE, 6, 4);
    ClutTransform const t(src, vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 6, 4), s, 2);
    EXPECT_TRUE(logged("Failed to generate CLUT transform: "));
    EXPECT_TRUE(logged("format transform: overriding output specs "));
    EXPECT_EQ(ColorspaceTransformSettings::none, t.clut().settings().colorspace_transform);
    EXPECT_TRUE(same_colours(src, t.clut().dst_specs()));
    EXPECT_EQ(AV_PIX_FMT_YUV420P, t.clut().dst_specs().format);

    AvFrm in = noise_picture(src, 3);
    AvFrm const out = t.transform(in);
    EXPECT_EQ(AV_PIX_FMT_YUV420P, out.format);
    EXPECT_EQ(AVCOL_TRC_SMPTE2084, out.color_trc);
    EXPECT_EQ(AVCOL_SPC_BT2020_NCL, out.colorspace);
    EXPECT_EQ("", compare(expected(t.clut(), in, false), out));
}

// In this mode the class builds no table and changes only the pixel format. The output therefore
// keeps the HLG labels that describe its samples, although SDR was asked for.
TEST_F(ClutTest, ZscaleModeConvertsFormatAndRelabels) {
    AvFrmSpecs const src = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 4, 4);
    ClutTransform const t(src, vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 4, 4), settings(ColorspaceTransformSettings::zscale),
                          2);
    EXPECT_EQ(nullptr, t.clut().lut().data[0]);
    EXPECT_TRUE(same_colours(src, t.clut().dst_specs()));
    AvFrm const out = t.transform(noise_picture(src, 5));
    EXPECT_EQ(AVCOL_TRC_ARIB_STD_B67, out.color_trc);
}

TEST_F(ClutTest, FrameAlreadyInDestinationComesBackAsItself) {
    // Source and destination share the pixel format; the frame already
    // carries the destination colours.
    AvFrmSpecs const dst = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 4, 4);
    // The table is built for SDR to HLG, but the frame passed in is already HLG. The converter has
    // to go by the frame's own tags, since using the table would convert the colours a second
    // time.
    ClutTransform const t(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P10LE, 4, 4), dst,
                          settings(ColorspaceTransformSettings::clut, 4), 2);
    ASSERT_EQ(ColorspaceTransformSettings::clut, t.clut().settings().colorspace_transform);
    AvFrm const in = noise_picture(dst, 7);
    AvFrm const out = t.transform(in);
    EXPECT_EQ(in.data[0], out.data[0]);
    // Sharing the underlying buffer shows that the result is another reference to the input and
    // not an equal copy. A caller that writes into one of them would change the other.
    EXPECT_EQ(in.buf[0]->buffer, out.buf[0]->buffer);
}

// The converter holds a table for HLG to SDR, yet this frame is tagged SDR and differs from the
// destination only in pixel format. The samples must bypass the table and go through the plain
// format conversion.
TEST_F(ClutTest, EqualColourOtherFormatRunsFormatKernel) {
    AvFrmSpecs const dst = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 6, 6);
    ClutTransform const t(vusk_clut_test::hlg(AV_PIX_FMT_YUV422P10LE, 6, 6), dst,
                          settings(ColorspaceTransformSettings::clut, 4), 3);
    ASSERT_EQ(ColorspaceTransformSettings::clut, t.clut().settings().colorspace_transform);
    AvFrmSpecs labelled = dst;
    labelled.format = AV_PIX_FMT_YUV422P10LE;
    AvFrm const in = noise_picture(labelled, 9);
    AvFrm const out = t.transform(in);
    EXPECT_EQ("", compare(expected(t.clut(), in, false), out));
}

// ---------------------------------------------------------------------------
// Kernels

TEST_F(ClutTest, FormatKernelWorkedExamples) {
    // Chroma is averaged per output pixel and truncated. For 100 above 103 the block sums to 100 +
    // 100 + 103 + 103 = 406, and 406 >> 2 is 101. The block 1 2 3 5 gives 11 >> 2 = 2, and the
    // pair 7 10 gives 17 >> 1 = 8.
    struct Case {
        char const* name;
        AVPixelFormat src, dst;
        int w, h;
        std::vector<std::vector<uint32_t>> samples;  // per component, row-major over its plane
        int component;                                // the one checked
        uint32_t want;
    } const cases[] = {
        {"422->420 chroma 100/103", AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P, 2, 2, {{0, 0, 0, 0}, {100, 103}, {0, 0}}, 1, 101},
        {"422p10->420 1023/1022", AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV420P, 2, 2, {{0, 0, 0, 0}, {0, 0}, {1023, 1022}}, 2, 255},
        {"444->420 block 1 2 3 5", AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P, 2, 2, {{0, 0, 0, 0}, {1, 2, 3, 5}, {0, 0, 0, 0}}, 1, 2},
        {"444->422 pair 7 10", AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P, 2, 1, {{0, 0}, {7, 10}, {0, 0}}, 1, 8},
        {"p010->420p10 >> 6", AV_PIX_FMT_P010LE, AV_PIX_FMT_YUV420P10LE, 2, 2, {{0xffc0, 0, 0, 0}, {0}, {0}}, 0, 1023},
        {"nv12->p010 << 8", AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, 2, 2, {{255, 0, 0, 0}, {0}, {0}}, 0, 0xff00},
        {"8-bit to 10-bit << 2", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, 2, 2, {{255, 0, 0, 0}, {0}, {0}}, 0, 1020},
        {"nv12 -> 420 deinterleaved Cr", AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, 2, 2, {{0, 0, 0, 0}, {17}, {42}}, 2, 42},
        {"nv21 -> 420 Cb", AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P, 2, 2, {{0, 0, 0, 0}, {17}, {42}}, 1, 17},
        {"nv21 -> 420 Cr", AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P, 2, 2, {{0, 0, 0, 0}, {17}, {42}}, 2, 42},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AvFrmSpecs const s = vusk_clut_test::sdr(c.src, c.w, c.h);
        ClutTransform const t(s, vusk_clut_test::sdr(c.dst, c.w, c.h), settings(), 2);
        // The noise only provides an allocated picture. Every case lists all samples of its three
        // components, and the loop below writes over them all.
        AvFrm in = noise_picture(s, 1);
        for (int comp = 0; comp < 3; ++comp) {
            int const w = comp == 0 ? in.width : vusk_clut_test::chroma_w(in);
            for (size_t i = 0; i < c.samples[comp].size(); ++i) {
                put(in, comp, static_cast<int>(i) % w, static_cast<int>(i) / w, c.samples[comp][i]);
            }
        }
        AvFrm out;
        // An exception is turned into its message here, so a refused pair shows its reason in the
        // failure. The frame would then still be empty, hence the null check before it is read.
        EXPECT_EQ("", error_text([&] { out = t.transform(in); }));
        ASSERT_NE(nullptr, out.data[0]);
        EXPECT_EQ(c.want, get(out, c.component, 0, 0));
    }
}

// Every kernel pair, both families, each container pair, odd sizes and more
// workers than columns: the output is the definition's, whatever the pool.
TEST_F(ClutTest, EveryPairMatchesTheDefinitionForAnyPool) {
    struct Pair {
        AVPixelFormat src, dst;
    } const pairs[] = {
        {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12},           {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P},     {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P},     {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P},     {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P},
        {AV_PIX_FMT_P010LE, AV_PIX_FMT_NV12},         {AV_PIX_FMT_P010LE, AV_PIX_FMT_YUV420P10LE},
        {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV444P16LE},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE},         {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P10LE},
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P10LE},
        // Cr before Cb in the interleaved plane.
        {AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P},        {AV_PIX_FMT_NV21, AV_PIX_FMT_NV21},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_NV21},           {AV_PIX_FMT_NV21, AV_PIX_FMT_NV12},
    };
    // Odd sizes, one column, and more workers than block columns.
    struct Shape {
        // The 7x5 picture has 7 columns, or 4 blocks with subsampled chroma, for 16 workers. In
        // the 16x4 one neither 16 columns nor 8 blocks divide evenly by 3, so the workers' shares
        // must differ.
        int w, h;
        unsigned pool;
    } const shapes[] = {{7, 5, 16}, {16, 4, 3}, {1, 1, 1}};
    for (auto const& p : pairs) {
        for (bool const table : {false, true}) {
            for (auto const& sz : shapes) {
                SCOPED_TRACE(std::string(av_get_pix_fmt_name(p.src)) + "->" + av_get_pix_fmt_name(p.dst) +
                             (table ? " table" : " format") + " pool " + std::to_string(sz.pool) + " " +
                             std::to_string(sz.w) + "x" + std::to_string(sz.h));
                AvFrmSpecs const src = vusk_clut_test::hlg(p.src, sz.w, sz.h);
                // Equal colours on both sides select the format kernels, and a change from HLG to
                // SDR selects the table kernels. The pixel formats are the same in both runs.
                AvFrmSpecs const dst =
                    table ? vusk_clut_test::sdr(p.dst, sz.w, sz.h) : vusk_clut_test::hlg(p.dst, sz.w, sz.h);
                ClutTransform const t(src, dst, settings(ColorspaceTransformSettings::clut, 4), sz.pool);
                // Checks that the intended family really runs. A table build that failed would
                // quietly turn into a format conversion and test the wrong kernel.
                ASSERT_EQ(table, t.clut().settings().colorspace_transform == ColorspaceTransformSettings::clut);
                AvFrm const in = noise_picture(src, 11);
                AvFrm const out = t.transform(in);
                EXPECT_EQ("", compare(expected(t.clut(), in, table), out));
                // The comparison above covers shape and samples only, so the label is checked on
                // its own.
                EXPECT_EQ(dst.color_trc, out.color_trc);
            }
        }
    }
}

TEST_F(ClutTest, InterpolationWorkedExamples) {
    // 8-bit source at r = 6 (cell size 4) into 16-bit 4:4:4, so the output
    // is the interpolated value itself.
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV444P, 6, 1);
    ClutTransform const t(src, vusk_clut_test::hlg(AV_PIX_FMT_YUV444P16LE, 6, 1), settings(), 2);
    Clut const& clut = t.clut();
    ASSERT_EQ(ColorspaceTransformSettings::clut, clut.settings().colorspace_transform);
    AvFrm in = noise_picture(src, 1);
    // In cells of 4, 130 is cell 32 at fraction 2 and 128 is cell 32 at fraction 0. The values 252
    // to 255 are cell 63 at fractions 0 to 3.
    uint32_t const luma[] = {130, 252, 253, 254, 255, 128};
    for (int x = 0; x < 6; ++x) {
        put(in, 0, x, 0, luma[x]);
        put(in, 1, x, 0, 128);
        put(in, 2, x, 0, 128);
    }
    AvFrm const out = t.transform(in);
    // 130 is cell 32 at fraction 2: both luma neighbours weigh 2 of 4, and
    // Cb, Cr 128 sit on the lattice (fraction 0).
    for (int c = 0; c < 3; ++c) {
        // The Cb and Cr stages drop out: with fraction 0 they multiply by 4 and shift by 2, which
        // returns the luma stage's value unchanged. The one blend written here is the whole
        // calculation.
        uint32_t const want = (entry(clut, 32, 32, 32, c) * 2 + entry(clut, 33, 32, 32, c) * 2) >> 2;
        EXPECT_EQ(want, get(out, c, 0, 0)) << "component " << c;
    }
    // The last cell is flat: 252 to 255 convert alike.
    for (int x = 2; x <= 4; ++x) {
        // Pixel 1 holds 252, which is exactly entry 63. The others blend entries 63 and 64, and
        // both were made from the same lattice value.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(get(out, c, 1, 0), get(out, c, x, 0)) << x << " component " << c;
    }
    EXPECT_EQ(entry(clut, 32, 32, 32, 0), get(out, 0, 5, 0));
    // The truncating arithmetic of the definition.
    EXPECT_EQ(33500u, (2u * 33000u + 2u * 34001u) >> 2);
    // 4003 >> 2 is 1000 and 1000 >> 8 is 3, the order used for chroma: the mean in 16 bits first,
    // then the cut to 8 bits.
    EXPECT_EQ(3u, ((1000u + 1001u + 1001u + 1001u) >> 2) >> 8);
}

// With 256 cells for 256 values the cell size is 1, so each sample is itself an index and its
// fraction is 0. The 16-bit output shows the entries without any loss of depth.
TEST_F(ClutTest, ResolutionEightIsAPlainLookupFor8Bit) {
    AvFrmSpecs const src = vusk_clut_test::sdr(AV_PIX_FMT_YUV444P, 5, 3);
    ClutTransform const t(src, vusk_clut_test::pq(AV_PIX_FMT_YUV444P16LE, 5, 3),
                          settings(ColorspaceTransformSettings::clut, 8), 2);
    ASSERT_EQ(1u, t.clut().cell_size());
    AvFrm const in = noise_picture(src, 4);
    AvFrm const out = t.transform(in);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(entry(t.clut(), get(in, 0, x, y), get(in, 1, x, y), get(in, 2, x, y), c), get(out, c, x, y));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(ClutTest, RefusedInputRaisesErrorOnTheCallersThread) {
    // The frames tried first each break one condition: an 8-bit format where 10-bit was described,
    // a height of 6 instead of 4, and a description with no picture data behind it.
    AvFrmSpecs const src = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 8, 4);
    ClutTransform const t(src, vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 8, 4), settings(ColorspaceTransformSettings::clut, 4), 3);
    EXPECT_NE("", error_text([&] { t.transform(noise_picture(vusk_clut_test::hlg(AV_PIX_FMT_YUV420P, 8, 4), 1)); }));
    EXPECT_NE("", error_text([&] { t.transform(noise_picture(vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 8, 6), 1)); }));
    AvFrm empty;
    quarlo::override_specs(empty, src);
    EXPECT_NE("", error_text([&] { t.transform(empty); }));

    struct Pair {
        AVPixelFormat src, dst;
        char const* error;
    } const refused[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, "!pixel_transform"},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, "!pixel_transform"},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, "!pixel_transform"},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, "!pixel_transform"},
        {AV_PIX_FMT_GBRP, AV_PIX_FMT_YUV444P, "!pixel_transform"},
        {AV_PIX_FMT_GBRPF32LE, AV_PIX_FMT_YUV444P, "unsupported pixel format transform"},
    };
    for (auto const& r : refused) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(r.src)) + "->" + av_get_pix_fmt_name(r.dst));
        AvFrmSpecs const s = vusk_clut_test::sdr(r.src, 4, 2);
        // Built outside the error capture on purpose: an unsupported pair is accepted by the
        // constructor and refused only by transform().
        ClutTransform const bad(s, vusk_clut_test::sdr(r.dst, 4, 2), settings(), 3);
        AvFrm in;
        quarlo::override_specs(in, s);
        // The frame gets real buffers so that the refusal comes from the pair of formats and not
        // from missing data.
        ASSERT_GE(av_frame_get_buffer(&in, 0), 0);
        EXPECT_NE(std::string::npos, error_text([&] { bad.transform(in); }).find(r.error));
        // The converter stays usable for the next call, and says so again.
        EXPECT_NE(std::string::npos, error_text([&] { bad.transform(in); }).find(r.error));
    }

    // A value that is no pixel format at all is different from an unsupported pair: here the
    // constructor itself has to raise the error.
    EXPECT_NE("", error_text([] {
        ClutTransform const t2(vusk_clut_test::sdr(AV_PIX_FMT_NB, 4, 4),
                               vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 4, 4), settings(), 1);
    }));
}

TEST_F(ClutTest, StrayHighBitsAreMasked) {
    for (bool const table : {false, true}) {
        SCOPED_TRACE(table ? "table" : "format");
        AvFrmSpecs const src = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 7, 3);
        // Both directions of depth are covered: the table run goes down to 8 bits, while the
        // format run goes up to 12, where unmasked bits would be shifted into the result.
        AvFrmSpecs const dst = table ? vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 7, 3)
                                     : vusk_clut_test::hlg(AV_PIX_FMT_YUV420P12LE, 7, 3);
        ClutTransform const t(src, dst, settings(ColorspaceTransformSettings::clut, 4), 5);
        // The last argument asks for words with bits set above the ten that count. At r = 4 a cell
        // is 64 values wide, so an unmasked 1024 would become index 16 with neighbour 17, past the
        // last of the 17 points.
        AvFrm const dirty = noise_picture(src, 21, true);
        AvFrm const out = t.transform(dirty);
        EXPECT_EQ("", compare(expected(t.clut(), dirty, table), out));
    }
}

// ---------------------------------------------------------------------------
// Installed converter, hardware pass-through

TEST_F(ClutTest, FilterChainsGetTheTableConverter) {
    AvFrmSpecs const src = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 8, 4);
    AvFrmSpecs const dst = vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 8, 4);
    auto const made = quarlo::make_clut_transform(src, dst, settings(ColorspaceTransformSettings::clut, 4));
    // The factory returns a general converter, so the cast is what tells the table version apart
    // from another one that might be installed.
    EXPECT_NE(nullptr, dynamic_cast<ClutTransform const*>(made.get()));

    quarlo::VideoFilterChain chain;
    // Set before setup(), so that the converter the chain ends up with is the table one at the
    // small, quickly built resolution.
    chain.settings_ = settings(ColorspaceTransformSettings::clut, 4);
    AvFrm const in = noise_picture(src, 2);
    chain.setup(in, AVRational{1, 25}, dst, quarlo::VideoFilterChain::none, nullptr);
    auto const* used = dynamic_cast<ClutTransform const*>(chain.xform().get());
    ASSERT_NE(nullptr, used);
    // The chain is handed its own frame, because the original is still needed afterwards to work
    // out the expected picture.
    AvFrm copy(in);
    chain.push(&copy);
    AvFrm pulled;
    AVRational tb{0, 1};
    ASSERT_TRUE(chain.pull(&pulled, tb));
    EXPECT_EQ("", compare(expected(used->clut(), in, true), pulled));
}

// Although SDR is named as the destination, this converter leaves the samples alone, so the output
// must keep both the input's data pointer and its HLG label.
TEST(HWClutTransform, PassesTheFrameThrough) {
    AvFrmSpecs const src = vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 4, 4);
    quarlo::HWClutTransform const t(src, vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 4, 4), settings(), nullptr);
    AvFrm const in = noise_picture(src, 1);
    AvFrm const out = t.transform(in);
    EXPECT_EQ(in.data[0], out.data[0]);
    EXPECT_EQ(AVCOL_TRC_ARIB_STD_B67, out.color_trc);
    EXPECT_TRUE(quarlo::same_specs(src, t.src_specs()));
}

// ---------------------------------------------------------------------------
// Whole pictures against ffmpeg's own zscale chain

// Pictures made by ffmpeg's sources, converted by the table at r = 6 and by
// ffmpeg running the zscale chain. As 4:4:4 the difference is the table's
// alone. As 4:2:0 it adds the chroma design: every pixel of a block uses the
// block's one chroma sample and the result is a box mean, where zscale
// resamples chroma with a filter; on smooth pictures that costs little, on
// fine colour detail several dB (softened fractal: the lower floor).
TEST_F(ClutTest, PsnrAgainstFfmpegZscale) {
    int const w = 320, h = 180;
    std::string const size = std::to_string(w) + "x" + std::to_string(h);
    struct Source {
        char const* name;
        std::string graph;
        bool full_chroma;
        double floor_db;
    } const sources[] = {
        {"gradients 4:2:0",
         "gradients=s=" + size + ":c0=0x2060c0:c1=0xe0a040:c2=0x40c060:nb_colors=3:x0=0:y0=0:x1=319:y1=179", false,
         38.0},
        {"soft mandelbrot 4:2:0", "mandelbrot=s=" + size + ",gblur=sigma=1.5", false, 30.0},
        {"mandelbrot 4:4:4", "mandelbrot=s=" + size, true, 40.0},
    };
    struct Colours {
        char const* name;
        // A function rather than finished specs, because every colour case is used with two pixel
        // formats, one with full and one with subsampled chroma.
        AvFrmSpecs (*make)(AVPixelFormat, int, int);
    } const colours[] = {
        {"bt2020->bt709", &vusk_clut_test::bt2020},
        {"hlg->sdr", &vusk_clut_test::hlg},
        {"pq->sdr", &vusk_clut_test::pq},
    };
    ScratchDir dir;
    // The sources, made by one run of the tool.
    std::string make;
    // Each source becomes one input, in the order of the array, so its index serves both for the
    // mapping and for the file name.
    for (auto const& source : sources) make += "-f lavfi -i \"" + source.graph + "\" ";
    for (size_t i = 0; i < std::size(sources); ++i) {
        make += "-map " + std::to_string(i) + " -frames:v 1 -pix_fmt " +
                (sources[i].full_chroma ? "yuv444p10le" : "yuv420p10le") + " -f rawvideo " +
                dir.path("source" + std::to_string(i) + ".raw") + " ";
    }
    ASSERT_TRUE(vusk_test::run_ffmpeg(make));
    // Every comparison goes into one run of the tool: the reference is the
    // zscale chain on the source with its colours, compared by psnr with ours.
    struct Compared {
        std::string label;
        double floor_db;
    };
    std::vector<Compared> compared;
    std::string inputs;
    std::string graph;
    int input = 0;
    for (auto const& c : colours) {
        for (bool const full : {false, true}) {
            AVPixelFormat const in_fmt = full ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV420P10LE;
            AVPixelFormat const out_fmt = full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
            std::string const in_name = av_get_pix_fmt_name(in_fmt);
            std::string const out_name = av_get_pix_fmt_name(out_fmt);
            AvFrmSpecs const src_specs = c.make(in_fmt, w, h);
            AvFrmSpecs const dst = vusk_clut_test::sdr(out_fmt, w, h);
            ClutTransform const t(src_specs, dst, settings(), 0);
            ASSERT_EQ(ColorspaceTransformSettings::clut, t.clut().settings().colorspace_transform);
            // Built from the settings the converter reports, so that the reference runs with the
            // same options as the table.
            std::string const chain = quarlo::zscale_filter_chain(src_specs, dst, t.clut().settings());

            for (size_t i = 0; i < std::size(sources); ++i) {
                Source const& source = sources[i];
                // A source's file was written in one chroma layout only. Read as the other layout,
                // its bytes would not match the size or the planes of the frame.
                if (source.full_chroma != full) continue;
                SCOPED_TRACE(std::string(source.name) + " " + c.name);
                std::string const raw = dir.path(std::string("source") + std::to_string(i) + ".raw");
                vusk_test::Bytes const bytes = vusk_test::read_file(raw);
                AvFrm src;
                quarlo::override_specs(src, src_specs);
                ASSERT_GE(av_frame_get_buffer(&src, 0), 0);
                uint8_t* planes[4] = {};
                int linesizes[4] = {};
                // The alignment of 1 describes the file's rows, which follow each other without
                // gaps. The frame's rows may be padded, so the copy below has to use both sets of
                // line sizes.
                ASSERT_GE(av_image_fill_arrays(planes, linesizes, bytes.data(), in_fmt, w, h, 1), 0);
                av_image_copy(src.data, src.linesize, const_cast<uint8_t const**>(planes), linesizes, in_fmt, w, h);

                AvFrm const out = t.transform(src);
                // Taken before the entry is added, so the number equals the index the entry will
                // have. The lookup at the end relies on this to find the result named c0, c1 and
                // so on.
                std::string const n = std::to_string(compared.size());
                std::string const ours = dir.path("ours" + n + ".raw");
                vusk_test::write_file(ours, vusk_test::packed_bytes(out));
                // Every comparison adds two inputs, the source with its colour tags and then our
                // output. The reference chain reads the first and the filter graph finds the
                // second at input + 1.
                inputs += vusk_clut_test::raw_input(raw, in_name.c_str(), w, h,
                                                    vusk_clut_test::colour_options(src_specs));
                inputs += vusk_clut_test::raw_input(ours, out_name.c_str(), w, h);
                // The reference is brought to our output's pixel format before the two are
                // compared. The name after the @ sign separates this result from the others in the
                // same run.
                graph += "[" + std::to_string(input) + "]" + chain + ",format=pix_fmts=" + out_name + "[ref" + n +
                         "];[" + std::to_string(input + 1) + "][ref" + n + "]psnr@c" + n + ";";
                input += 2;
                compared.push_back({std::string(source.name) + " " + c.name, source.floor_db});
            }
        }
    }
    // Removes the last separator, which would leave an empty chain at the end of the graph. The
    // graph is not empty here, since each colour case has at least one source.
    graph.pop_back();
    std::map<std::string, double> const psnr = vusk_clut_test::ffmpeg_psnrs(inputs, graph);
    for (size_t k = 0; k < compared.size(); ++k) {
        SCOPED_TRACE(compared[k].label);
        auto const it = psnr.find("c" + std::to_string(k));
        // A comparison ffmpeg did not report must fail by name, and the iterator may not be read
        // in that case.
        ASSERT_NE(psnr.end(), it) << "ffmpeg reported no PSNR";
        // Printed for passing runs too, so that the margin above the floor can be seen when a
        // change costs some quality.
        std::printf("PSNR %s: %.2f dB\n", compared[k].label.c_str(), it->second);
        EXPECT_GT(it->second, compared[k].floor_db);
    }
}
