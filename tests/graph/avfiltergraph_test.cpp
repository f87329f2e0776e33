// The deinterlacing component, driven message by message on the test's own
// thread: what passes through, what goes through the chain, the field order
// by picture height, pts on the sample clock, meta carried over, the "fps"
// answer, and the flush when the picture size changes.
#include "graph/avfiltergraph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "graph/graphmessage.h"
#include "graph/message_hw_download.h"
#include "avfiltergraph_test_support.h"
#include "graph_test_support.h"
#include "media/aplofile.h"
#include "media/frame_convert.h"
#include "support/test_support.h"

using namespace avftest;

namespace {

// The component with an output queue of its own and no running graph.
class Deinterlacer : public ::testing::Test {
protected:
    // The component puts its results straight into this queue, so a test calls Consume() on its
    // own thread and then reads what came out with drain().
    Deinterlacer() : component("AVFilterGraphComponent") { component.outQ = &out; }
    // Messages still queued when a test ends, for instance after a failed ASSERT returned early,
    // are released here while the queue still exists.
    ~Deinterlacer() override {
        for (GraphMessage* m : drain()) m->Decref();
    }
    // Takes messages until Get() gives null. The reference held by the queue passes to the caller,
    // who must give it up through release() or Decref(). A second call without a Consume() or
    // Cleanup() in between finds nothing.
    std::vector<GraphMessage*> drain() {
        std::vector<GraphMessage*> v;
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) v.push_back(m);
        return v;
    }
    static void release(std::vector<GraphMessage*> const& v) {
        for (GraphMessage* m : v) m->Decref();
    }

    // Declared before the component so that it is built first and destroyed last: the component
    // holds a plain pointer to it in outQ.
    Queue out{-1};
    AVFilterGraphComponent component;
};

// Copies the picture with alignment 1, so row padding from linesize is left out and two pictures
// compare equal whatever their strides. A 32x16 yuv420p picture gives 512 + 128 + 128 = 768 bytes.
// The message must hold a decoded picture, since avfrm is dereferenced unchecked.
std::vector<uint8_t> pixels(GraphMessage const* m) {
    quarlo::AvFrm const& f = *m->frame->avfrm;
    std::vector<uint8_t> b(static_cast<size_t>(av_image_get_buffer_size(f.get_pix_fmt(), f.width, f.height, 1)));
    av_image_copy_to_buffer(b.data(), static_cast<int>(b.size()), f.data, f.linesize, f.get_pix_fmt(), f.width,
                            f.height, 1);
    return b;
}

}  // namespace

// Each of the four messages misses one thing that the component needs to treat it as its video:
// the right track, audio information or a frame.
TEST_F(Deinterlacer, OtherMessagesLeaveUnchangedAndInOrder) {
    Stream const s = stream(32, 16);
    GraphMessage* audio = graphtest::frame_message(100, kAudio);
    GraphMessage* other_track = video_message(s, 200, true, 1);
    // Everything else about this message is a normal picture, so the track index alone has to keep
    // it out of the chain.
    other_track->frame->mediaIndex = 5;
    GraphMessage* no_ai = video_message(s, 300, true, 1);
    no_ai->ai.reset();
    GraphMessage* no_frame = new GraphMessage();
    no_frame->vi = s.vi;
    no_frame->ai = s.ai;
    std::vector<GraphMessage*> const in = {audio, other_track, no_ai, no_frame};
    for (GraphMessage* m : in) component.Consume(m);
    // The vectors hold pointers, so this demands the very same message objects in the same order;
    // an equal copy would fail.
    EXPECT_EQ(drain(), in);
    release(in);

    // With "deinterlace" 2 video passes untouched too.
    component.SetInt("deinterlace", 2);
    GraphMessage* video = video_message(s, 400, true, 1);
    component.Consume(video);
    std::vector<GraphMessage*> const got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], video);
    // The payload was not even turned into a decoded picture on the way through.
    EXPECT_FALSE(video->frame->avfrm);
    release(got);
}

