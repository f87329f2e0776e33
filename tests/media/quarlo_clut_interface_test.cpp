// The format-only colour converter that stands in for the lookup-table one,
// and the factory that hands converters to the filter chains.
#include "media/quarlo_clut_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ffmpeg_cli_support.h"
#include "ffmpeg_test_support.h"
#include "support/test_support.h"

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using quarlo::FormatTransform;
using vusk_test::make_specs;

namespace {

// The base fixture captures log output, so the tests can search it with logged() and empty it with
// clear(); the override warning is visible nowhere else.
class FormatTransformTest : public quarlo_test::LogCaptureTest {};

// Limited-range BT.709 with left-sited chroma, so two records made here differ in format and size
// alone and any other difference in a result comes from the converter.
AvFrmSpecs bt709(AVPixelFormat fmt, int w, int h) {
    return make_specs(fmt, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG,
                      AVCHROMA_LOC_LEFT, w, h);
}

// The generated picture gets its colour fields stamped from the same record, so the frame
// describes itself exactly as the source specs given to the converter.
AvFrm picture(AvFrmSpecs const& s, uint32_t seed) {
    AvFrm f = vusk_test::make_picture(s.format, s.width, s.height, seed);
    quarlo::override_specs(f, s);
    return f;
}

}  // namespace

