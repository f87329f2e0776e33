// Fades: the luma and chroma rule at the documented points (8 and 10 bits,
// limited and full range, raw bytes), windows counted from the end, ticks
// taken as given, "both" narrowing to one medium, audio gains clamped so the
// last fade-in frame cannot overshoot, ordering, and bad sessions.
#include "video/fade.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "video/image_test_support.h"

using vusk_image_test::flat_picture;

namespace {

// Start and duration are milliseconds unless the caller adds needsConvert = false, which makes
// them 48 kHz ticks. A negative start counts back from the end of the source.
Json::Value fade_json(long long start, long long duration, char const* direction, char const* component) {
    Json::Value v;
    v["start"] = static_cast<Json::Int64>(start);
    v["duration"] = static_cast<Json::Int64>(duration);
    v["direction"] = direction;
    v["component"] = component;
    return v;
}

// Answers the source's length (60 s), as the file graph's source does.
class FadeSourceLength : public QuarloComponent {
public:
    FadeSourceLength() : QuarloComponent("source") {}
    // The length is what turns a negative start into a position: 60 s with a start of -3000 gives
    // 57 s.
    bool QueryDouble(char const* key, double& out) override {
        if (std::string(key) != "duration") return false;
        out = 60.0;
        return true;
    }
};

// Interleaved stereo 16-bit audio of track 1, every sample v.
GraphMessage* fade_audio(int64_t pts, int frames, int16_t v) {
    GraphMessage* m = graphtest::frame_message(pts);
    // The duration counts sample pairs, one tick each at 48 kHz, not single samples.
    m->frame->dur = static_cast<uint64_t>(frames);
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2, v);
    // The assigned size is in bytes: 4 frames make 8 samples and 16 bytes.
    m->frame->data.assign(reinterpret_cast<unsigned char const*>(samples.data()), samples.size() * 2);
    return m;
}

struct FadeRig {
    FadeRig() : out(-1) { c.outQ = &out; }
    ~FadeRig() {
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) m->Decref();
    }
    GraphMessage* pass(GraphMessage* m) {
        // The fade works on the calling thread, so the message can be fetched right after. The
        // caller then owns it and has to Decref it.
        c.Consume(m);
        return static_cast<GraphMessage*>(out.Get(-1));
    }
    // Luma and chroma of a flat picture at pts after the fade.
    std::pair<uint32_t, uint32_t> picture(int64_t pts, AVPixelFormat fmt, uint32_t y, uint32_t uv,
                                          bool full = false) {
        GraphMessage* in = flat_picture(fmt, 64, 36, pts, y, uv, uv);
        if (full) in->frame->avfrm->color_range = AVCOL_RANGE_JPEG;
        GraphMessage* m = pass(in);
        // Reads the last luma sample and the last sample of the second chroma plane, so a fade
        // that stops short of the final row or column is noticed.
        auto r = std::make_pair(vusk_clut_test::get(*m->frame->avfrm, 0, 63, 35),
                                vusk_clut_test::get(*m->frame->avfrm, 2, 31, 17));
        m->Decref();
        return r;
    }
    std::vector<int16_t> audio(int64_t pts, int frames, int16_t v) {
        GraphMessage* m = pass(fade_audio(pts, frames, v));
        // The samples are copied out because the message is given up before the function returns.
        std::vector<int16_t> s(m->frame->data.size() / 2);
        std::memcpy(s.data(), m->frame->data.bytes(), m->frame->data.size());
        m->Decref();
        return s;
    }
    // Comes before the fade so that it outlives it, as c.outQ points here.
    Queue out;
    Fade c;
};

class FadeTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(FadeTest, FadesLumaAndChromaTowardBlack) {
    struct Case {
        int64_t pts;
        AVPixelFormat fmt;
        bool full;
        // These are whole container values. P010 keeps its 10 bits at the top of 16, so its inputs
        // and results are shifted by 6.
        uint32_t y, uv, outY, outUV;
    } const cases[] = {
        {48000, AV_PIX_FMT_YUV420P, false, 235, 200, 124, 163},  // x = 0.5
        {96000, AV_PIX_FMT_YUV420P, false, 235, 200, 234, 199},  // x = 1, the window's last tick
        {0, AV_PIX_FMT_YUV420P, false, 235, 200, 16, 128},       // x = 0
        {0, AV_PIX_FMT_YUV420P, true, 235, 200, 0, 128},         // full range: black is 0
        {96000, AV_PIX_FMT_YUV420P10LE, false, 940, 800, 939, 799},
        {0, AV_PIX_FMT_YUV420P10LE, false, 940, 800, 64, 512},
        {0, AV_PIX_FMT_P010LE, false, 940 << 6, 800 << 6, 64 << 6, 512 << 6},
        {96001, AV_PIX_FMT_YUV420P, false, 235, 200, 235, 200},  // after the window
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(k.fmt)) + " at " + std::to_string(k.pts));
        FadeRig rig;
        // 2000 ms are 96000 ticks, so x = pts / 96000. Luma moves between black and its own value,
        // chroma between 128 and its own. Halfway, 235 would be 125.5 and 200 would be 164; the
        // expected 124 and 163 lie just below. Even x = 1 gives 234, and only a picture past the
        // window keeps 235.
        rig.c.SetJSON("fade", fade_json(0, 2000, "in", "video"));
        rig.c.Init();
        auto const out = rig.picture(k.pts, k.fmt, k.y, k.uv, k.full);
        EXPECT_EQ(k.outY, out.first);
        EXPECT_EQ(k.outUV, out.second);
    }
    // A fade-out at its start leaves the picture (almost) as it was.
    FadeRig out;
    // The window runs from tick 48000 to 96000, so the two pictures below sit on its first and
    // last tick. Init is not called: the session is set up by the first picture.
    out.c.SetJSON("fade", fade_json(1000, 1000, "out", "both"));
    EXPECT_EQ(234u, out.picture(48000, AV_PIX_FMT_YUV420P, 235, 128).first);
    EXPECT_EQ(16u, out.picture(96000, AV_PIX_FMT_YUV420P, 235, 128).first);
}

TEST_F(FadeTest, RawPictureBytesAreFadedInPlace) {
    FadeRig rig;
    rig.c.SetJSON("fade", fade_json(0, 1000, "in", "video"));
    auto* m = new GraphMessage();
    m->ai = graphtest::audio_info(1);
    m->vi = graphtest::video_info(0);
    m->vi->width = 4;
    m->vi->height = 2;
    m->frame = std::make_shared<APFrame>();
    std::vector<uint8_t> const bytes = {235, 235, 235, 235, 235, 235, 235, 235, 200, 200, 200, 200};
    // A 4x2 picture in 4:2:0 has 8 luma bytes and 2 + 2 chroma bytes. There is no AVFrame here, so
    // the plane sizes can only come from the width and height in vi.
    m->frame->data.assign(bytes.data(), bytes.size());
    m = rig.pass(m);
    uint8_t const* p = m->frame->data.bytes();
    EXPECT_EQ(16, p[0]);
    // Byte 8 is the first chroma byte. It ends at neutral 128 rather than at 16, so the fade has
    // found where luma stops.
    EXPECT_EQ(128, p[8]);
    m->Decref();
}

