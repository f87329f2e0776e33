// Audio pre-processing for the AAC encoder: 16-bit with at most two channels,
// gain, leading silence in the first window and silence for placeholders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codecs/audio_preproc.h"
#include "format_switch_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "support/test_support.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

// These tests push hand-built audio messages through AudioPreProc::Consume and compare what lands
// in its output queue. A stage is built with the fixture's queue as its output, a message joins a
// format description, sample bytes and an optional time marker, and the queue is then emptied and
// read back as 16-bit values. Messages taken from the queue stay referenced until TearDown, so a
// test can compare pointers and look at earlier results after later calls. The cases cover gain,
// downmixing, inserted silence and format changes between messages.
class AudioPreProcTest : public quarlo_test::LogCaptureTest {
protected:
    void TearDown() override {
        for (auto* m : kept) m->Decref();
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }

    // The gain is in decibels, applied as a factor of 10^(gain/20). The queue is attached before
    // Init and belongs to the fixture, so it outlives the returned object.
    std::unique_ptr<AudioPreProc> make(double gain, int layout) {
        auto p = std::make_unique<AudioPreProc>(gain, layout, "AudioPreProc");
        p->outQ = &out;
        p->Init();
        return p;
    }

    // fmt is an FFmpeg sample format number: the plain 1 used below equals AV_SAMPLE_FMT_S16,
    // interleaved 16-bit. A codec of -1 makes the track a placeholder.
    static std::shared_ptr<APAudioCodecInfo> info(int channels, int fmt, int codec = 0) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = 1;
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleFormat = static_cast<uint16_t>(fmt);
        ai->sampleRate = 48000;
        ai->codecID = codec;
        return ai;
    }

    static std::shared_ptr<APTimeMarker> marker(int64_t start) {
        auto tm = std::make_shared<APTimeMarker>();
        tm->start = start;
        // Times count samples at 48000 Hz, so a window of 196608 lasts 4.096 seconds.
        tm->end = start + 196608;
        return tm;
    }

    // The description is shared, not copied: a change made to it through one message shows in the
    // others built from the same ai.
    static GraphMessage* message(std::shared_ptr<APAudioCodecInfo> const& ai, std::vector<uint8_t> const& bytes,
                                 int64_t pts, uint64_t dur, std::shared_ptr<APTimeMarker> tm = nullptr) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->tm = std::move(tm);
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = ai->mediaIndex;
        m->frame->pts = m->frame->dts = pts;
        m->frame->dur = dur;
        // With no bytes the frame's data stays unassigned, as the placeholder case needs.
        if (!bytes.empty()) m->frame->data.assign(bytes.data(), bytes.size());
        return m;
    }

    template <class T>
    static std::vector<uint8_t> bytes_of(std::vector<T> const& v) {
        std::vector<uint8_t> b(v.size() * sizeof(T));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    }

    // The queue's references pass to kept, which releases them in TearDown; callers must not
    // Decref what they get.
    std::vector<GraphMessage*> take() {
        std::vector<GraphMessage*> got;
        while (out.Count() > 0) got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        kept.insert(kept.end(), got.begin(), got.end());
        return got;
    }

    // Channels are interleaved, so in stereo the even indexes are left and the odd ones right.
    static std::vector<int16_t> samples(GraphMessage const* m) {
        auto const* s = reinterpret_cast<int16_t const*>(m->frame->data.bytes());
        return std::vector<int16_t>(s, s + m->frame->data.size() / 2);
    }

    Queue out{-1};
    std::vector<GraphMessage*> kept;
};

