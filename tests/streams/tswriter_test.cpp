// The TS segment writer: what each sample becomes on its way to the muxer
// (delimiters, parameter sets, caption SEI, ADTS headers, ID3 tags), and
// whole segments read back by ffprobe, ffmpeg and mux.js.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "captions/caption_sei.h"
#include "captions/captionparser.h"
#include "core/base64.h"
#include "core/buffer.h"
#include "core/mem.h"
#include "media/aplofile.h"
#include "streams/tswriter.h"
#include "support/test_support.h"
#include "ts_test_support.h"

namespace {

using quarlo_test::error_text;
using tstest::bytes_of;
using tstest::hex;

std::vector<uint8_t> tsw_vec(char const* hexText) { return bytes_of(hexText); }

std::shared_ptr<Buffer> tsw_buf(std::vector<uint8_t> const& v) {
    auto b = std::make_shared<Buffer>(v.size());
    // An empty vector may return a null data pointer, which must not be passed to memcpy even for
    // zero bytes.
    if (!v.empty()) memcpy(b->data, v.data(), v.size());
    return b;
}

// The writer's video stream after FinishSegment: one payload per access unit.
std::vector<std::string> tsw_video_units(TSWriter& w) {
    std::vector<std::string> out;
    // This finishes the segment, so a test calls it after its last write. PID 258 is the video
    // stream.
    for (auto const& p : tstest::pes_of(tstest::packets_of(w.FinishSegment(true)), 258)) out.push_back(hex(p.payload));
    return out;
}

TEST(TSWriterVideoTest, FramesBecomeAnnexBWithDelimiterParameterSetsOnce) {
    struct Case {
        char const* what;
        std::vector<char const*> frames;
        std::vector<char const*> expected;
    };
    // SPS 67 AA, PPS 68 BB; an IDR slice 65 .., a non-IDR slice 41 ...
    Case const cases[] = {
        {"length-prefixed IDRs: parameter sets before the first only",
         {"00 00 00 03 65 11 22", "00 00 00 03 65 33 44"},
         {"00 00 00 01 09 F0 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 11 22",
          "00 00 00 01 09 F0 00 00 00 01 65 33 44"}},
        {"a frame with its own parameter sets gets none",
         {"00 00 00 02 67 CC 00 00 00 03 65 11 22"},
         {"00 00 00 01 09 F0 00 00 00 01 67 CC 00 00 00 01 65 11 22"}},
        {"a delimiter behind a 4-byte start code is kept as it is",
         {"00 00 00 01 09 F0 00 00 01 41 99"},
         {"00 00 00 01 09 F0 00 00 01 41 99"}},
        {"a delimiter behind a 3-byte start code gets no second one",
         {"00 00 01 09 F0 00 00 01 41 99"},
         {"00 00 01 09 F0 00 00 01 41 99"}},
        {"Annex B gets no parameter sets", {"00 00 01 65 11 22 33"}, {"00 00 00 01 09 F0 00 00 01 65 11 22 33"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TSWriter w(0, 1, 0);
        // The parameter sets are given to the writer once. The cases show that it adds them only
        // to length-prefixed input, once per segment, and not when the frame brings its own.
        w.AddVideo(tsw_buf(tsw_vec("67 AA")), tsw_buf(tsw_vec("68 BB")));
        EXPECT_TRUE(w.StartSegment());
        long long t = 0;
        for (auto const* f : c.frames) {
            auto bytes = tsw_vec(f);
            w.WriteVideoFrame(bytes.data(), static_cast<int>(bytes.size()), t, t);
            t += 3000;
        }
        auto units = tsw_video_units(w);
        // Fatal, because the loop below uses the same index for the expected units.
        ASSERT_EQ(units.size(), c.expected.size());
        for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i], c.expected[i]) << "unit " << i;
    }

    // A NAL length of 256..511 begins 00 00 01 too: the length walk wins.
    std::vector<uint8_t> longUnit(300, 0x5A);
    // 0x41 makes it a non-IDR slice. The length 300 is 0x012C, so the prefix is 00 00 01 2C, whose
    // first three bytes look like a start code.
    longUnit[0] = 0x41;
    auto prefixed = tstest::join_units({longUnit}, true);
    // Checks the premise first: if the prefix did not look like a start code, the rest would prove
    // nothing.
    ASSERT_EQ(hex(prefixed.data(), 3), "00 00 01");
    TSWriter w(0, 1, 0);
    // The stream is put straight on the muxer, not through AddVideo(), so this writer has been
    // given no parameter sets to insert.
    w.m_video = w.m_muxer.AddStream(0xE0, 0x1B, 258);
    w.WriteVideoFrame(prefixed.data(), static_cast<int>(prefixed.size()), 0, 0);
    auto units = tsw_video_units(w);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], "00 00 00 01 09 F0 " + hex(tstest::join_units({longUnit}, false)));
}

