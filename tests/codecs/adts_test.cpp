// ADTS headers in front of raw AAC frames, checked bit by bit against the
// header layout, and the component that converts the AAC frames of a graph.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "adts_fuzz.h"
#include "audio_encoder_test_support.h"
#include "codecs/audio_encoder.h"
#include "codecs/adts.h"
#include "core/buffer.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

// An empty vector gives a zero-size buffer, which the "empty config" case needs. The copy is
// skipped there because data() of an empty vector may be null, and memcpy must not be given a null
// pointer.
std::shared_ptr<Buffer> bytes(std::vector<uint8_t> const& v) {
    auto b = std::make_shared<Buffer>(v.size());
    if (!v.empty()) std::memcpy(b->data, v.data(), v.size());
    return b;
}

// The bytes run 1, 8, 15 and so on modulo 256. As 7 is odd, no value repeats within 256 bytes, so
// a payload copied to the wrong offset fails the memcmp. The first byte is 1, not 0xFF, so these
// frames are taken as raw AAC and not as ADTS.
std::shared_ptr<Buffer> pattern(size_t n) {
    auto b = std::make_shared<Buffer>(n);
    for (size_t i = 0; i < n; ++i) b->data[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// AudioSpecificConfig: object type, explicit frequency (index 15), channels.
std::shared_ptr<Buffer> explicit_rate_asc(int objectType, int rate, int channels) {
    auto b = std::make_shared<Buffer>(5);
    // The fields take 5 + 4 + 24 + 4 = 37 of the 40 bits. Clearing first gives the last three bits
    // a defined value.
    std::memset(b->data, 0, 5);
    Bits w(b->data, 5);
    w.Write(objectType, 5);
    w.Write(15, 4);
    w.Write(rate, 24);
    w.Write(channels, 4);
    return b;
}

// Index 0 is ambiguous: 96000 has it by right, while 22000, 0 and -48000 get it because they are
// not listed. A caller that must refuse unlisted rates has to check for 96000 itself.
TEST(SampleRateIndexTest, StandardRatesAndOthers) {
    struct Case {
        int rate;
        int index;
    } const cases[] = {{88200, 1}, {64000, 2}, {48000, 3}, {44100, 4}, {32000, 5}, {24000, 6},  {22050, 7}, {16000, 8},
                       {12000, 9}, {11025, 10}, {8000, 11}, {7350, 12}, {96000, 0}, {22000, 0}, {0, 0},    {-48000, 0}};
    for (auto const& c : cases) EXPECT_EQ(SampleRateIndex(c.rate), c.index) << c.rate;
}

TEST(AacToAdtsTest, HeaderFromTheAudioSpecificConfig) {
    auto const frame = pattern(371);
    // 0x11 0x90 is 00010 0011 0010 000 in bits: object type 2, rate index 3, two channels. The
    // header stores the type less one, so 0x4C is 01 0011 0 0. The length 371 + 7 = 378 is spread
    // over bytes 3 to 5, which gives 0x2F and the top three bits of 0x5F.
    auto const out = quarlo::aac_to_adts(frame, bytes({0x11, 0x90}));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size, 378u);
    std::vector<uint8_t> const head(out->data, out->data + 7);
    EXPECT_EQ(head, (std::vector<uint8_t>{0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}));
    EXPECT_EQ(std::memcmp(out->data + 7, frame->data, 371), 0);

    // Every field read back: profile, rate index, channels, length, fullness.
    Bits r(out);
    // Each read moves the position on, so the order must follow the header layout. The widths add
    // up to 56 bits, the whole seven bytes.
    EXPECT_EQ(r.read_bits(12), 0xFFFu);
    EXPECT_EQ(r.read_bits(4), 1u);  // MPEG-4, layer 0, no CRC
    EXPECT_EQ(r.read_bits(2), 1u);  // AAC-LC
    EXPECT_EQ(r.read_bits(4), 3u);  // 48000
    EXPECT_EQ(r.read_bits(1), 0u);
    EXPECT_EQ(r.read_bits(3), 2u);
    EXPECT_EQ(r.read_bits(4), 0u);
    EXPECT_EQ(r.read_bits(13), 378u);
    EXPECT_EQ(r.read_bits(11), 0x7FFu);
    EXPECT_EQ(r.read_bits(2), 0u);
}

TEST(AacToAdtsTest, ExplicitFrequencyAndEscapedObjectType) {
    auto const out = quarlo::aac_to_adts(pattern(10), explicit_rate_asc(2, 44100, 1));
    ASSERT_EQ(out->size, 17u);
    EXPECT_EQ(out->data[2], 0x50);  // profile LC, index 4, channel bits 0..
    EXPECT_EQ(out->data[3] >> 6, 1);  // .. mono

    // An explicit rate without an index gives index 0, as 96000 does.
    EXPECT_EQ((quarlo::aac_to_adts(pattern(10), explicit_rate_asc(2, 96000, 2))->data[2] >> 2) & 0xF, 0);
}

TEST(AacToAdtsTest, AdtsFrameIsReturnedAsItIs) {
    // Recognition rests on the sync bits 0xFFF at the start. The length field here says 11 (0x01
    // << 3, plus 0x7F >> 5) while the buffer holds 8 bytes, and the frame still comes back. The
    // comparison is of pointers, so a copy with equal bytes would fail.
    auto const frame = bytes({0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0x21});
    EXPECT_EQ(quarlo::aac_to_adts(frame, bytes({0x11, 0x90})), frame);
    // No configuration is needed for a frame that already has its header.
    EXPECT_EQ(quarlo::aac_to_adts(frame, nullptr), frame);
}

TEST(AacToAdtsTest, BadInputRaises) {
    // The configurations are built bit by bit. 0x17 0x80 0xAC has index 15, which calls for 37
    // bits where only 24 exist. 0xF8 0x06 0x40 starts with the escape 31, followed by six zero
    // bits, so the type is 32 + 0. 0x11 0xC0 differs from the good 0x11 0x90 only in its channel
    // bits, 1000.
    struct Case {
        char const* what;
        std::shared_ptr<Buffer> frame;
        std::shared_ptr<Buffer> asc;
        char const* error;
    } const cases[] = {
        {"no frame", nullptr, bytes({0x11, 0x90}), "No AAC frame to convert to ADTS"},
        {"no config", pattern(5), nullptr, "AAC frame without AudioSpecificConfig"},
        {"empty config", pattern(5), bytes({}), "AAC frame without AudioSpecificConfig"},
        {"short config", pattern(5), bytes({0x11}), "AudioSpecificConfig is too short (1 bytes)"},
        {"short explicit rate", pattern(5), bytes({0x17, 0x80, 0xAC}), "AudioSpecificConfig is too short (3 bytes)"},
        {"HE-AAC", pattern(5), bytes({0x29, 0x90}), "AAC object type 5 cannot be carried in ADTS"},
        {"escaped type", pattern(5), bytes({0xF8, 0x06, 0x40}), "AAC object type 32 cannot be carried in ADTS"},
        {"channel config 8", pattern(5), bytes({0x11, 0xC0}), "AAC channel configuration 8 cannot be carried in ADTS"},
        {"too long", pattern(8185), bytes({0x11, 0x90}), "AAC frame of 8185 bytes is too long for ADTS"},
    };
    // The length limit comes from the 13-bit field, whose maximum is 8191 with the header counted:
    // 8185 + 7 = 8192 is one too many, and 8184 + 7 just fits.
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo_test::error_text([&] { quarlo::aac_to_adts(c.frame, c.asc); }), c.error) << c.what;
    }
    // The longest frame that fits.
    EXPECT_EQ(quarlo::aac_to_adts(pattern(8184), bytes({0x11, 0x90}))->size, 8191u);
}

