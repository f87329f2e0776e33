// ADTS headers and the packed-audio output: the ID3 timestamp tag, the
// request slots of each variant, the summaries, and segments that the ffmpeg
// HLS demuxer plays, clear and SAMPLE-AES.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/adtsout.h"
#include "support/test_support.h"
#include "stream_out_probe.h"
#include "ts_test_support.h"

namespace {

using quarlo_test::error_text;
using tstest::hex;

TEST(ParseADTSTest, FixedHeaderFields) {
    struct Case {
        char const* bytes;
        bool ok;
        int id;
        int profile;
        int index;
        unsigned rate;
        int channels;
        unsigned length;
    };
    // Indexes 13 and 14 set the rate to 0, whereas 15 leaves it as it was. The rejected header in
    // the last row changes nothing, so its rate also stays at the preset value.
    Case const cases[] = {
        {"FF F1 4C 80 0D 7F FC", true, 0, 2, 3, 48000, 2, 107},
        {"FF F9 50 40 01 BF FC", true, 1, 2, 4, 44100, 1, 13},
        {"FF F1 74 80 01 BF FC", true, 0, 2, 13, 0, 2, 13},
        {"FF F1 78 80 01 BF FC", true, 0, 2, 14, 0, 2, 13},
        {"FF F1 7C 80 01 BF FC", true, 0, 2, 15, 12345, 2, 13},  // index 15 keeps the rate
        {"FF E1 4C 80 0D 7F FC", false, 0, 0, 0, 12345, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto b = tstest::bytes_of(c.bytes);
        // A new info for each case, so no field can carry over from the header before it.
        ADTSInfo info;
        // A value no index yields, which tells a rate the parser wrote from one it left alone.
        info.sampleRate = 12345;
        EXPECT_EQ(ParseADTS(b.data(), b.size(), &info), c.ok);
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(info.profile, c.profile);
        EXPECT_EQ(info.samplingIndex, c.index);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.channelConfig, c.channels);
        EXPECT_EQ(info.frameLength, c.length);
    }
    ADTSInfo info;
    // Input that is cut short is an exception, unlike a complete header with wrong bits, which
    // returns false. Callers have to be ready for both.
    auto cut = tstest::bytes_of("FF F1 4C 80");
    EXPECT_NE(error_text([&] { ParseADTS(cut.data(), cut.size(), &info); }), "");
    EXPECT_NE(error_text([&] { ParseADTS(cut.data(), 1, &info); }), "");
}

TEST(ADTSOutTagTest, ClearAndFairPlayTags) {
    auto clear = ADTSOut::MakeTag(90000, false, 2);
    // 73 bytes: a 10-byte tag header, a 10-byte PRIV frame header, 45 bytes of owner name and 8 of
    // timestamp. The size in the tag header leaves out the header itself: 0x3F is 63.
    ASSERT_EQ(clear.size(), 73u);
    EXPECT_EQ(hex(clear.data(), 20), "49 44 33 04 00 00 00 00 00 3F 50 52 49 56 00 00 00 35 00 00");
    // The length 45 is given on purpose: the name has 44 characters and its closing zero belongs
    // to the frame.
    EXPECT_EQ(std::string(clear.begin() + 20, clear.begin() + 65),
              std::string("com.apple.streaming.transportStreamTimestamp", 45));
    // The timestamp is big-endian in 90 kHz ticks: 0x15F90 is 90000, one second.
    EXPECT_EQ(hex(clear.data() + 65, 8), "00 00 00 00 00 01 5F 90");
    auto stereo = ADTSOut::MakeTag(90000, true, 2);
    // The FairPlay tag is the clear one with a second PRIV frame from byte 73 on: 10 bytes of
    // header and 0x34 = 52 of content, so 73 + 62 = 135. The size field grows to 0x7D = 125 to
    // match.
    ASSERT_EQ(stereo.size(), 135u);
    EXPECT_EQ(hex(stereo.data() + 6, 4), "00 00 00 7D");
    EXPECT_EQ(hex(stereo.data() + 73, 10), "50 52 49 56 00 00 00 34 00 00");
    EXPECT_EQ(hex(stereo.data() + 120, 15), "7A 61 63 68 00 00 01 07 13 10 56 E5 9D 48 00");
    // The mono tag's last seven bytes differ from the stereo ones in a single byte, 08 instead of
    // 10, so the channel count passed in must be the stream's.
    EXPECT_EQ(hex(ADTSOut::MakeTag(90000, true, 1).data() + 128, 7), "13 08 56 E5 9D 48 00");
    // A time past 2^33 ticks keeps its low 33 bits.
    EXPECT_EQ(hex(ADTSOut::MakeTag((1LL << 33) + 90000, false, 2).data() + 65, 8), "00 00 00 00 00 01 5F 90");
}

using AdtsOutProbe = tstest::OutProbe<ADTSOut>;

class ADTSOutTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Every slot must start out as a null pointer with length 0, because the output looks at
        // what a slot holds before storing into it.
        memset(&cmd, 0, sizeof cmd);
        // The IV bytes 0 to 15 are the ones spelled out in the SAMPLE-AES playlist below, and key
        // 0 is what that test writes to its key file; change them together.
        for (int i = 0; i < 16; ++i) cmd.FPkeys[0][i] = static_cast<uint8_t>(0x30 + i), cmd.FPiv[i] = static_cast<uint8_t>(i);
        marker = std::make_shared<APTimeMarker>();
        marker->start = 0;
        // A slice of four seconds on the 48 kHz clock.
        marker->end = 4 * 48000;
    }
    void TearDown() override {
        // Releases the blocks that the outputs stored in the command's slots.
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }
    // alt is -1 when the output is not an alternate track. The component is handed to the graph
    // and not deleted by the tests.
    AdtsOutProbe* make(int ray, bool fairplay, int alt, bool primary) {
        auto* p = new AdtsOutProbe(&cmd, ray, fairplay, alt, primary, "ray_a_aac");
        graph.AddComponent(p);
        return p;
    }
    GraphMessage* frame_message(int64_t pts, std::vector<uint8_t> const& bytes, int codec = AV_CODEC_ID_AAC,
                                int channels = 2) {
        auto* m = new GraphMessage();
        m->ai = std::make_shared<APAudioCodecInfo>();
        m->ai->mediaIndex = 1;
        m->ai->sampleRate = 48000;
        m->ai->channels = static_cast<uint8_t>(channels);
        m->ai->codecID = codec;
        // Messages share the fixture's marker, so a test that moves the slice changes it for all
        // of them. Frame times count from the slice's start.
        m->tm = marker;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->pts = m->frame->dts = pts;
        m->frame->data.assign(bytes.data(), bytes.size());
        return m;
    }
    // Declared before the graph, so it is destroyed after it: the components keep a pointer to it.
    TranscodeCommand cmd;
    quarlo::GenericGraph graph{"adtsout"};
    std::shared_ptr<APTimeMarker> marker;
};

