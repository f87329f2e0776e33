// The Dolby conditioner: stereo 16-bit for every raw track, a six-channel
// Dolby copy first for enabled tracks, alternate frames split in two.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "audio_encoder_test_support.h"
#include "format_switch_test_support.h"
#include "codecs/dolby_conditioner.h"
#include "graph/graphmessage.h"
#include "support/test_support.h"

namespace {

// Feeds hand-made audio messages to a conditioner and checks which messages reach its output
// queue, in what order, and with which description, flags, pts and size. The fixture wires one
// conditioner to a graph with three noted tracks and to a queue. A test builds its input with
// info() and pcm(), and send() pushes it through and empties the queue. The conditioner lives as
// long as the test, so what an earlier frame set up still acts on later ones, and several tests
// depend on that order.
class DolbyConditionerTest : public quarlo_test::LogCaptureTest {
protected:
    DolbyConditionerTest() {
        // The video track takes index 0, so the first audio track, output track 0, has media index
        // 1. Track 2 is noted as audio too but stays not enabled.
        g.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        g.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        g.tracks_.note(2, MediaIndexProvider::E_AUDIO_TRACK);
        c.graph = &g;
        c.outQ = &out;
        c.SetInt("enableDolby", 64);  // output track 0 (modulo 64): media index 1
        c.Init();
    }
    void TearDown() override {
        // The messages handed to the tests are released only here, so a test may go on reading the
        // results of an earlier send(). The queue is emptied as well, for a test that stopped
        // before collecting its output.
        for (auto* m : kept) m->Decref();
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }

    static std::shared_ptr<APAudioCodecInfo> info(int index, int channels, int fmt = 1) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = static_cast<uint8_t>(index);
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleFormat = static_cast<uint16_t>(fmt);
        ai->sampleRate = 48000;
        return ai;
    }

    // The frame takes its channel count and media index from the description, so the two agree
    // unless a test changes one afterwards. The 480 samples are 10 ms at 48 kHz.
    static GraphMessage* pcm(std::shared_ptr<APAudioCodecInfo> const& ai, int64_t pts, int n = 480) {
        auto* m = new GraphMessage();
        m->ai = ai;
        aenc_test::Pcm const samples = aenc_test::tones(48000, ai->channels, n);
        m->frame = aenc_test::pcm_frame(samples, ai->channels, 0, n, pts, ai->mediaIndex);
        return m;
    }

    // Gives m away: the test does not release it, since it normally comes back in the result and
    // is then released through kept. The result holds what this one call put out, in queue order,
    // because the queue is emptied each time.
    std::vector<GraphMessage*> send(GraphMessage* m) {
        c.Consume(m);
        std::vector<GraphMessage*> got;
        while (out.Count() > 0) got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        kept.insert(kept.end(), got.begin(), got.end());
        return got;
    }

    quarlo::GenericGraph g{"conditioner test"};
    Queue out{-1};
    // Declared after the graph and the queue it points to, so it is destroyed before them.
    DolbyConditioner c{"DolbyConditioner"};
    std::vector<GraphMessage*> kept;
};

TEST_F(DolbyConditionerTest, EnabledTrackGivesTheDolbyCopyFirstThenStereo) {
    auto const six = info(1, 6);
    GraphMessage* m = pcm(six, 960);
    // This flag must show up in neither output: the copy is expected to carry exactly
    // AP_FRAME_DOLBY and the stereo message 0.
    m->frame->flags = 8;
    m->startVusk = 1;
    auto got = send(m);
    ASSERT_EQ(got.size(), 2u);
    GraphMessage const* dolby = got[0];
    EXPECT_NE(dolby, m);
    // Compares pointers: the copy shares the description object of the input. Its data stays at
    // 480 * 6 * 2 = 5760 bytes.
    EXPECT_EQ(dolby->ai, six);  // six-channel 16-bit: not converted
    EXPECT_EQ(dolby->frame->flags, AP_FRAME_DOLBY);
    EXPECT_EQ(dolby->frame->data.size(), 480u * 6 * 2);
    EXPECT_EQ(dolby->frame->pts, 960);
    EXPECT_EQ(dolby->startVusk, 1);
    // The incoming message itself leaves second, rewritten in place: new description, flags
    // cleared, and 480 * 2 * 2 = 1920 bytes of data.
    EXPECT_EQ(got[1], m);
    EXPECT_EQ(m->ai->channels, 2);
    EXPECT_EQ(m->ai->sampleFormat, 1);
    EXPECT_EQ(m->frame->flags, 0);
    EXPECT_EQ(m->frame->data.size(), 480u * 2 * 2);
    EXPECT_EQ(m->frame->pts, 960);

    // Float stereo: both copies converted, with the infos of the first frame.
    auto const stereoInfo = m->ai;
    auto const flt = info(1, 2, AV_SAMPLE_FMT_FLT);
    GraphMessage* f = new GraphMessage();
    f->ai = flt;
    f->frame = std::make_shared<APFrame>();
    f->frame->mediaIndex = 1;
    // 480 samples of two channels are 960 floats, which is the count filled in below.
    f->frame->data.alloc(480 * 2 * sizeof(float));
    std::fill_n(reinterpret_cast<float*>(f->frame->data.bytes()), 960, 0.5f);
    got = send(f);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->ai->channels, 6);
    EXPECT_EQ(got[0]->ai->sampleFormat, 1);
    EXPECT_EQ(got[0]->frame->data.size(), 480u * 6 * 2);
    // The same object as after the six-channel frame: a new input format replaces the converter
    // but not the stereo description.
    EXPECT_EQ(got[1]->ai, stereoInfo);
    EXPECT_EQ(got[1]->frame->data.size(), 480u * 2 * 2);
}

