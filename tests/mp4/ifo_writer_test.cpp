// The I-frame index writer: which key frames become entries, the one-frame
// MPEG-TS entries (clear and SAMPLE-AES) read back by ffprobe and decrypted
// by ffmpeg's HLS demuxer, and the HEVC fMP4 pairs.
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "fmp4_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/ifo_writer.h"
#include "streams/fpencryptor.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

constexpr char kIfoProfile[] =
    R"({"rays":[{"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":800,"aKbps":96,"profile":"main","encoder":"libx264"},)"
    R"({"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":600,"aKbps":64,"profile":"main","encoder":"libx265"}],)"
    R"("keymap_for_dash":[0,1],"keymap_for_fairplay":[1,1]})";
constexpr char kIfoKeys[] = "2b7e151628aed2a6abf7158809cf4f3c0102030405060708090a0b0c0d0e0f10";
constexpr char kIfoKids[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

class IFOWriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kIfoProfile;
        cmd.dashKeys = kIfoKeys;
        cmd.dashKeyIds = kIfoKids;
        cmd.sliceNumber = 9;
        snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
        for (int i = 0; i < 16; ++i) cmd.FPkeys[0][i] = uint8_t(0x10 + i), cmd.FPiv[i] = uint8_t(0xA0 + i);
        marker = std::make_shared<APTimeMarker>();
        marker->start = 480000;
        marker->end = 480000 + 4 * 48000;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // A video message of the H.264 test media's first key frame (or of the
    // HEVC stream's), at pts = dts = t.
    GraphMessage* video(int64_t t, bool key, bool hevc = false, int picture = 0) {
        auto* m = new GraphMessage();
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->mediaIndex = 0;
        m->vi->codecID = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        m->ai = std::make_shared<APAudioCodecInfo>();
        m->ai->mediaIndex = 1;
        m->ai->sampleRate = 48000;
        m->tm = marker;
        auto f = std::make_shared<APFrame>();
        f->pts = f->dts = t;
        f->flags = key ? 1 : 0;
        std::vector<std::vector<uint8_t>> units;
        if (hevc) {
            auto const& s = fmp4test::stream();
            units = {s.vps, s.sps, s.pps};
            units.insert(units.end(), s.aus[picture].begin(), s.aus[picture].end());
        } else {
            auto const& media = tstest::media();
            units = {media.sps, media.pps};
            units.insert(units.end(), media.aus[picture].begin(), media.aus[picture].end());
        }
        auto bytes = tstest::join_units(units, false);
        f->data.assign(bytes.data(), bytes.size());
        m->frame = f;
        return m;
    }

    // Feeds the messages through Consume and runs Cleanup; returns how many were passed on.
    size_t run(IFOWriter& w, std::vector<GraphMessage*> const& messages) {
        harnesstest::ComponentHarness h(&w);
        h.graph.answer("sampleRate", 48000);
        h.graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        for (auto* m : messages) w.Consume(m);
        size_t passed = h.forwarded().size();
        w.Cleanup();
        return passed;
    }

    static std::string save(uint8_t const* p, int32_t n, char const* name) {
        std::string path = tstest::temp_path(name);
        tstest::write_file(path, p, size_t(n));
        return path;
    }

    static bool ready() { return tstest::media().ok && fmp4test::stream().ok; }

    TranscodeCommand cmd;
    std::shared_ptr<APTimeMarker> marker;
};

TEST(IFOWriterSpacingTest, IntervalsRoundUpToBlocksOf6144) {
    struct Case {
        int interval;
        int64_t rate, spacing;
    } const cases[] = {{2, 48000, 98304}, {4, 48000, 196608}, {1, 48000, 49152}, {0, 48000, 0}, {1, 90000, 92160}, {1, 6144, 6144}};
    for (auto const& c : cases) EXPECT_EQ(IFOWriter::Spacing(c.interval, c.rate), c.spacing) << c.interval << "@" << c.rate;
}

