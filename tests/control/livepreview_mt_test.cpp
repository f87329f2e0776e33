// The live preview driven by hand: raw pictures and PCM in, WebSocket
// viewers on the embedded HTTP server out; the pictures are read back with
// ffprobe.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "control/livepreview.h"
#include "livepreview_test_support.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "support/component_harness.h"
#include "ws_test_support.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kPreviewRate = 48000;

class LivePreviewTest : public ::testing::Test {
protected:
    LivePreviewTest()
        : harness(&preview), http([this](WebRequest& r) { return preview.HandleRequest(r); }) {
        lptest::describe(*vi, *ai, 1920, 1080);
    }
    ~LivePreviewTest() override { harness.forwarded(); }

    GraphMessage* video(int64_t pts, int64_t timecode = -1) { return lptest::video(vi, ai, pts, timecode); }
    GraphMessage* audio(int64_t pts, int16_t amplitude) { return lptest::audio(ai, pts, amplitude); }

    // Feeds frames one preview interval apart until the viewer receives a
    // picture (a frame meeting a busy worker is dropped, as in a live graph).
    // With timecodes, every frame fed carries the next one from 90000.
    wstest::RawClient::Frame feed_until_picture(wstest::RawClient& viewer, bool timecodes = false) {
        for (int i = 0; i < 100; ++i) {
            harness.deliver(video(next_pts, timecodes ? 90000 + fed++ : -1));
            next_pts += kPreviewRate / 15;
            auto f = viewer.next(50);
            if (f.opcode >= 0) return f;
        }
        return {};
    }

    std::string upgrade_request(char const* path) {
        // Appended in place: GCC 12 misreads the temporaries of a chain of +.
        std::string request = "GET ";
        request += path;
        request +=
            " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        return request;
    }

    std::shared_ptr<APVideoCodecInfo> vi = std::make_shared<APVideoCodecInfo>();
    std::shared_ptr<APAudioCodecInfo> ai = std::make_shared<APAudioCodecInfo>();
    LivePreview preview;
    harnesstest::ComponentHarness harness;
    wstest::RequestServer http;
    int64_t next_pts = 0;
    int64_t fed = 0;
};

std::string livepreview_hex(std::string const& bytes, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n && i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return out;
}

}  // namespace

TEST_F(LivePreviewTest, ViewersGetTheHeaderAndMpeg1PicturesWithLevels) {
    // Nothing to watch before the first picture.
    std::string const early = mgtest::exchange(http.port(), upgrade_request("/livepreview"));
    EXPECT_EQ(mgtest::status_line(early), "HTTP/1.1 404 X");
    EXPECT_NE(early.find("Not ready"), std::string::npos);

    harness.deliver(video(next_pts));
    next_pts += kPreviewRate / 15;
    wstest::RawClient viewer(http.port(), "/livepreview");
    ASSERT_TRUE(viewer.ok()) << viewer.head;
    auto const header = viewer.next();
    EXPECT_EQ(header.opcode, 2);
    EXPECT_EQ(livepreview_hex(header.payload, 20), "00 00 6A 73 6D 70 01 40 00 B4 ");

    viewer.send(wstest::client_frame(WebSocketOpCode::kText, "ping?"));
    auto const echo = viewer.next();
    EXPECT_EQ(echo.opcode, 1);
    EXPECT_EQ(echo.payload, "livepreview");

    // Half scale: mean 16384 of 32767 is -6.0 dB, (96 - 6) / 96 = 94 %.
    harness.deliver(audio(next_pts, 16384));
    std::string stream;
    int64_t last_timecode = 89999;
    for (int i = 0; i < 12; ++i) {
        auto const picture = feed_until_picture(viewer, true);
        ASSERT_EQ(picture.opcode, 2) << "picture " << i;
        ASSERT_GT(picture.payload.size(), 34u);
        EXPECT_EQ(livepreview_hex(picture.payload, 2), "00 20 ");
        // The timecode of the picture's own frame (on a slow machine a
        // picture may come in while the next frame is already fed).
        int64_t timecode = 0;
        std::memcpy(&timecode, picture.payload.data() + 2, 8);
        EXPECT_GT(timecode, last_timecode);
        EXPECT_LT(timecode, 90000 + fed);
        last_timecode = timecode;
        EXPECT_EQ(static_cast<int>(picture.payload[10]), 2);
        if (i > 0) {
            EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(picture.payload[11])), 94);
            EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(picture.payload[12])), 94);
        }
        stream += picture.payload.substr(34);
    }
    char path[] = "/tmp/livepreview_XXXXXX";
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(fd);
    auto const probe = mgtest::run(std::string("ffprobe -v error -f mpegvideo -show_entries "
                                               "stream=codec_name,width,height,r_frame_rate -of csv=p=0 ") + path);
    unlink(path);
    EXPECT_EQ(probe.out, "mpeg1video,320,180,15/1\n");
    // Every message went on down the graph.
    EXPECT_GT(harness.forwarded().size(), 13u);
}

