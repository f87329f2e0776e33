// The audio encoder component on its own, fed message by message: windows
// per time marker, meta and flags moved onto the encoded messages, held
// encoded frames, silence, the volume meter and the Dolby encoder seam.
#include <gtest/gtest.h>

#include <utility>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "audio_encoder_test_support.h"
#include "codecs/aenc_component.h"
#include "codecs/audio_encoder.h"
#include "codecs/decoders.h"
#include "format_switch_test_support.h"
#include "core/threadbase.h"
#include "support/test_support.h"

namespace {

using aenc_test::Pcm;

constexpr int kRate = 48000;
constexpr int kFlacFrame = 4608;
constexpr char kProfile[] =
    R"({"rays":[{"preset":"fast","aKbps":96,"aMaxChannels":2},{"preset":"fast","aKbps":0,"aMaxChannels":2}]})";

std::shared_ptr<APTimeMarker> marker(int64_t start) {
    auto tm = std::make_shared<APTimeMarker>();
    tm->start = start;
    tm->end = start + 196608;
    return tm;
}

std::shared_ptr<APAudioCodecInfo> raw_info(int index, int channels = 2) {
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = static_cast<uint8_t>(index);
    ai->sampleRate = kRate;
    ai->channels = static_cast<uint8_t>(channels);
    ai->sampleFormat = 1;
    return ai;
}

GraphMessage* raw(Pcm const& pcm, int from, int n, int64_t pts, std::shared_ptr<APTimeMarker> tm, int index = 1) {
    auto* m = new GraphMessage();
    m->ai = raw_info(index);
    m->frame = aenc_test::pcm_frame(pcm, 2, from, n, pts, index);
    m->tm = std::move(tm);
    return m;
}

// An E-AC-3 frame of track index as the Dolby encoders leave it.
GraphMessage* eac3(int64_t time, std::shared_ptr<APTimeMarker> tm, int index = 1) {
    auto* m = new GraphMessage();
    m->ai = raw_info(index, 6);
    m->ai->codecID = AV_CODEC_ID_EAC3;
    m->ai->mediaSubIndex = 1;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = static_cast<uint8_t>(index);
    m->frame->mediaSubIndex = 1;
    m->frame->flags = AP_FRAME_KEY | AP_FRAME_DOLBY;
    m->frame->pts = m->frame->dts = time;
    m->frame->dur = 1536;
    m->frame->data.assign(reinterpret_cast<unsigned char const*>("\x0b\x77"), 2);
    m->tm = std::move(tm);
    return m;
}

// Remembers the integer settings the graph hands it.
class SettingsRecorder : public QuarloComponent {
public:
    SettingsRecorder() : QuarloComponent("recorder") {}
    void SetInt(char const* key, long long value) override { ints[key] = value; }
    std::map<std::string, long long> ints;
};

// Stands in for the Dolby encoder: one E-AC-3 frame per PCM frame.
class FakeDolbyEncoder : public BaseAudioEncoder {
public:
    FakeDolbyEncoder(Queue* q, int index, bool six) : BaseAudioEncoder(q, 6, six ? 6 : 2), index_(index) {}
    APAudioCodecInfo* GetOutputCodecInfo() const override {
        auto* info = raw_info(index_, destChannels)->Copy();
        info->codecID = AV_CODEC_ID_EAC3;
        return info;
    }
    void Encode(APFrame* frame) override {
        if (frame == nullptr) return;
        auto* f = new APFrame();
        f->mediaIndex = static_cast<uint8_t>(index_);
        f->flags = AP_FRAME_KEY | AP_FRAME_DOLBY;
        f->pts = f->dts = frame->pts;
        f->dur = frame->dur;
        f->data.assign(reinterpret_cast<unsigned char const*>("\x0b\x77"), 2);
        outQ->Put(f, 0);
    }

private:
    int index_;
};

class DolbySeamComponent : public AudioEncoderComponent {
public:
    using AudioEncoderComponent::AudioEncoderComponent;
    std::vector<std::string> filenames;

protected:
    BaseAudioEncoder* NewDolbyEncoder(int mediaIndex, Queue* q, std::shared_ptr<APAudioCodecInfo> const&,
                                      bool sixChannel, std::string const& filename) override {
        filenames.push_back(filename);
        return new FakeDolbyEncoder(q, mediaIndex, sixChannel);
    }
};

class AudioEncoderComponentTest : public quarlo_test::LogCaptureTest {
protected:
    AudioEncoderComponentTest() : quarlo_test::LogCaptureTest(3) { graph.AddComponent(recorder); }
    ~AudioEncoderComponentTest() override {
        component.reset();
        for (GraphMessage* m : take()) m->Decref();
    }