// A progressive picture still gets a decoded frame in a new message, but its pixels, pts and
// descriptions must match what went in, and the logged filter text must not contain yadif.
TEST_F(Deinterlacer, ProgressiveFramesGoThroughTheChainInNewMessages) {
    Stream const s = stream(32, 16);
    GraphMessage* m = video_message(s, 1600, false, 3);
    m->meta["k"] = "v";
    // Built from the same size and picture number as the message above, so it equals the payload
    // byte for byte.
    std::vector<uint8_t> const expected = raw_picture(32, 16, 3);
    // Must exist before Consume(), because the filter line is logged while the first picture sets
    // up the chain.
    quarlo_test::LogCapture log(0);
    component.Consume(m);  // the component releases it
    std::vector<GraphMessage*> const got = drain();
    ASSERT_EQ(got.size(), 1u);
    GraphMessage* o = got[0];
    ASSERT_TRUE(o->frame && o->frame->avfrm);
    EXPECT_EQ(o->frame->pts, 1600);
    EXPECT_EQ(o->frame->mediaIndex, kVideo);
    EXPECT_EQ(o->vi, s.vi) << "same format: the description is kept";
    EXPECT_EQ(o->ai, s.ai);
    EXPECT_EQ(o->GetMeta()["k"].asString(), "v");
    EXPECT_TRUE(o->frame->popref_->population_.is(quarlo::swframes()));
    EXPECT_EQ(o->frame->popref_->location(), "AVFilterGraphComponent");
    EXPECT_EQ(pixels(o), expected);
    // Both conditions must hold for one and the same line: the chain's input description is there
    // and yadif is not. The time base 1/48000 shows that pts are counted in audio samples.
    bool logged = false;
    for (auto const& line : log.lines()) {
        if (line.find("AVFilterGraphComponent filters: buffer=width=32:height=16:pix_fmt=yuv420p:time_base=1/48000") !=
                std::string::npos &&
            line.find("yadif") == std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
    release(got);
}

namespace {

// The pictures a plain chain gives for these frames and this filter text.
std::vector<std::vector<uint8_t>> reference(Stream const& s, int count, bool tff, char const* filters) {
    quarlo::VideoFilterChain chain;
    std::vector<std::vector<uint8_t>> out;
    quarlo::AvFrm pulled;
    AVRational tb{0, 1};
    // Takes every picture the chain has ready, which may be none while yadif waits for the next
    // frame. The time base filled in by pull() is not used.
    auto collect = [&] {
        while (chain.pull(&pulled, tb)) {
            std::vector<uint8_t> b(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, pulled.width,
                                                                                 pulled.height, 1)));
            av_image_copy_to_buffer(b.data(), static_cast<int>(b.size()), pulled.data, pulled.linesize,
                                    AV_PIX_FMT_YUV420P, pulled.width, pulled.height, 1);
            out.push_back(b);
        }
    };
    for (int i = 0; i < count; ++i) {
        quarlo::AvFrm f;
        EXPECT_GE(f.alloc_video_buffers(AV_PIX_FMT_YUV420P, s.vi->width, s.vi->height, 1), 0);
        std::vector<uint8_t> const b = raw_picture(s.vi->width, s.vi->height, i);
        // One copy fills all three planes. This relies on the buffer being allocated with
        // alignment 1, so that the planes follow each other without padding, just as in the packed
        // raw picture.
        std::memcpy(f.data[0], b.data(), b.size());
        f.pts = i * 1600;
        // With deint=interlaced, yadif works on frames carrying this flag and leaves others as
        // they are.
        f.interlaced_frame = 1;
        f.top_field_first = tff;
        quarlo::AvFrmSpecs target(f);
        target.guess_missing_specs();
        chain.setup(f, AVRational{1, 48000}, target, quarlo::VideoFilterChain::scale, filters);
        chain.push(&f);
        collect();
    }
    // A null frame marks the end of the stream. Without it the last picture would stay inside
    // yadif and the result would be one short.
    chain.push(nullptr);
    collect();
    return out;
}

}  // namespace

