// The per-ray TS output: one slice's messages become the ray's segment in
// the transcode request, with the segment-name tag and the ray summary.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "core/mem.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/fpencryptor.h"
#include "streams/tsout.h"
#include "support/test_support.h"
#include "stream_out_probe.h"
#include "ts_test_support.h"

namespace {

using tstest::hex;

// Ray 0 has picture and sound; ray 1 has vKbps 0, which makes it audio only. The two key maps are
// indexed by ray and hold positions in FPkeys: a clear ray 1 uses key 5, a FairPlay ray 1 uses key
// 9. Both have two entries, so ray 2 has no key.
constexpr char kTsOutProfile[] =
    R"({"rays":[{"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":800,"aKbps":96,"profile":"main"},)"
    R"({"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":0,"aKbps":64}],)"
    R"("keymap_for_hls":[3,5],"keymap_for_fairplay":[7,9]})";

using TsOutProbe = tstest::OutProbe<TSOut>;

// Each test makes a TSOut with make(), sends it messages in time order, ends the slice with
// SyncCleanup(), and then reads the result from the slots of cmd and from what the probe recorded.
// The slots are indexed by ray, with separate ones for clear and FairPlay output.
class TSOutTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Zeroing comes before the fields are set, and it leaves the output slots null, so a slot
        // that is not null later was filled by the component under test.
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kTsOutProfile;
        snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
        cmd.sliceNumber = 12;
        // Key k is sixteen bytes of value k, so comparing m_key with one entry of FPkeys shows
        // which key map position was used.
        for (int k = 0; k < 16; ++k) memset(cmd.FPkeys[k], k, 16);
        // These track numbers must match the mediaIndex values that message() puts into its codec
        // descriptions and frames: 0 video, 1 audio, 2 timed metadata.
        graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        graph.tracks_.note(2, MediaIndexProvider::E_TIMED_METADATA_TRACK);
        marker = std::make_shared<APTimeMarker>();
        marker->start = 480000;  // 10 s
        // The slice is 4 s long in 48 kHz units. Frame times are relative to its start, so a frame
        // at 192000 lies exactly on the end and is already outside.
        marker->end = 480000 + 4 * 48000;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Ownership passes to the graph, so the pointer stays usable after SyncCleanup() and a test
    // must not delete it. Calling make() again for the same ray adds a second component that
    // writes to the same slot of cmd.
    TsOutProbe* make(int ray, bool fairplay = false) {
        auto* p = new TsOutProbe(&cmd, ray, fairplay, "ray_a_ts");
        graph.AddComponent(p);  // the graph deletes it
        return p;
    }

    // kind is the track number and decides how the frame is treated; the descriptions of all three
    // tracks are attached whatever the kind. pts counts 48 kHz units from the start of the slice.
    // For metadata, dur holds the type code of the message instead of a length of time.
    GraphMessage* message(int kind, int64_t pts, std::vector<uint8_t> const& bytes, uint64_t dur = 0) {
        auto* m = new GraphMessage();
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = 1;
        ai->sampleRate = 48000;
        ai->channels = 2;
        ai->codecID = AV_CODEC_ID_AAC;
        m->ai = ai;
        auto vi = std::make_shared<APVideoCodecInfo>();
        vi->mediaIndex = 0;
        vi->codecID = AV_CODEC_ID_H264;
        vi->width = 320;
        vi->height = 240;
        m->vi = vi;
        m->tmi = std::make_shared<APTimedMetadataInfo>();
        m->tmi->mediaIndex = 2;
        // The marker is shared, not copied. A test that moves on to another slice therefore
        // assigns a new marker object and leaves the one held by earlier messages unchanged.
        m->tm = marker;
        auto f = std::make_shared<APFrame>();
        f->mediaIndex = static_cast<uint8_t>(kind);
        f->pts = f->dts = pts;
        f->dur = dur;
        f->data.assign(bytes.data(), bytes.size());
        m->frame = f;
        return m;
    }

