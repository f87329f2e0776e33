// The video decoder component: pictures paired with the compressed messages
// they came from (flags and metadata travel once), colour changes flagged,
// output descriptions fitted to the profile; two tracks decode at once.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/video_decoder_component.h"
#include "decoders_test_support.h"
#include "graph/graphmessage.h"
#include "support/test_support.h"

namespace {

using decoders_test::Unit;

// Feeds compressed units into a video decoder component and checks the messages it puts on its
// output queue. A test points outQ at a queue, passes messages in through Consume and, where
// pictures are expected, calls Cleanup before it judges the result. The fixture builds the input,
// gathers output from q_ into out_ and releases it at the end; the test with a full queue reads
// from a queue and thread of its own instead.
class VideoDecoderComponentTest : public quarlo_test::LogCaptureTest {
protected:
    VideoDecoderComponentTest() : quarlo_test::LogCaptureTest(2) {}

    // out_ owns the messages that collect() took from the queue, so their references are dropped
    // here, before the base class tears down.
    void TearDown() override {
        for (auto* m : out_) m->Decref();
        out_.clear();
        LogCaptureTest::TearDown();
    }

    // The size is merely what the description claims; it need not match the pictures in the
    // stream, which the profile test relies on.
    static std::shared_ptr<APVideoCodecInfo> video_info(int index, int w = 160, int h = 96) {
        auto vi = std::make_shared<APVideoCodecInfo>();
        vi->mediaIndex = static_cast<uint8_t>(index);
        vi->codecID = AV_CODEC_ID_H264;
        vi->width = static_cast<uint16_t>(w);
        vi->height = static_cast<uint16_t>(h);
        vi->pixelARNum = vi->pixelARDen = 1;
        return vi;
    }

    // The new message is handed over to Consume and not released here. The key marks its metadata,
    // so a test can tell which input message an output's metadata came from.
    void feed(VideoDecoderComponent& c, std::shared_ptr<APVideoCodecInfo> const& vi, Unit const& u,
              std::string const& key, bool discont = false) {
        auto* m = new GraphMessage();
        m->vi = vi;
        m->ai = ai_;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = vi->mediaIndex;
        m->frame->data.assign(u.bytes.data(), u.bytes.size());
        m->frame->pts = u.pts;
        m->frame->dts = u.dts;
        m->meta[key] = true;
        m->discont = discont ? 1 : 0;
        c.Consume(m);
    }

    // Everything the component passed on so far.
    std::vector<GraphMessage*> const& collect() {
        while (q_.Count() > 0) out_.push_back(static_cast<GraphMessage*>(q_.Get(-1)));
        // The reference is to out_ itself: a later call appends to the same vector, and the
        // pointers stay usable until TearDown.
        return out_;
    }

    // Messages share this one object, so a test can compare pointers to see that the audio
    // description was passed through. Its index 1 lies between the video tracks 0 and 2.
    std::shared_ptr<APAudioCodecInfo> ai_ = [] {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->sampleRate = 48000;
        ai->mediaIndex = 1;
        return ai;
    }();
    // Tests using this queue read it after feeding, on the same thread, so it must accept the
    // whole output without blocking.
    Queue q_{-1};
    std::vector<GraphMessage*> out_;
};

TEST_F(VideoDecoderComponentTest, PicturesCarryTheirMessagesFlagsAndMetadataOnceOnTwoTracks) {
    auto const units = decoders_test::reordered_units("bframes");
    ASSERT_EQ(units.size(), 12u);
    // Without a unit whose pts is below its predecessor's, pairing pictures with messages in plain
    // arrival order would pass unnoticed.
    bool reorders = false;
    for (size_t i = 1; i < units.size(); ++i) reorders = reorders || units[i].pts < units[i - 1].pts;
    ASSERT_TRUE(reorders);
    VideoDecoderComponent c(true, "VideoDecoder");
    c.outQ = &q_;
    auto const v0 = video_info(0);
    auto const v2 = video_info(2);
    for (size_t i = 0; i < units.size(); ++i) {
        // Track 0 alone gets a discontinuity, on its fifth unit; the keys run from a0 to a11 here
        // and from b0 to b11 on the other track.
        feed(c, v0, units[i], "a" + std::to_string(i), i == 4);
        feed(c, v2, units[i], "b" + std::to_string(i));
    }
    // Cleanup comes before reading because the decoder may still hold pictures back for
    // reordering; 12 units on two tracks must give 24.
    c.Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 24u);

    for (char track : {'a', 'b'}) {
        int const index = track == 'a' ? 0 : 2;
        std::set<std::string> seen;
        int64_t last = INT64_MIN;
        int discont = 0;
        for (auto* m : out) {
            // The order between the tracks is left open; order is checked within a track.
            if (m->frame->mediaIndex != index) continue;
            ASSERT_TRUE(m->frame->avfrm);
            // Units went in by decode order, yet pictures must come out with strictly rising
            // presentation times.
            EXPECT_GT(m->frame->pts, last);
            last = m->frame->pts;
            EXPECT_EQ(m->vi->codecID, 0);
            EXPECT_EQ(m->vi->pixelFormat, AV_PIX_FMT_YUV420P);
            EXPECT_EQ(m->ai, ai_);
            discont += m->discont;
            for (auto const& key : m->meta.getMemberNames()) {
                EXPECT_EQ(key[0], track);
                EXPECT_TRUE(seen.insert(key).second) << key << " travelled twice";
            }
        }
        // The sum catches a flag that is lost, repeated on a later picture or leaked to the other
        // track.
        EXPECT_EQ(discont, track == 'a' ? 1 : 0);
        // Metadata of messages whose picture came later is carried forward,
        // never lost (the last message keeps its own until its picture).
        EXPECT_GE(seen.size(), 11u) << track;
    }
}