TEST_F(FadeTest, SessionTimesBecomeTicks) {
    quarlo::GenericGraph g("file");
    g.AddComponent(new FadeSourceLength());
    FadeRig rig;
    rig.c.graph = &g;
    rig.c.SetJSON("fade", fade_json(-3000, 3000, "out", "audio"));
    Json::Value ticks = fade_json(5000, 480, "in", "video");
    // Marks the numbers as ticks, which must not be multiplied by 48 again.
    ticks["needsConvert"] = false;
    rig.c.SetJSON("fade", ticks);
    rig.c.SetJSON("fade", fade_json(1000, 10, "in", "video"));
    rig.c.Init();
    ASSERT_EQ(3u, rig.c.sessions().size());
    // The sessions are sorted by the numbers as given, whatever their unit, and those counted from
    // the end go last. The start is still in milliseconds here, as conversion waits until a
    // session is first in line.
    EXPECT_EQ(1000, rig.c.sessions()[0].start);
    EXPECT_EQ(5000, rig.c.sessions()[1].start);
    EXPECT_EQ(-3000, rig.c.sessions()[2].start);
    EXPECT_EQ(480, rig.c.sessions()[1].duration);
    EXPECT_TRUE(rig.c.sessions()[1].setUp);
    // Worked through one at a time: each set up when it reaches the front.
    rig.audio(0, 1024, 1000);
    // Audio at 0 lies before this window, yet it is enough to have the front session converted:
    // 1000 ms become 48000 ticks and 10 ms become 480.
    EXPECT_EQ(48000, rig.c.sessions()[0].start);
    EXPECT_EQ(480, rig.c.sessions()[0].duration);
    // The window's last tick is 48000 + 480 = 48480, so this picture is the first one past it.
    rig.pass(flat_picture(AV_PIX_FMT_YUV420P, 64, 36, 48481, 235, 128, 128))->Decref();  // ends it
    rig.pass(flat_picture(AV_PIX_FMT_YUV420P, 64, 36, 48481, 235, 128, 128))->Decref();  // ends the ticks one
    ASSERT_EQ(1u, rig.c.sessions().size());
    rig.audio(0, 1024, 1000);
    // Counted from the end: 60 s - 3 s = 57 s. The conversion needs the source's length, which is
    // asked through the graph.
    EXPECT_EQ(57 * 48000, rig.c.sessions()[0].start);
    EXPECT_EQ(3 * 48000, rig.c.sessions()[0].duration);
}

TEST_F(FadeTest, BothNarrowsToTheMediumStillInsideItsWindow) {
    FadeRig rig;
    rig.c.SetJSON("fade", fade_json(0, 1000, "in", "both"));
    rig.audio(0, 1024, 1000);
    rig.pass(flat_picture(AV_PIX_FMT_YUV420P, 64, 36, 48001, 235, 128, 128))->Decref();
    ASSERT_EQ(1u, rig.c.sessions().size());
    // Component 1 is audio: the picture at 48001 was past the window and finished the video half,
    // while audio had only reached 0.
    EXPECT_EQ(1, rig.c.sessions()[0].component);
    // Halfway through the 48000 ticks the gain is 0.5, so 1000 becomes 500: audio fades on after
    // video has finished.
    EXPECT_EQ(500, rig.audio(24000, 4, 1000)[0]);
    rig.audio(48001, 1024, 1000);
    EXPECT_TRUE(rig.c.sessions().empty());
    EXPECT_EQ(1000, rig.audio(96000, 4, 1000)[0]);  // nothing left to do
}

TEST_F(FadeTest, AudioGainsStayWithinZeroAndOne) {
    FadeRig rig;
    rig.c.SetJSON("fade", fade_json(0, 1000, "in", "audio"));
    // The last frame of the fade-in reaches past its end: gain above 1 is cut.
    for (int16_t v : {int16_t{32767}, int16_t{-32768}, int16_t{20000}}) {
        // The frame covers ticks 47000 to 49047, past the end at 48000. An uncut gain would reach
        // about 1.02 and push 32767 out of the 16-bit range. It starts inside the window, so the
        // session stays for the next value.
        std::vector<int16_t> const s = rig.audio(47000, 2048, v);
        for (int16_t x : s) EXPECT_LE(std::abs(x), std::abs(v));
        EXPECT_EQ(v, s.back());
    }
    std::vector<int16_t> const half = rig.audio(24000, 2, 20000);
    // Two frames of two channels. The second frame's gain is a trifle above 0.5, but its result
    // still comes out as 10000.
    EXPECT_EQ((std::vector<int16_t>{10000, 10000, 10000, 10000}), half);
}