    // Two access units (the first with SPS and PPS), three AAC frames, a
    // keyed TXXX tag and an AMF message, in time order; one video frame past
    // the slice's end.
    void feed_slice(TsOutProbe* p) {
        auto const& media = tstest::media();
        // The false argument joins the units with start codes (Annex B), whereas true gives length
        // prefixes. These messages carry no extradata, so the parameter sets have to be in the
        // first picture itself.
        auto first = tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false);
        auto second = tstest::join_units(media.aus[1], false);
        // The explicit length of 10 keeps both zero bytes: 3 for the key, 1 zero, 5 for the value,
        // 1 zero. Without it the string would end after "key".
        std::string kv("key\0value\0", 10);
        p->SyncedGraphMessageReady(message(1, 0, media.tone[0]));
        p->SyncedGraphMessageReady(message(0, 0, first));
        p->SyncedGraphMessageReady(message(2, 100, std::vector<uint8_t>(kv.begin(), kv.end()), 0x54585858));
        // The payload is Base64 text for the single byte 02, which is what the AMF stream must
        // contain when it is switched on.
        p->SyncedGraphMessageReady(message(2, 200, {'A', 'g', '=', '='}, 0x54414D46));
        p->SyncedGraphMessageReady(message(1, 1024, media.tone[1]));
        p->SyncedGraphMessageReady(message(0, 1920, second));
        p->SyncedGraphMessageReady(message(1, 2048, media.tone[2]));
        // Its time equals the length of the slice, so it tests that the end is exclusive: the
        // message is passed on but adds no third picture to the segment.
        p->SyncedGraphMessageReady(message(0, 4 * 48000, second));
        // This ends the slice. The tests look at the segment and the summary after this call, not
        // before.
        p->SyncCleanup();
    }

    // Declared before graph and so destroyed after it: the components the graph deletes were built
    // with the address of this object.
    TranscodeCommand cmd;
    quarlo::GenericGraph graph{"tsout"};
    std::shared_ptr<APTimeMarker> marker;
};

// Each ID3 tag's frame id and text after the frame header.
std::vector<std::string> tsout_tags(std::vector<tstest::Packet> const& packets) {
    std::vector<std::string> out;
    for (auto const& pes : tstest::pes_of(packets, 259)) {
        auto const& t = pes.payload;
        // The text starts at byte 21: 10 bytes of tag header, 10 bytes of frame header (frame id,
        // size, flags) and 1 encoding byte. A shorter payload would put the iterators below past
        // its end.
        if (t.size() < 21) continue;
        out.emplace_back(std::string(t.begin() + 10, t.begin() + 14) + ":" +
                         std::string(t.begin() + 21, t.end()));
    }
    return out;
}