TEST(TSWriterVideoTest, BadFramesAreRefusedAndLeaveTheSegmentIntact) {
    quarlo_test::LogCapture log;  // refusals log their backtraces
    struct Case {
        char const* what;
        char const* frame;
        int framing;
    };
    // A framing of 1 means that the description has settled on length prefixes. The third frame
    // claims 9 bytes where 3 follow. The fourth has a valid unit after its zero length and must
    // still be refused as a whole.
    Case const cases[] = {
        {"shorter than 5 bytes", "00 00 01 65", 0},
        {"neither start codes nor lengths", "12 34 56 78 9A BC", 0},
        {"a length past the end, framing from the description", "00 00 00 09 65 11 22", 1},
        {"a zero length, framing from the description", "00 00 00 00 00 00 00 02 65 11", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TSWriter w(0, 1, 0);
        w.m_video = w.m_muxer.AddStream(0xE0, 0x1B, 258);
        auto good = tsw_vec("00 00 01 41 77");
        w.WriteVideoFrame(good.data(), 5, 0, 0);
        // Set after the good frame, which uses a start code: read as a length, its first four
        // bytes 00 00 01 41 would be 321.
        w.m_lengthPrefixed = c.framing;
        auto bad = tsw_vec(c.frame);
        // error_text() gives the message of what was thrown, so anything other than an empty
        // string means the frame was refused.
        EXPECT_NE(error_text([&] { w.WriteVideoFrame(bad.data(), static_cast<int>(bad.size()), 3000, 3000); }), "");
        // The refused frame leaves nothing behind, neither a partial unit nor a lone delimiter,
        // and the segment can still be finished.
        EXPECT_EQ(tsw_video_units(w), std::vector<std::string>{"00 00 00 01 09 F0 00 00 01 41 77"});
    }
    // Without a video stream even a well-formed frame is refused.
    TSWriter none(0, 1, 0);
    auto good = tsw_vec("00 00 01 41 77");
    EXPECT_NE(error_text([&] { none.WriteVideoFrame(good.data(), 5, 0, 0); }), "");
}

TEST(TSWriterVideoTest, HeldUnitTakesTheNextUnitsDistance) {
    TSWriter w(0, 1, 0);
    w.m_video = w.m_muxer.AddStream(0xE0, 0x1B, 258);
    auto f = tsw_vec("00 00 00 01 09 F0 00 00 01 41 77");
    for (long long dts : {0LL, 3000LL, 6600LL}) w.WriteVideoFrame(f.data(), static_cast<int>(f.size()), dts, dts);
    // A unit's duration is known only when the next one arrives, so the writer holds the latest
    // back. After three writes two are ready, with 3000 - 0 = 3000 and 6600 - 3000 = 3600, and the
    // third is still held.
    ASSERT_EQ(w.m_video->m_ready.buffers.size(), 2u);
    EXPECT_EQ(w.m_video->m_ready.buffers.front()->dur.get(90000), 3000);
    EXPECT_EQ(w.m_video->m_ready.buffers.back()->dur.get(90000), 3600);
    EXPECT_EQ(w.m_lastDuration, 3600);

    // A single unit has no successor to measure against, so the last duration stays 0.
    // FinishSegment() must still write it out.
    TSWriter lone(0, 1, 0);
    lone.m_video = lone.m_muxer.AddStream(0xE0, 0x1B, 258);
    lone.WriteVideoFrame(f.data(), static_cast<int>(f.size()), 0, 0);
    EXPECT_EQ(lone.m_lastDuration, 0);
    EXPECT_EQ(tsw_video_units(lone).size(), 1u);
}

TEST(TSWriterAudioTest, RawFramesGetAnAdtsHeader) {
    quarlo_test::LogCapture log;  // refusals log their backtraces
    TSWriter w(0, 1, 0);
    w.AddAudio(48000, 2, 2, false);
    // One AAC frame is 1024 samples, and 1024 x 90000 / 48000 = 1920 ticks of the 90 kHz clock.
    EXPECT_EQ(w.m_audioFrameDuration, 1920);
    std::vector<uint8_t> raw(100, 0x21);
    w.WriteAudioBlock(raw.data(), 100, 90000);
    // This header names rate index 4, while 48000 has index 3, so a rewritten header would show up
    // in the comparison below.
    auto adts = tsw_vec("FF F1 50 80 01 FF FC 01 02");
    w.WriteAudioBlock(adts.data(), static_cast<int>(adts.size()), 91920);
    auto pes = tstest::pes_of(tstest::packets_of(w.FinishSegment(true)), 257);
    ASSERT_EQ(pes.size(), 2u);
    EXPECT_EQ(pes[0].payload.size(), 107u);
    // 4C holds the object type less one (1) and rate index 3; the top bits of 80 give 2 channels.
    // The length field counts the 7 header bytes too: 0D and the top three bits of 7F make 13 x 8
    // + 3 = 107.
    EXPECT_EQ(hex(pes[0].payload.data(), 7), "FF F1 4C 80 0D 7F FC");
    EXPECT_EQ(hex(pes[1].payload), hex(adts));  // already ADTS: unchanged

    struct Case {
        char const* what;
        int rate;
        int objectType;
        int size;
    };
    // 22000 is not in the ADTS rate table, though 22050 is. The 2-bit profile field stores the
    // object type less one, so 5 does not fit. The length field has 13 bits, at most 8191, and
    // 8190 + 7 = 8197 exceeds it.
    Case const bad[] = {
        {"a rate ADTS cannot name", 22000, 2, 10},
        {"an object type the profile field cannot hold", 48000, 5, 10},
        {"a block shorter than 2 bytes", 48000, 2, 1},
        {"a frame too long for its length field", 48000, 2, 8190},
    };
    for (auto const& c : bad) {
        SCOPED_TRACE(c.what);
        TSWriter e(0, 1, 0);
        // AddAudio() accepts all four settings; the refusal comes with the first block written.
        e.AddAudio(c.rate, 2, c.objectType, false);
        std::vector<uint8_t> block(c.size, 0x11);
        EXPECT_NE(error_text([&] { e.WriteAudioBlock(block.data(), c.size, 0); }), "");
    }
    TSWriter noRate(0, 1, 0);
    // A rate of 0 is refused sooner than the bad rate above, by AddAudio() itself and before any
    // block is written.
    EXPECT_NE(error_text([&] { noRate.AddAudio(0, 2, 2, false); }), "");
    // 96 kHz has index 0 in the ADTS table.
    TSWriter hi(0, 1, 0);
    hi.AddAudio(96000, 2, 2, false);
    hi.WriteAudioBlock(raw.data(), 100, 0);
    // The byte is the profile value 1 in the top two bits and zeros for the rate index, so index 0
    // must count as a found rate and not as a missing one.
    EXPECT_EQ(tstest::pes_of(tstest::packets_of(hi.FinishSegment(true)), 257)[0].payload[2], 0x40);
}

TEST(TSWriterMetadataTest, TagForms) {
    quarlo_test::LogCapture log;  // refusals log their backtraces
    // The explicit length is needed because the tag contains zero bytes. Both encoded strings are
    // owned by the test and freed at its end.
    char* whole = base64("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
    char* priv = base64("\x01\x02\x03", 3);
    std::string value200(200, 'v');
    struct Case {
        char const* what;
        char const* data;
        unsigned id;
        char const* text;
        char const* expected;  // whole tag, or its first bytes
    };
    // Sizes are written with 7 bits per byte. For 200 characters the frame holds 1 encoding byte,
    // an empty description with its zero, the text and a final zero, 203 in all: 1 x 128 + 75
    // gives 01 4B. The tag adds the 10-byte frame header: 213 = 1 x 128 + 85 gives 01 55. Other
    // text frames have no description and ignore the text given.
    Case const cases[] = {
        {"TXXX without description", "abc", 0x54585858, nullptr,
         "49 44 33 04 00 00 00 00 00 10 54 58 58 58 00 00 00 06 00 00 03 00 61 62 63 00"},
        {"TXXX with description", "v", 0x54585858, "k",
         "49 44 33 04 00 00 00 00 00 0F 54 58 58 58 00 00 00 05 00 00 03 6B 00 76 00"},
        {"TXXX of 200 bytes", value200.c_str(), 0x54585858, nullptr, "49 44 33 04 00 00 00 00 01 55 54 58 58 58 00 00 01 4B"},
        {"other text frame", "t", 0x54495432, "ignored", "49 44 33 04 00 00 00 00 00 0D 54 49 54 32 00 00 00 03 00 00 03 74 00"},
        {"PRIV with owner", priv, 0x50524956, "o",
         "49 44 33 04 00 00 00 00 00 0F 50 52 49 56 00 00 00 05 00 00 6F 00 01 02 03"},
        {"PRIV without owner is a text frame", "p", 0x50524956, nullptr,
         "49 44 33 04 00 00 00 00 00 0D 50 52 49 56 00 00 00 03 00 00 03 70 00"},
        {"a whole tag in Base64", whole, 0, nullptr, "49 44 33 04 00 00 00 00 00 00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TSWriter w(4, 1, 0);
        w.AddMetadata();
        w.WriteMetadata(c.data, c.text == nullptr ? 900 : 901, c.id, c.text);
        auto pes = tstest::pes_of(tstest::packets_of(w.FinishSegment(true)), 259);
        ASSERT_EQ(pes.size(), 1u);
        std::string tag = hex(pes[0].payload);
        // Only as much of the tag is compared as the case spells out, which lets the 200-byte case
        // list its headers alone.
        EXPECT_EQ(tag.substr(0, strlen(c.expected)), c.expected);
    }
    TSWriter w(0, 1, 0);
    w.AddMetadata();
    // Empty and null data are both refused, even though the metadata stream exists.
    EXPECT_NE(error_text([&] { w.WriteMetadata("", 0, 0, nullptr); }), "");
    EXPECT_NE(error_text([&] { w.WriteMetadata(nullptr, 0, 0, nullptr); }), "");
    QuarloFree(whole);
    QuarloFree(priv);
}

TEST(TSWriterMetadataTest, AmfMessagesAreDecoded) {
    TSWriter w(0, 1, 0);
    w.AddAMF();
    char* text = base64("\x02\x00\x04IMDP", 7);
    // The text is freed before the segment is finished, so the writer must have decoded it by the
    // time this call returns.
    w.WriteAMF(text, 1234);
    // Unlike WriteMetadata(), this call does not throw on unusable data. The message keeps its
    // place in the stream, so two PES packets are expected.
    w.WriteAMF("!", 1300);  // does not decode: an empty payload
    QuarloFree(text);
    auto pes = tstest::pes_of(tstest::packets_of(w.FinishSegment(true)), 260);
    ASSERT_EQ(pes.size(), 2u);
    EXPECT_EQ(hex(pes[0].payload), "02 00 04 49 4D 44 50");
    EXPECT_TRUE(pes[1].payload.empty());
}

// ---------------------------------------------------------------- whole segments

class TSWriterToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tstest::have_tool("ffmpeg") || !tstest::have_tool("ffprobe")) VUSK_MISSING_PEER() << "ffmpeg";
        if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    }

    // Caption data of one picture: two CEA-608 field-1 triplets.
    static std::shared_ptr<Buffer> captions_for(int i) {
        // The low bits of 0xFC mark a valid field-1 pair. The character byte alternates between
        // 0xC1 and 0xC2, both of odd parity as CEA-608 requires, so neighbouring pictures carry
        // different captions and a mix-up would show in the bytes.
        unsigned char triplets[] = {0xFC, 0x94, 0x2C, 0xFC, static_cast<unsigned char>(0xC1 + (i & 1)), 0x80};
        APFrame model;
        // make_cc_frame() returns a raw pointer that this function has to delete. The bytes are
        // copied into a Buffer before the frame goes away.
        std::unique_ptr<APFrame> f(quarlo::make_cc_frame(model, 0, triplets, 2));
        return tsw_buf(std::vector<uint8_t>(f->data.bytes(), f->data.bytes() + f->data.size()));
    }

    // Segment n of 1 s: 25 access units (length-prefixed, no parameter sets,
    // with captions), AAC from frames, a TXXX tag. Returns the expected
    // H.264 bytes of its access units in out.
    std::shared_ptr<Buffer> segment(int n, std::vector<std::vector<uint8_t>> const& audio, std::vector<uint8_t>& out) {
        auto const& m = tstest::media();
        // Every segment gets a new writer, so nothing is carried from one to the next except the
        // number n.
        TSWriter w(n, 0, 0);
        w.AddAudio(48000, 2, 2, false);
        w.AddVideo(tsw_buf(m.sps), tsw_buf(m.pps));
        w.AddMetadata();
        EXPECT_TRUE(w.StartSegment());
        // Times are on the 90 kHz clock: the first segment starts at 10 s and each further one 1 s
        // later.
        long long base = 900000 + 90000LL * n;
        w.WriteMetadata("asset_a_00000001", base, 0x54585858, nullptr);
        // Frames last 1920 ticks, so frame 47 is at 47 x 1920 = 90240, the first to start in the
        // second segment; frame 46, at 88320, still starts in the first second.
        size_t a = 47 * n;
        for (int i = 0; i < 25; ++i) {
            long long t = base + 3600LL * i;
            // Audio due at or before the picture is written first, so the samples reach the writer
            // in time order.
            while (a < audio.size() && static_cast<long long>(900000 + a * 1920) <= t) {
                w.WriteAudioBlock(audio[a].data(), static_cast<int>(audio[a].size()), 900000 + a * 1920LL);
                ++a;
            }
            auto const& slices = m.aus[25 * n + i];
            auto frame = tstest::join_units(slices, true);
            auto cc = captions_for(i);
            quarlo::cc_data_list pending;
            // The same captions are parsed here to build the SEI expected in the output. This has
            // to happen before the frame is written, because WriteVideoFrame() takes the buffer
            // and leaves cc empty, as the check after it confirms.
            quarlo::parse_captions(pending, *cc, -1);
            auto sei = MakeCaptionSEI(pending);
            w.WriteVideoFrame(frame.data(), static_cast<int>(frame.size()), t, t, cc);
            EXPECT_FALSE(cc);

            auto aud = tsw_vec("00 00 00 01 09 F0");
            out.insert(out.end(), aud.begin(), aud.end());
            // The writer puts the parameter sets into the first picture of a segment. As each
            // segment has its own writer, they appear again at the start of the next one.
            if (i == 0) {
                auto ps = tstest::join_units({m.sps, m.pps}, false);
                out.insert(out.end(), ps.begin(), ps.end());
            }
            // The caption SEI belongs after the delimiter and any parameter sets and before the
            // slices. Appending in another order here would break the byte comparison.
            out.insert(out.end(), sei->data, sei->data + sei->size);
            auto annexb = tstest::join_units(slices, false);
            out.insert(out.end(), annexb.begin(), annexb.end());
        }
        return w.FinishSegment(false);
    }
};

