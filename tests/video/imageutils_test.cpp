// Image loading and padding: fitting into the box (shrinking and enlarging,
// even sides), centring with opaque or transparent borders, which images keep
// their alpha, images from memory, the memory reader, and bad input (the
// fuzz seeds and their truncations among it).
#include "video/imageutils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "image_fuzz.h"
#include "support/test_support.h"
#include "video/image_test_support.h"

namespace {

// A loaded picture and alpha plane, released at the end.
struct ImgPlanes {
    ~ImgPlanes() {
        if (yuv != nullptr) QuarloFree(yuv);
        if (alpha != nullptr) QuarloFree(alpha);
    }
    uint8_t* yuv = nullptr;
    uint8_t* alpha = nullptr;
    int w = 0;
    int h = 0;
};

std::shared_ptr<Buffer> img_buffer(std::vector<uint8_t> const& bytes) {
    auto b = std::make_shared<Buffer>(bytes.size());
    if (!bytes.empty()) std::memcpy(b->data, bytes.data(), bytes.size());
    return b;
}

std::string img_seed(char const* name) { return std::string(VUSK_TEST_DATA_DIR) + "/video/image_fuzz/" + name; }

class ImageUtilsTest : public quarlo_test::LogCaptureTest {
protected:
    ImageUtilsTest() : LogCaptureTest(3) {}
};

}  // namespace

TEST_F(ImageUtilsTest, FitsIntoTheBoxAndPadsToTheCanvas) {
    struct Case {
        int w, h, boxW, boxH, fitW, fitH, top, left;
    } const cases[] = {
        {1920, 1080, 1280, 720, 1280, 720, 0, 0},  {640, 360, 1280, 720, 1280, 720, 0, 0},
        {1280, 500, 1280, 720, 1280, 500, 110, 0}, {1000, 1000, 1280, 720, 720, 720, 0, 280},
        {1001, 1001, 1001, 2000, 1000, 1000, 500, 0}, {1001, 1001, 0, 720, 1001, 1001, -1, -1},
    };
    for (auto const& k : cases) {
        std::string const name = std::to_string(k.w) + "x" + std::to_string(k.h);
        SCOPED_TRACE(name + " in " + std::to_string(k.boxW) + "x" + std::to_string(k.boxH));
        std::string const path = std::string(VUSK_TEST_DATA_DIR) + "/video/images/white_" + name + ".png";
        for (bool withAlpha : {false, true}) {
            ImgPlanes p;
            ASSERT_TRUE(loadImage(nullptr, path.c_str(), p.w, p.h, k.boxW, k.boxH, withAlpha, p.yuv,
                                  withAlpha ? &p.alpha : nullptr));
            EXPECT_EQ(k.fitW, p.w);
            EXPECT_EQ(k.fitH, p.h);
            EXPECT_EQ(withAlpha, p.alpha != nullptr);
            if (k.top < 0) continue;  // no box: nothing to pad to
            ASSERT_TRUE(padImage(p.w, p.h, k.boxW, k.boxH, p.yuv, withAlpha ? &p.alpha : nullptr));
            ASSERT_EQ(k.boxW, p.w);
            size_t const n = static_cast<size_t>(k.boxW) * k.boxH;
            uint8_t const* u = p.yuv + n;
            uint8_t const* v = u + n / 4;
            // The first sample lies in the border whenever there is one.
            if (k.top > 0 || k.left > 0) {
                EXPECT_EQ(0, p.yuv[0]);
                EXPECT_EQ(withAlpha ? 0 : 128, u[0]);
                EXPECT_EQ(withAlpha ? 0 : 128, v[0]);
                if (withAlpha) {
                    EXPECT_EQ(0, p.alpha[0]);
                }
            }
            size_t const centre = static_cast<size_t>(k.boxW) * (k.boxH / 2) + k.boxW / 2;
            EXPECT_GT(p.yuv[centre], 200);
            if (withAlpha) {
                EXPECT_EQ(255, p.alpha[centre]);
            }
            // The first image row sits k.top rows down.
            if (k.top > 0) {
                EXPECT_EQ(0, p.yuv[static_cast<size_t>(k.top - 1) * k.boxW + k.boxW / 2]);
                EXPECT_GT(p.yuv[static_cast<size_t>(k.top) * k.boxW + k.boxW / 2], 200);
            }
            if (k.left > 0) {
                size_t const row = static_cast<size_t>(k.boxH / 2) * k.boxW;
                EXPECT_EQ(0, p.yuv[row + k.left - 1]);
                EXPECT_GT(p.yuv[row + k.left], 200);
            }
        }
    }
}