TEST_F(TSOutTest, WritesTheRaysSegmentAndSummary) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    auto* p = make(0);
    // Ray 0 is made without FairPlay here, so the first entry of keymap_for_hls applies, which is
    // 3.
    EXPECT_EQ(memcmp(p->m_key, cmd.FPkeys[3], 16), 0);  // HLS key map entry of ray 0
    std::string asset;
    EXPECT_TRUE(p->QueryStr("assetID", asset));
    EXPECT_EQ(asset, "asset");
    EXPECT_FALSE(p->QueryStr("other", asset));
    feed_slice(p);

    EXPECT_EQ(p->out.size(), 8u);  // every message passed on, written or not
    // A clear ray fills dests and leaves the FairPlay slot of the same ray alone. The check is
    // fatal because the packets are read from this pointer next.
    ASSERT_NE(cmd.dests[0], nullptr);
    EXPECT_EQ(cmd.FPdests[0], nullptr);
    auto packets = tstest::packets_of(cmd.dests[0], cmd.destLens[0]);
    EXPECT_EQ(packets[0].pid, 0);
    EXPECT_EQ(packets[0].cc, 12);  // slice number as continuity base
    // Three pictures were sent, but the one on the slice's end is left out. All three audio frames
    // start inside the slice.
    EXPECT_EQ(tstest::pes_of(packets, 258).size(), 2u);
    EXPECT_EQ(tstest::pes_of(packets, 257).size(), 3u);
    EXPECT_TRUE(tstest::pes_of(packets, 260).empty());  // AMF off
    auto tags = tsout_tags(packets);
    ASSERT_EQ(tags.size(), 2u);
    // The component adds this tag itself, ahead of the one that was sent. Its description is
    // empty, and the name joins the asset, a letter for the ray (a for 0, b for 1) and the slice
    // number in hex, where 12 becomes 0000000c. The length 23 keeps both zero bytes.
    EXPECT_EQ(tags[0], std::string("TXXX:\0asset_a_0000000c\0", 23));
    EXPECT_EQ(tags[1], std::string("TXXX:key\0value\0", 15));

    // Times: (marker start + pts) x 90000 / 48000.
    auto video = tstest::pes_of(packets, 258);
    // The second picture is at 480000 + 1920 = 481920, and 481920 x 90000 / 48000 = 903600. The
    // five bytes hold that time in groups of 3, 15 and 15 bits with marker bits between them: 0,
    // 27 and 18864, and 27 x 32768 + 18864 = 903600.
    EXPECT_EQ(hex(video[1].header.data() + 9, 5), "31 00 37 93 61");  // 903600

    ASSERT_EQ(p->summaries.size(), 1u);
    Json::Value const& s = p->summaries[0];
    EXPECT_EQ(s["ray_index"].asInt(), 0);
    Json::Value const& r = s["ray_summary"];
    EXPECT_EQ(r["w"].asInt(), 320);
    EXPECT_EQ(r["h"].asInt(), 240);
    EXPECT_EQ(r["fps"].asInt(), 25);
    EXPECT_EQ(r["profile"].asString(), "main");
    // The level is not in the profile text. It is expected to equal the fourth byte of the SPS,
    // after the NAL header, profile and constraint bytes.
    EXPECT_EQ(r["level"].asInt(), tstest::media().sps[3]);
    EXPECT_EQ(r["srate"].asInt(), 48000);
    EXPECT_EQ(r["channels"].asInt(), 2);
    EXPECT_EQ(r["hasVideo"].asInt(), 1);
    EXPECT_EQ(r["hevc"].asInt(), 0);

    // This second reading is left out when ffprobe is not installed; the checks above do not
    // depend on it. Both streams must start at the slice's own start, 480000 x 90000 / 48000 =
    // 900000.
    if (tstest::have_tool("ffprobe")) {
        std::string path = tstest::temp_path("tsout_ray.ts");
        tstest::write_file(path, cmd.dests[0], cmd.destLens[0]);
        std::string probe =
            tstest::run("ffprobe -v error -show_entries stream=codec_name,start_pts -of csv=p=0 '" + path + "'");
        EXPECT_NE(probe.find("aac,900000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("h264,900000"), std::string::npos) << probe;
        std::remove(path.c_str());
    }
}

// Video described by an avcC record comes as length-prefixed access units
// without parameter sets; the segment still carries them, so ffmpeg decodes
// every picture, each equal to the source's.
TEST_F(TSOutTest, AvccDescribedVideoDecodesFrameForFrame) {
    if (!tstest::have_tool("ffmpeg") || !tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg";
    auto const& media = tstest::media();
    // The record starts with version 1 and the profile, constraint and level bytes of the SPS.
    // 0xFF sets the low two bits to 3, meaning 4-byte lengths, and 0xE1 announces one SPS. Its
    // size follows as two bytes, high byte first, and the PPS is added below in the same way.
    std::vector<uint8_t> avcc = {1, media.sps[1], media.sps[2], media.sps[3], 0xFF, 0xE1,
                                 uint8_t(media.sps.size() >> 8), uint8_t(media.sps.size())};
    avcc.insert(avcc.end(), media.sps.begin(), media.sps.end());
    avcc.insert(avcc.end(), {1, uint8_t(media.pps.size() >> 8), uint8_t(media.pps.size())});
    avcc.insert(avcc.end(), media.pps.begin(), media.pps.end());

    auto* p = make(0);
    p->SyncedGraphMessageReady(message(1, 0, media.tone[0]));
    for (size_t i = 0; i < media.aus.size(); ++i) {
        GraphMessage* m = message(0, int64_t(i) * 1920, tstest::join_units(media.aus[i], true));
        auto vi = std::make_shared<APVideoCodecInfo>(*m->vi);
        vi->extradata.assign(avcc.data(), avcc.size());
        m->vi = vi;
        // The units contain no parameter sets, so the description and this flag are what the
        // component has to go by. Pictures 0 and 25 are flagged, and the same two must show the
        // sets in the check below.
        if (i % 25 == 0) m->frame->flags |= AP_FRAME_KEY;
        p->SyncedGraphMessageReady(m);
    }
    p->SyncCleanup();
    ASSERT_NE(cmd.dests[0], nullptr);
    // Both key frames carry the parameter sets, as Annex B input has them.
    auto const video = tstest::pes_of(tstest::packets_of(cmd.dests[0], cmd.destLens[0]), 258);
    // Fatal, since the number of payloads must equal the number of pictures sent before the loop
    // can match them by position.
    ASSERT_EQ(video.size(), media.aus.size());
    auto const sps = tstest::join_units({media.sps, media.pps}, false);
    for (size_t i = 0; i < video.size(); ++i) {
        // The search is for the SPS and PPS next to each other, each behind its start code, so
        // sets that are split up or in reverse order would not count.
        bool const has = std::search(video[i].payload.begin(), video[i].payload.end(), sps.begin(), sps.end()) !=
                         video[i].payload.end();
        EXPECT_EQ(has, i % 25 == 0) << "picture " << i;
    }

    std::string const seg = tstest::temp_path("tsout_avcc.ts"), got = tstest::temp_path("tsout_avcc_got.md5"),
                      want = tstest::temp_path("tsout_avcc_want.md5");
    tstest::write_file(seg, cmd.dests[0], cmd.destLens[0]);
    // One ffmpeg run decodes both inputs, the segment as input 0 and the source stream as input 1,
    // and writes a list of picture hashes for each.
    std::string const ran = tstest::run("ffmpeg -v error -y -i '" + seg + "' -i '" + tstest::media_path("media.h264") +
                "' -map 0:v -f framemd5 '" + got + "' -map 1:v -f framemd5 '" + want + "'");
    auto hashes = [](std::string const& path) {
        std::vector<std::string> out;
        auto const bytes = tstest::read_file(path);
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            // Only the last column, the hash, is kept. The earlier columns include timestamps,
            // which need not agree between a transport stream and a bare H.264 file.
            out.push_back(line.substr(line.rfind(',') + 1));
        }
        return out;
    };
    auto const decoded = hashes(got);
    auto const source_hashes = hashes(want);
    // This count guards the next comparison: if ffmpeg had produced nothing, two empty lists would
    // compare equal.
    EXPECT_EQ(source_hashes.size(), media.aus.size()) << ran;
    EXPECT_EQ(decoded, source_hashes) << ran;
    for (auto const& f : {seg, got, want}) std::remove(f.c_str());
}

TEST_F(TSOutTest, AudioOnlyRayAndAmf) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    auto* p = make(1);
    // Set before the first message is sent. The test above leaves it unset, and there the same
    // message gives no AMF stream.
    graph.SetInt("amfEnabled", 1);
    feed_slice(p);
    auto packets = tstest::packets_of(cmd.dests[1], cmd.destLens[1]);
    // feed_slice() sends pictures to this ray as well, so their absence comes from the ray's
    // profile and not from the input.
    EXPECT_TRUE(tstest::pes_of(packets, 258).empty());
    EXPECT_EQ(tstest::pes_of(packets, 257).size(), 3u);
    auto amf = tstest::pes_of(packets, 260);
    ASSERT_EQ(amf.size(), 1u);
    EXPECT_EQ(hex(amf[0].payload), "02");
    // PMT: PCR PID 257, streams audio, ID3, AMF.
    auto const& pmt = packets[1].payload;
    // The payload starts with a pointer byte, so the section begins at index 1 and the PCR PID is
    // the low 13 bits of bytes 9 and 10. With no video stream, the audio PID carries the clock.
    EXPECT_EQ(((pmt[9] & 0x1F) << 8) | pmt[10], 257);
    EXPECT_EQ(tsout_tags(packets)[0], std::string("TXXX:\0asset_b_0000000c\0", 23));

    Json::Value const& r = p->summaries.at(0)["ray_summary"];
    EXPECT_EQ(r["w"].asInt(), 0);
    EXPECT_EQ(r["h"].asInt(), 0);
    // A level of -1 and a size of 0 x 0 stand for no video, although the messages did carry a
    // video description of 320 x 240.
    EXPECT_EQ(r["level"].asInt(), -1);
    EXPECT_EQ(r["hasVideo"].asInt(), 0);
}