// ADTS names the rate by an index into a fixed table. A configuration whose
// rate has no index cannot be carried: a header with index 0 would play it
// at 96 kHz. Real AAC re-wrapped through an explicit rate that the table
// has plays at that rate.
TEST(AacToAdtsTest, RateWithoutAnIndexRaisesAndAnExplicitListedRatePlays) {
    // 0x16 0x88 reads as 00010 1101 0001: type 2, index 13, one channel. An index without a rate
    // is reported as 0 Hz, the same text as an explicit rate of 0.
    struct Case {
        std::shared_ptr<Buffer> asc;
        char const* error;
    } const refused[] = {
        {explicit_rate_asc(2, 44101, 1), "AAC sampling frequency 44101 Hz cannot be carried in ADTS"},
        {explicit_rate_asc(2, 0, 1), "AAC sampling frequency 0 Hz cannot be carried in ADTS"},
        {bytes({0x16, 0x88}), "AAC sampling frequency 0 Hz cannot be carried in ADTS"},  // reserved index 13
    };
    for (auto const& c : refused) {
        EXPECT_EQ(quarlo_test::error_text([&] { quarlo::aac_to_adts(pattern(10), c.asc); }), c.error);
    }

    Queue q(-1);
    AudioEncoder enc(44100, 1, 1, 64, 1, &q, AV_CODEC_ID_AAC);
    // 8192 samples make eight AAC frames of 1024, hence the lower bound on the drained frames
    // below.
    aenc_test::Pcm const pcm = aenc_test::tones(44100, 1, 8192);
    enc.Encode(aenc_test::pcm_frame(pcm, 1, 0, 8192, 0).get());
    enc.Encode(nullptr);
    auto const frames = aenc_test::drain(q);
    ASSERT_GE(frames.size(), 8u);
    auto const asc = explicit_rate_asc(2, 44100, 1);
    vusk_test::Bytes file;
    for (auto const& f : frames) {
        // The next line skips seven bytes, so a shorter frame would give an invalid iterator
        // range.
        ASSERT_GT(f->data.size(), 7u);
        // The header has to go first: with it in place aac_to_adts would return the frame
        // unchanged and the explicit configuration would never be used.
        vusk_test::Bytes const raw(f->data.bytes() + 7, f->data.bytes() + f->data.size());
        auto const wrapped = quarlo::aac_to_adts(bytes(raw), asc);
        file.insert(file.end(), wrapped->data, wrapped->data + wrapped->size);
    }
    vusk_test::ScratchDir dir;
    std::string const path = dir.path("explicit.aac");
    vusk_test::write_file(path, file);
    std::string const probe = aenc_test::probe_audio(path);
    for (char const* line : {"codec_name=aac\n", "sample_rate=44100\n", "channels=1\n"}) {
        EXPECT_NE(probe.find(line), std::string::npos) << line << probe;
    }
}