TEST_F(DolbyConditionerTest, OtherTracksAndEncodedAudioPass) {
    auto const stereo = info(2, 2);
    // Already stereo 16-bit on a track that is not enabled, so nothing needs converting: the same
    // message, frame and description come out, and even the flags stay as they were.
    GraphMessage* plain = pcm(stereo, 0);
    plain->frame->flags = 1;
    auto const frame = plain->frame;
    auto got = send(plain);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], plain);
    EXPECT_EQ(plain->frame, frame);
    EXPECT_EQ(plain->frame->flags, 1);
    EXPECT_EQ(plain->ai, stereo);

    GraphMessage* surround = pcm(info(2, 6), 0);  // not enabled: stereo only
    got = send(surround);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ai->channels, 2);
    EXPECT_EQ(got[0]->frame->data.size(), 480u * 2 * 2);

    // Track 1 is enabled, yet a set codecID is enough to let the message through alone with its
    // description. The payload here is still PCM from pcm(), so the choice rests on the
    // description and not on the bytes.
    auto encoded = info(1, 2);
    encoded->codecID = 86018;
    got = send(pcm(encoded, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ai, encoded);
}

// Media indices run to 255, the enabled ones are bits of a 64-bit mask:
// index 65 is neither track 1's copy switch nor its Dolby-frame mark.
TEST_F(DolbyConditionerTest, MediaIndicesPastTheMaskAreOrdinaryTracks) {
    // 65 modulo 64 is 1, so a shift that wrapped round would take this track for the enabled track
    // 1 and put out two messages.
    GraphMessage* high = pcm(info(65, 6), 0);
    auto got = send(high);
    ASSERT_EQ(got.size(), 1u);  // not enabled: stereo only
    EXPECT_EQ(got[0]->ai->channels, 2);
    GraphMessage* own = pcm(info(65, 6), 0);
    // Sent before the frame of track 1 on purpose: if this mark were stored under bit 1, track 1
    // would count as having its own Dolby frames and would lose its copy below.
    own->frame->flags = AP_FRAME_DOLBY;
    got = send(own);
    ASSERT_EQ(got.size(), 1u);
    got = send(pcm(info(1, 6), 0));
    ASSERT_EQ(got.size(), 2u);  // track 1 still gets its Dolby copy
    EXPECT_EQ(got[0]->frame->flags, AP_FRAME_DOLBY);
}

// The first frame that arrives marked as Dolby passes untouched and is remembered for its track.
// The plain frame after it then gives only the stereo message, although the track is enabled.
TEST_F(DolbyConditionerTest, ATrackWithItsOwnDolbyFramesGetsNoMoreCopies) {
    auto const six = info(1, 6);
    GraphMessage* own = pcm(six, 0);
    own->frame->flags = AP_FRAME_DOLBY;
    auto got = send(own);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], own);
    EXPECT_EQ(own->ai, six);
    got = send(pcm(six, 480));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->frame->flags, 0);
    EXPECT_EQ(got[0]->ai->channels, 2);
}

// One message carries a six-channel Dolby frame with a stereo frame attached. The attached frame
// is taken off and sent in a message of its own, with a two-channel description and the same pts,
// while the first message keeps its six-channel description.
TEST_F(DolbyConditionerTest, AlternateFrameLeavesAsASecondMessage) {
    auto const six = info(1, 6);
    GraphMessage* m = pcm(six, 100);
    m->frame->flags = AP_FRAME_DOLBY;
    aenc_test::Pcm const two = aenc_test::tones(48000, 2, 480);
    m->frame->dolby_alt = aenc_test::pcm_frame(two, 2, 0, 480, 100, 1);
    auto got = send(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], m);
    EXPECT_FALSE(m->frame->dolby_alt);
    EXPECT_EQ(m->ai, six);
    EXPECT_EQ(got[1]->frame->data.size(), 480u * 2 * 2);
    EXPECT_EQ(got[1]->ai->channels, 2);
    EXPECT_EQ(got[1]->frame->pts, 100);
}