TEST_F(ADTSOutTest, SlotsAndSummariesOfEachVariant) {
    auto frame = tstest::bytes_of("FF F1 4C 80 01 BF FC 21 00 49 90 02 19");  // 13 bytes
    struct Case {
        char const* what;
        int ray;
        bool fairplay;
        int alt;
        bool primary;
    };
    Case const cases[] = {
        {"clear ray", 2, false, -1, false},
        {"FairPlay ray", 2, true, -1, false},
        {"clear alternate track", 0, false, 4, false},
        {"FairPlay alternate track", 0, true, 4, false},
        {"primary AAC track", 0, true, -1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto* p = make(c.ray, c.fairplay, c.alt, c.primary);
        p->SyncedGraphMessageReady(frame_message(48000, frame));
        p->SyncedGraphMessageReady(frame_message(49024, frame));
        p->SyncedGraphMessageReady(frame_message(4 * 48000, frame));             // at the slice's end: not written
        p->SyncedGraphMessageReady(frame_message(49000, frame, AV_CODEC_ID_AC3));  // another codec: not written
        p->SyncCleanup();
        // Passing on does not depend on writing: all four messages arrive, including the two that
        // stay out of the segment.
        EXPECT_EQ(p->out.size(), 4u);

        // The choice of slot goes by primary first, then the alternate track, then the ray,
        // matching the table: the primary row has FairPlay set and still lands in the primary
        // slot.
        uint8_t* seg = c.primary ? cmd.primaryAacTrack
                       : c.alt >= 0 ? (c.fairplay ? cmd.FPaltTracks[c.alt] : cmd.altTracks[c.alt])
                                    : (c.fairplay ? cmd.FPdests[c.ray] : cmd.dests[c.ray]);
        int32_t len = c.primary ? cmd.primaryAacTrackLen
                      : c.alt >= 0 ? (c.fairplay ? cmd.FPaltTrackLens[c.alt] : cmd.altTrackLens[c.alt])
                                   : (c.fairplay ? cmd.FPdestLens[c.ray] : cmd.destLens[c.ray]);
        // FairPlay alone decides the tag, so the primary segment carries the long one too: 135 + 2
        // * 13 = 161 bytes against 99 in the clear.
        size_t tag = c.fairplay ? 135 : 73;
        ASSERT_NE(seg, nullptr);
        ASSERT_EQ(len, static_cast<int32_t>(tag + 2 * frame.size()));
        // The tag holds the time of the first frame written: 48000 ticks at 48 kHz are 90000 at 90
        // kHz.
        EXPECT_EQ(hex(seg + 65, 8), "00 00 00 00 00 01 5F 90");
        // 13-byte frames are shorter than the clear leader: never encrypted.
        EXPECT_EQ(hex(seg + tag, frame.size()), hex(frame));

        if (c.primary) {
            std::string text(cmd.primaryAacSummary, cmd.primaryAacSummaryLen);
            EXPECT_EQ(text, R"({"w":0,"h":0,"fps":0,"profile":"none","level":0,"srate":48000,"channels":2})");
            // The closing zero is stored but not counted in the length.
            EXPECT_EQ(cmd.primaryAacSummary[cmd.primaryAacSummaryLen], '\0');
        } else if (!c.fairplay && c.alt >= 0) {
            // Unlike the primary's, this summary has its keys in alphabetical order and ends in a
            // line feed, so the two texts cannot be compared with each other.
            std::string text(cmd.altSummaries[c.alt], cmd.altSummaryLens[c.alt]);
            EXPECT_EQ(text, "{\"channels\":2,\"fps\":0,\"h\":0,\"level\":0,\"profile\":\"none\",\"srate\":48000,\"w\":0}\n");
        } else if (!c.fairplay) {
            // A clear ray hands its summary to the probe instead of storing it in the command.
            ASSERT_EQ(p->summaries.size(), 1u);
            EXPECT_EQ(p->summaries[0]["ray_index"].asInt(), 2);
            EXPECT_EQ(p->summaries[0]["ray_summary"]["srate"].asUInt(), 48000u);
        } else {
            // FairPlay outputs give no summary; the clear output of the same ray or track has
            // already described it.
            EXPECT_TRUE(p->summaries.empty());
        }
    }
    EXPECT_EQ(cmd.altSummaries[4] != nullptr, true);
    // The alternate and primary rows were made with ray 0, yet must leave that ray's slot alone.
    EXPECT_EQ(cmd.dests[0], nullptr);
}

TEST_F(ADTSOutTest, EmptySlicesAndRefilledSlots) {
    // Only a frame outside the slice: an empty segment and the summary.
    auto* p = make(0, false, 3, false);
    // The frame lies before the slice and is not written, but its message brings the audio
    // description, which is enough for a summary. The slot then has a non-null pointer with length
    // 0, which still counts as filled.
    p->SyncedGraphMessageReady(frame_message(-1024, {0xFF, 0xF1}));
    p->SyncCleanup();
    EXPECT_NE(cmd.altTracks[3], nullptr);
    EXPECT_EQ(cmd.altTrackLens[3], 0);
    EXPECT_NE(cmd.altSummaries[3], nullptr);

    // No audio description at all: nothing is stored.
    auto* none = make(5, false, -1, false);
    // Ended without having seen a message.
    none->SyncCleanup();
    EXPECT_EQ(cmd.dests[5], nullptr);

    // A second run over the same slot replaces (and releases) the first block.
    for (int run = 0; run < 2; ++run) {
        auto* again = make(0, false, 3, false);
        again->SyncedGraphMessageReady(frame_message(0, tstest::bytes_of("FF F1 4C 80 01 BF FC 21 00 49 90 02 19")));
        again->SyncCleanup();
    }
    // One tag and one frame, 86 bytes: the new segment replaces the old one and is not appended to
    // it. The reuse is still logged, as the next check shows.
    EXPECT_EQ(cmd.altTrackLens[3], 73 + 13);
    EXPECT_TRUE(logged("!(cmd->altTracks[altTrack] || cmd->altTrackLens[altTrack])"));

    // Indexes past the slots are refused in the constructor, before anything could be written
    // through them: 31 for an alternate track, 32 for a ray.
    EXPECT_THROW(ADTSOut(&cmd, 0, false, 31, false, "x"), std::out_of_range);
    EXPECT_THROW(ADTSOut(&cmd, 32, false, -1, false, "x"), std::out_of_range);
}

// Slice times come from outside: one whose 90 kHz form does not fit 64 bits
// is an error, the frame still passed on, not an overflow in the ID3 tag.
TEST_F(ADTSOutTest, SliceTimeBeyondTheClockIsAnError) {
    auto* p = make(0, false, -1, false);
    // Small enough that adding the slice's length on the next line cannot overflow, while the
    // value times 90000 is about 90 times what 64 bits hold.
    marker->start = INT64_MAX / 1000;
    marker->end = marker->start + 4 * 48000;
    std::string const text = error_text(
        [&] { p->SyncedGraphMessageReady(frame_message(0, tstest::bytes_of("FF F1 4C 80 01 BF FC 21 00 49 90 02 19"))); });
    EXPECT_NE(text.find("beyond the clock's range"), std::string::npos) << text;
    EXPECT_EQ(p->out.size(), 1u);
}

// The packed-audio segment of 1 s of tone through the HLS demuxer: clear,
// and SAMPLE-AES behind a key file.
TEST_F(ADTSOutTest, FfmpegPlaysClearAndSampleAesSegments) {
    if (!tstest::have_tool("ffprobe") || !tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg";
    auto const& tone = tstest::media().tone;
    std::string dir = tstest::temp_path("adtsout_hls");
    // Files of an earlier failed run may still be here, since the test deletes them only on
    // success.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    tstest::write_file(dir + "/key.bin", cmd.FPkeys[0], 16);
    for (bool fp : {false, true}) {
        SCOPED_TRACE(fp ? "SAMPLE-AES" : "clear");
        // Separate rays, 0 for clear and 1 for FairPlay. The encrypted segment of ray 1 must open
        // with key 0, the one in the key file.
        auto* p = make(fp ? 1 : 0, fp, -1, false);
        // 47 frames of 1024 samples are 48128 ticks, just over a second. The first is at 48000,
        // which is why the tool has to report 1.000000 as its time.
        for (size_t i = 0; i < 47; ++i) p->SyncedGraphMessageReady(frame_message(48000 + 1024 * i, tone[i]));
        p->SyncCleanup();
        std::string seg = fp ? "fp.aac" : "clear.aac";
        tstest::write_file(dir + "/" + seg, fp ? cmd.FPdests[1] : cmd.dests[0], fp ? cmd.FPdestLens[1] : cmd.destLens[0]);
        std::string m3u8 = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
        if (fp) m3u8 += "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\",IV=0x000102030405060708090A0B0C0D0E0F\n";
        m3u8 += "#EXTINF:1.0,\n" + seg + "\n#EXT-X-ENDLIST\n";
        std::string list = dir + (fp ? "/fp.m3u8" : "/clear.m3u8");
        tstest::write_file(list, reinterpret_cast<uint8_t const*>(m3u8.data()), m3u8.size());
        // Listing every frame's time decodes every frame: one start of the
        // tool reads the first time and reports any frame it cannot decode.
        std::string probe = tstest::run("ffprobe -v error -allowed_extensions ALL -select_streams a -show_entries "
                                        "frame=pts_time -of csv=p=0 '" + list + "' && echo decoded");
        EXPECT_EQ(probe.substr(0, probe.find('\n')), "1.000000") << probe;
        // The word is printed only if ffprobe exits with success.
        EXPECT_NE(probe.find("decoded"), std::string::npos) << probe;
        // Leaves out the first letter to match both "Error" and "error".
        EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
        size_t frames = 0;
        // Counts the lines that begin with a digit, one for each frame. The break on a missing
        // line feed is needed: npos + 1 wraps to 0 and the loop would start over.
        for (size_t at = 0; at < probe.size(); at = probe.find('\n', at) + 1) {
            if (std::isdigit(static_cast<unsigned char>(probe[at]))) ++frames;
            if (probe.find('\n', at) == std::string::npos) break;
        }
        EXPECT_EQ(frames, 47u) << probe;  // every frame written was decoded
    }

    // 27 hours in: the timestamp passes 2^33 ticks and is written modulo 2^33.
    marker->start = 48000LL * 27 * 3600;
    marker->end = marker->start + 4 * 48000;
    auto* late = make(2, false, -1, false);
    for (size_t i = 0; i < 47; ++i) late->SyncedGraphMessageReady(frame_message(1024 * i, tone[i]));
    late->SyncCleanup();
    tstest::write_file(dir + "/late.aac", cmd.dests[2], cmd.destLens[2]);
    std::string m3u8 = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nlate.aac\n#EXT-X-ENDLIST\n";
    tstest::write_file(dir + "/late.m3u8", reinterpret_cast<uint8_t const*>(m3u8.data()), m3u8.size());
    std::string log = tstest::run("ffmpeg -v warning -allowed_extensions ALL -i '" + dir + "/late.m3u8' -f null - && echo decoded");
    EXPECT_EQ(log.find("Invalid HLS ID3 audio timestamp"), std::string::npos) << log;
    EXPECT_NE(log.find("decoded"), std::string::npos) << log;
    // After a failure the segments and playlists stay on disk to be looked at.
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