    template <class C = AudioEncoderComponent>
    C& make(int codec, int ray, bool six, char const* name, bool profile = true) {
        auto* c = new C(codec, ray, six, name);
        component.reset(c);
        c->graph = &graph;
        c->outQ = &out;
        if (profile) c->SetStr("profileStr", kProfile);
        c->Init();
        return *c;
    }

    std::vector<GraphMessage*> take() {
        std::vector<GraphMessage*> v;
        while (out.Count() > 0) v.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        return v;
    }

    // The track's FLAC window decoded by libavcodec.
    static Pcm decode(std::vector<GraphMessage*> const& msgs) {
        std::vector<APFrame const*> frames;
        for (GraphMessage* m : msgs) frames.push_back(m->frame.get());
        return aenc_test::decode_in_process(AV_CODEC_ID_FLAC, msgs.front()->ai->extradata, frames);
    }

    quarlo::GenericGraph graph{"aenc"};
    SettingsRecorder* recorder = new SettingsRecorder();  // the graph's
    Queue out{-1};
    std::unique_ptr<AudioEncoderComponent> component;
};

TEST_F(AudioEncoderComponentTest, EveryTimeMarkerStartsItsOwnEncoder) {
    auto& c = make(AV_CODEC_ID_FLAC, -1, true, "flac");
    Pcm const pcm = aenc_test::tones(kRate, 2, 3 * kFlacFrame);
    auto const a = marker(0), b = marker(2 * kFlacFrame), v = marker(4 * kFlacFrame);
    for (int at = 0; at < 2 * kFlacFrame; at += 1024) c.Consume(raw(pcm, at, std::min(1024, 2 * kFlacFrame - at), at, a));
    EXPECT_EQ(out.Count(), 0);

    // Window b starts 100 samples late: its encoder starts on its own frame grid.
    c.Consume(raw(pcm, 0, 2000, 2 * kFlacFrame + 100, b));
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i]->tm, a);
        EXPECT_EQ(got[i]->frame->pts, static_cast<int64_t>(i) * kFlacFrame);
        EXPECT_EQ(got[i]->ai->codecID, AV_CODEC_ID_FLAC);
        EXPECT_EQ(got[i]->ai->mediaIndex, 1);
    }
    EXPECT_TRUE(decode(got) == Pcm(pcm.begin(), pcm.begin() + 2 * 2 * kFlacFrame));
    for (GraphMessage* m : got) m->Decref();

    // A video message of the next window ends window b first.
    auto* video = new GraphMessage();
    video->vi = std::make_shared<APVideoCodecInfo>();
    video->vi->mediaIndex = 0;
    video->frame = std::make_shared<APFrame>();
    video->tm = v;
    c.Consume(video);
    got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->tm, b);
    EXPECT_EQ(got[0]->frame->pts, 2 * kFlacFrame);
    EXPECT_EQ(got[1], video);
    Pcm const bDecoded = decode({got[0]});
    ASSERT_EQ(bDecoded.size(), 2u * kFlacFrame);
    EXPECT_EQ(bDecoded[199], 0);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 4000, bDecoded.begin() + 200));
    for (GraphMessage* m : got) m->Decref();
}