TEST_F(IFOWriterTest, KeyFramesNearestTheSpotsBecomeClearTransportStreams) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.ifoInterval = 2;
    IFOWriter w(&cmd, 0, false, "ray_a_ifo");
    auto* audio = video(0, true);
    audio->frame->mediaIndex = 1;  // a frame of the audio track
    auto* late = video(4 * 48000 + 1, true);  // outside the slice
    std::vector<GraphMessage*> in = {video(0, true), video(48000, false), audio, video(91200, true), video(187200, true), late};
    EXPECT_EQ(run(w, in), in.size());
    EXPECT_EQ(cmd.numIFOs, 2);  // spots 0 and 2.048 s: the frames at 0 and 1.9 s
    ASSERT_NE(cmd.ifos[1], nullptr);
    EXPECT_EQ(cmd.ifos[2], nullptr);
    EXPECT_EQ(cmd.FPifos[0], nullptr);
    EXPECT_TRUE(w.keyFrames.empty());
    std::string path = save(cmd.ifos[1], cmd.ifoLens[1], "ifo_clear1.ts");
    // One ffprobe reading: the packet, then the program's streams and the streams.
    std::string probed = tstest::run("ffprobe -v error -show_entries stream=id,codec_name:packet=pts,dts,flags -of csv=p=1 '" + path + "'");
    std::string at = std::to_string(int64_t(480000 + 91200) * 90000 / 48000);
    EXPECT_EQ(mp4_test::lines_after(probed, "packet,"), at + "," + at + ",K_\n") << probed;
    EXPECT_EQ(fmp4test::line_of(probed, 1), "program,stream,h264,0x102\n") << probed;
    EXPECT_EQ(mp4_test::other_lines(probed, {"packet,", "program,", "stream,"}), "") << probed;
    std::string decoded = fmp4test::framemd5(path);
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 1) << decoded;

    // Interval 0: one entry, from the key frame closest to the slice start.
    cleanup(cmd);
    cmd.numIFOs = 0;
    cmd.ifoInterval = 0;
    IFOWriter once(&cmd, 0, false, "ray_a_ifo");
    run(once, {video(91200, true), video(4800, true), video(187200, true)});
    EXPECT_EQ(cmd.numIFOs, 1);
    path = save(cmd.ifos[0], cmd.ifoLens[0], "ifo_once.ts");
    EXPECT_EQ(tstest::run("ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + path + "'"),
              std::to_string(int64_t(480000 + 4800) * 90000 / 48000) + "\n");

    // A 100-second span at 1 s stops at 32 entries; a larger count already in the request stays.
    cleanup(cmd);
    cmd.ifoInterval = 1;
    marker->end = marker->start + 100 * 48000;
    IFOWriter many(&cmd, 0, false, "ray_a_ifo");
    std::vector<GraphMessage*> frames;
    for (int s = 0; s < 100; ++s) frames.push_back(video(int64_t(s) * 48000, true));
    run(many, frames);
    EXPECT_EQ(cmd.numIFOs, 32);
    EXPECT_NE(cmd.ifos[31], nullptr);
    cmd.numIFOs = 40;
    IFOWriter none(&cmd, 0, false, "ray_a_ifo");
    run(none, {});
    EXPECT_EQ(cmd.numIFOs, 40);

    // Rays 1, 2 and 4 asked: ray 2's entries take every third slot from
    // slot 1, so 11 of them fit.
    cleanup(cmd);
    cmd.numIFOs = 0;
    cmd.ifoRayMask = 0b10110;
    IFOWriter shared(&cmd, 2, false, "ray_c_ifo");
    frames.clear();
    for (int s = 0; s < 100; ++s) frames.push_back(video(int64_t(s) * 48000, true));
    run(shared, frames);
    EXPECT_EQ(cmd.numIFOs, 11);
    for (int slot = 0; slot < 32; ++slot) EXPECT_EQ(cmd.ifos[slot] != nullptr, slot % 3 == 1) << slot;
}