TEST_F(ImageUtilsTest, OnlyRgbaImagesKeepTheirAlpha) {
    struct Case {
        char const* seed;
        bool ownAlpha;
    } const cases[] = {{"rgba.png", true}, {"gray_alpha.png", false}, {"rgba64.png", false}, {"small.jpg", false}};
    for (auto const& k : cases) {
        SCOPED_TRACE(k.seed);
        for (bool memory : {false, true}) {
            ImgPlanes p;
            auto data = memory ? img_buffer(vusk_video_test::read_file_bytes(img_seed(k.seed))) : nullptr;
            ASSERT_TRUE(loadImage(data, img_seed(k.seed).c_str(), p.w, p.h, 16, 8, true, p.yuv, &p.alpha));
            ASSERT_EQ(16, p.w);
            ASSERT_EQ(8, p.h);
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 16; ++x) {
                    // rgba.png was made with alpha = 16 x (column).
                    EXPECT_EQ(k.ownAlpha ? 16 * x : 255, p.alpha[y * 16 + x]) << x << "," << y;
                }
            }
        }
    }
}

// Palette pictures (PNG and BMP logos with 256 colours or fewer) are fitted
// like any other: the scaler cannot write their own format.
TEST_F(ImageUtilsTest, PaletteImagesAreFittedIntoTheBox) {
    std::string const png = vusk_video_test::temp_path("pal.png");
    std::string const bmp = vusk_video_test::temp_path("pal.bmp");
    std::string const ref = vusk_video_test::temp_path("ref.yuv");
    // The reference is ffmpeg's YUV 4:2:0 of the very palette picture the
    // files hold (dithered from the colour), at the image's own size.
    ASSERT_EQ(0, runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=40x20",
                             "-filter_complex", "[0]format=pal8,split=3[a][b][c];[c]format=yuv420p[d]", "-map", "[a]",
                             "-frames:v", "1", png, "-map", "[b]", "-frames:v", "1", bmp, "-map", "[d]", "-frames:v",
                             "1", "-f", "rawvideo", ref}));
    std::vector<uint8_t> const yuv = vusk_video_test::read_file_bytes(ref);
    ASSERT_EQ(40u * 20u * 3u / 2u, yuv.size());
    auto mean = [](uint8_t const* p, size_t n) {
        double sum = 0;
        for (size_t i = 0; i < n; ++i) sum += p[i];
        return sum / static_cast<double>(n);
    };
    double const expected[3] = {mean(yuv.data(), 800), mean(yuv.data() + 800, 200), mean(yuv.data() + 1000, 200)};
    struct Box {
        int w, h;
    } const boxes[] = {{20, 10}, {80, 40}, {100, 40}};
    for (std::string const& path : {png, bmp}) {
        for (auto const& box : boxes) {
            SCOPED_TRACE(path + " in " + std::to_string(box.w) + "x" + std::to_string(box.h));
            ImgPlanes p;
            ASSERT_TRUE(loadImage(nullptr, path.c_str(), p.w, p.h, box.w, box.h, true, p.yuv, &p.alpha));
            ASSERT_EQ(std::min(box.w, 2 * box.h), p.w);
            ASSERT_EQ(p.w / 2, p.h);
            size_t const n = static_cast<size_t>(p.w) * p.h;
            EXPECT_NEAR(expected[0], mean(p.yuv, n), 1.5);
            EXPECT_NEAR(expected[1], mean(p.yuv + n, n / 4), 1.5);
            EXPECT_NEAR(expected[2], mean(p.yuv + n + n / 4, n / 4), 1.5);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(255, p.alpha[i]) << i;
        }
    }
    std::remove(png.c_str());
    std::remove(bmp.c_str());
    std::remove(ref.c_str());
}

TEST_F(ImageUtilsTest, PadImageLeavesEqualSizesAndRefusesLargerImages) {
    ImgPlanes p;
    p.w = 4;
    p.h = 2;
    p.yuv = static_cast<uint8_t*>(QuarloMalloc(12));
    std::memset(p.yuv, 7, 12);
    uint8_t* const before = p.yuv;
    ASSERT_TRUE(padImage(p.w, p.h, 4, 2, p.yuv, nullptr));
    EXPECT_EQ(before, p.yuv);
    for (auto const& canvas : {std::pair<int, int>{2, 2}, {4, 1}, {3, 8}}) {
        EXPECT_EQ("IMAGE TOO BIG TO PAD\n", quarlo_test::error_text([&] {
                      padImage(p.w, p.h, canvas.first, canvas.second, p.yuv, nullptr);
                  }));
        EXPECT_EQ(before, p.yuv);
        EXPECT_EQ(4, p.w);
    }
}

TEST_F(ImageUtilsTest, ReadPacketCopiesWhatIsLeftThenEnds) {
    uint8_t const bytes[5] = {1, 2, 3, 4, 5};
    ImageReaderState r{bytes, sizeof bytes};
    uint8_t out[8] = {};
    EXPECT_EQ(3, read_packet(&r, out, 3));
    EXPECT_EQ(2, read_packet(&r, out + 3, 8));
    EXPECT_EQ(0, std::memcmp(bytes, out, 5));
    EXPECT_LT(read_packet(&r, out, 8), 0);  // the end of input
    EXPECT_EQ(0u, r.size);
}

