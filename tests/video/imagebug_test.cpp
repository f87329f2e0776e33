// Image overlays: stacking order and recomputation on removal, exact
// reproduction at alpha 255 and none at alpha 0, time windows, negative
// starts, listing, live bugs before and after the first picture, 10-bit and
// raw-byte pictures, a change of frame size, the errors, and the PSNR against
// ffmpeg's overlay filter.
#include "video/imagebug.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/mem.h"
#include "support/test_support.h"
#include "video/image_test_support.h"
#include "video/imageutils.h"

using vusk_image_test::flat_picture;

namespace {

// Drives ImageBug on the test's own thread: bugs go in through SetJSON, SetStr or AddImageBug, one
// flat picture at a time goes through Consume, and the result is taken from a queue. The packed
// planes that come out are compared with what loadImage makes of the same image, or with plain
// grey where nothing may be drawn. Picture times count 1/48000 s, while the start and duration of
// a bug count milliseconds, so the tests convert between them by 48.
std::string ibug_image(char const* name) { return std::string(VUSK_TEST_DATA_DIR) + "/video/images/" + name; }

// The planes loadImage makes of the image at w x h.
std::vector<uint8_t> ibug_expected(char const* name, int w, int h) {
    std::vector<uint8_t> const bytes = vusk_video_test::read_file_bytes(ibug_image(name));
    auto buf = std::make_shared<Buffer>(bytes.size());
    std::memcpy(buf->data, bytes.data(), bytes.size());
    // loadImage allocates both buffers, and the caller releases them with QuarloFree once the
    // planes are copied.
    uint8_t* yuv = nullptr;
    uint8_t* alpha = nullptr;
    int ow = 0;
    int oh = 0;
    EXPECT_TRUE(loadImage(buf, nullptr, ow, oh, w, h, true, yuv, &alpha));
    // Luma and two quarter-size chroma planes lie back to back: 64 x 36 gives 2304 + 576 + 576 =
    // 3456 bytes.
    std::vector<uint8_t> out(yuv, yuv + w * h * 3 / 2);
    QuarloFree(yuv);
    QuarloFree(alpha);
    return out;
}

// Both times are in milliseconds, and a duration of 0 means the bug has no end.
Json::Value ibug_json(char const* id, long long start, long long duration, char const* image) {
    Json::Value v;
    v["id"] = id;
    v["start"] = static_cast<Json::Int64>(start);
    v["duration"] = static_cast<Json::Int64>(duration);
    v["imageData"] = vusk_image_test::base64_of_file(ibug_image(image));
    return v;
}

// Answers the source's length, as the file graph's source does.
class IbugDuration : public QuarloComponent {
public:
    IbugDuration() : QuarloComponent("source") {}
    // The length is in seconds; a negative start is counted back from these 60 s.
    bool QueryDouble(char const* key, double& out) override {
        if (std::string(key) != "duration") return false;
        out = 60.0;
        return true;
    }
};

// The queue is declared before the component that points at it, so it is built first and destroyed
// last. The destructor releases the messages a test left behind.
struct IbugRig {
    IbugRig() : out(-1) { c.outQ = &out; }
    ~IbugRig() {
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) m->Decref();
    }
    // The planes of the picture that comes out for a flat grey input.
    std::vector<uint8_t> run(int64_t pts, int w = 64, int h = 36) {
        // Consume has already queued the picture when it returns, so Get finds it without another
        // thread. An error raised by Consume leaves run before the queue is read, which the tests
        // of bad bugs rely on.
        c.Consume(flat_picture(AV_PIX_FMT_YUV420P, w, h, pts, 100, 110, 140));
        auto* m = static_cast<GraphMessage*>(out.Get(-1));
        std::vector<uint8_t> planes = vusk_image_test::packed_planes(*m->frame->avfrm);
        m->Decref();
        return planes;
    }
    std::vector<std::string> ids() {
        Json::Value list;
        EXPECT_TRUE(c.QueryJSON("listbugs", list));
        std::vector<std::string> out;
        for (auto const& b : list) out.push_back(b["id"].asString());
        return out;
    }
    Queue out;
    ImageBug c;
};

// The planes of the flat 64 x 36 input of run, untouched: 2304 samples of 100, then 576 each of
// 110 and 140. The values must match those in run.
std::vector<uint8_t> ibug_grey() {
    std::vector<uint8_t> g(64 * 36, 100);
    g.insert(g.end(), 32 * 18, 110);
    g.insert(g.end(), 32 * 18, 140);
    return g;
}

class ImageBugTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(ImageBugTest, LaterBugsAreOnTopAndRemovalRecomputesTheBlend) {
    std::vector<uint8_t> const red = ibug_expected("red_64x36.png", 64, 36);
    std::vector<uint8_t> const blue = ibug_expected("blue_64x36.png", 64, 36);
    IbugRig rig;
    rig.c.SetJSON("bug", ibug_json("a", 0, 0, "red_64x36.png"));
    rig.c.SetJSON("bug", ibug_json("b", 0, 0, "blue_64x36.png"));
    rig.c.SetJSON("bug", ibug_json("clear", 0, 0, "clear_64x36.png"));
    EXPECT_EQ(blue, rig.run(0));  // alpha 255 reproduces the top image exactly
    // Drops the lines logged so far, so that the messages expected below come from the removal.
    clear();
    // The red bug lies hidden under the blue one, so removing it changes no pixel; the log is what
    // shows that the blend was made anew.
    rig.c.SetStr("removebug", "a");
    EXPECT_EQ(blue, rig.run(1600));
    EXPECT_TRUE(logged("[ImageBug]Deleting bug a"));
    EXPECT_TRUE(logged("[ImageBug]Recalculating blend"));
    // Only the transparent bug is left, so a trace of red or blue would mean the old blend was
    // still in use.
    rig.c.SetStr("removebug", "b");
    EXPECT_EQ(ibug_grey(), rig.run(3200));  // alpha 0 leaves the video as it was
    EXPECT_EQ(std::vector<std::string>{"clear"}, rig.ids());
    rig.c.SetStr("removebug", "clear");
    EXPECT_EQ(ibug_grey(), rig.run(4800));
    EXPECT_EQ(0, rig.c.bug_count());
}

TEST_F(ImageBugTest, BugsShowInsideTheirWindowsOnly) {
    std::vector<uint8_t> const red = ibug_expected("red_64x36.png", 64, 36);
    IbugRig rig;
    rig.c.SetJSON("bug", ibug_json("w", 1000, 500, "red_64x36.png"));
    rig.c.SetJSON("bug", ibug_json("forever", 2000, 0, "red_64x36.png"));
    // Bug w covers 1000 to 1500 ms, which is pts 48000 up to but not including 72000: 57600 (1200
    // ms) is drawn and 72000 is not. The second bug starts at 2000 ms, pts 96000, and still shows
    // an hour later.
    struct Step {
        int64_t pts;
        bool drawn;
    } const steps[] = {{24000, false}, {57600, true}, {72000, false}, {96000, true}, {48000 * 3600, true}};
    for (auto const& s : steps) EXPECT_EQ(s.drawn ? red : ibug_grey(), rig.run(s.pts)) << s.pts;
    EXPECT_TRUE(logged("[ImageBug]Ending bug w"));
    // A bug whose window has passed leaves the list as well as the picture.
    EXPECT_EQ(std::vector<std::string>{"forever"}, rig.ids());
}

