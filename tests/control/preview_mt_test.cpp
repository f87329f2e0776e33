// The thumbnail preview driven by hand: pictures and PCM in through Consume,
// thumbnails and the page out through the embedded HTTP server, fetched with
// curl and read back with ffprobe; the level bars checked pixel by pixel.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "control/preview.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "preview_http.h"
#include "support/component_harness.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace {

class PreviewTest : public ::testing::Test {
protected:
    PreviewTest() : harness(&preview) {
        char dir[] = "/tmp/preview_test_XXXXXX";
        tmp = mkdtemp(dir) != nullptr ? dir : "/tmp";
        vi->mediaIndex = 0;
        vi->codecID = 0;
        vi->pixelFormat = AV_PIX_FMT_YUV420P;
        vi->pixelARNum = 1;
        vi->pixelARDen = 1;
        ai->mediaIndex = 1;
        ai->codecID = 0;
        ai->sampleFormat = AV_SAMPLE_FMT_S16;
        ai->sampleRate = 48000;
        preview.WebInit();
    }
    ~PreviewTest() override {
        harness.forwarded();
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

    // A grey picture whose raw bytes live in the record (no attached frame),
    // so the preview must keep the record alive after the message is gone.
    // short: fewer bytes than the picture needs.
    void feed_picture(int width, int height, bool short_bytes = false) {
        vi->width = width;
        vi->height = height;
        auto* m = new GraphMessage();
        m->vi = vi;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 0;
        size_t const luma = static_cast<size_t>(width) * height;
        std::vector<unsigned char> bytes(short_bytes ? luma : luma * 3 / 2, 128);
        m->frame->data = APData(bytes.data(), bytes.size());
        harness.deliver(m);
        harness.forwarded();  // the message and its record's last reference but ours go
    }
    // frames sample frames of one amplitude on every channel.
    void feed_audio(int channels, int16_t amplitude, int frames = 1024) {
        ai->channels = channels;
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        std::vector<int16_t> samples(static_cast<size_t>(frames) * channels, amplitude);
        m->frame->data = APData(samples.data(), samples.size() * sizeof(int16_t));
        harness.deliver(m);
        harness.forwarded();
    }

    // An RGB24 picture with tight rows, filled with one byte value.
    static quarlo::AvFrm rgb(int width, int height) {
        quarlo::AvFrm f;
        EXPECT_GE(f.alloc_video_buffers(AV_PIX_FMT_RGB24, width, height, 1), 0);
        for (int y = 0; y < height; ++y) std::memset(f.data[0] + y * f.linesize[0], 0x11, width * 3);
        return f;
    }
    // Rows from the bottom that hold the bar colour at pixel x.
    static int bar_height(quarlo::AvFrm const& f, int x) {
        int n = 0;
        for (int y = f.height - 1; y >= 0; --y) {
            unsigned char const* p = f.data[0] + y * f.linesize[0] + x * 3;
            if (p[0] != 0x8B || p[1] != 0xCD || p[2] != 0xAB) break;
            ++n;
        }
        return n;
    }

    // Width and height of the first stream of a picture file, by ffprobe.
    static std::pair<int, int> probe_size(std::string const& path) {
        mgtest::Run const r = mgtest::run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                          "-of csv=p=0 '" + path + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.rfind("mjpeg,", 0), 0u) << r.out;
        int w = 0, h = 0;
        std::sscanf(r.out.c_str(), "mjpeg,%d,%d", &w, &h);
        return {w, h};
    }

    Preview preview;
    harnesstest::ComponentHarness harness;
    std::shared_ptr<APVideoCodecInfo> vi = std::make_shared<APVideoCodecInfo>();
    std::shared_ptr<APAudioCodecInfo> ai = std::make_shared<APAudioCodecInfo>();
    std::string tmp;
};