TEST_F(IFOWriterTest, SampleAesEntriesUseStreamTypeDbAndDecryptToTheClearOnes) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.ifoInterval = 1;
    cmd.FPenabled = 1;
    IFOWriter w(&cmd, 0, false, "ray_a_ifo");
    std::vector<GraphMessage*> in;
    for (int s = 0; s < 4; ++s) in.push_back(video(int64_t(s) * 48000, true));
    for (auto* m : in) m->Incref();  // kept to check they stay clear
    run(w, in);
    ASSERT_EQ(cmd.numIFOs, 4);
    auto const& media = tstest::media();
    auto clearFrame = tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false);
    for (auto* m : in) {
        EXPECT_EQ(std::vector<uint8_t>(m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size()), clearFrame);
        m->Decref();
    }
    auto scratch = clearFrame;  // the encryptor also writes its blocks into its input
    auto encrypted = FPH264Encryptor(cmd.FPkeys[0], cmd.FPiv).Encrypt(scratch.data(), unsigned(scratch.size()));
    std::string dir = ::testing::TempDir() + "vusk" + std::to_string(getpid()) + "_ifo_hls";
    std::filesystem::create_directories(dir);
    tstest::write_file(dir + "/key.bin", cmd.FPkeys[0], 16);
    std::string list = "#EXTM3U\n#EXT-X-VERSION:5\n#EXT-X-TARGETDURATION:1\n"
                       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\",IV=0xA0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n";
    std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    std::vector<uint8_t> clearAu = aud, fpAu = aud;
    clearAu.insert(clearAu.end(), clearFrame.begin(), clearFrame.end());
    fpAu.insert(fpAu.end(), encrypted->data, encrypted->data + encrypted->size);
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        auto clearPes = tstest::pes_of(tstest::packets_of(cmd.ifos[n], size_t(cmd.ifoLens[n])), 258);
        auto fpPes = tstest::pes_of(tstest::packets_of(cmd.FPifos[n], size_t(cmd.FPifoLens[n])), 258);
        ASSERT_EQ(clearPes.size(), 1u);
        ASSERT_EQ(fpPes.size(), 1u);
        EXPECT_EQ(clearPes[0].header, fpPes[0].header);
        // Behind the writer's delimiter: the clear access unit, and the
        // SAMPLE-AES encryptor's output for it.
        EXPECT_TRUE(clearPes[0].payload == clearAu);
        EXPECT_TRUE(fpPes[0].payload == fpAu);
        std::string name = "fp" + std::to_string(n) + ".ts";
        tstest::write_file(dir + "/" + name, cmd.FPifos[n], size_t(cmd.FPifoLens[n]));
        list += "#EXTINF:1.0,\n" + name + "\n";
    }
    std::string tags = fmp4test::line_of(mp4_test::output_of("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + dir + "/fp0.ts'"), 0);
    EXPECT_EQ(tags, "[219][0][0][0]\n");  // stream type 0xDB
    list += "#EXT-X-ENDLIST\n";
    tstest::write_file(dir + "/fp.m3u8", reinterpret_cast<uint8_t const*>(list.data()), list.size());
    tstest::run("ffmpeg -v error -y -allowed_extensions ALL -i '" + dir + "/fp.m3u8' -map 0:v -c copy -f h264 '" + dir + "/fp.h264'");
    auto out = tstest::read_file(dir + "/fp.h264");
    // ffmpeg 5.1 decrypts all but the playlist's last two access units,
    // which leave its parser after the last segment ended, still protected.
    std::vector<uint8_t> expected;
    for (int n = 0; n < 4; ++n) expected.insert(expected.end(), (n < 2 ? clearAu : fpAu).begin(), (n < 2 ? clearAu : fpAu).end());
    auto units = [](std::vector<uint8_t> const& v) {
        std::string s;
        for (auto const& u : tstest::nal_units(v)) s += tstest::hex(u) + "\n";
        return s;
    };
    EXPECT_EQ(units(out), units(expected));
}

TEST_F(IFOWriterTest, HevcEntriesAreCbcsInitAndMediaPairs) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.ifoInterval = 2;
    // Without FairPlay output an HEVC ray makes no entries.
    cmd.numIFOs = 1;
    IFOWriter off(&cmd, 1, true, "ray_b_ifo");
    run(off, {video(0, true, true)});
    EXPECT_EQ(cmd.numIFOs, 1);
    EXPECT_EQ(cmd.ifos[0], nullptr);
    EXPECT_EQ(cmd.FPifoInit[0], nullptr);

    cmd.FPenabled = 1;
    IFOWriter w(&cmd, 1, true, "ray_b_ifo");
    ASSERT_GE(fmp4test::stream().keyFrames.size(), 2u);
    int second = fmp4test::stream().keyFrames[1];
    run(w, {video(0, true, true, 0), video(91200, true, true, second)});
    ASSERT_EQ(cmd.numIFOs, 2);
    EXPECT_EQ(cmd.ifos[0], nullptr);
    EXPECT_EQ(cmd.FPifos[0], nullptr);
    struct Entry {
        int64_t pts, duration;
        int picture;
    } const entries[] = {{480000, 98304, 0}, {480000 + 91200, 4 * 48000 - 98304, second}};
    std::vector<std::pair<std::string, std::string>> written;  // decryption option, file
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_NE(cmd.FPifoInit[n], nullptr);
        ASSERT_NE(cmd.FPifoMedia[n], nullptr);
        std::vector<uint8_t> init(cmd.FPifoInit[n], cmd.FPifoInit[n] + cmd.FPifoInitLens[n]);
        EXPECT_EQ(fmp4test::text(init, fmp4test::find(init, "schm") + 12, 4), "cbcs");
        std::string path = save(cmd.FPifoInit[n], cmd.FPifoInitLens[n], ("ifo_hevc" + std::to_string(n) + ".mp4").c_str());
        tstest::write_file(path, cmd.FPifoMedia[n], size_t(cmd.FPifoMediaLens[n]), true);
        EXPECT_EQ(tstest::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'"),
                  "hevc,320,240\n");
        EXPECT_EQ(fmp4test::line_of(mp4_test::output_of("ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + path + "'"), 0),
                  std::to_string(entries[n].pts) + ",\n");
        std::vector<uint8_t> media(cmd.FPifoMedia[n], cmd.FPifoMedia[n] + cmd.FPifoMediaLens[n]);
        long trun = fmp4test::find(media, "trun");
        ASSERT_GT(trun, 0);
        EXPECT_EQ(fmp4test::be32(media, trun + 12), 1u);
        EXPECT_EQ(int64_t(fmp4test::be32(media, trun + 24)), entries[n].duration);
        written.emplace_back("-decryption_key 2b7e151628aed2a6abf7158809cf4f3c", path);
    }
    // Key position 0 of the request's texts decrypts each entry to the picture
    // it came from (one ffmpeg start for both).
    auto decoded = mp4_test::decode_each(written);
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(mp4_test::md5_column(decoded[size_t(n)]), fmp4test::line_of(fmp4test::stream_md5s(), size_t(entries[n].picture))) << n;
}

// Slice times come from outside: one whose 90 kHz form does not fit 64 bits
// is an error (the key frames still released), not an overflow in the PES times.
TEST_F(IFOWriterTest, SliceTimeBeyondTheClockIsAnError) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    marker->start = INT64_MAX / 1000;
    marker->end = marker->start + 4 * 48000;
    IFOWriter w(&cmd, 0, false, "ray_a_ifo");
    std::string error = quarlo_test::error_text([&] { run(w, {video(0, true)}); });
    EXPECT_NE(error.find("beyond the clock's range"), std::string::npos) << error;
    EXPECT_TRUE(w.keyFrames.empty());
    EXPECT_EQ(cmd.ifos[0], nullptr);
}

}  // namespace

namespace {

// An HEVC entry is timed at its frame's decode time: one far from the frame's
// pts (both from the slice) is an error like a slice time past the clock, not
// an overflow in the entry's start.
TEST_F(IFOWriterTest, HevcDecodeTimeBeyondTheClockIsAnError) {
    if (!ready()) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.FPenabled = 1;
    struct Case {
        int64_t start, pts, dts;
    } const cases[] = {
        {480000, 0, INT64_MAX - 1000},
        {480000, 0, INT64_MIN + 1},
        // start + dts fits the clock, pts - dts does not fit 64 bits.
        {INT64_MAX - 20000000000000, 15000000000000, 10000000000000 - INT64_MAX},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dts);
        marker->start = c.start;
        marker->end = INT64_MAX;
        IFOWriter w(&cmd, 1, true, "ray_b_ifo");
        GraphMessage* m = video(c.pts, true, true);
        m->frame->dts = c.dts;
        std::string error = quarlo_test::error_text([&] { run(w, {m}); });
        EXPECT_NE(error.find("beyond the clock's range"), std::string::npos) << error;
        EXPECT_TRUE(w.keyFrames.empty());
        EXPECT_EQ(cmd.FPifoInit[0], nullptr);
    }
}

}  // namespace