TEST_F(ImageBugTest, NegativeStartsCountFromTheEndOfTheSource) {
    quarlo::GenericGraph g("file");
    g.AddComponent(new IbugDuration());
    IbugRig rig;
    // The component asks this graph for the source's length but is not added to it. The graph is
    // declared before the rig and so outlives it.
    rig.c.graph = &g;
    // With a source of 60000 ms, -10000 becomes 50000. -90000 would land at -30000, before the
    // beginning, and is held at 0.
    for (long long start : {-10000LL, -90000LL}) {
        Json::Value v;
        v["start"] = static_cast<Json::Int64>(start);
        v["duration"] = 1000;
        v["filename"] = ibug_image("red_64x36.png");
        rig.c.SetJSON("bug", v);
    }
    rig.run(0);
    Json::Value list;
    ASSERT_TRUE(rig.c.QueryJSON("listbugs", list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(ibug_image("red_64x36.png"), list[0]["id"].asString());  // a file bug's id is its name
    EXPECT_EQ(50000, list[0]["start"].asInt64());
    EXPECT_EQ(0, list[1]["start"].asInt64());
    EXPECT_EQ(1000, list[1]["duration"].asInt64());
}

TEST_F(ImageBugTest, LiveBugsWaitForTheFirstPicture) {
    IbugRig rig;
    Json::Value list;
    ASSERT_TRUE(rig.c.QueryJSON("listbugs", list));
    EXPECT_TRUE(list.isArray());
    EXPECT_EQ(0u, list.size());
    EXPECT_FALSE(rig.c.QueryJSON("other", list));
    std::string const data = vusk_image_test::base64_of_file(ibug_image("red_64x36.png"));
    // No picture has given a size to load the image at, so the call returns false and the picture
    // that follows stays grey.
    EXPECT_FALSE(rig.c.AddImageBug("live", quarlo::Time(0, 48000), quarlo::Time(0, 1000), data.c_str()));
    EXPECT_TRUE(logged("[ImageBug]Delaying loading image since width height are 0x0"));
    EXPECT_EQ(ibug_grey(), rig.run(0));
    // The size is known now, so the same id is accepted and drawn on the next picture. Time(2500,
    // 1000) is 2500 ms, the duration the list reports below.
    EXPECT_TRUE(rig.c.AddImageBug("live", quarlo::Time(0, 48000), quarlo::Time(2500, 1000), data.c_str()));
    // Unusable image data makes a live add return false instead of raising an error, and leaves no
    // entry in the list.
    EXPECT_FALSE(rig.c.AddImageBug("bad", quarlo::Time(0, 48000), quarlo::Time(0, 1000), "!"));
    EXPECT_EQ(ibug_expected("red_64x36.png", 64, 36), rig.run(1600));
    ASSERT_TRUE(rig.c.QueryJSON("listbugs", list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(2500, list[0]["duration"].asInt64());
}

TEST_F(ImageBugTest, TenBitAndRawPicturesAndNewFrameSizes) {
    std::vector<uint8_t> const red = ibug_expected("red_64x36.png", 64, 36);
    IbugRig rig;
    rig.c.SetJSON("bug", ibug_json("a", 0, 0, "red_64x36.png"));
    // 10 bits: the same overlay, shifted left by 2.
    rig.c.Consume(flat_picture(AV_PIX_FMT_YUV420P10LE, 64, 36, 0, 400, 440, 560));
    auto* m = static_cast<GraphMessage*>(rig.out.Get(-1));
    AVFrame const& f = *m->frame->avfrm;
    // The input values 400, 440 and 560 are the usual grey times 4. The image is one flat colour,
    // so the first sample of each expected plane stands for any position, such as the last chroma
    // sample at 31, 17.
    EXPECT_EQ(red[0] << 2u, vusk_clut_test::get(f, 0, 0, 0));
    EXPECT_EQ(red[64 * 36] << 2u, vusk_clut_test::get(f, 1, 5, 5));
    EXPECT_EQ(red[64 * 36 + 32 * 18] << 2u, vusk_clut_test::get(f, 2, 31, 17));
    m->Decref();
    // Raw picture bytes are drawn in place.
    auto* raw = new GraphMessage();
    // With no decoded frame set here, the picture's size comes from the video info alone, and the
    // data holds the three planes packed one after the other.
    raw->ai = graphtest::audio_info(1);
    raw->vi = graphtest::video_info(0);
    raw->vi->width = 64;
    raw->vi->height = 36;
    raw->frame = std::make_shared<APFrame>();
    std::vector<uint8_t> const grey = ibug_grey();
    raw->frame->data.assign(grey.data(), grey.size());
    rig.c.Consume(raw);
    m = static_cast<GraphMessage*>(rig.out.Get(-1));
    EXPECT_EQ(0, std::memcmp(red.data(), m->frame->data.bytes(), red.size()));
    m->Decref();
    // A new frame size reloads the image at that size, and back again.
    EXPECT_EQ(ibug_expected("red_64x36.png", 128, 72), rig.run(3200, 128, 72));
    EXPECT_EQ(red, rig.run(4800, 64, 36));
    // A picture larger than its description is passed undrawn.
    GraphMessage* big = flat_picture(AV_PIX_FMT_YUV420P, 96, 54, 6400, 100, 110, 140);
    // The planes stay 96 x 54 while the description says 64 x 36; the sample read below is the
    // last one of the larger luma plane.
    big->vi->width = 64;
    big->vi->height = 36;
    rig.c.Consume(big);
    m = static_cast<GraphMessage*>(rig.out.Get(-1));
    EXPECT_EQ(100u, vusk_clut_test::get(*m->frame->avfrm, 0, 95, 53));
    m->Decref();
    // Odd and oversized frames pass untouched.
    EXPECT_EQ(100, rig.run(8000, 66, 35)[0]);
    EXPECT_EQ(100, rig.run(9600, 1920, 1088)[0]);
}

// The fields are checked in the order start, duration, image source, so each step adds one field
// and meets the next error.
TEST_F(ImageBugTest, BadBugsRaiseClearErrors) {
    IbugRig rig;
    Json::Value v;
    EXPECT_NE(std::string::npos, quarlo_test::error_text([&] { rig.c.SetJSON("bug", v); }).find("needs a start time"));
    v["start"] = 0;
    EXPECT_NE(std::string::npos, quarlo_test::error_text([&] { rig.c.SetJSON("bug", v); }).find("needs a duration"));
    // A negative duration gets past SetJSON, which complains here only of the missing source. Once
    // a filename is given, the duration is refused when the first picture arrives.
    v["duration"] = -5;
    EXPECT_NE(std::string::npos,
              quarlo_test::error_text([&] { rig.c.SetJSON("bug", v); }).find("needs a filename or data"));
    rig.c.SetJSON("other", v);  // ignored
    EXPECT_EQ(0, rig.c.bug_count());
    {
        IbugRig file;
        v["filename"] = ibug_image("red_64x36.png");
        file.c.SetJSON("bug", v);
        EXPECT_EQ("Invalid bug duration", quarlo_test::error_text([&] { file.run(0); }));
    }
    {
        IbugRig garbage;
        Json::Value g = ibug_json("g", 0, 0, "red_64x36.png");
        g["imageData"] = "bm90IGFuIGltYWdlIGF0IGFsbCwganVzdCB0ZXh0";  // "not an image at all, just text"
        garbage.c.SetJSON("bug", g);
        // A result of 0 from find means the message begins with this text. SetJSON took the data
        // without complaint; the error comes with the first picture.
        EXPECT_EQ(0u, quarlo_test::error_text([&] { garbage.run(0); }).find("[ImageBug]Failed to load stream"));
    }
    {
        IbugRig small;
        small.c.SetJSON("bug", ibug_json("a", 0, 0, "red_64x36.png"));
        // The reverse of the oversized picture above: planes smaller than described raise an
        // error. 32 x 18 is 576 luma samples, where the described 64 x 36 needs 2304.
        GraphMessage* m = flat_picture(AV_PIX_FMT_YUV420P, 32, 18, 0, 100, 110, 140);
        m->vi->width = 64;
        m->vi->height = 36;
        EXPECT_EQ("[ImageBug]Chroma plane size mismatch 576 - 2304",
                  quarlo_test::error_text([&] { small.c.Consume(m); }));
    }
}

// The blend against ffmpeg's overlay of the same PNG (not bit-exact: the
// chroma alpha here comes from the last luma sample of each 2x2 block).
TEST_F(ImageBugTest, MatchesFfmpegsOverlayClosely) {
    IbugRig rig;
    rig.c.SetJSON("bug", ibug_json("logo", 0, 0, "logo_64x36.png"));
    std::vector<uint8_t> const ours = rig.run(0);
    std::vector<uint8_t> const grey = ibug_grey();
    // The inputs are numbered in the order given to ffmpeg: 0 is our result, 1 the grey base and 2
    // the PNG. The filter lays 2 over 1 and measures 0 against that.
    std::string const base = vusk_video_test::write_temp("base.yuv", grey.data(), grey.size());
    std::string const mine = vusk_video_test::write_temp("ours.yuv", ours.data(), ours.size());
    // One run of the tool overlays the PNG on the grey base and compares.
    auto const psnrs = vusk_clut_test::ffmpeg_psnrs(
        vusk_clut_test::raw_input(mine, "yuv420p", 64, 36) + vusk_clut_test::raw_input(base, "yuv420p", 64, 36) +
            "-i " + ibug_image("logo_64x36.png") + " ",
        "[1:v][2:v]overlay=format=yuv420,format=yuv420p[theirs];[0:v][theirs]psnr@overlay");
    // The key is the instance name after the @ in the filter. Stopping here keeps the lookup below
    // from throwing when the tool gave no figure.
    ASSERT_EQ(1u, psnrs.count("overlay")) << "ffmpeg reported no PSNR";
    double const psnr = psnrs.at("overlay");
    RecordProperty("psnr_vs_ffmpeg_overlay", std::to_string(psnr));
    std::printf("PSNR against ffmpeg overlay: %.2f dB\n", psnr);
    // For 8-bit samples 30 dB is a mean squared error of about 65 (255 * 255 / 1000), or roughly 8
    // levels per sample.
    EXPECT_GT(psnr, 30.0);
    for (auto const& p : {base, mine}) std::remove(p.c_str());
}