// A 32x16 picture takes 768 bytes, so payloads of 767, 1 and 0 bytes are tried, each as
// progressive and as interlaced. The same component takes all six, and the error text must name
// both sizes.
TEST_F(Deinterlacer, ShortOrEmptyPayloadsAreRefused) {
    Stream const s = stream(32, 16);
    size_t const full = raw_picture(32, 16, 1).size();
    quarlo_test::LogCapture log(3);
    for (size_t kept : {full - 1, size_t{1}, size_t{0}}) {
        SCOPED_TRACE(kept);
        for (bool interlaced : {false, true}) {
            GraphMessage* m = video_message(s, 100, interlaced, 1);
            m->frame->data.assign(raw_picture(32, 16, 1).data(), kept);
            std::string const what = quarlo_test::error_text([&] { component.Consume(m); });  // m released
            EXPECT_EQ(what, "AVFilterGraphComponent: expected buffer size " + std::to_string(full) + ", received " +
                                std::to_string(kept));
            EXPECT_TRUE(drain().empty()) << "nothing made of the short picture goes on";
        }
    }
}

// Pictures the chain cannot take (no size, a decoded picture of no format)
// fail the component; the message goes back like a short payload's, and the
// chain takes the next good picture.
TEST_F(Deinterlacer, RefusedPicturesAreReleased) {
    quarlo_test::LogCapture log(3);
    Stream const good = stream(32, 16);
    struct Case {
        char const* what;
        std::function<void(GraphMessage*)> spoil;
    } const cases[] = {
        {"no picture size", [](GraphMessage* m) { m->vi->width = 0; }},
        {"a decoded picture of no format", [](GraphMessage* m) { m->frame->avfrm = std::make_shared<quarlo::AvFrm>(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = stream(32, 16);
        // The case gets a description of its own, so setting its width to 0 cannot reach the one
        // in "good", which is used after the loop.
        s.vi = std::shared_ptr<APVideoCodecInfo>(good.vi->Copy());
        GraphMessage* m = video_message(s, 100, true, 1);
        c.spoil(m);
        // Makes the count 2 before Consume(). The component gives up its reference on failure,
        // leaving 1, and the message is still alive to be asked.
        m->Incref();  // the test's own look at the count
        std::string const what = quarlo_test::error_text([&] { component.Consume(m); });
        EXPECT_FALSE(what.empty());
        EXPECT_EQ(m->Refcount(), 1) << "the component kept its reference";
        m->Decref();
        EXPECT_TRUE(drain().empty());
    }
    // This component has just failed twice; a good picture must still come out of it.
    component.Consume(video_message(good, 200, false, 2));
    std::vector<GraphMessage*> const got = drain();
    EXPECT_EQ(got.size(), 1u);
    release(got);
}

// Order 0 means top field first and 1 bottom field first. With -1 the height decides: 480 lines
// give bottom first, 1080 give top first. The explicit cases use the opposite order for the same
// heights, so the height cannot be what decides them.
TEST_F(Deinterlacer, FieldOrderFollowsThePictureHeightUnlessSet) {
    struct Case {
        int height;
        int field_order;  // -1 auto
        bool expect_tff;
    };
    Case const cases[] = {{480, -1, false}, {1080, -1, true}, {480, 0, true}, {1080, 1, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " lines, order " + std::to_string(c.field_order));
        Stream const s = stream(16, c.height);
        AVFilterGraphComponent d("AVFilterGraphComponent");
        Queue q(-1);
        d.outQ = &q;
        d.SetInt("deinterlaceFieldOrder", c.field_order);
        constexpr int kFrames = 3;
        for (int i = 0; i < kFrames; ++i) d.Consume(video_message(s, i * 1600, true, i));
        // Pushes out the picture yadif still holds, so that three frames in give three pictures to
        // compare.
        d.Cleanup();
        std::vector<std::vector<uint8_t>> got;
        while (auto* m = static_cast<GraphMessage*>(q.Get(-1))) {
            got.push_back(pixels(m));
            m->Decref();
        }
        // Both references carry the same top-field-first flag on their frames; the parity in the
        // filter text overrides it and is the only difference between them.
        auto const tff = reference(s, kFrames, true, "yadif=mode=send_frame:parity=tff:deint=interlaced");
        auto const bff = reference(s, kFrames, true, "yadif=mode=send_frame:parity=bff:deint=interlaced");
        ASSERT_NE(tff, bff) << "the pictures must tell the two orders apart";
        EXPECT_EQ(got, c.expect_tff ? tff : bff);
    }
}

// Settings 0 and 1 give one picture per frame. Setting 3 gives one per field, the second half a
// frame later: with frames 1600 samples apart, 3200 yields 3200 and 4000, and the last frame at
// 4800 also yields 5600.
TEST_F(Deinterlacer, EveryFrameLeavesWithItsPtsOnTheSampleClock) {
    struct Case {
        int deinterlace;
        int rate;
        std::vector<int64_t> pts_in;
        std::vector<int64_t> pts_out;
    };
    Case const cases[] = {
        {1, 48000, {0, 1600, 3200, 4800}, {0, 1600, 3200, 4800}},
        {0, 44100, {0, 1470, 2940}, {0, 1470, 2940}},
        {3, 48000, {0, 1600, 3200, 4800}, {0, 800, 1600, 2400, 3200, 4000, 4800, 5600}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.deinterlace);
        Stream s = stream(32, 16);
        // The audio rate sets the clock: at 44100 a thirtieth of a second is 1470 samples, against
        // 1600 at 48000.
        s.ai = graphtest::audio_info(kAudio, c.rate);
        AVFilterGraphComponent d("AVFilterGraphComponent");
        Queue q(-1);
        d.outQ = &q;
        d.SetInt("deinterlace", c.deinterlace);
        for (size_t i = 0; i < c.pts_in.size(); ++i) {
            d.Consume(video_message(s, c.pts_in[i], true, static_cast<int>(i)));
        }
        d.Cleanup();
        std::vector<int64_t> pts;
        while (auto* m = static_cast<GraphMessage*>(q.Get(-1))) {
            pts.push_back(m->frame->pts);
            EXPECT_EQ(m->frame->dts, m->frame->pts);
            m->Decref();
        }
        EXPECT_EQ(pts, c.pts_out);
    }
}

// Two frames go in before one comes out, so the first output has to carry the meta of both. Nested
// objects are merged key by key ("n" ends with x and y), and for a plain value set twice the later
// one wins ("w" is "new").
TEST_F(Deinterlacer, FirstOutputCarriesTheMetaGatheredSinceTheLastOne) {
    Stream const s = stream(32, 16);
    GraphMessage* a = video_message(s, 0, true, 1);
    a->meta["a"] = 1;
    a->meta["n"]["x"] = 1;
    a->meta["w"] = "old";
    GraphMessage* b = video_message(s, 1600, true, 2);
    b->meta["b"] = 2;
    b->meta["n"]["y"] = 2;
    b->meta["w"] = "new";
    component.Consume(a);
    EXPECT_TRUE(drain().empty()) << "yadif holds the first frame back";
    component.Consume(b);
    std::vector<GraphMessage*> first = drain();
    ASSERT_EQ(first.size(), 1u);
    Json::Value const meta = first[0]->GetMeta();
    EXPECT_EQ(meta["a"].asInt(), 1);
    EXPECT_EQ(meta["b"].asInt(), 2);
    EXPECT_EQ(meta["n"]["x"].asInt(), 1);
    EXPECT_EQ(meta["n"]["y"].asInt(), 2);
    EXPECT_EQ(meta["w"].asString(), "new");
    EXPECT_EQ(first[0]->frame->pts, 0);
    component.Cleanup();
    std::vector<GraphMessage*> last = drain();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]->frame->pts, 1600);
    // The gathered meta left with the first output and must not be sent a second time.
    EXPECT_TRUE(last[0]->GetMeta().isNull());
    release(first);
    release(last);
}

// When the first small picture arrives, yadif still holds the big one at 1600. It has to leave
// before the chain is rebuilt for the new size, or 64@1600 would be missing or out of order.
TEST_F(Deinterlacer, ASizeChangeFlushesTheOldGraphFirst) {
    Stream const big = stream(64, 48);
    Stream const small = stream(32, 24);
    component.Consume(video_message(big, 0, true, 1));
    component.Consume(video_message(big, 1600, true, 2));
    component.Consume(video_message(small, 3200, true, 3));
    component.Consume(video_message(small, 4800, true, 4));
    component.Cleanup();
    std::vector<GraphMessage*> const got = drain();
    std::vector<std::string> seen;
    for (GraphMessage* m : got) {
        seen.push_back(std::to_string(m->frame->avfrm->width) + "@" + std::to_string(m->frame->pts));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"64@0", "64@1600", "32@3200", "32@4800"}));
    release(got);
}