TEST_F(ImageUtilsTest, BadImagesGiveAClearErrorOrFalse) {
    ImgPlanes p;
    std::string const garbage = "this is not an image at all, just some text that keeps going";
    std::string const text =
        quarlo_test::error_text([&] {
            loadImage(img_buffer(std::vector<uint8_t>(garbage.begin(), garbage.end())), nullptr, p.w, p.h, 64, 36,
                      true, p.yuv, &p.alpha);
        });
    EXPECT_EQ(0u, text.find("[ImageBug]Failed to load stream: ")) << text;
    EXPECT_EQ(0u, quarlo_test::error_text([&] {
                      loadImage(nullptr, "/nonexistent/logo.png", p.w, p.h, 64, 36, true, p.yuv, &p.alpha);
                  }).find("[ImageBug]Failed to load /nonexistent/logo.png: No such file or directory"));
    // Containers that name further files or addresses are not images.
    for (std::string const playlist : {"#EXTM3U\n#EXTINF:1,\nfile:///etc/hostname\n#EXT-X-ENDLIST\n",
                                       "ffconcat version 1.0\nfile /etc/hostname\n"}) {
        EXPECT_EQ(0u, quarlo_test::error_text([&] {
                          loadImage(img_buffer(std::vector<uint8_t>(playlist.begin(), playlist.end())), nullptr, p.w,
                                    p.h, 64, 36, true, p.yuv, &p.alpha);
                      }).find("[ImageBug]Failed to load stream: "))
            << playlist;
    }
    std::string const list = vusk_video_test::write_temp("list.m3u8", "#EXTM3U\n#EXTINF:1,\nimages/red_64x36.png\n", 40);
    EXPECT_EQ(0u, quarlo_test::error_text([&] {
                      loadImage(nullptr, list.c_str(), p.w, p.h, 64, 36, true, p.yuv, &p.alpha);
                  }).find("[ImageBug]Failed to load "));
    std::remove(list.c_str());
    EXPECT_EQ(nullptr, p.yuv);
    EXPECT_EQ(nullptr, p.alpha);
    // A few bytes declaring a 4096x31232 picture give no picture (the
    // decoder is not allowed to allocate one).
    std::vector<uint8_t> const huge = vusk_video_test::read_file_bytes(img_seed("huge_declared.png"));
    bool made = false;
    quarlo_test::error_text([&] { made = loadImage(img_buffer(huge), nullptr, p.w, p.h, 64, 36, true, p.yuv, &p.alpha); });
    EXPECT_FALSE(made);
    EXPECT_EQ(nullptr, p.yuv);
    // An image too narrow to fit the box at any even size.
    std::string const thin = std::string(VUSK_TEST_DATA_DIR) + "/video/images/white_2x1000.png";
    EXPECT_NE(std::string::npos, quarlo_test::error_text([&] {
                                     loadImage(nullptr, thin.c_str(), p.w, p.h, 1280, 720, true, p.yuv, &p.alpha);
                                 }).find("cannot be fitted"));
    EXPECT_EQ(nullptr, p.yuv);
}

// Every seed and every cut of it: a picture, false or an Error, never a crash.
TEST_F(ImageUtilsTest, FuzzSeedsAndTheirTruncationsAreHandled) {
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/video/image_fuzz";
    int pictures = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::vector<uint8_t> const bytes = vusk_video_test::read_file_bytes(entry.path().string());
        for (size_t cut : {bytes.size(), bytes.size() * 3 / 4, bytes.size() / 2, size_t{40}, size_t{8}, size_t{1}}) {
            if (cut > bytes.size()) continue;
            SCOPED_TRACE(entry.path().filename().string() + " cut at " + std::to_string(cut));
            if (image_fuzz::run_one(bytes.data(), cut) == 1) ++pictures;
        }
    }
    EXPECT_GE(pictures, 4);  // each whole seed is a picture
}

// A file far larger than any picture allowed (here a PNG header followed by
// 256 MiB of zeros, which FFmpeg's parser would gather whole, twice over) is
// refused before it is read.
TEST_F(ImageUtilsTest, OversizedImageFilesAreRefusedBeforeTheyAreRead) {
    std::string const path = vusk_video_test::temp_path("huge.png");
    std::vector<uint8_t> const head = vusk_video_test::read_file_bytes(img_seed("rgba.png"));
    ASSERT_GE(head.size(), 33u);
    vusk_video_test::write_temp("huge.png", head.data(), 33);  // signature and header chunk
    ASSERT_EQ(0, truncate(path.c_str(), int64_t{8192} * 4096 * 8 + 1));
    ImgPlanes p;
    int64_t const start = MonotonicTime();
    EXPECT_EQ("[ImageBug]Failed to load " + path + ": File too large", quarlo_test::error_text([&] {
                  loadImage(nullptr, path.c_str(), p.w, p.h, 64, 36, true, p.yuv, &p.alpha);
              }));
    EXPECT_LT(MonotonicTime() - start, 2000000);  // nothing was read
    EXPECT_EQ(nullptr, p.yuv);
    std::remove(path.c_str());
}
