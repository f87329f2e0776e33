// The HEVC fragmented-MP4 writer, clear, 'cenc' and 'cbcs', on streams made
// by libx265: checked with ffprobe, ffmpeg's common-encryption decryption
// (both schemes) against the clear frames, and box by box.
#include <cstring>

#include <json/json.h>

#include "captions/transcode_command.h"
#include "core/base64.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "box_reader_test_support.h"
#include "fmp4_test_support.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/fmp4_hevc_writer.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

// Both rays pick their keys through the two maps, which hold positions in the key and KID lists
// below. Ray 0 takes position 2 for DASH and position 1 for FairPlay, so a test can tell from the
// key that decrypts a segment which map was used. Ray 1 has a video bit rate of 0, which the ray
// summary must report as having no video.
constexpr char kHevcWriterProfile[] =
    R"({"rays":[{"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":800,"aKbps":96,"profile":"main","encoder":"libx265"},)"
    R"({"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":0,"aKbps":64,"profile":"main10","encoder":"libx265"}],)"
    R"("keymap_for_dash":[2,1],"keymap_for_fairplay":[1,0]})";
// Three 16-byte keys as one run of hex, 32 digits each and no separator. Position 2 is therefore
// the key that starts 2b7e, and position 1 the one that starts 0102.
constexpr char kHevcWriterKeys[] =
    "00112233445566778899aabbccddeeff"
    "0102030405060708090a0b0c0d0e0f10"
    "2b7e151628aed2a6abf7158809cf4f3c";
// Laid out like the keys and in the same order, so one map position selects both a key and its
// KID. Keep the two lists the same length when adding an entry.
constexpr char kHevcWriterKids[] =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

using Segments = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

// The owner is a component of a recording graph, so that published settings can be read back.
class HevcWriterOwner : public fmp4test::Owner {};