TEST_F(TSOutTest, EmptySliceGivesTablesOnlyAndRefilledSlotsAreReleased) {
    // The second round makes a new component while the slot still holds the block of the first, so
    // it runs the path that replaces an earlier output.
    for (int run = 0; run < 2; ++run) {
        auto* p = make(0);
        p->SyncedGraphMessageReady(message(1, -5, {0xFF, 0xF1}));  // before the slice: passed on only
        p->SyncCleanup();
        EXPECT_EQ(p->out.size(), 1u);
    }
    // Two packets of 188 bytes, the PAT and the PMT. Appending to the first block instead of
    // replacing it would give 752 bytes.
    ASSERT_EQ(cmd.destLens[0], 2 * 188);  // the second run replaced the first run's block
    auto packets = tstest::packets_of(cmd.dests[0], cmd.destLens[0]);
    // PMT: audio, video (always added here) and ID3.
    auto const& pmt = packets[1].payload;
    int length = ((pmt[2] & 0xF) << 8) | pmt[3];
    // The 12-bit section length does not count the table id and the length field itself, which are
    // 3 bytes, so the whole section is 63 bytes.
    EXPECT_EQ(length + 3, 63);

    // The throw comes from the constructor, so no object exists and nothing is handed to the
    // graph.
    EXPECT_THROW(TSOut(&cmd, 2, false, "beyond the key map"), std::out_of_range);
    auto* fp = make(1, true);
    EXPECT_EQ(memcmp(fp->m_key, cmd.FPkeys[9], 16), 0);
}

}  // namespace