TEST_F(VideoDecoderComponentTest, RangeSwitchFlagsADiscontinuityOnceAndGapIsLoggedOnce) {
    auto const limited = decoders_test::reordered_units("limited");
    auto const full = decoders_test::reordered_units("full");
    VideoDecoderComponent c(true, "VideoDecoder");
    c.outQ = &q_;
    auto const vi = video_info(0);
    // Twelve frames of 1600 ticks make 19200 ticks, or 0.4 s at 48000 per second. With the 96000
    // added below, the second stream is shifted by 115200.
    int64_t const span = 12 * 1600;
    for (auto const& u : limited) feed(c, vi, u, "x");
    // Each unit is copied, so the shift leaves the vector untouched; pts and dts move by the same
    // amount and keep their distance.
    for (auto u : full) {
        // Two seconds after the first stream.
        u.pts += span + 2 * 48000;
        u.dts += span + 2 * 48000;
        feed(c, vi, u, "y");
    }
    c.Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 24u);
    int discont = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        discont += out[i]->discont;
        // The flag must sit on a full-range picture, that is, after the switch. The time gap falls
        // at the same join and must not add a second flag.
        if (out[i]->discont != 0) {
            EXPECT_EQ(out[i]->frame->avfrm->color_range, AVCOL_RANGE_JPEG);
        }
    }
    EXPECT_EQ(discont, 1);
    int gaps = 0;
    for (auto const& line : lines()) gaps += line.find("detected large gap in PTS") != std::string::npos;
    EXPECT_EQ(gaps, 1);
}

TEST_F(VideoDecoderComponentTest, ProfileChoosesTheOutputSize) {
    auto const& units = decoders_test::reordered_units("bframes");
    VideoDecoderComponent c(true, "VideoDecoder");
    c.outQ = &q_;
    c.SetStr("profileStr", R"({"rays":[{"preset":"fast","maxW":1920,"maxH":1080},{"preset":"fast","maxW":1280,"maxH":720}]})");
    // The description says 1080p: pictures are fitted into the last ray's box.
    auto const vi = video_info(0, 1920, 1080);
    for (size_t i = 0; i < 4; ++i) feed(c, vi, units[i], "k");
    c.Cleanup();
    auto const& out = collect();
    ASSERT_FALSE(out.empty());
    for (auto* m : out) {
        // 1920x1080 scaled by 2/3 fills the 1280x720 box exactly, so both sides can be checked for
        // equality.
        EXPECT_EQ(m->vi->width, 1280);
        EXPECT_EQ(m->vi->height, 720);
        // The picture itself must have the new width, not just its description.
        EXPECT_EQ(m->frame->avfrm->width, 1280);
    }
}

// Pictures leave from the decoder's thread while other messages leave from
// the component's own: both block on a full output queue and both waits are
// counted, and nothing is lost.
TEST_F(VideoDecoderComponentTest, PicturesAndOtherMessagesPushedFromTwoThreadsIntoAFullQueue) {
    auto const units = decoders_test::reordered_units("bframes");
    ASSERT_EQ(units.size(), 12u);
    // Room for a single message makes the pushing threads wait for the reader.
    Queue full(1);
    VideoDecoderComponent c(true, "VideoDecoder");
    c.outQ = &full;
    // Plain integers suffice: the reader thread alone changes them, and they are read after
    // join().
    int pictures = 0;
    int others = 0;
    std::thread reader([&] {
        for (;;) {
            // A slow reader, so that both threads find the queue full.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto* m = static_cast<GraphMessage*>(full.Get(0));
            if (m == nullptr) break;  // the end mark below
            ++(m->IsVideo() ? pictures : others);
            m->Decref();
        }
    });
    auto const v0 = video_info(0);
    for (size_t i = 0; i < units.size(); ++i) {
        feed(c, v0, units[i], "a" + std::to_string(i));
        // Three audio messages after each of the 12 units give the 36 expected below.
        for (int k = 0; k < 3; ++k) {
            auto* audio = new GraphMessage();
            audio->ai = ai_;
            audio->frame = std::make_shared<APFrame>();
            audio->frame->mediaIndex = 1;
            c.Consume(audio);
        }
    }
    // The order matters: Cleanup pushes the remaining pictures while the reader still empties the
    // queue, and the end mark follows them. An earlier mark would stop the reader and leave
    // Cleanup blocked on a full queue.
    c.Cleanup();
    full.Put(nullptr, 0);
    reader.join();
    EXPECT_EQ(pictures, 12);
    EXPECT_EQ(others, 36);
    EXPECT_GT(c.waitTime.load(), 0);
}

TEST_F(VideoDecoderComponentTest, OtherMessagesPassAtOnce) {
    VideoDecoderComponent c(true, "VideoDecoder");
    c.outQ = &q_;
    auto* audio = new GraphMessage();
    audio->ai = ai_;
    audio->frame = std::make_shared<APFrame>();
    audio->frame->mediaIndex = 1;
    c.Consume(audio);
    // There is no Cleanup before this read, so the message must already be in the queue when
    // Consume returns.
    auto const& out = collect();
    ASSERT_EQ(out.size(), 1u);
    // Comparing pointers shows that the same message was passed on, not a copy.
    EXPECT_EQ(out[0], audio);
}

}  // namespace