// A ray without an audio bit rate gets silence (at 20 kbit/s); the meter
// still hears the input. Full scale is 100, a tenth of it about 79, silence 0.
TEST_F(AudioEncoderComponentTest, VolumeMeterAndSilentRay) {
    struct Case {
        int ray;
        int amplitude;
        int vol;
    } const cases[] = {{0, 32767, 100}, {0, 0, 0}, {0, 3277, 79}, {1, 32767, 100}};
    for (auto const& c : cases) {
        SCOPED_TRACE("ray " + std::to_string(c.ray) + " amplitude " + std::to_string(c.amplitude));
        auto& comp = make(AV_CODEC_ID_FLAC, c.ray, true, "flac");
        Pcm pcm(2 * kFlacFrame);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i / 2 % 2 ? c.amplitude : -c.amplitude);
        comp.Consume(raw(pcm, 0, kFlacFrame, 0, marker(0)));
        comp.Flush();
        auto got = take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->meta["_status"]["vol"].asInt(), c.vol);
        EXPECT_EQ(recorder->ints["ustatus_vol"], c.vol);
        Pcm const decoded = decode(got);
        EXPECT_TRUE(decoded == (c.ray == 1 ? Pcm(pcm.size(), 0) : pcm));
        for (GraphMessage* m : got) m->Decref();
    }
}

TEST_F(AudioEncoderComponentTest, MetaAndFlagsOfRawMessagesLandOnTheFirstEncoded) {
    auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
    Pcm const pcm = aenc_test::tones(kRate, 2, 5 * 1024);
    auto const tm = marker(0);
    std::vector<GraphMessage*> in;
    for (int i = 0; i < 5; ++i) in.push_back(raw(pcm, i * 1024, 1024, i * 1024, tm));
    in[0]->meta["a"] = 1;
    in[0]->SetTimingData("first", 5);
    in[1]->meta["b"]["x"] = 1;
    in[1]->discont = 1;
    in[2]->meta["captured"] = Json::Int64(123456789);
    in[2]->startVusk = 1;
    in[3]->blackout = 1;
    in[4]->meta["b"]["y"] = 2;
    in[4]->SetTimingData("last", 9);
    for (GraphMessage* m : in) c.Consume(m);
    c.Flush();
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    GraphMessage const& first = *got[0];
    EXPECT_EQ(first.meta["a"].asInt(), 1);
    EXPECT_EQ(first.meta["b"]["x"].asInt(), 1);
    EXPECT_EQ(first.meta["b"]["y"].asInt(), 2);
    EXPECT_EQ(first.meta["captured"].asInt64(), 123456789);
    EXPECT_EQ(first.discont, 1);
    EXPECT_EQ(first.startVusk, 1);
    EXPECT_EQ(first.blackout, 1);
    EXPECT_EQ(first.endVusk, 0);
    EXPECT_EQ(first.GetTimingData()["first"].asInt(), 5);
    EXPECT_TRUE(first.meta.isMember("_status"));

    GraphMessage const& second = *got[1];
    EXPECT_FALSE(second.meta.isMember("a"));
    EXPECT_EQ(second.discont | second.startVusk | second.blackout, 0);
    EXPECT_EQ(second.meta["captured"].asInt64(), 123456789);  // the last one seen
    EXPECT_EQ(second.GetTimingData()["last"].asInt(), 9);
    EXPECT_FALSE(second.meta.isMember("_status"));
    for (GraphMessage* m : got) m->Decref();
}

TEST_F(AudioEncoderComponentTest, EncodedFramesOfTheTrackAreHeldAndReleasedInTimeOrder) {
    auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
    Pcm const pcm = aenc_test::tones(kRate, 2, 3 * kFlacFrame);
    auto const tm = marker(0);
    c.Consume(raw(pcm, 0, kFlacFrame, 0, tm));
    for (int64_t t : {100, 5000, 20000}) c.Consume(eac3(t, tm));
    auto* dolbyPcm = raw(pcm, 0, 1536, 0, tm);
    dolbyPcm->frame->flags = AP_FRAME_DOLBY;
    c.Consume(dolbyPcm);
    auto* otherTrack = eac3(50, tm, 4);
    c.Consume(otherTrack);
    auto got = take();
    ASSERT_EQ(got.size(), 2u);  // the Dolby PCM and the other track's frame pass at once
    EXPECT_EQ(got[0], dolbyPcm);
    EXPECT_EQ(got[1], otherTrack);
    for (GraphMessage* m : got) m->Decref();

    for (int at = kFlacFrame; at < 3 * kFlacFrame; at += kFlacFrame) c.Consume(raw(pcm, at, kFlacFrame, at, tm));
    c.Flush();
    got = take();
    std::vector<std::pair<int, int64_t>> order;
    for (GraphMessage* m : got) order.emplace_back(m->ai->codecID, m->frame->pts);
    std::vector<std::pair<int, int64_t>> const expected = {
        {AV_CODEC_ID_FLAC, 0},    {AV_CODEC_ID_EAC3, 100},  {AV_CODEC_ID_FLAC, 4608},
        {AV_CODEC_ID_EAC3, 5000}, {AV_CODEC_ID_FLAC, 9216}, {AV_CODEC_ID_EAC3, 20000}};
    EXPECT_EQ(order, expected);
    for (GraphMessage* m : got) m->Decref();
}