TEST_F(TSWriterToolTest, ConsecutiveSegmentsReadBackWhole) {
    auto const& m = tstest::media();
    std::vector<uint8_t> expected;
    // Both calls append to the same vector, so expected ends up as the video bytes of the two
    // segments in playing order.
    auto s0 = segment(0, m.silence, expected);  // silent AAC frames: short PES packets to pad with
    auto s1 = segment(1, m.tone, expected);
    std::string path = tstest::temp_path("tswriter_two.ts");
    tstest::write_file(path, s0);
    // The last argument appends to the file, so the two segments follow each other as in one
    // continuous stream.
    tstest::write_file(path, s1, true);

    // One ffprobe start: its log (debug level) on the pipe, every decoded
    // frame and the streams' first times in a file.
    std::string const listing = tstest::temp_path("tswriter_two.txt");
    // The braces keep the redirection into the listing file to ffprobe's own output, apart from
    // its log.
    std::string debug = tstest::run("{ ffprobe -v debug -show_frames -show_entries stream=codec_name,start_pts '" + path +
                                    "' > '" + listing + "'; }");
    auto const listed = tstest::read_file(listing);
    std::string const frames(listed.begin(), listed.end());
    // The seam is the point of this check: the packet counters of the second segment must follow
    // on from the first, although two separate writers produced them.
    EXPECT_EQ(debug.find("Continuity check failed"), std::string::npos) << debug.substr(0, 4000);
    EXPECT_NE(frames.find("ATSC A53 Part 4 Closed Captions"), std::string::npos);

    std::string h264 = tstest::temp_path("tswriter_two.h264");
    // The stream is copied and not encoded again, so the delimiters, parameter sets and caption
    // SEI come out as they were written and can be compared byte for byte.
    tstest::run("ffmpeg -v error -y -i '" + path + "' -map 0:v -c copy -f h264 '" + h264 + "'");
    auto got = tstest::read_file(h264);
    // Fatal and placed first, so a difference in length is reported as two numbers before the
    // contents are compared.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);

    // "codec_name,start_pts" of each stream section of the listing.
    std::string streams;
    for (size_t at = frames.find("[STREAM]\n"); at != std::string::npos; at = frames.find("[STREAM]\n", at + 1)) {
        std::string const section = frames.substr(at, frames.find("[/STREAM]", at) - at);
        auto value = [&](std::string const& key) {
            size_t const k = section.find("\n" + key + "=");
            // The search includes the line break before the key, so a key that merely ends in the
            // same letters does not match. The + 2 skips that line break and the equals sign: in
            // "\ncodec_name=h264\n" the value starts at 12 and ends before 16. A missing key gives
            // an empty string.
            return k == std::string::npos ? std::string() : section.substr(k + key.size() + 2, section.find('\n', k + 1) - k - key.size() - 2);
        };
        streams += value("codec_name") + "," + value("start_pts") + "\n";
    }
    EXPECT_NE(streams.find("h264,900000"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,900000"), std::string::npos) << streams;
    EXPECT_NE(streams.find("timed_id3"), std::string::npos) << streams;
    std::remove(path.c_str());
    std::remove(h264.c_str());
    std::remove(listing.c_str());
}

// The folder of npm's global packages that holds mux.js: one of the usual
// ones, else npm's own answer (npm starts node twice, a quarter of a CPU
// second); "" when mux.js is not installed.
std::string tsw_muxjs_root() {
    // The usual folders are tried first, because a look at the file system is much cheaper than
    // starting npm.
    for (char const* dir : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"}) {
        if (std::filesystem::exists(std::string(dir) + "/mux.js/package.json")) return dir;
    }
    std::string root = tstest::run("npm root -g");
    // The answer ends with a line break, which would spoil the path. If there is none, find()
    // returns npos and the whole string is kept.
    root = root.substr(0, root.find('\n'));
    return std::filesystem::exists(root + "/mux.js/package.json") ? root : "";
}

TEST_F(TSWriterToolTest, MuxJsAgreesWithFfprobe) {
    std::string const root = tsw_muxjs_root();
    if (root.empty()) VUSK_MISSING_PEER() << "mux.js";
    std::vector<uint8_t> expected;
    // segment() needs a vector for the expected video bytes, but this test compares only times and
    // does not look at it.
    auto s0 = segment(0, tstest::media().tone, expected);
    std::string path = tstest::temp_path("tswriter_muxjs.ts");
    tstest::write_file(path, s0);
    std::string script = tstest::temp_path("tswriter_inspect.js");
    // argv[2] is the path of the segment, after node and the script itself. One line is printed
    // for each kind found, such as "video 900000 900000", and none for a kind that mux.js did not
    // see.
    std::string js =
        "const muxjs = require('" + root + "/mux.js'), fs = require('fs');\n"
        "const info = muxjs.mp2t.tools.inspect(new Uint8Array(fs.readFileSync(process.argv[2])));\n"
        "for (const k of ['video', 'audio']) { const t = (info[k] || [])[0]; if (t) console.log(k, t.pts, t.dts); }\n";
    tstest::write_file(script, reinterpret_cast<uint8_t const*>(js.data()), js.size());
    std::string muxjs = tstest::run("node '" + script + "' '" + path + "'");
    std::string probe =
        tstest::run("ffprobe -v error -show_entries stream=codec_type,start_pts -of csv=p=0 '" + path + "'");
    for (char const* kind : {"video", "audio"}) {
        SCOPED_TRACE(kind);
        size_t at = probe.find(std::string(kind) + ",");
        ASSERT_NE(at, std::string::npos) << probe;
        // Cuts the time out of a line such as "video,900000": it starts after the kind and the
        // comma and ends before the line break.
        std::string pts = probe.substr(at + strlen(kind) + 1, probe.find('\n', at) - at - strlen(kind) - 1);
        // The time is expected twice because the pictures were written with equal pts and dts, and
        // mux.js prints both.
        EXPECT_NE(muxjs.find(std::string(kind) + " " + pts + " " + pts), std::string::npos) << muxjs << probe;
    }
    std::remove(path.c_str());
    std::remove(script.c_str());
}

}  // namespace