// There is no destructor, so the message outlives this helper. Whoever holds m owns the reference,
// and Consume takes it over.
struct AacMessage {
    explicit AacMessage(std::shared_ptr<Buffer> payload, int codec = AV_CODEC_ID_AAC,
                        std::vector<uint8_t> asc = {0x11, 0x90}) {
        m = new GraphMessage();
        m->ai = std::make_shared<APAudioCodecInfo>();
        m->ai->mediaIndex = 2;
        m->ai->codecID = codec;
        m->ai->sampleRate = 48000;
        // An empty asc leaves the extradata unset, which is how a test makes a frame without
        // configuration.
        if (!asc.empty()) m->ai->extradata.assign(asc.data(), asc.size());
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 2;
        m->frame->pts = 4800;
        m->frame->dts = 3776;
        m->frame->dur = 1024;
        m->frame->data.data_ = std::move(payload);
        m->meta["k"] = 1;
    }
    GraphMessage* m;
};

class AacToAdtsComponentTest : public ::testing::Test {
protected:
    AacToAdtsComponentTest() : component("adts") { component.outQ = &out; }
    // Releases messages that a test left queued, for instance after a failed assertion.
    ~AacToAdtsComponentTest() override {
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
    }
    // The caller takes over the reference and must call Decref.
    GraphMessage* next() { return static_cast<GraphMessage*>(out.Get(-1)); }

    // Declared before the component, so the queue is destroyed after the component that points to
    // it.
    Queue out{-1};
    quarlo::AacToAdts component;
};

TEST_F(AacToAdtsComponentTest, RawAacBecomesACopyWithAdtsAndTimes) {
    AacMessage in(pattern(100));
    in.m->Incref();  // to see the component let go of it
    component.Consume(in.m);
    EXPECT_EQ(in.m->Refcount(), 1);
    GraphMessage* got = next();
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, in.m);
    auto const& data = got->frame->data.data_;
    ASSERT_EQ(data->size, 107u);
    EXPECT_EQ(data->data[0], 0xFF);
    // The message counts time in samples, so the rate of the codec info becomes the denominator:
    // 4800 / 48000 is 0.1 s.
    EXPECT_EQ(data->pts, quarlo::Time(4800, 48000));
    EXPECT_EQ(data->dts, quarlo::Time(3776, 48000));
    EXPECT_EQ(data->dur, quarlo::Time(1024, 48000));
    EXPECT_EQ(got->meta["k"].asInt(), 1);
    EXPECT_EQ(in.m->frame->data.size(), 100u);  // the received frame is untouched
    got->Decref();
    in.m->Decref();
}

TEST_F(AacToAdtsComponentTest, OtherMessagesPassUnchanged) {
    // One message for each reason to pass: a frame that already has its sync bits, a codec other
    // than AAC, and a message given neither codec info nor frame.
    std::vector<GraphMessage*> sent = {AacMessage(bytes({0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x1F, 0xFC, 0})).m,
                                       AacMessage(pattern(50), AV_CODEC_ID_FLAC).m, new GraphMessage()};
    for (GraphMessage* m : sent) component.Consume(m);
    for (GraphMessage* m : sent) {
        GraphMessage* got = next();
        EXPECT_EQ(got, m);
        got->Decref();
    }
}

TEST_F(AacToAdtsComponentTest, FrameWithoutConfigRaisesAndIsPassedOn) {
    AacMessage in(pattern(20), AV_CODEC_ID_AAC, {});
    EXPECT_EQ(quarlo_test::error_text([&] { component.Consume(in.m); }), "AAC frame without AudioSpecificConfig");
    // The message is queued although Consume raised, so its single reference now comes back
    // through the queue. Releasing in.m as well would be one Decref too many.
    GraphMessage* got = next();
    EXPECT_EQ(got, in.m);
    got->Decref();
}

TEST(AacToAdtsTest, FuzzCorpusRunsCleanly) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/codecs/adts_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A broken property aborts the whole test program inside run_one; the return value is 0 on
        // every path that returns.
        EXPECT_EQ(adts_fuzz::run_one(bytes.data(), bytes.size()), 0);
    }
    // Without this count an empty corpus directory would pass with nothing run.
    EXPECT_GE(files, 5);
}

}  // namespace