namespace {

// Two 1 s slices of the test media through a clear and a FairPlay TSOut;
// the HLS demuxer decrypts the FairPlay pair back to the clear bytes.
TEST_F(TSOutTest, FairPlaySegmentsDecryptToTheClearOnes) {
    if (!tstest::have_tool("ffmpeg") || !tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg";
    auto const& media = tstest::media();
    std::string dir = tstest::temp_path("tsout_hls");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The bytes run from A0 to AF and must stay equal to the IV written out in the playlist's key
    // line below, or the demuxer would decrypt with another one.
    for (int i = 0; i < 16; ++i) cmd.FPiv[i] = static_cast<uint8_t>(0xA0 + i);
    tstest::write_file(dir + "/key.bin", cmd.FPkeys[7], 16);  // ray 0's FairPlay key
    std::string lists[2];
    for (int n = 0; n < 2; ++n) {
        cmd.sliceNumber = 12 + n;
        marker = std::make_shared<APTimeMarker>();
        marker->start = 480000 + 48000 * n;
        marker->end = marker->start + 48000;
        for (bool fp : {false, true}) {
            auto* p = make(0, fp);
            size_t a = 0;

            for (int v = 0; v < 25; ++v) {
                int64_t t = 1920 * v;
                // Audio that starts at or before the picture goes first. At picture 1, time 1920,
                // frame 1 (1024) is sent and frame 2 (2048) waits. Slice n takes its 47 frames
                // from position 47 * n; the last starts at 46 x 1024 = 47104, still inside the
                // 48000 units of the slice.
                for (; a < 47 && static_cast<int64_t>(1024 * a) <= t; ++a)
                    p->SyncedGraphMessageReady(message(1, 1024 * a, media.tone[47 * n + a]));
                auto units = media.aus[25 * n + v];
                // Each slice becomes a segment of its own, so pictures 0 and 25 both get the
                // parameter sets.
                if (v == 0) units.insert(units.begin(), {media.sps, media.pps});
                p->SyncedGraphMessageReady(message(0, t, tstest::join_units(units, false)));
            }
            // The last picture is at 46080, the start of frame 45, so frame 46 is still to be sent
            // here.
            for (; a < 47; ++a) p->SyncedGraphMessageReady(message(1, 1024 * a, media.tone[47 * n + a]));
            p->SyncCleanup();
            std::string name = std::string(fp ? "fp" : "clear") + std::to_string(n) + ".ts";
            tstest::write_file(dir + "/" + name, fp ? cmd.FPdests[0] : cmd.dests[0], fp ? cmd.FPdestLens[0] : cmd.destLens[0]);
            lists[fp] += "#EXTINF:1.0,\n" + name + "\n";
            // The next slice's outputs go into the same slots.
            uint8_t*& slot = fp ? cmd.FPdests[0] : cmd.dests[0];
            // Freed once the segment is on disk, then nulled, so that no stale pointer stays in
            // cmd for the next component or for TearDown().
            QuarloFree(slot);
            slot = nullptr;
            (fp ? cmd.FPdestLens[0] : cmd.destLens[0]) = 0;
        }
    }
    std::string head = "#EXTM3U\n#EXT-X-VERSION:5\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    // The key line stands before both segments and applies to both. The IV is written out because
    // HLS would otherwise derive it from the media sequence number.
    std::string key = "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\",IV=0xA0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n";
    std::string clear = head + lists[0] + "#EXT-X-ENDLIST\n", fp = head + key + lists[1] + "#EXT-X-ENDLIST\n";
    tstest::write_file(dir + "/clear.m3u8", reinterpret_cast<uint8_t const*>(clear.data()), clear.size());
    tstest::write_file(dir + "/fp.m3u8", reinterpret_cast<uint8_t const*>(fp.data()), fp.size());

    std::string tags = tstest::run("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + dir + "/fp1.ts'");
    EXPECT_NE(tags.find("apad"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[219][0][0][0]"), std::string::npos) << tags;  // stream type 0xDB

    // Both playlists through one ffmpeg start, each input to its own pair of outputs.
    std::string inputs, outputs;
    for (char const* kind : {"clear", "fp"}) {
        // Read before the input is appended: inputs is still empty for the clear playlist, giving
        // 0, and no longer empty for the FairPlay one, giving 1. The -map options below depend on
        // this order.
        std::string const n = std::to_string(inputs.empty() ? 0 : 1);
        // The option lets the HLS demuxer open key.bin, whose extension is not on its default
        // list.
        inputs += " -allowed_extensions ALL -i '" + dir + "/" + kind + ".m3u8'";
        outputs += " -map " + n + ":v -c copy -f h264 '" + dir + "/" + kind + ".h264' -map " + n + ":a -c copy -f adts '" +
                   dir + "/" + kind + ".aac'";
    }
    tstest::run("ffmpeg -v error -y" + inputs + outputs);
    auto clearVideo = tstest::read_file(dir + "/clear.h264"), fpVideo = tstest::read_file(dir + "/fp.h264");
    ASSERT_GT(clearVideo.size(), 1000u);
    // ffmpeg 5.1 passes the stream's last two access units on undecrypted
    // (they leave its parser after the playlist's last segment has ended):
    // those must be exactly the encryption of the clear ones.
    std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    std::vector<size_t> starts;
    // Each access unit starts with this delimiter, so its positions split the stream into units.
    // The ++it steps past the match just found; without it the search would find the same one for
    // ever.
    for (auto it = clearVideo.begin(); (it = std::search(it, clearVideo.end(), aud.begin(), aud.end())) != clearVideo.end(); ++it)
        starts.push_back(static_cast<size_t>(it - clearVideo.begin()));
    ASSERT_EQ(starts.size(), 50u);
    size_t tail = starts[48];
    // The three-iterator std::equal below does not check the length of the second range, so this
    // fatal check keeps it from reading past the end.
    ASSERT_GE(fpVideo.size(), tail);
    EXPECT_TRUE(std::equal(clearVideo.begin(), clearVideo.begin() + tail, fpVideo.begin()));
    std::vector<uint8_t> expectedTail;
    for (size_t k : {48, 49}) {
        std::vector<uint8_t> au(clearVideo.begin() + starts[k], k == 49 ? clearVideo.end() : clearVideo.begin() + starts[k + 1]);
        // A new encryptor is made for each access unit, so each one starts again from the IV and
        // does not continue the chain of the unit before.
        auto enc = FPH264Encryptor(cmd.FPkeys[7], cmd.FPiv).Encrypt(au.data(), static_cast<unsigned>(au.size()));
        expectedTail.insert(expectedTail.end(), enc->data, enc->data + enc->size);
    }
    // With both ends given, the lengths are compared as well, so any bytes after the two encrypted
    // units would fail the test.
    EXPECT_TRUE(std::equal(expectedTail.begin(), expectedTail.end(), fpVideo.begin() + tail, fpVideo.end()));
    auto clearAudio = tstest::read_file(dir + "/clear.aac"), fpAudio = tstest::read_file(dir + "/fp.aac");
    EXPECT_GT(clearAudio.size(), 1000u);
    EXPECT_TRUE(clearAudio == fpAudio);
    // After a failed check the folder stays, with its playlists and segments to look at. The next
    // run removes it before it starts.
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