// At 6 dB the factor is about 1.9953: 10000 becomes 19952.6 and is cut to 19952, and -10001 gives
// -19954, so the fraction is dropped towards zero. Clipping is symmetric at 32767 and -32767, yet
// a gain of 0 lets -32768 through unchanged. With an infinite factor a zero sample must still give
// 0, although infinity times zero is not a number.
TEST_F(AudioPreProcTest, GainScalesTruncatesAndClips) {
    std::vector<int16_t> const in = {-32768, -20000, -10001, 0, 1, 10000, 20000, 32767};
    struct Case {
        double gain;
        std::vector<int16_t> want;
    } const cases[] = {
        {0, in},
        {6, {-32767, -32767, -19954, 0, 1, 19952, 32767, 32767}},
        {-6, {-16422, -10023, -5012, 0, 0, 5011, 10023, 16422}},
        {7000, {-32767, -32767, -32767, 0, 32767, 32767, 32767, 32767}},  // an infinite factor
    };
    for (auto const& c : cases) {
        auto p = make(c.gain, -1);
        p->Consume(message(info(2, 1), bytes_of(in), 0, 4));
        auto got = take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(samples(got[0]), c.want) << c.gain;
    }
}

TEST_F(AudioPreProcTest, SurroundFloatBecomesSixteenBitStereoFromTheChosenLayout) {
    EXPECT_EQ(AudioPreProc::SourceLayout(6, 0), 0x60F);   // side surrounds
    EXPECT_EQ(AudioPreProc::SourceLayout(6, 1), 0x3F);    // back surrounds
    EXPECT_EQ(AudioPreProc::SourceLayout(6, -1), -1);
    EXPECT_EQ(AudioPreProc::SourceLayout(12, -1), 0xFF);
    for (int choice : {0, 1, -1}) {
        // 480 frames: front left at 0.5, every other channel silent.
        std::vector<float> in(480 * 6, 0.0f);
        for (size_t i = 0; i < in.size(); i += 6) in[i] = 0.5f;
        auto const ai = info(6, AV_SAMPLE_FMT_FLT);
        auto p = make(0, choice);
        p->Consume(message(ai, bytes_of(in), 0, 480));
        auto got = take();
        ASSERT_EQ(got.size(), 1u) << choice;
        EXPECT_EQ(got[0]->ai->channels, 2) << choice;
        EXPECT_EQ(got[0]->ai->sampleFormat, 1) << choice;
        EXPECT_EQ(ai->channels, 6);  // the source description is not changed
        auto const s = samples(got[0]);
        ASSERT_EQ(s.size(), 960u) << choice;
        // Index 200 is the left sample of frame 100. Centre and surround each mix in at 0.7071, so
        // left is divided by 1 + 0.7071 + 0.7071 = 2.4142: 0.5 * 32768 / 2.4142 is about 6786.
        EXPECT_NEAR(s[200], 6786, 2) << choice;  // front left, normalised against centre and surround
        EXPECT_EQ(s[201], 0) << choice;
    }
}

TEST_F(AudioPreProcTest, LateAudioInTheFirstWindowIsLedBySilence) {
    auto const ai = info(2, 1);
    std::vector<int16_t> const in(2 * 1024, 5);
    {
        auto p = make(0, -1);
        // The window starts at 0 and the audio at 1000, so 1000 frames of silence, 2000 stereo
        // samples, come first. The second message is in the same window but follows on from the
        // first and gets none.
        p->Consume(message(ai, bytes_of(in), 1000, 1024, marker(0)));
        p->Consume(message(ai, bytes_of(in), 2024, 1024, marker(0)));
        auto got = take();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0]->frame->pts, 0);
        EXPECT_EQ(got[0]->frame->dts, 0);
        EXPECT_EQ(got[0]->frame->dur, 1000u);
        EXPECT_EQ(samples(got[0]), std::vector<int16_t>(2000, 0));
        EXPECT_EQ(got[0]->tm, got[1]->tm);
        EXPECT_EQ(got[0]->ai, got[1]->ai);
        EXPECT_EQ(got[1]->frame->pts, 1000);
        EXPECT_EQ(got[2]->frame->pts, 2024);
    }
    // Later windows, and starts a whole slice duration away, get none.
    struct Case {
        int64_t window;
        // The first case starts 1000 late but in the second window, the next starts at 192000,
        // still inside its window of 196608, and the last has no gap to fill.
        int64_t pts;
    } const none[] = {{196608, 197608}, {0, 4 * 48000}, {0, 0}};
    for (auto const& c : none) {
        auto p = make(0, -1);
        p->Consume(message(ai, bytes_of(in), c.pts, 1024, marker(c.window)));
        EXPECT_EQ(take().size(), 1u) << c.window << " " << c.pts;
    }
}