// "dd2" passes a copy of the Dolby PCM on, flags and all, and encodes it
// without them; "dd6" encodes it with them. Other audio passes untouched.
TEST_F(AudioEncoderComponentTest, DolbyComponentsThroughTheEncoderSeam) {
    Pcm const pcm = aenc_test::tones(kRate, 2, 1536);
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "dd6" : "dd2");
        auto& c = make<DolbySeamComponent>(AV_CODEC_ID_EAC3, -1, six, six ? "dd6" : "dd2", false);
        auto* stereo = raw(pcm, 0, 1536, 0, nullptr);
        c.Consume(stereo);
        auto* dolby = raw(pcm, 0, 1536, 0, nullptr);
        dolby->frame->flags = AP_FRAME_DOLBY;
        dolby->startVusk = 1;
        c.Consume(dolby);
        auto got = take();
        ASSERT_EQ(got.size(), six ? 2u : 3u);
        EXPECT_EQ(got[0], stereo);
        if (!six) {
            EXPECT_NE(got[1], dolby);
            EXPECT_EQ(got[1]->frame->flags, AP_FRAME_DOLBY);
            EXPECT_EQ(got[1]->startVusk, 1);
            EXPECT_FALSE(got[1]->IsEncoded());
        }
        GraphMessage const& encoded = *got.back();
        EXPECT_EQ(encoded.ai->codecID, AV_CODEC_ID_EAC3);
        EXPECT_EQ(encoded.ai->channels, six ? 6 : 2);
        EXPECT_EQ(encoded.startVusk, six ? 1 : 0);
        EXPECT_EQ(static_cast<DolbySeamComponent&>(c).filenames, std::vector<std::string>{"unknown"});
        for (GraphMessage* m : got) m->Decref();
        c.Cleanup();
    }
}

TEST_F(AudioEncoderComponentTest, DolbyPcmThroughTheEac3Encoders) {
    Pcm const pcm = aenc_test::tones(kRate, 6, 1536);
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "dd6" : "dd2");
        auto& c = make(AV_CODEC_ID_EAC3, -1, six, six ? "dd6" : "dd2", false);
        auto* dolby = new GraphMessage();
        dolby->ai = raw_info(1, 6);
        dolby->frame = aenc_test::pcm_frame(pcm, 6, 0, 1536, 3072);
        dolby->frame->flags = AP_FRAME_DOLBY;
        dolby->startVusk = 1;
        c.Consume(dolby);
        auto got = take();
        ASSERT_EQ(got.size(), six ? 1u : 2u);
        if (!six) {
            EXPECT_EQ(got[0]->frame->flags, AP_FRAME_DOLBY);
            EXPECT_EQ(got[0]->startVusk, 1);
            EXPECT_FALSE(got[0]->IsEncoded());
        }
        GraphMessage const& encoded = *got.back();
        EXPECT_EQ(encoded.ai->codecID, AV_CODEC_ID_EAC3);
        EXPECT_EQ(encoded.ai->channels, six ? 6 : 2);
        EXPECT_EQ(encoded.frame->flags, AP_FRAME_KEY | AP_FRAME_DOLBY);
        EXPECT_EQ(encoded.frame->mediaSubIndex, six ? 1 : 2);
        EXPECT_EQ(encoded.frame->pts, 3072);
        EXPECT_EQ(encoded.startVusk, six ? 1 : 0);
        EXPECT_EQ(encoded.frame->data[0], 0x0B);  // an AC-3 sync word
        EXPECT_EQ(encoded.frame->data[1], 0x77);
        for (GraphMessage* m : got) m->Decref();
        // The end pushes out what the codec's look-ahead still holds of the
        // frame: one more frame, right after it.
        c.Cleanup();
        got = take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->frame->pts, 3072 + 1536);
        for (GraphMessage* m : got) m->Decref();
    }
}