// The query returns false until "fps" has been set. Deinterlace setting 3 makes two pictures per
// frame, so 29.97 is then answered as 59.94.
TEST_F(Deinterlacer, FpsIsAnsweredOnlyOnceSetAndDoubledForFields) {
    double out = -1;
    EXPECT_FALSE(component.QueryDouble("fps", out));
    component.SetDouble("fps", 29.97);
    EXPECT_TRUE(component.QueryDouble("fps", out));
    EXPECT_DOUBLE_EQ(out, 29.97);
    component.SetInt("deinterlace", 3);
    EXPECT_TRUE(component.QueryDouble("fps", out));
    EXPECT_DOUBLE_EQ(out, 59.94);
    EXPECT_FALSE(component.QueryDouble("bitrate", out));
    // Unknown names must not disturb the stored settings; the answer below would change if 10 were
    // taken as the rate or 2 as the deinterlace setting.
    component.SetDouble("other", 10);
    component.SetInt("other", 2);
    EXPECT_TRUE(component.QueryDouble("fps", out));
    EXPECT_DOUBLE_EQ(out, 59.94);
}

TEST(MessageHwDownload, SoftwarePicturesKeepTheirDescription) {
    Stream const s = stream(32, 16);
    GraphMessage* m = video_message(s, 0, false, 1);
    EXPECT_EQ(quarlo::hw_download(m), 0) << "no picture";
    EXPECT_EQ(quarlo::hw_download(static_cast<GraphMessage*>(nullptr)), 0);

    auto picture = std::make_shared<quarlo::AvFrm>();
    ASSERT_GE(picture->alloc_video_buffers(AV_PIX_FMT_YUV420P, 32, 16, 1), 0);
    // The frame takes ownership of the wrapped picture and replaces the raw payload. The test
    // keeps its own shared pointer, through which it changes the format below.
    m->frame.reset(WrapFrame(picture, kVideo, "Decoder", false));
    EXPECT_EQ(quarlo::hw_download(m), 0);
    EXPECT_EQ(m->vi, s.vi) << "matching description: not replaced";

    // A description that names another format is replaced by a copy.
    picture->format = AV_PIX_FMT_NV12;
    // Just the format label was changed, not the buffers, which is enough because only the
    // description is examined here.
    EXPECT_EQ(quarlo::hw_download(m), 0);
    EXPECT_NE(m->vi, s.vi);
    EXPECT_EQ(m->vi->pixelFormat, AV_PIX_FMT_NV12);
    EXPECT_EQ(m->vi->width, 32);
    EXPECT_EQ(s.vi->pixelFormat, AV_PIX_FMT_YUV420P) << "the shared description is never changed";
    m->Decref();
}
