// The colour lookup table's lattice: the picture of every table point that
// the conversion chain runs through. It runs no threads, so it is not among
// the threading tests.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "video/clut_test_support.h"
#include "video/quarlo_clut.h"

using quarlo::AvFrm;
using vusk_clut_test::get;

TEST(ClutLattice, SizesStepsAndFlatLastCell) {
    struct Case {
        int r;
        int w, h;
    } const cases[] = {{4, 64, 78}, {5, 256, 142}, {6, 512, 538}, {7, 2048, 1050}, {8, 4096, 4146}};
    for (auto const& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r));
        AvFrm const lattice = quarlo::make_clut_lattice(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, 8, 8), c.r);
        EXPECT_EQ(c.w, lattice.width);
        EXPECT_EQ(c.h, lattice.height);
        EXPECT_EQ(AV_PIX_FMT_YUV444P16LE, lattice.format);
        EXPECT_EQ(AVCOL_TRC_BT709, lattice.color_trc);
    }
    // r = 6: step 1024, largest value 64512 at both index 63 and index 64.
    AvFrm const l = quarlo::make_clut_lattice(vusk_clut_test::hlg(AV_PIX_FMT_YUV420P10LE, 8, 8), 6);
    auto at = [&l](int plane, uint32_t n) {
        return get(l, plane, static_cast<int>(n & 511), static_cast<int>(n >> 9));
    };
    uint32_t const L = 65;
    EXPECT_EQ(1024u, at(0, 1));
    EXPECT_EQ(1024u, at(1, L));
    EXPECT_EQ(1024u, at(2, L * L));
    EXPECT_EQ(64512u, at(0, 63));
    EXPECT_EQ(64512u, at(0, 64));
    uint32_t const last = L * L * L - 1;
    for (int p = 0; p < 3; ++p) EXPECT_EQ(64512u, at(p, last));
    EXPECT_EQ(0u, at(0, last + 1));
}