// E-AC-3 is made at 48 kHz only: Dolby PCM at 44.1 kHz is brought to it, its
// times with it, so that a second of sound stays a second.
TEST_F(AudioEncoderComponentTest, DolbyPcmAtAnotherRateIsMadeAt48k) {
    int const rate = 44100;
    Pcm const pcm = aenc_test::tones(rate, 6, rate);
    auto& c = make(AV_CODEC_ID_EAC3, -1, true, "dd6", false);
    auto info = raw_info(1, 6);
    info->sampleRate = rate;
    for (int from = 0; from < rate; from += 1024) {
        int const n = std::min(1024, rate - from);
        auto* dolby = new GraphMessage();
        dolby->ai = info;
        dolby->frame = aenc_test::pcm_frame(pcm, 6, from, n, rate + from, 1);
        dolby->frame->flags = AP_FRAME_DOLBY;
        c.Consume(dolby);
    }
    c.Cleanup();
    std::vector<int64_t> times;
    for (GraphMessage* m : take()) {
        if (m->IsEncoded()) {
            EXPECT_EQ(m->ai->sampleRate, 48000u);
            times.push_back(m->frame->pts);
        }
        m->Decref();
    }
    ASSERT_FALSE(times.empty());
    // The first frame at the input's first time on the 48 kHz clock; one
    // second of sound, plus the codec's 256 samples of look-ahead, in whole
    // frames of 1536 (at 44.1 kHz read as 48 kHz it would be 29 or 30).
    EXPECT_EQ(times.front(), 48000);
    EXPECT_EQ(times.size(), size_t((48000 + 256 + 1535) / 1536));
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 1536) << i;
}

TEST_F(AudioEncoderComponentTest, FailuresRaiseClearErrors) {
    Pcm const pcm = aenc_test::tones(kRate, 2, 1024);
    struct Case {
        int codec;
        int ray;
        bool profile;
        uint8_t flags;
        char const* error;
    } const cases[] = {
        {AV_CODEC_ID_FLAC, -1, false, 0, "profileStr.empty()"},
        {AV_CODEC_ID_FLAC, 3, true, 0, "[flac] Ray 3 is not in the profile, which has 2 rays"},
        {AV_CODEC_ID_EAC3, -1, false, AP_FRAME_DOLBY,
         "DolbyEncoder: input of 2 channels, the encoder takes six-channel PCM"},
    };
    for (auto const& c : cases) {
        auto& comp = make(c.codec, c.ray, true, "flac", c.profile);
        auto* m = raw(pcm, 0, 1024, 0, nullptr);
        m->frame->flags = c.flags;
        std::string const text = quarlo_test::error_text([&] { comp.Consume(m); });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        comp.Cleanup();
        EXPECT_EQ(out.Count(), 0);
    }
}

TEST_F(AudioEncoderComponentTest, DiscontinuityControlEndsTheWindow) {
    auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
    Pcm const pcm = aenc_test::tones(kRate, 2, 1000);
    c.Consume(raw(pcm, 0, 1000, 0, marker(0)));
    GraphMessage* control = ControlMessage();
    control->discont = 1;
    c.Control(control);
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->ai->codecID, AV_CODEC_ID_FLAC);
    EXPECT_EQ(got[1], control);
    for (GraphMessage* m : got) m->Decref();
}

// Audio that is not 16-bit is converted before encoding; the output says so.
TEST_F(AudioEncoderComponentTest, WiderSamplesAreConvertedFirst) {
    auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
    Pcm const pcm = aenc_test::tones(kRate, 2, kFlacFrame);
    std::vector<int32_t> wide(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) wide[i] = static_cast<int32_t>(pcm[i]) * 65536;
    auto* m = raw(pcm, 0, kFlacFrame, 0, marker(0));
    m->ai->sampleFormat = AV_SAMPLE_FMT_S32;
    m->frame->data.assign(reinterpret_cast<unsigned char const*>(wide.data()), wide.size() * 4);
    c.Consume(m);
    c.Flush();
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ai->sampleFormat, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(got[0]->ai->channels, 2);
    EXPECT_TRUE(decode(got) == pcm);
    for (GraphMessage* g : got) g->Decref();
}