TEST_F(FadeTest, BadSessionsRaiseClearErrors) {
    struct Case {
        char const* drop;
        char const* key;
        char const* value;
        char const* error;
    } const cases[] = {
        {"start", nullptr, nullptr, "Fade needs a start time"},
        {"duration", nullptr, nullptr, "Fade needs a duration"},
        {"direction", nullptr, nullptr, "Fade needs a direction"},
        {"component", nullptr, nullptr, "Fade needs a component"},
        {nullptr, "direction", "sideways", "Invalid fade direction. Should be \"in\" or \"out\"."},
        {nullptr, "component", "smell", "Invalid fade component. Should be \"audio\", \"video\", or \"both\"."},
    };
    for (auto const& k : cases) {
        Fade c;
        Json::Value v = fade_json(0, 1000, "in", "both");
        // Each case either removes one member or replaces one value in an otherwise valid session,
        // so the error can have only that cause.
        if (k.drop != nullptr) v.removeMember(k.drop);
        if (k.key != nullptr) v[k.key] = k.value;
        EXPECT_EQ(k.error, quarlo_test::error_text([&] { c.SetJSON("fade", v); }));
        EXPECT_TRUE(c.sessions().empty());
    }
    FadeRig rig;
    rig.c.SetJSON("fade", fade_json(0, 0, "in", "both"));
    // A zero duration in milliseconds is accepted by SetJSON and refused only when the first
    // message has the session converted.
    EXPECT_EQ("Invalid fade duration", quarlo_test::error_text([&] { rig.c.Consume(fade_audio(0, 4, 1)); }));
    // Milliseconds beyond 64 bits once multiplied by the rate are still
    // converted; those whose ticks the clock cannot count are refused.
    struct Big {
        long long start, duration;
        char const* error;
    } const bigs[] = {
        {1000000000000000LL, 1000000000000000LL, ""},
        {LLONG_MAX, 1000, "Invalid fade start"},
        {LLONG_MIN, 1000, "Invalid fade start"},
        {0, LLONG_MAX, "Invalid fade duration"},
    };
    for (auto const& k : bigs) {
        SCOPED_TRACE(std::to_string(k.start) + " " + std::to_string(k.duration));
        FadeRig big;
        big.c.SetJSON("fade", fade_json(k.start, k.duration, "in", "both"));
        // 10^15 ms times 48000 does not fit 64 bits, but the result in ticks, 48 * 10^15, does.
        // For LLONG_MAX and LLONG_MIN the ticks themselves do not fit.
        EXPECT_EQ(k.error, quarlo_test::error_text([&] { big.c.Consume(fade_audio(0, 4, 1)); }));
        if (*k.error == '\0') {
            EXPECT_EQ(48000000000000000LL, big.c.sessions()[0].start);
            EXPECT_EQ(48000000000000000LL, big.c.sessions()[0].duration);
        }
    }
    // Sessions given in ticks are checked as they are given.
    for (long long duration : {0LL, -5LL, LLONG_MAX}) {
        Fade c;
        Json::Value v = fade_json(0, duration, "in", "video");
        v["needsConvert"] = false;
        // Ticks need no later conversion, so SetJSON itself raises the error and the session is
        // not stored.
        EXPECT_EQ("Invalid fade duration", quarlo_test::error_text([&] { c.SetJSON("fade", v); })) << duration;
        EXPECT_TRUE(c.sessions().empty());
    }
    {
        Fade c;
        // The start fits 64 bits by itself, but the end of the window, start + 480, would not.
        Json::Value v = fade_json(LLONG_MAX, 480, "in", "video");
        v["needsConvert"] = false;
        EXPECT_EQ("Invalid fade start", quarlo_test::error_text([&] { c.SetJSON("fade", v); }));
    }
    // Compressed frames are never touched.
    FadeRig enc;
    enc.c.SetJSON("fade", fade_json(0, 1000, "in", "audio"));
    GraphMessage* aac = fade_audio(0, 4, 1000);
    aac->ai->codecID = 86018;
    GraphMessage* m = enc.pass(aac);
    // At pts 0 a fade-in would turn raw samples into 0, so an unchanged 1000 shows that the codec
    // id kept the data from being touched.
    EXPECT_EQ(1000, reinterpret_cast<int16_t const*>(m->frame->data.bytes())[0]);
    m->Decref();
}