TEST_F(AudioPreProcTest, PlaceholderTrackGetsOneSilentFrame) {
    auto const ai = info(2, 1, -1);
    auto p = make(0, -1);
    GraphMessage* first = message(ai, {}, 0, 0, marker(0));
    p->Consume(first);
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    APFrame const& f = *got[0]->frame;
    // The silence reaches 8192 samples past the window on both sides: from -8192, a length of
    // 212992 ends at 204800, which is 196608 + 8192. At two channels of two bytes that makes
    // 851968 bytes.
    EXPECT_EQ(f.pts, -8192);
    EXPECT_EQ(f.flags, AP_FRAME_KEY);
    EXPECT_EQ(f.dur, 196608u + 16384u);
    EXPECT_EQ(f.data.size(), (196608u + 16384u) * 2 * 2);
    EXPECT_EQ(got[0]->tm, first->tm);
    EXPECT_EQ(got[1], first);
    // The codec is reset in the shared description itself, which is why the next message, built
    // from the same ai, is no longer seen as a placeholder.
    EXPECT_EQ(ai->codecID, 0);
    // From now on the track is raw audio: no second silent frame.
    p->Consume(message(ai, bytes_of(std::vector<int16_t>(8, 1)), 196608, 4, marker(196608)));
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(AudioPreProcTest, SampleFormatChangeRebuildsTheConverter) {
    for (auto const& sw : format_switch::kSwitches) {
        auto p = make(0, -1);
        int from = 0;
        // One converter goes to the second format and back again. The ramp runs on across the
        // switches, from 0, 480 and 960, so a sample lost, repeated or held back at a switch
        // breaks the exact comparison.
        for (int fmt : {sw.first, sw.second, sw.first}) {
            p->Consume(message(info(2, fmt), format_switch::ramp_bytes(fmt, 2, from, 480), from, 480));
            auto const got = take();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]->ai->sampleFormat, AV_SAMPLE_FMT_S16);
            EXPECT_EQ(got[0]->ai->channels, 2);
            EXPECT_EQ(samples(got[0]), format_switch::ramp(2, from, 480)) << "format " << fmt << " after " << sw.first;
            from += 480;
        }
    }
}

TEST_F(AudioPreProcTest, ChannelChangeGivesANewDescription) {
    // Mono, then stereo: each message's description says its own channel
    // count; the first one's is not changed under it.
    auto p = make(0, -1);
    p->Consume(message(info(1, AV_SAMPLE_FMT_S16), format_switch::ramp_bytes(AV_SAMPLE_FMT_S16, 1, 0, 480), 0, 480));
    p->Consume(message(info(2, AV_SAMPLE_FMT_FLTP), format_switch::ramp_bytes(AV_SAMPLE_FMT_FLTP, 2, 480, 480), 480,
                       480));
    p->Consume(message(info(2, AV_SAMPLE_FMT_S16), format_switch::ramp_bytes(AV_SAMPLE_FMT_S16, 2, 960, 480), 960,
                       480));
    // The queue is read only after all three messages, so a description altered by a later one
    // would show up in the first result.
    auto const got = take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->ai->channels, 1);
    EXPECT_EQ(samples(got[0]), format_switch::ramp(1, 0, 480));
    for (int i : {1, 2}) {
        EXPECT_EQ(got[i]->ai->channels, 2);
        EXPECT_EQ(got[i]->ai->sampleFormat, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(samples(got[i]), format_switch::ramp(2, 480 * i, 480));
    }
}

}  // namespace