// A track that changes its sample format within a window: each frame is
// converted as what it is, and the window decodes to the samples given.
TEST_F(AudioEncoderComponentTest, SampleFormatChangeRebuildsTheConverter) {
    for (int first : {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S16}) {
        auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
        Pcm const pcm = aenc_test::tones(kRate, 2, 3 * kFlacFrame);
        auto const tm = marker(0);
        int fmt = first;
        for (int k = 0; k < 3; ++k) {
            auto* m = raw(pcm, k * kFlacFrame, kFlacFrame, k * kFlacFrame, tm);
            if (fmt == AV_SAMPLE_FMT_S32) {
                std::vector<int32_t> wide(static_cast<size_t>(kFlacFrame) * 2);
                for (size_t i = 0; i < wide.size(); ++i) {
                    wide[i] = static_cast<int32_t>(pcm[static_cast<size_t>(k) * kFlacFrame * 2 + i]) * 65536;
                }
                m->ai->sampleFormat = AV_SAMPLE_FMT_S32;
                m->frame->data.assign(reinterpret_cast<unsigned char const*>(wide.data()), wide.size() * 4);
            }
            c.Consume(m);
            fmt = fmt == AV_SAMPLE_FMT_S32 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
        }
        c.Flush();
        auto got = take();
        ASSERT_FALSE(got.empty());
        for (GraphMessage const* m : got) EXPECT_EQ(m->ai->sampleFormat, AV_SAMPLE_FMT_S16);
        EXPECT_TRUE(decode(got) == pcm) << "first format " << first;
        for (GraphMessage* g : got) g->Decref();
    }
}

// A track whose channel count or rate changes mid-stream, within a window
// or at the next one: the new input is converted to what the track's encoder
// takes (16-bit stereo at 48 kHz here), so every window keeps its length and
// its samples and the output stays as its description says. The last
// samples a rate change holds back still follow its other output, also when
// the rate changes again.
// Where the new input comes at its own rate, the time between the first
// frame's end and its start (within the window) is silence: the samples keep
// their times.
TEST_F(AudioEncoderComponentTest, ChannelOrRateChangeIsConvertedForTheTracksEncoder) {
    struct Case {
        int channels, rate;
        bool newWindow;
        int thenRate;  // a further tenth of a second at this rate (0: none)
    } const cases[] = {{1, 48000, false, 0}, {6, 48000, false, 0}, {2, 44100, false, 0}, {1, 32000, false, 0},
                       {1, 48000, true, 0},  {2, 44100, true, 0},  {2, 44100, false, 32000}};
    for (auto const& k : cases) {
        SCOPED_TRACE(std::to_string(k.channels) + " channels, " + std::to_string(k.rate) + " Hz" +
                     (k.newWindow ? ", new window" : "") + (k.thenRate != 0 ? ", then another rate" : ""));
        auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
        Pcm const first = aenc_test::tones(kRate, 2, kFlacFrame);
        auto const tm = marker(0);
        c.Consume(raw(first, 0, kFlacFrame, 0, tm));
        Pcm converted;
        // A tenth of a second at each rate, 0.48 s in (a whole number of
        // samples at each rate).
        int64_t const at = 5 * kFlacFrame;
        int64_t start = at;
        for (int rate : {k.rate, k.thenRate}) {
            if (rate == 0) continue;
            int const n = rate / 10;
            Pcm const second = aenc_test::tones(rate, k.channels, n, 6000);
            auto* m = new GraphMessage();
            m->ai = raw_info(1, k.channels);
            m->ai->sampleRate = static_cast<uint32_t>(rate);
            m->frame = aenc_test::pcm_frame(second, k.channels, 0, n, start * rate / kRate);
            m->tm = k.newWindow ? marker(at) : tm;
            c.Consume(m);
            start += kRate / 10;
            AudioConverter conv(rate, kRate, AV_SAMPLE_FMT_S16, k.channels, 2, -1);
            APFrame f;
            f.data.assign(reinterpret_cast<unsigned char const*>(second.data()), second.size() * 2);
            do {
                conv.Convert(&f);
                Pcm const more = format_switch::samples_of(f.data);
                converted.insert(converted.end(), more.begin(), more.end());
                f.data = APData();
            } while (f.dur > 0);
        }
        c.Flush();
        auto got = take();
        ASSERT_GE(got.size(), k.newWindow ? 2u : 1u);
        for (GraphMessage const* g : got) {
            EXPECT_EQ(g->ai->sampleRate, static_cast<uint32_t>(kRate));
            EXPECT_EQ(g->ai->channels, 2);
        }
        Pcm expected = first;
        if (!k.newWindow && k.rate == kRate) expected.resize(static_cast<size_t>(at) * 2, 0);
        std::vector<GraphMessage*> window = got;
        if (k.newWindow) {
            // The second window starts on its own frame: check it alone.
            window.assign(got.begin() + 1, got.end());
            EXPECT_EQ(window.front()->frame->pts, at);
            expected.clear();
        }
        expected.insert(expected.end(), converted.begin(), converted.end());
        Pcm const decoded = decode(window);
        for (GraphMessage* g : got) g->Decref();
        if (decoded.size() < expected.size()) {
            ADD_FAILURE() << "decoded " << decoded.size() << " values, expected " << expected.size();
            continue;
        }
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.begin()));
        // Only the padding of the last frame follows.
        EXPECT_LT(decoded.size() - expected.size(), 2u * kFlacFrame);
        EXPECT_TRUE(std::all_of(decoded.begin() + static_cast<long>(expected.size()), decoded.end(),
                                [](int16_t v) { return v == 0; }));
    }
}