// Each test starts from a zeroed command, a fresh recording graph and a two-second time marker.
// The writer fills the segment slots of cmd, and the helpers copy those bytes out for checking.
// Log capture comes from the base class and is used where bad input is logged and skipped.
class Fmp4HevcWriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The slots have to start out null and the lengths zero, since several tests check that a
        // slot stayed null. This must come before the fields are set below, or it would wipe them.
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kHevcWriterProfile;
        snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
        // This number shows up in the per-sample IVs of 'cenc' as 00 00 00 2A.
        cmd.sliceNumber = 42;
        // Sixteen different bytes, F0 to FF, so that a shifted or shortened copy in 'tenc' would
        // not compare equal.
        for (int i = 0; i < 16; ++i) cmd.FPiv[i] = uint8_t(0xF0 + i);
        owner = new HevcWriterOwner();
        graph.AddComponent(owner);
        graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        // These two answers come back as "srate" and "channels" in the published ray summary.
        graph.answer("sampleRate", 48000);
        graph.answer("channels", 6);
        marker = std::make_shared<APTimeMarker>();
        // The timeline has 48000 ticks per second, so the marker spans 96000 ticks, which is 50
        // pictures of 1920. The start is not zero, so that a missing offset in the output times
        // would be noticed.
        marker->start = 480000;
        marker->end = 480000 + 2 * 48000;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Wraps the joined NAL units of one picture in a message for track 0. The time t counts from
    // zero; the marker that goes with it gives the position of the segment. Equal pts and dts mean
    // that pictures are presented in the order they are fed.
    GraphMessage* frame(int64_t t, std::vector<uint8_t> const& bytes, uint8_t flags = 0) {
        auto* m = new GraphMessage();
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->mediaIndex = 0;
        m->tm = marker;
        auto f = std::make_shared<APFrame>();
        f->pts = f->dts = t;
        f->flags = flags;
        f->data.assign(bytes.data(), bytes.size());
        m->frame = f;
        return m;
    }

    // Every picture of s at 25 fps (1920 ticks), parameter sets before the
    // first; SyncCleanup stores the segments.
    void write(uint32_t scheme, fmp4test::Stream const& s, int ray = 0) {
        // The scheme decides which slots are filled: 'cenc' the DASH ones, 'cbcs' the cbcs ones.
        // The calls have to run in the order SyncInit, one message per picture, SyncCleanup.
        Fmp4HevcWriter w(&cmd, ray, kHevcWriterKeys, kHevcWriterKids, owner, scheme);
        w.SyncInit();
        for (size_t i = 0; i < s.aus.size(); ++i) {
            std::vector<std::vector<uint8_t>> units;
            if (i == 0) units = {s.vps, s.sps, s.pps};
            for (auto const& u : s.aus[i]) units.push_back(u);
            // The flag is 1 for pictures 0, 25 and so on, once per second at 25 fps. The second
            // argument of join_units has to agree with the input mode of the writer: it is false
            // here, and true where a test calls SetAVCCInput(true).
            w.SyncedGraphMessageReady(frame(int64_t(i) * 1920, tstest::join_units(units, false), i % 25 == 0));
        }
        w.SyncCleanup();
    }

    // Copies the bytes, so the result stays valid after cleanup() has run on the command. A slot
    // that was not filled gives two empty vectors.
    Segments dash(int ray = 0) const {
        return {std::vector<uint8_t>(cmd.dashInit[ray], cmd.dashInit[ray] + cmd.dashInitLens[ray]),
                std::vector<uint8_t>(cmd.dashMedia[ray], cmd.dashMedia[ray] + cmd.dashMediaLens[ray])};
    }
    Segments cbcs(int ray = 0) const {
        return {std::vector<uint8_t>(cmd.cbcsInit[ray], cmd.cbcsInit[ray] + cmd.cbcsInitLens[ray]),
                std::vector<uint8_t>(cmd.cbcsMedia[ray], cmd.cbcsMedia[ray] + cmd.cbcsMediaLens[ray])};
    }

    // The init segment has to come first in the file, as the media segment can't be read without
    // it. The last argument of the second write makes it append instead of replacing the file.
    static std::string save(Segments const& s, char const* name) {
        std::string path = tstest::temp_path(name);
        tstest::write_file(path, s.first.data(), s.first.size());
        tstest::write_file(path, s.second.data(), s.second.size(), true);
        return path;
    }
    static std::string framemd5(std::string const& path, std::string const& key = "") {
        return fmp4test::framemd5(path, key);
    }
    // ffprobe's "stream,codec,profile,level,width,height" line of the video
    // stream, after a "packet,pts,duration" line per packet when asked: one
    // reading for both.
    static std::string probe(std::string const& path, bool packets = false) {
        return tstest::run("ffprobe -v error -select_streams v -show_entries stream=codec_name,profile,level,width,height" +
                           std::string(packets ? ":packet=pts,duration" : "") + " -of csv=p=1 '" + path + "'");
    }

    TranscodeCommand cmd;
    harnesstest::RecordingGraph graph;
    HevcWriterOwner* owner = nullptr;
    std::shared_ptr<APTimeMarker> marker;
};