TEST_F(LivePreviewTest, TheEleventhViewerIsTurnedAway) {
    harness.deliver(video(0));
    std::vector<std::unique_ptr<wstest::RawClient>> viewers;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<wstest::RawClient>(http.port(), "/livepreview/x"));
        ASSERT_TRUE(viewers.back()->ok()) << i;
    }
    std::string const refused = mgtest::exchange(http.port(), upgrade_request("/livepreview"));
    EXPECT_EQ(mgtest::status_line(refused), "HTTP/1.1 503 X");
    EXPECT_NE(refused.find("Too many viewers"), std::string::npos);
    // Not an upgrade, or not for the preview.
    std::string const plain = mgtest::exchange(http.port(), "GET /livepreview HTTP/1.1\r\n\r\n");
    EXPECT_EQ(mgtest::status_line(plain), "HTTP/1.1 404 X");
    EXPECT_NE(plain.find("Invalid WebSocket request"), std::string::npos);
    // A viewer leaving makes room.
    viewers.pop_back();
    bool room = false;
    for (int i = 0; i < 200 && !room; ++i) {
        room = preview.Viewers() < 10;
        if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(room);
    wstest::RawClient again(http.port(), "/livepreview");
    EXPECT_TRUE(again.ok()) << again.head;
}

TEST_F(LivePreviewTest, ReconfigureChecksItsNumbersAndRestarts) {
    harness.deliver(video(next_pts));
    next_pts += kPreviewRate / 15;
    wstest::RawClient viewer(http.port(), "/livepreview");
    ASSERT_TRUE(viewer.ok());
    EXPECT_EQ(viewer.next().opcode, 2);
    struct Case {
        char const* query;
        char const* status;
    } const refused[] = {
        {"fps=0", "HTTP/1.1 400 X"},          {"fps=61", "HTTP/1.1 400 X"},
        {"width=100000", "HTTP/1.1 400 X"},   {"height=15", "HTTP/1.1 400 X"},
        {"width=321", "HTTP/1.1 400 X"},      {"fps=abc", "HTTP/1.1 400 X"},
    };
    for (auto const& k : refused) {
        std::string const reply =
            mgtest::exchange(http.port(), std::string("GET /livepreview/reconfigure?") + k.query + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(mgtest::status_line(reply), k.status) << k.query;
    }
    // Refusals changed nothing: the viewer still gets pictures, the graph runs on.
    EXPECT_EQ(feed_until_picture(viewer).opcode, 2);
    harness.forwarded();

    std::string const reply =
        mgtest::exchange(http.port(), "GET /livepreview/reconfigure?fps=30&width=640&height=360 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 200 X");
    EXPECT_NE(reply.find("\"fps\" : 30"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"error\" : 0"), std::string::npos) << reply;
    wstest::RawClient::Frame closing;
    do {
        closing = viewer.next();
    } while (closing.opcode == 2);
    EXPECT_EQ(closing.opcode, 8);
    EXPECT_EQ(closing.close_reason(), "Live preview resetting...");

    // The next picture sets the preview up again with the new numbers.
    harness.deliver(video(next_pts));
    wstest::RawClient second(http.port(), "/livepreview");
    ASSERT_TRUE(second.ok()) << second.head;
    EXPECT_EQ(livepreview_hex(second.next().payload, 10), "00 00 6A 73 6D 70 02 80 01 68 ");
}

TEST_F(LivePreviewTest, SixteenChannelsOrAFailedEncoderLeaveThePreviewOff) {
    quarlo_test::LogCapture log(3);
    ai->channels = 16;
    harness.deliver(video(0));
    EXPECT_EQ(mgtest::status_line(mgtest::exchange(http.port(), upgrade_request("/livepreview"))),
              "HTTP/1.1 404 X");
    // A picture too small for the encoder: the preview turns off, the graph goes on.
    ai->channels = 2;
    vi->width = 8;
    vi->height = 8;
    harness.deliver(video(48000));
    EXPECT_TRUE(log.logged("too small to preview"));
    EXPECT_EQ(mgtest::status_line(mgtest::exchange(http.port(), upgrade_request("/livepreview"))),
              "HTTP/1.1 404 X");
    EXPECT_EQ(harness.forwarded().size(), 2u);
}