// Input that cannot be converted to what the track's encoder takes (four
// channels from two) is refused with a clear error, and nothing is lost
// to a leak or garbled into the window.
TEST_F(AudioEncoderComponentTest, InputTheEncoderCannotTakeRaises) {
    auto& c = make(AV_CODEC_ID_FLAC, 0, true, "flac");
    Pcm const quad = aenc_test::tones(kRate, 4, 1024);
    auto* m = new GraphMessage();
    m->ai = raw_info(1, 4);
    m->frame = aenc_test::pcm_frame(quad, 4, 0, 1024, 0);
    auto const tm = marker(0);
    m->tm = tm;
    c.Consume(m);
    Pcm const stereo = aenc_test::tones(kRate, 2, 1024);
    EXPECT_EQ(quarlo_test::error_text([&] { c.Consume(raw(stereo, 0, 1024, 1024, tm)); }),
              "[flac] Audio of track 1 cannot be converted from 2 channels to the 4 its encoder takes");
    c.Flush();
    auto got = take();
    ASSERT_FALSE(got.empty());
    Pcm const decoded = decode(got);
    for (GraphMessage* g : got) g->Decref();
    ASSERT_GE(decoded.size(), 2048u);
    for (size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(decoded[2 * i], quad[4 * i]) << i;
    }
}

// With output audio tracks only the primary one is metered.
TEST_F(AudioEncoderComponentTest, PrimaryOutputTrackIsMetered) {
    graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
    graph.tracks_.note(2, MediaIndexProvider::E_AUDIO_TRACK);
    auto* c = new AudioEncoderComponent(AV_CODEC_ID_FLAC, 0, true, "flac");
    component.reset(c);
    c->graph = &graph;
    c->outQ = &out;
    c->SetStr("profileStr", kProfile);
    c->SetInt("cms_primary_track", 1);
    c->Init();
    Pcm loud(2 * kFlacFrame, 32767);
    Pcm const quiet(2 * kFlacFrame, 0);
    c->Consume(raw(loud, 0, kFlacFrame, 0, marker(0), 1));
    c->Consume(raw(quiet, 0, kFlacFrame, 0, marker(0), 2));
    c->Flush();
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    for (GraphMessage* m : got) {
        EXPECT_EQ(m->meta.isMember("_status"), m->ai->mediaIndex == 2) << int(m->ai->mediaIndex);
        if (m->ai->mediaIndex == 2) {
            EXPECT_EQ(m->meta["_status"]["vol"].asInt(), 0);
        }
        m->Decref();
    }
    EXPECT_EQ(recorder->ints["ustatus_vol"], 0);
}

}  // namespace