TEST_F(Fmp4HevcWriterTest, ClearSegmentsCarryTheInputParameterSetsAndFrames) {
    auto const& s = fmp4test::stream();
    if (!s.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    // With this flag the DASH slots are written without encryption, even though the scheme passed
    // is 'cenc'.
    cmd.dashClear = 1;
    write(FourCC("cenc"), s);
    auto seg = dash();
    auto const& init = seg.first;
    // The whole 'ftyp' box: its size is 0x28, or 40 bytes, made of 16 bytes for size, type, major
    // brand and minor version, then six compatible brands of 4 bytes.
    EXPECT_EQ(tstest::hex(std::vector<uint8_t>(init.begin(), init.begin() + 40)),
              tstest::hex(tstest::bytes_of("00000028 66747970 69736f35 00000200 68766331 69736f35 6473 6d73 "
                                           "6d736978 64617368 636d6166")));
    EXPECT_GT(fmp4test::find(init, "hvc1"), 0);
    EXPECT_LT(fmp4test::find(init, "encv"), 0);
    // find gives the offset of the start of the box, its size field, or a negative number if there
    // is none. Hence the + 8 wherever a payload is read.
    long hvcc = fmp4test::find(init, "hvcC");
    ASSERT_GT(hvcc, 0);
    // In bits this is 00 001 1 11: no statement on constant frame rate, one layer, nested, and
    // 4-byte NAL lengths.
    EXPECT_EQ(init[hvcc + 8 + 21], 0x0F);  // one temporal layer, nested, lengthSizeMinusOne 3
    ASSERT_EQ(init[hvcc + 8 + 22], 3);          // VPS, SPS, PPS
    // The arrays start after 23 bytes of fixed fields. Each has one byte with the NAL type in its
    // low six bits, a two-byte unit count, then a two-byte length and the bytes of each unit. With
    // one unit per array, the next array is 5 + n bytes further on.
    size_t at = hvcc + 8 + 23;
    for (auto const* set : {&s.vps, &s.sps, &s.pps}) {
        EXPECT_EQ(init[at] & 0x3F, fmp4test::nal_type(*set));
        EXPECT_EQ((init[at + 1] << 8) | init[at + 2], 1);
        size_t n = (init[at + 3] << 8) | init[at + 4];
        EXPECT_EQ(std::vector<uint8_t>(init.begin() + at + 5, init.begin() + at + 5 + n), *set);
        at += 5 + n;
    }
    EXPECT_LT(fmp4test::find(seg.second, "senc"), 0);
    EXPECT_EQ(cmd.cbcsInit[0], nullptr);

    std::string path = save(seg, "hevc_clear.mp4");
    boxtest::expect_same_tree_as_mp4box(path);
    // The level is given as 30 times its number, so 60 stands for level 2.
    std::string const entry = "stream,hevc,Main,320,240,60\n";
    EXPECT_EQ(probe(s.file), entry);
    std::string expect;
    // The input times started at 0, so the marker's start has to be added. The last packet, i =
    // 49, is at 480000 + 94080 = 574080, and its 1920 ticks end exactly on the marker's end,
    // 576000.
    for (int i = 0; i < 50; ++i) expect += "packet," + std::to_string(480000 + i * 1920) + ",1920\n";
    EXPECT_EQ(probe(path, true), expect + entry);
    std::string const& ref = fmp4test::stream_md5s();
    // Checks the reference itself first, so that two empty or short lists can't pass as equal.
    EXPECT_EQ(std::count(ref.begin(), ref.end(), '\n'), 50);
    EXPECT_EQ(framemd5(path), ref);
}

TEST_F(Fmp4HevcWriterTest, CencKeepsSliceHeadersClearAndDecryptsToTheClearFrames) {
    auto const& s = fmp4test::stream();
    if (!s.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    write(FourCC("cenc"), s);
    auto seg = dash();
    long tenc = fmp4test::find(seg.first, "tenc");
    ASSERT_GT(tenc, 0);
    EXPECT_EQ(seg.first[tenc + 8], 0);   // version 0
    EXPECT_EQ(seg.first[tenc + 15], 8);  // per-sample IV size
    // The sample entry is renamed when encrypted, and 'frma' keeps the original type. It has no
    // version field, so its payload is at + 8, while 'schm' has four more bytes of version and
    // flags before the scheme.
    EXPECT_EQ(fmp4test::text(seg.first, fmp4test::find(seg.first, "frma") + 8, 4), "hvc1");
    EXPECT_EQ(fmp4test::text(seg.first, fmp4test::find(seg.first, "schm") + 12, 4), "cenc");

    auto const& m = seg.second;
    long moof = fmp4test::find(m, "moof"), saiz = fmp4test::find(m, "saiz"), saio = fmp4test::find(m, "saio");
    long senc = fmp4test::find(m, "senc"), mdat = fmp4test::find(m, "mdat");
    ASSERT_GT(senc, 0);
    // The offset counts from the start of 'moof' and points at the first entry of 'senc', past 8
    // bytes of box header, 4 of version and flags and 4 of sample count.
    EXPECT_EQ(fmp4test::be32(m, saio + 24), uint32_t(senc - moof + 16));
    // Sample 0: VPS, SPS, PPS and SEI clear, then the slice's prefix and
    // header clear and the rest protected. Its IV: slice 42, ray 0, sample 0.
    size_t e = senc + 16;
    EXPECT_EQ(tstest::hex(&m[e], 8), "00 00 00 2A 00 00 00 00");
    // An entry is an 8-byte IV, a two-byte count and then six bytes per subsample: 16 bits of
    // clear length and 32 bits of protected length.
    size_t units = (m[e + 8] << 8) | m[e + 9];
    ASSERT_EQ(units, 3 + s.aus[0].size());
    // The per-sample sizes start at + 25. For 5 units the entry takes 8 + 2 + 30 = 40 bytes.
    EXPECT_EQ(m[saiz + 25], 8 + 2 + 6 * units);
    std::vector<std::vector<uint8_t>> first = {s.vps, s.sps, s.pps};
    for (auto const& u : s.aus[0]) first.push_back(u);
    size_t sample = mdat + 8;
    for (size_t k = 0; k < units; ++k) {
        SCOPED_TRACE(k);
        size_t clear = (m[e + 10 + 6 * k] << 8) | m[e + 11 + 6 * k];
        uint32_t crypt = fmp4test::be32(m, e + 12 + 6 * k);
        // Each NAL unit has one subsample here, which also covers the 4-byte length written before
        // it. That is why 4 is added to the unit's size, and why 4 is taken off again when
        // indexing the input below.
        EXPECT_EQ(clear + crypt, first[k].size() + 4);
        // NAL types below 32 carry coded picture data; parameter sets and SEI are at 32 and above
        // and have to stay readable.
        bool slice = fmp4test::nal_type(first[k]) < 32;
        EXPECT_EQ(crypt > 0, slice);
        // The clear part is the input's own bytes (header included); the protected part is not.
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + sample + 4, m.begin() + sample + clear),
                  std::vector<uint8_t>(first[k].begin(), first[k].begin() + clear - 4));
        if (slice) {
            // The least a slice can leave clear is its 4-byte length, the 2-byte NAL header and
            // one byte of slice header.
            EXPECT_GE(clear, 4u + 3u);
            // One AES block is compared. Without this check a writer that listed protected bytes
            // but left them as they were would pass the checks in this loop.
            EXPECT_NE(std::vector<uint8_t>(m.begin() + sample + clear, m.begin() + sample + clear + 16),
                      std::vector<uint8_t>(first[k].begin() + clear - 4, first[k].begin() + clear + 12));
        }
        sample += clear + crypt;
    }
    // IVs differ from sample to sample.
    size_t e1 = e + m[saiz + 25];
    EXPECT_EQ(tstest::hex(&m[e1], 8), "00 00 00 2A 00 00 00 01");

    std::string path = save(seg, "hevc_cenc.mp4");
    boxtest::expect_same_tree_as_mp4box(path);
    std::string const& ref = fmp4test::stream_md5s();
    // The first key is at position 2, which the DASH map gives for ray 0, and must give back the
    // clear frames. The second is a valid key from the wrong position; its output must differ,
    // which shows that the picture data really depends on the key.
    auto decoded = mp4_test::decode_each({{"-decryption_key 2b7e151628aed2a6abf7158809cf4f3c", path},
                                          {"-decryption_key 00112233445566778899aabbccddeeff", path}});
    EXPECT_EQ(mp4_test::md5_column(decoded[0]), ref);
    EXPECT_NE(mp4_test::md5_column(decoded[1]), ref);
}