// Goes from two channels to six and back on one track. Each step changes which output needs
// converting: with stereo input the Dolby copy is made up to six channels, with six-channel input
// only the stereo message is converted. A converter left over from the step before would give
// wrong sizes.
TEST_F(DolbyConditionerTest, ChannelChangeRebuildsTheConverters) {
    auto got = send(pcm(info(1, 2), 0));
    ASSERT_EQ(got.size(), 2u);
    auto const sixInfo = got[0]->ai;
    EXPECT_EQ(sixInfo->channels, 6);
    EXPECT_EQ(got[0]->frame->data.size(), 480u * 6 * 2);
    EXPECT_EQ(got[1]->frame->data.size(), 480u * 2 * 2);

    auto const six = info(1, 6);
    got = send(pcm(six, 480));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->ai, six);  // six-channel input: the copy is not converted
    auto const stereoInfo = got[1]->ai;
    EXPECT_EQ(stereoInfo->channels, 2);
    EXPECT_EQ(got[1]->frame->data.size(), 480u * 2 * 2);

    got = send(pcm(info(1, 2), 960));  // and back: the infos of the first frame stay
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->ai, sixInfo);
    EXPECT_EQ(got[0]->frame->data.size(), 480u * 6 * 2);
    EXPECT_EQ(got[1]->frame->data.size(), 480u * 2 * 2);
}

TEST_F(DolbyConditionerTest, SampleFormatChangeRebuildsTheConverters) {
    // Same channel count, another sample format: the stereo output still
    // carries the ramp (plain track 2, Dolby track 1's stereo message).
    for (auto const& sw : format_switch::kSwitches) {
        for (int index : {2, 1}) {
            // A new conditioner for each pair and track, so no converter from the run before can
            // hide a missed rebuild. It shares the graph and queue with the fixture's own
            // conditioner, which gets no input in this test.
            DolbyConditioner fresh{"DolbyConditioner"};
            fresh.graph = &g;
            fresh.outQ = &out;
            fresh.SetInt("enableDolby", 64);
            fresh.Init();
            int from = 0;
            for (int fmt : {sw.first, sw.second, sw.first}) {
                auto* m = new GraphMessage();
                m->ai = info(index, 2, fmt);
                m->frame = std::make_shared<APFrame>();
                m->frame->mediaIndex = static_cast<uint8_t>(index);
                // The position runs on over the three frames, 0, 480 and 960, and the ramp is
                // taken from the same position, so output can be compared with the input it
                // belongs to.
                m->frame->pts = m->frame->dts = from;
                m->frame->dur = 480;
                std::vector<uint8_t> const b = format_switch::ramp_bytes(fmt, 2, from, 480);
                m->frame->data.assign(b.data(), b.size());
                fresh.Consume(m);
                // Collected by hand because send() feeds the fixture's conditioner. The messages
                // go into kept before the assertion, which would leave the test on failure.
                std::vector<GraphMessage*> got;
                while (out.Count() > 0) got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
                kept.insert(kept.end(), got.begin(), got.end());
                ASSERT_EQ(got.size(), index == 1 ? 2u : 1u);
                // The stereo message is last in both cases: the second of two for track 1, the
                // only one for track 2.
                GraphMessage const* stereo = got.back();
                EXPECT_EQ(stereo->ai->sampleFormat, AV_SAMPLE_FMT_S16);
                EXPECT_EQ(format_switch::samples_of(stereo->frame->data), format_switch::ramp(2, from, 480))
                    << "track " << index << " format " << fmt << " after " << sw.first;
                if (index == 1) {
                    EXPECT_EQ(got[0]->frame->data.size(), 480u * 6 * 2);
                }
                from += 480;
            }
        }
    }
}

TEST_F(DolbyConditionerTest, RateChangeGivesDescriptionsOfTheNewRate) {
    // Converted frames keep their rate, and their descriptions say so.
    for (int rate : {48000, 44100}) {
        auto ai = info(1, 2, AV_SAMPLE_FMT_FLTP);
        ai->sampleRate = static_cast<uint32_t>(rate);
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        std::vector<uint8_t> const b = format_switch::ramp_bytes(AV_SAMPLE_FMT_FLTP, 2, 0, 480);
        m->frame->data.assign(b.data(), b.size());
        auto const got = send(m);
        ASSERT_EQ(got.size(), 2u);
        for (GraphMessage const* o : got) EXPECT_EQ(o->ai->sampleRate, static_cast<uint32_t>(rate));
        // 480 samples in, the same 480 out: a change of rate alters the description and does not
        // resample.
        EXPECT_EQ(format_switch::samples_of(got[1]->frame->data), format_switch::ramp(2, 0, 480));
    }
}

}  // namespace