TEST_F(FormatTransformTest, TargetTakesTheSourceSizeAndTellsTheColourItKeeps) {
    AvFrmSpecs const src = bt709(AV_PIX_FMT_YUV444P, 32, 16);
    // This target disagrees with the source in every field but range. Only its format and chroma
    // location survive: the 64x64 size gives way to 32x16, and the BT.2020 PQ colours to BT.709.
    AvFrmSpecs const hdr = make_specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                                      AVCOL_TRC_SMPTE2084, AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT, 64, 64);
    FormatTransform const relabelled(src, hdr);
    EXPECT_EQ(relabelled.dst_specs().width, 32);
    EXPECT_EQ(relabelled.dst_specs().height, 16);
    EXPECT_EQ(relabelled.dst_specs().format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(relabelled.dst_specs().colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(relabelled.dst_specs().color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(relabelled.dst_specs().color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(relabelled.dst_specs().chroma_location, AVCHROMA_LOC_TOPLEFT);
    EXPECT_TRUE(logged("format transform: overriding output specs"));
    EXPECT_TRUE(logged("format transform: dst: "));

    // The first converter already logged the override line; without emptying the capture the
    // EXPECT_FALSE below would find that old line.
    clear();
    FormatTransform const same(src, bt709(AV_PIX_FMT_YUV420P, 32, 16));
    EXPECT_FALSE(logged("overriding output specs"));
    EXPECT_TRUE(logged("format transform: src: "));
    EXPECT_TRUE(quarlo::same_specs(same.src_specs(), src));
}

TEST_F(FormatTransformTest, ConvertsTheLayoutOnly) {
    AvFrmSpecs const src = bt709(AV_PIX_FMT_YUV444P, 34, 18);
    FormatTransform const t(src, bt709(AV_PIX_FMT_YUV420P, 34, 18));
    AvFrm in = picture(src, 5);
    // An arbitrary timestamp, set so that the check on the output proves frame properties travel
    // with the picture.
    in.pts = 77;
    AvFrm const out = t.transform(in);
    ASSERT_EQ(out.get_pix_fmt(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(out.width, 34);
    EXPECT_EQ(out.height, 18);
    EXPECT_EQ(out.pts, 77);
    EXPECT_EQ(out.colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(out.color_range, AVCOL_RANGE_MPEG);
    // Every output plane has to start on a 64-byte boundary.
    for (int p = 0; p < 3; ++p) EXPECT_EQ(reinterpret_cast<uintptr_t>(out.data[p]) % 64, 0u);
    // Luma passes unchanged; flat chroma stays at its values (no recolouring).
    for (int y = 0; y < 18; ++y) {
        // Rows are compared one by one over the 34 visible bytes, because the two frames may have
        // different line sizes and the padding has no defined content.
        ASSERT_EQ(std::memcmp(in.data[0] + y * in.linesize[0], out.data[0] + y * out.linesize[0], 34), 0) << y;
    }
    AvFrm flat = picture(src, 6);
    for (int y = 0; y < 18; ++y) {
        // In 4:4:4 the chroma planes are full size, so all 34x18 samples are set. With a flat
        // plane any averaging of neighbours gives the same value back, and only a colour
        // conversion could move it.
        std::memset(flat.data[1] + y * flat.linesize[1], 100, 34);
        std::memset(flat.data[2] + y * flat.linesize[2], 150, 34);
    }
    AvFrm const sub = t.transform(flat);
    // 4:2:0 halves both directions: 34x18 luma leaves 17x9 chroma samples.
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 17; ++x) {
            ASSERT_EQ(sub.data[1][y * sub.linesize[1] + x], 100) << x << "," << y;
            ASSERT_EQ(sub.data[2][y * sub.linesize[2] + x], 150) << x << "," << y;
        }
    }

    // A frame already in the target is handed back as a new reference.
    FormatTransform const identity(src, src);
    // An equal data pointer shows that no pixels were copied.
    AvFrm const back = identity.transform(in);
    EXPECT_EQ(back.data[0], in.data[0]);
}

TEST_F(FormatTransformTest, RefusesFramesOfAnotherFormatOrSize) {
    FormatTransform const t(bt709(AV_PIX_FMT_YUV420P, 32, 16), bt709(AV_PIX_FMT_NV12, 32, 16));
    // Against the expected 32x16 yuv420p, the cases differ in format, in both dimensions, in
    // height alone and in width alone.
    AvFrmSpecs const cases[] = {bt709(AV_PIX_FMT_YUV444P, 32, 16), bt709(AV_PIX_FMT_YUV420P, 64, 32),
                                bt709(AV_PIX_FMT_YUV420P, 32, 8), bt709(AV_PIX_FMT_YUV420P, 16, 16)};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        AvFrm const f = picture(c, 1);
        std::string const message = vusk_test::error_text([&] { t.transform(f); });
        EXPECT_NE(message.find("src.get_pix_fmt() != src_specs_.get_pix_fmt() || src.width != dst_specs_.width && "
                               "src.height != dst_specs_.height"),
                  std::string::npos)
            << message;
    }
}

namespace {
// Ignores the requested target and converts the source to itself, so the output format tells which
// maker built the converter: yuv420p for this one, NV12 for the fallback.
std::shared_ptr<quarlo::ClutTransformInterface> identity_factory(AvFrmSpecs const& src, AvFrmSpecs const&,
                                                                 quarlo::ColorspaceTransformSettings const&) {
    return std::make_shared<FormatTransform>(src, src);
}
}  // namespace

TEST_F(FormatTransformTest, FactoryUsesTheInstalledMakerUntilItIsRemoved) {
    AvFrmSpecs const src = bt709(AV_PIX_FMT_YUV420P, 32, 16);
    AvFrmSpecs const dst = bt709(AV_PIX_FMT_NV12, 32, 16);
    quarlo::ColorspaceTransformSettings const settings;
    auto fallback = std::dynamic_pointer_cast<FormatTransform>(quarlo::make_clut_transform(src, dst, settings));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->dst_specs().format, AV_PIX_FMT_NV12);

    quarlo::set_clut_transform_factory(&identity_factory);
    auto installed = std::dynamic_pointer_cast<FormatTransform>(quarlo::make_clut_transform(src, dst, settings));
    // The installed maker outlives the test body, so it is removed before the ASSERT, which would
    // otherwise return early and leave it in place for later tests.
    quarlo::set_clut_transform_factory(nullptr);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->dst_specs().format, AV_PIX_FMT_YUV420P);

    // Passing nullptr brings the fallback back, so the NV12 target is honoured again.
    auto again = std::dynamic_pointer_cast<FormatTransform>(quarlo::make_clut_transform(src, dst, settings));
    EXPECT_EQ(again->dst_specs().format, AV_PIX_FMT_NV12);
}