TEST_F(Fmp4HevcWriterTest, CbcsGoesToItsOwnSlotsWithSubsampleMapsAndPublishesTheRaySummary) {
    auto const& s = fmp4test::stream();
    if (!s.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    write(FourCC("cbcs"), s);
    // The two schemes have separate slots, so a 'cbcs' run must leave the DASH ones alone.
    EXPECT_EQ(cmd.dashInit[0], nullptr);
    EXPECT_EQ(cmd.dashMedia[0], nullptr);
    auto seg = cbcs();
    auto const& init = seg.first;
    ASSERT_GT(fmp4test::find(init, "encv"), 0);
    EXPECT_EQ(fmp4test::text(init, fmp4test::find(init, "frma") + 8, 4), "hvc1");
    long schm = fmp4test::find(init, "schm");
    EXPECT_EQ(fmp4test::text(init, schm + 12, 4), "cbcs");
    EXPECT_EQ(fmp4test::be32(init, schm + 16), 0x00010000u);
    long tenc = fmp4test::find(init, "tenc");
    ASSERT_GT(tenc, 0);
    EXPECT_EQ(init[tenc + 8], 1);      // version 1
    EXPECT_EQ(init[tenc + 13], 0x19);  // 1:9
    EXPECT_EQ(init[tenc + 14], 1);     // protected
    EXPECT_EQ(init[tenc + 15], 0);     // no per-sample IV
    // The KID at position 1, from the FairPlay map for ray 0. The DASH map would have given the
    // one that starts with c0.
    EXPECT_EQ(tstest::hex(&init[tenc + 16], 16), tstest::hex(tstest::bytes_of("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")));
    // With no IV per sample, 'tenc' holds one constant IV for the track: its length, then the 16
    // bytes of FPiv.
    EXPECT_EQ(init[tenc + 32], 16);
    EXPECT_EQ(tstest::hex(&init[tenc + 33], 16), tstest::hex(cmd.FPiv, 16));

    // senc without IVs (flags 2), saiz sizes 2 + 6 per subsample, saio at the first entry.
    auto const& m = seg.second;
    long moof = fmp4test::find(m, "moof"), saiz = fmp4test::find(m, "saiz"), saio = fmp4test::find(m, "saio");
    long senc = fmp4test::find(m, "senc");
    ASSERT_GT(senc, 0);
    EXPECT_EQ(fmp4test::be32(m, senc + 8), 2u);
    EXPECT_EQ(fmp4test::be32(m, senc + 12), 50u);
    // Sample 0 has three subsamples more than its own units, for the VPS, SPS and PPS that write()
    // puts before the first picture. Sample 1 has none of these.
    EXPECT_EQ(m[saiz + 25], 2 + 6 * (3 + s.aus[0].size()));
    EXPECT_EQ(m[saiz + 26], 2 + 6 * s.aus[1].size());
    EXPECT_EQ(fmp4test::be32(m, saio + 24), uint32_t(senc - moof + 16));
    // With no IV in the entry, the subsample count is its first field, at + 16, where 'cenc' has
    // the IV.
    EXPECT_EQ((m[senc + 16] << 8) | m[senc + 17], int(3 + s.aus[0].size()));

    // ffmpeg decrypts 'cbcs' with the FairPlay map's key (ray 0: position 1).
    std::string path = save(seg, "hevc_cbcs.mp4");
    EXPECT_EQ(framemd5(path, "0102030405060708090a0b0c0d0e0f10"), fmp4test::stream_md5s());

    Json::Value summary = graph.last("profile_ray_summary");
    ASSERT_TRUE(summary.isObject()) << summary;
    EXPECT_EQ(summary["ray_index"].asInt(), 0);
    Json::Value const& r = summary["ray_summary"];
    EXPECT_EQ(r["w"].asUInt(), 320u);
    EXPECT_EQ(r["h"].asUInt(), 240u);
    EXPECT_EQ(r["fps"].asInt(), 25);
    EXPECT_EQ(r["profile"].asString(), "main");
    EXPECT_EQ(r["level"].asInt(), 60);
    EXPECT_EQ(r["srate"].asInt(), 48000);
    EXPECT_EQ(r["channels"].asInt(), 6);
    EXPECT_EQ(r["hasVideo"].asInt(), 1);
    EXPECT_EQ(r["hevc"].asInt(), 1);
    EXPECT_EQ(r["hevc_data"]["general_profile_idc"].asInt(), 1);
    EXPECT_EQ(r["hevc_data"]["general_profile_space"].asInt(), 0);
    EXPECT_EQ(r["hevc_data"]["general_tier_flag"].asInt(), 0);
    EXPECT_EQ(r["hevc_data"]["general_level_idc"].asInt(), 60);
    // Flag j is bit 31 - j, so profile 1 gives 0x40000000 and profile 2 gives 0x20000000.
    EXPECT_EQ(r["hevc_data"]["general_profile_compatibility_flags"].asUInt(), 0x60000000u);  // Main and Main 10
    ASSERT_EQ(r["hevc_data"]["constraint_flags"].size(), 6u);
    // The top four bits are progressive, interlaced, non-packed and frame-only, here 1001. The
    // mask leaves the other bits of the byte unchecked.
    EXPECT_EQ(r["hevc_data"]["constraint_flags"][0].asInt() & 0xF0, 0x90);  // progressive, frame only

    // Ray 1: no video bit rate in the profile.
    cleanup(cmd);
    write(FourCC("cbcs"), s, 1);
    EXPECT_EQ(graph.last("profile_ray_summary")["ray_summary"]["hasVideo"].asInt(), 0);
    EXPECT_EQ(graph.last("profile_ray_summary")["ray_index"].asInt(), 1);
    // 'cenc' publishes nothing.
    size_t published = graph.history("profile_ray_summary").size();
    cleanup(cmd);
    write(FourCC("cenc"), s);
    EXPECT_EQ(graph.history("profile_ray_summary").size(), published);
}

// The clear length of a subsample is a 16-bit field, so a longer clear run needs more than one
// pair.
TEST_F(Fmp4HevcWriterTest, ClearRunsOverSixteenBitsSplitIntoPairs) {
    auto const& s = fmp4test::stream();
    if (!s.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    // A filler NAL of 70000 bytes before the slice: its clear run is
    // (65535, 0) then the rest, and the frame still decrypts.
    std::vector<uint8_t> filler(70000, 0xFF);
    // The NAL type sits above the lowest bit of the first byte. The second byte sets layer 0 and
    // the lowest temporal layer.
    filler[0] = 38 << 1;
    filler[1] = 1;
    Fmp4HevcWriter w(&cmd, 0, kHevcWriterKeys, kHevcWriterKids, owner, FourCC("cenc"));
    w.SyncInit();
    // Only the last unit of the picture, the slice, is used. That makes five NAL units, and six
    // subsamples once the filler is split in two.
    w.SyncedGraphMessageReady(frame(0, tstest::join_units({s.vps, s.sps, s.pps, filler, s.aus[0].back()}, false), 1));
    w.SyncCleanup();
    auto seg = dash();
    long senc = fmp4test::find(seg.second, "senc");
    ASSERT_GT(senc, 0);
    auto const& m = seg.second;
    // Skips the 16 bytes before the first entry and its 8-byte IV, to land on the subsample count.
    size_t e = senc + 16 + 8;
    ASSERT_EQ((m[e] << 8) | m[e + 1], 6);
    std::vector<std::pair<int, uint32_t>> got;
    for (int k = 0; k < 6; ++k) got.emplace_back((m[e + 2 + 6 * k] << 8) | m[e + 3 + 6 * k], fmp4test::be32(m, e + 4 + 6 * k));
    EXPECT_EQ(got[3], std::make_pair(65535, 0u));
    // The run is the filler plus its 4-byte length, 70004 bytes, which leaves 4469 for the second
    // pair.
    EXPECT_EQ(got[4].first, 70004 - 65535 + 0);
    EXPECT_EQ(got[4].second, 0u);
    EXPECT_GT(got[5].second, 0u);
    std::string path = save(seg, "hevc_filler.mp4");
    EXPECT_EQ(framemd5(path, "2b7e151628aed2a6abf7158809cf4f3c"), fmp4test::line_of(fmp4test::stream_md5s(), 0));
}

TEST_F(Fmp4HevcWriterTest, SequenceParameterSetsGiveSizeBitDepthAndParallelism) {
    if (!fmp4test::stream().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    // The expected size includes the sample aspect ratio: 2:1 doubles the width and 1:2 doubles
    // the height, while 10:11 leaves 320x240 as it is. The depth is counted above 8 bits, so
    // 10-bit video gives 2. The parallelism type is 3 for wavefront coding and 1 for slices, which
    // is expected once wpp=0 turns wavefronts off.
    struct Case {
        char const* name;
        std::string size, extra, x265;
        uint32_t w, h;
        int depth, parallelism;
    } const cases[] = {
        {"sar_10_11", "320x240", "-vf setsar=10/11 -pix_fmt yuv420p", "", 320, 240, 0, 3},
        {"sar_2_1", "320x240", "-vf setsar=2/1 -pix_fmt yuv420p", "", 640, 240, 0, 3},
        {"sar_1_2", "320x240", "-vf setsar=1/2 -pix_fmt yuv420p", "", 320, 480, 0, 3},
        {"cropped_no_wpp", "330x250", "-pix_fmt yuv420p", ":wpp=0", 330, 250, 0, 1},
        {"main10", "320x240", "-pix_fmt yuv420p10le", "", 320, 240, 2, 3},
    };
    std::vector<fmp4test::Encoding> encodings;
    for (auto const& c : cases) encodings.push_back({std::string("hevc_sps_") + c.name, 1, c.size, c.extra, c.x265});
    // The streams are used by index below, so they have to stay in the order of the cases.
    auto const streams = fmp4test::encode_all(encodings);
    for (size_t k = 0; k < std::size(cases); ++k) {
        auto const& c = cases[k];
        auto const& s = streams[k];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.ok);
        cmd.dashClear = 1;
        Fmp4HevcWriter w(&cmd, 0, kHevcWriterKeys, kHevcWriterKids, owner, FourCC("cenc"));
        w.SyncInit();
        auto units = std::vector<std::vector<uint8_t>>{s.vps, s.sps, s.pps};
        for (auto const& u : s.aus[0]) units.push_back(u);
        w.SyncedGraphMessageReady(frame(0, tstest::join_units(units, false), 1));
        // These are read before SyncCleanup, so the first picture's parameter sets must already
        // have been parsed by then.
        EXPECT_EQ(w.m_width, c.w);
        EXPECT_EQ(w.m_height, c.h);
        EXPECT_EQ(w.m_config.bitDepthLumaMinus8, c.depth);
        EXPECT_EQ(w.m_config.bitDepthChromaMinus8, c.depth);
        EXPECT_EQ(w.m_config.chromaFormat, 1);
        EXPECT_EQ(w.m_config.parallelismType, c.parallelism);
        w.SyncCleanup();
        // Only this case is compared with ffprobe. 330x250 is not a multiple of the coding block
        // size, so the coded picture is larger and is cropped on output.
        if (c.w == 330) {
            // ffprobe crops by the conformance window as well.
            std::string path = save(dash(), "hevc_sps.mp4");
            EXPECT_EQ(tstest::run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'"), "330,250\n");
        }
        cleanup(cmd);
    }
}

TEST_F(Fmp4HevcWriterTest, BadInputRaisesErrorAndFillsNoSlot) {
    auto const& s = fmp4test::stream();
    if (!s.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    auto slice = s.aus[0].back();
    auto truncated = tstest::join_units({s.vps, s.sps, s.pps, slice}, true);
    // With length-prefixed units, the last length now promises three bytes more than the buffer
    // holds.
    truncated.resize(truncated.size() - 3);
    // An IDR slice header naming PPS 5, which the stream never defined.
    std::vector<uint8_t> unknownPps = {0x28, 0x01, 0xAC, 0x80, 0x40, 0x11, 0x22, 0x33};
    auto nal = [](int type) { return std::vector<uint8_t>{uint8_t(type << 1), 0x01, 0xAF, 0x80}; };
    // The clear flag matters to the expected text. A missing PPS gives "no SPS/PPS" in a clear
    // run, while the encrypted cases fail on reading the slice header, which has to be parsed to
    // know where protection may start.
    struct Case {
        char const* what;
        std::vector<std::vector<uint8_t>> units;
        bool clear;
        char const* error;
    } const cases[] = {
        {"no VPS", {s.sps, s.pps, slice}, true, "no VPS"},
        {"no SPS", {s.vps, s.pps, slice}, false, "Unable to read the slice segment header"},
        {"no PPS, clear", {s.vps, s.sps, slice}, true, "no SPS/PPS"},
        {"unknown PPS", {s.vps, s.sps, s.pps, unknownPps}, false, "Unable to read the slice segment header"},
        {"reserved VCL type 10", {s.vps, s.sps, s.pps, nal(10)}, true, "Unsupported NAL type 10"},
        {"reserved IRAP type 22", {s.vps, s.sps, s.pps, nal(22)}, true, "Unsupported NAL type 22"},
        {"unspecified type 48", {s.vps, s.sps, s.pps, nal(48)}, true, "Unsupported NAL type 48"},
        {"one-byte NAL", {s.vps, s.sps, s.pps, {0x02}}, true, "Truncated NAL"},
        {"SPS cut short", {s.vps, std::vector<uint8_t>(s.sps.begin(), s.sps.begin() + 6), s.pps, slice}, true,
         "Unable to read the HEVC SPS"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        cleanup(cmd);
        cmd.dashClear = c.clear;
        // The whole life of the writer is inside the lambda, so an error from any of its calls is
        // caught, and the writer is destroyed before the slots are checked.
        std::string text = quarlo_test::error_text([&] {
            Fmp4HevcWriter w(&cmd, 0, kHevcWriterKeys, kHevcWriterKids, owner, FourCC("cbcs"));
            w.SetAVCCInput(true);
            w.SyncInit();
            w.SyncedGraphMessageReady(frame(0, tstest::join_units(c.units, true), 1));
            w.SyncCleanup();
        });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(cmd.cbcsInit[0], nullptr);
        EXPECT_EQ(cmd.cbcsMedia[0], nullptr);
    }
    // SyncCleanup is left out, so the error has to come while the picture is being taken in, not
    // when the segment is stored.
    std::string text = quarlo_test::error_text([&] {
        Fmp4HevcWriter w(&cmd, 0, kHevcWriterKeys, kHevcWriterKids, owner, FourCC("cbcs"));
        w.SetAVCCInput(true);
        w.SyncInit();
        w.SyncedGraphMessageReady(frame(0, truncated, 1));
    });
    EXPECT_NE(text.find("Truncated NAL"), std::string::npos) << text;
}

TEST_F(Fmp4HevcWriterTest, ParameterSetsMayComeOutOfBand) {
    auto const& s = fmp4test::stream();
    if (!s.ok) VUSK_MISSING_PEER() << "ffmpeg could not make the HEVC test media";
    cmd.dashClear = 1;
    Fmp4HevcWriter w(&cmd, 0, kHevcWriterKeys, kHevcWriterKids, owner, FourCC("cenc"));
    w.SyncInit();
    Json::Value info;
    // The VPS travels in the SPS list and must still be recognised, as a stream without one is
    // refused.
    info["sps_data"].append(quarlo::b64encode(s.vps.data(), s.vps.size()));
    info["sps_data"].append(quarlo::b64encode(s.sps.data(), s.sps.size()));
    // This decodes to three zero bytes. It stands before the real PPS, so the test also shows that
    // the rest of the list is read after a bad entry.
    info["pps_data"].append("AAAA");  // not a parameter set: logged and skipped
    info["pps_data"].append(quarlo::b64encode(s.pps.data(), s.pps.size()));
    w.SetSpsPpsInfo(info);
    EXPECT_TRUE(logged("CollectPPSData exception"));
    // The pictures go in without parameter sets, so what the init segment holds can only come from
    // the JSON above.
    for (size_t i = 0; i < 3; ++i) w.SyncedGraphMessageReady(frame(int64_t(i) * 1920, tstest::join_units(s.aus[i], false), i == 0));
    w.SyncCleanup();
    std::string path = save(dash(), "hevc_oob.mp4");
    EXPECT_EQ(probe(path), "stream,hevc,Main,320,240,60\n");
    // Three pictures were written, so only the first three reference sums are compared.
    EXPECT_EQ(framemd5(path), mp4_test::md5_column(fmp4test::stream_md5s(), 3));
}

}  // namespace