TEST_F(PreviewTest, ThumbnailsKeepTheAspectWithinClampedSides) {
    previewtest::HandlerServer server(&preview);
    ASSERT_TRUE(server.ok());
    std::string const out = tmp + "/thumb.jpg";

    // Before any picture there is nothing to show.
    previewtest::Reply none = previewtest::fetch(server.url("/preview/genthumb"), out);
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("Not found"), std::string::npos) << none.body;

    feed_picture(1920, 1080);
    struct Case {
        char const* query;
        int max_w, max_h;
    } const cases[] = {
        {"?w=320&h=180", 320, 180},
        {"?w=100000&h=-1", 4096, 16},  // clamped, not allocated as asked
        {"?w=40&h=4", 40, 16},       // raised to the smallest side
    };
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) transfers.push_back({server.url(std::string("/preview/genthumb") + c.query)});
    transfers.push_back({server.url("/preview/genthumb?w=big")});
    std::vector<previewtest::Reply> const replies = previewtest::fetch_each(transfers, out);
    ASSERT_EQ(replies.size(), transfers.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        auto const& r = replies[i];
        SCOPED_TRACE(c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.content_type, "image/jpeg");
        EXPECT_NE(r.headers.find("Cache-Control: no-cache, no-store"), std::string::npos) << r.headers;
        // Only an origin of the interface's allow-list may read it.
        EXPECT_EQ(r.headers.find("Access-Control-Allow-Origin"), std::string::npos) << r.headers;
        auto const [w, h] = probe_size(i == 0 ? out : out + "." + std::to_string(i));
        EXPECT_GT(w, 0);
        EXPECT_LE(w, c.max_w);
        EXPECT_LE(h, c.max_h);
        // 16:9 within the rounding of even sides.
        EXPECT_NEAR(static_cast<double>(w) / h, 16.0 / 9.0, 16.0 / 9.0 * 4.0 / h);
        if (c.max_w == 320) {
            EXPECT_EQ(w, 320);
            EXPECT_EQ(h, 180);
        }
    }

    EXPECT_EQ(replies.back().status, 400);  // w=big
}

TEST_F(PreviewTest, BadPicturesAreSkipped) {
    previewtest::HandlerServer server(&preview);
    ASSERT_TRUE(server.ok());
    feed_picture(640, 360);
    {
        quarlo_test::LogCapture quiet(3);
        for (int i = 0; i < 3; ++i) feed_picture(640, 360, true);
    }
    // The last good picture is still shown.
    previewtest::Reply const r = previewtest::fetch(server.url("/preview/genthumb?w=320&h=180"), tmp + "/thumb.jpg");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/jpeg");
}

TEST_F(PreviewTest, PageAndUnknownPaths) {
    previewtest::HandlerServer server(&preview);
    ASSERT_TRUE(server.ok());
    std::string const out = tmp + "/page";
    previewtest::Reply page = previewtest::fetch(server.url("/preview/mediolet"), out);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_NE(page.body.find("<title>Mediolet Preview</title>"), std::string::npos);
    EXPECT_NE(page.body.find("/preview/genthumb?w=512&h=512"), std::string::npos);
    // Every script comes from this server, none from outside.
    EXPECT_EQ(page.body.find("://"), std::string::npos) << page.body;

    previewtest::Reply other = previewtest::fetch(server.url("/preview/other"), out);
    EXPECT_EQ(other.status, 404);
    EXPECT_NE(other.body.find("Not found"), std::string::npos);

    // No page of another origin reads the preview, unless the interface
    // allowed that origin; then exactly that one.
    EXPECT_EQ(page.headers.find("Access-Control-Allow-Origin"), std::string::npos) << page.headers;
    previewtest::HandlerServer allowed(&preview, "Access-Control-Allow-Origin: https://ops.example\r\nVary: Origin\r\n");
    ASSERT_TRUE(allowed.ok());
    page = previewtest::fetch(allowed.url("/preview/mediolet"), out);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Access-Control-Allow-Origin: https://ops.example\r\n"), std::string::npos)
        << page.headers;
    EXPECT_EQ(page.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << page.headers;
}

// Where node finds the global npm packages; empty when node, chromium or
// playwright-core is missing.
std::string preview_node_modules() {
    if (access("/usr/bin/chromium", X_OK) != 0) return "";
    // npm's usual global folders first: asking npm starts node twice.
    for (char const* folder : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"}) {
        if (access((std::string(folder) + "/playwright-core/package.json").c_str(), R_OK) == 0) return folder;
    }
    mgtest::Run r = mgtest::run_args({"npm", "root", "-g"});
    std::string root = r.status == 0 ? r.out : "";
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
    if (root.empty() || access((root + "/playwright-core/package.json").c_str(), R_OK) != 0) return "";
    return root;
}

TEST_F(PreviewTest, PageKeepsRefreshingInABrowser) {
    std::string const modules = preview_node_modules();
    if (modules.empty()) VUSK_MISSING_PEER() << "chromium and node with the npm package playwright-core are needed";
    previewtest::HandlerServer server(&preview);
    ASSERT_TRUE(server.ok());
    feed_picture(640, 360);
    mgtest::Run const r = mgtest::run("NODE_PATH='" + modules + "' node '" + std::string(VUSK_TEST_DATA_DIR) +
                                      "/control/preview_page.js' '" + server.url("/preview/mediolet") + "'");
    int thumbs = 0, width = 0, outside = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "thumbs %d width %d outside %d", &thumbs, &width, &outside), 3) << r.out;
    EXPECT_GE(thumbs, 3);  // the first picture and two refreshes
    EXPECT_EQ(width, 512);
    EXPECT_EQ(outside, 0);
}

TEST_F(PreviewTest, LevelBarsShowTheAudioSinceTheLastThumbnail) {
    // Full scale fills half the picture; -48 dB (amplitude 130) a quarter.
    struct Case {
        char const* name;
        int channels;
        int16_t amplitude;
        int width;
        std::vector<std::pair<int, int>> bars;  // pixel x, expected height
    } const cases[] = {
        {"two channels, full scale", 2, 32767, 320, {{20, 90}, {40, 90}, {60, 0}}},
        {"two channels at -48 dB", 2, 130, 320, {{20, 45}, {40, 45}}},
        {"silence", 2, 0, 320, {{20, 0}, {40, 0}}},
        {"twelve channels do not fit 320", 12, 32767, 320, {{20, 0}, {40, 0}}},
        {"8-byte bars below 240", 1, 32767, 200, {{12, 90}, {13, 90}, {14, 0}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        feed_audio(c.channels, c.amplitude);
        quarlo::AvFrm f = rgb(c.width, 180);
        EXPECT_TRUE(preview.MakeThumbWithVolume(&f));
        for (auto const& [x, height] : c.bars) EXPECT_EQ(bar_height(f, x), height) << "x=" << x;
        // 16 bytes per bar at 320: pixels 20 to 24 and a third of 25.
        if (c.width == 320 && c.amplitude == 32767 && c.channels == 2) {
            EXPECT_EQ(bar_height(f, 24), 90);
            EXPECT_EQ(bar_height(f, 25), 0);
        }
        // The next thumbnail starts a new period: nothing received, no bars.
        quarlo::AvFrm again = rgb(c.width, 180);
        preview.MakeThumbWithVolume(&again);
        EXPECT_EQ(bar_height(again, c.width / 16), 0);
    }
}

TEST_F(PreviewTest, BarsStayInsideTheirRowsAndSixteenChannels) {
    // At widths that are multiples of 16 the sixteenth bar would start at
    // the end of the row (and run into the next one); a seventeenth channel
    // has no bar.
    for (auto const& [channels, width] : {std::pair{16, 448}, std::pair{17, 480}}) {
        SCOPED_TRACE(channels);
        feed_audio(channels, 32767);
        quarlo::AvFrm f = rgb(width, 64);
        ASSERT_EQ(f.linesize[0], width * 3);
        preview.MakeThumbWithVolume(&f);
        EXPECT_EQ(bar_height(f, width / 16), 32);
        EXPECT_EQ(bar_height(f, 15 * (width / 16)), 32);
        // The first pixels of each row are left alone.
        for (int y = 0; y < 64; ++y) EXPECT_EQ(f.data[0][y * f.linesize[0]], 0x11) << "row " << y;
    }
}

TEST_F(PreviewTest, NonRgbPictureIsRefused) {
    quarlo::AvFrm f;
    ASSERT_GE(f.alloc_video_buffers(AV_PIX_FMT_YUV420P, 64, 64, 1), 0);
    try {
        preview.MakeThumbWithVolume(&f);
        FAIL() << "no Error";
    } catch (Error* e) {
        delete e;
    }
}

}  // namespace
