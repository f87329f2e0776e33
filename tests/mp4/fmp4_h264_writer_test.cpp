// The fragmented-MP4 H.264 writer and its encryption helper, proved against
// ffprobe, ffmpeg's CENC decryption and openssl.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <json/json.h>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/utils.h"
#include "core/base64.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/atom.h"
#include "mp4/encryption_helper.h"
#include "mp4/fmp4_h264_writer.h"
#include "mp4/sample_atoms.h"
#include "net/profile.h"
#include "box_reader_test_support.h"
#include "fmp4_test_support.h"
#include "streams/ts_test_support.h"
#include "support/ffmpeg_view.h"
#include "support/test_support.h"

namespace {

// Two rays and two key maps, indexed by ray. For DASH, ray 0 uses key position 2 and ray 1
// position 1; for FairPlay both use position 0.
constexpr char kFmp4H264Profile[] =
    R"({"rays":[{"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":800,"aKbps":96,"profile":"main"},)"
    R"({"preset":"fast","maxW":320,"maxH":240,"fps":25,"vKbps":600,"aKbps":64}],)"
    R"("keymap_for_dash":[2,1],"keymap_for_fairplay":[0,0]})";
// Three keys of 32 hex digits run together without separators, so position n starts at digit 32 *
// n. Position 2, used by ray 0 for DASH, is the key given to ffmpeg for decryption below.
constexpr char kFmp4H264Keys[] =
    "00112233445566778899aabbccddeeff"
    "0102030405060708090a0b0c0d0e0f10"
    "2b7e151628aed2a6abf7158809cf4f3c";
// Key IDs in the same layout and order as the keys, so one position selects a matching pair.
constexpr char kFmp4H264Kids[] =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

using Fmp4H264Owner = fmp4test::Owner;
using fmp4test::be32;

// Gives the offset of the box's size field, or a negative number when the type is absent. Field
// offsets added to it in the tests therefore include the 8-byte box header.
long fmp4_h264_find(std::vector<uint8_t> const& b, char const* type, size_t from = 0) { return fmp4test::find(b, type, from); }

class Fmp4H264WriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Zeroed first, since the tests take a null slot to mean that nothing was written.
        memset(&cmd, 0, sizeof cmd);
        cmd.profile = kFmp4H264Profile;
        snprintf(cmd.assetID, sizeof cmd.assetID, "asset");
        // 42 is 0x2A, which comes back in the sample IVs, the event ids and the segment name; the
        // fragment's sequence number is one more, 43.
        cmd.sliceNumber = 42;
        owner = new Fmp4H264Owner();
        graph.AddComponent(owner);
        // Registers media index 0 as the video track, the index that frame() gives to its video
        // info and to pictures.
        graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        marker = std::make_shared<APTimeMarker>();
        marker->start = 480000;
        // Two seconds at 48 kHz, 96000 ticks, exactly the length of the 50 pictures of 1920 ticks.
        marker->end = 480000 + 2 * 48000;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Builds a message of one kind, where kind is the media index: 0 a picture, 1 audio, 2 timed
    // metadata. The three infos are attached whatever the kind, so the frame's index is what tells
    // them apart. For timed metadata the callers pass the four-character tag name in dur.
    GraphMessage* frame(int kind, int64_t pts, int64_t dts, std::vector<uint8_t> const& bytes, uint8_t flags = 0,
                        uint64_t dur = 0) {
        auto* m = new GraphMessage();
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->mediaIndex = 0;
        m->ai = std::make_shared<APAudioCodecInfo>();
        m->ai->mediaIndex = 1;
        m->ai->sampleRate = 48000;
        m->tmi = std::make_shared<APTimedMetadataInfo>();
        m->tmi->mediaIndex = 2;
        // The marker is shared and not copied, so a test that changes it must do so before it
        // feeds the writer.
        m->tm = marker;
        auto f = std::make_shared<APFrame>();
        f->mediaIndex = static_cast<uint8_t>(kind);
        f->pts = pts;
        f->dts = dts;
        f->flags = flags;
        f->dur = dur;
        f->data.assign(bytes.data(), bytes.size());
        m->frame = f;
        return m;
    }

    // The 50 test frames at 25 fps (1920 ticks), the first with SPS and PPS;
    // returns (init, media).
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> write(int ray, bool avcc = false, int audioDur = 0,
                                                                int64_t firstPicture = 0) {
        auto const& media = tstest::media();
        Fmp4H264Writer w(&cmd, ray, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
        // The input form is set before any frame arrives: true for units with length prefixes,
        // false for the other form of join_units.
        w.SetAVCCInput(avcc);
        w.SyncInit();
        if (audioDur) w.SyncedGraphMessageReady(frame(1, 0, 0, {0xFF, 0xF1}, 0, audioDur));
        for (size_t i = 0; i < media.aus.size(); ++i) {
            std::vector<std::vector<uint8_t>> units;
            // The parameter sets come in the first picture's data alone; later pictures depend on
            // the writer having kept them.
            if (i == 0) units = {media.sps, media.pps};
            for (auto const& u : media.aus[i]) units.push_back(u);
            // Times count from the marker's start. The key-frame flag goes on pictures 0 and 25,
            // one per second at 25 fps.
            int64_t t = firstPicture + int64_t(i) * 1920;
            w.SyncedGraphMessageReady(frame(0, t, t, tstest::join_units(units, avcc), i % 25 == 0 ? 1 : 0));
        }
        // Ends the segment and fills the command's slots, so it has to come before the slots are
        // read.
        w.SyncCleanup();
        // The bytes are copied out, so a caller may run cleanup on the command and write again
        // while keeping the earlier result.
        auto init = std::vector<uint8_t>(cmd.dashInit[ray], cmd.dashInit[ray] + cmd.dashInitLens[ray]);
        auto seg = std::vector<uint8_t>(cmd.dashMedia[ray], cmd.dashMedia[ray] + cmd.dashMediaLens[ray]);
        return {init, seg};
    }

    // Writes the init segment and appends the media segment, since the tools need the track
    // description ahead of the fragment in one file.
    std::string save(std::pair<std::vector<uint8_t>, std::vector<uint8_t>> const& s, char const* name) {
        std::string path = tstest::temp_path(name);
        tstest::write_file(path, s.first.data(), s.first.size());
        tstest::write_file(path, s.second.data(), s.second.size(), true);
        return path;
    }

    TranscodeCommand cmd;
    quarlo::GenericGraph graph{"fmp4"};
    Fmp4H264Owner* owner = nullptr;
    std::shared_ptr<APTimeMarker> marker;
};

TEST_F(Fmp4H264WriterTest, ClearSegmentsHaveTheBoxValuesAndPlayWithTheInputDurations) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    auto s = write(0);
    auto const& init = s.first;
    auto const& seg = s.second;
    // ftyp 'iso5' 512 and its six brands.
    EXPECT_EQ(tstest::hex(std::vector<uint8_t>(init.begin(), init.begin() + 40)),
              tstest::hex(tstest::bytes_of("00000028 66747970 69736f35 00000200 61766331 69736f35 6473 6d73 "
                                           "6d736978 64617368 636d6166")));
    long mvhd = fmp4_h264_find(init, "mvhd");
    ASSERT_GT(mvhd, 0);
    // Offset 20 is the timescale, after the box header, version and flags and two times. The last
    // field, at 104, is the next track ID, here all ones.
    EXPECT_EQ(be32(init, mvhd + 20), 1000u);
    EXPECT_EQ(be32(init, mvhd + 104), 0xFFFFFFFFu);
    long tkhd = fmp4_h264_find(init, "tkhd");
    // The mask drops the version byte and leaves the flags: enabled, in movie and in preview, 1 +
    // 2 + 4.
    EXPECT_EQ(be32(init, tkhd + 8) & 0xFFFFFF, 7u);
    EXPECT_EQ(be32(init, tkhd + 28), 0xFFFFFFFFu);
    long mdhd = fmp4_h264_find(init, "mdhd");
    // The track's timescale equals the scale of the frame times, so pts, dts and durations go into
    // the boxes without rounding.
    EXPECT_EQ(be32(init, mdhd + 20), 48000u);
    EXPECT_GT(fmp4_h264_find(init, "avc1"), 0);
    EXPECT_LT(fmp4_h264_find(init, "encv"), 0);
    // styp, emsg, moof.
    EXPECT_EQ(std::string(seg.begin() + 4, seg.begin() + 8), "styp");
    long moof = fmp4_h264_find(seg, "moof");
    long mfhd = fmp4_h264_find(seg, "mfhd");
    EXPECT_EQ(be32(seg, mfhd + 12), 43u);
    long tfhd = fmp4_h264_find(seg, "tfhd");
    // 0x020000 makes offsets count from the moof and 0x000020 says that default sample flags
    // follow. Those defaults mark a sample as not a sync sample and dependent on others.
    EXPECT_EQ(be32(seg, tfhd + 8), 0x020020u);
    EXPECT_EQ(be32(seg, tfhd + 16), 0x01010000u);
    long tfdt = fmp4_h264_find(seg, "tfdt");
    EXPECT_EQ(be32(seg, tfdt + 12), 480000u);
    long trun = fmp4_h264_find(seg, "trun");
    // The flags sum up the fields present: data offset 0x1, first sample's flags 0x4, and per
    // sample duration 0x100, size 0x200 and composition offset 0x800.
    EXPECT_EQ(be32(seg, trun + 8), 0x000B05u);
    // Counted from the moof, the first sample lies behind the whole moof and the 8-byte mdat
    // header.
    EXPECT_EQ(be32(seg, trun + 16), be32(seg, moof) + 8);
    // The first picture is a key frame, so its flags override the default with one that depends on
    // no other sample.
    EXPECT_EQ(be32(seg, trun + 20), 0x02000000u);
    EXPECT_LT(fmp4_h264_find(seg, "senc"), 0);

    std::string path = save(s, "fmp4_h264_clear.mp4");
    // One ffprobe reading: the packets, then the stream.
    std::string out = tstest::run("ffprobe -v error -show_entries packet=pts,duration:stream=codec_name,width,height -of csv=p=1 '" +
                                  path + "'");
    std::string expect;
    for (int i = 0; i < 50; ++i) expect += "packet," + std::to_string(480000 + i * 1920) + ",1920\n";
    EXPECT_EQ(out, expect + "stream,h264,320,240\n");

    // Length-prefixed input gives the same bytes (up to the creation times in mvhd/tkhd/mdhd).
    cleanup(cmd);
    auto avcc = write(0, true);
    EXPECT_EQ(avcc.second, seg);
    // The init segments hold creation times, which may differ between two runs, so their sizes are
    // compared and not their bytes.
    EXPECT_EQ(avcc.first.size(), init.size());
}

TEST_F(Fmp4H264WriterTest, SegmentNameEventMessageIsTheId3TagOfTheSlice) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    auto seg = write(0).second;
    long emsg = fmp4_h264_find(seg, "emsg");
    ASSERT_GT(emsg, 0);
    // 94 bytes: 12 of header, 26 for the scheme with its zero, 1 for the empty value, 16 for four
    // numbers and 39 for the ID3 tag.
    ASSERT_EQ(be32(seg, emsg), 94u);
    std::vector<uint8_t> box(seg.begin() + emsg, seg.begin() + emsg + 94);
    std::string scheme(reinterpret_cast<char const*>(&box[12]));
    EXPECT_EQ(scheme, "com.quarlo.asset.metadata");
    EXPECT_EQ(box[12 + 26], 0);                                          // empty value
    EXPECT_EQ(be32(box, 39), 90000u);                            // timescale
    EXPECT_EQ(be32(box, 47), 1u);                                // duration 0 stored as 1
    // The upper 16 bits hold the slice number 42 and the lower 16 count the messages of the
    // segment from 0.
    EXPECT_EQ(be32(box, 51), 0x002A0000u);                       // id
    // The tag size 0x1D is 29: a 10-byte frame header and 0x13 = 19 bytes, made of the encoding,
    // an empty description, the 16 characters of the name and a zero. The name ends in the slice
    // number as eight hex digits.
    EXPECT_EQ(tstest::hex(std::vector<uint8_t>(box.begin() + 55, box.end())),
              tstest::hex(tstest::bytes_of("49443304000000000" "01D 54585858 00000013 0000 03 00")) + " " +
                  tstest::hex(std::vector<uint8_t>((uint8_t const*)"asset_a_0000002a", (uint8_t const*)"asset_a_0000002a" + 16)) + " 00");
}

TEST_F(Fmp4H264WriterTest, TimedMetadataBecomesEventMessagesInArrivalOrder) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    auto const& media = tstest::media();
    Fmp4H264Writer w(&cmd, 0, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
    w.SyncInit();
    w.SyncedGraphMessageReady(frame(0, 0, 0, tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false), 1));
    // Tick 4800 at 48 kHz becomes 4800 * 90000 / 48000 = 9000 in the message. The zero inside the
    // text survives into the tag.
    w.SyncedGraphMessageReady(frame(2, 4800, 4800, {'d', 0, 'p', 0}, 0, FourCC("TXXX")));
    // The same TIT2 tag appears twice in this test; flag 0x10 on this one is what moves it to the
    // Nielsen scheme.
    w.SyncedGraphMessageReady(frame(2, 9600, 9600, {'v', 0}, 0x10, FourCC("TIT2")));
    // TAMF data is base64 text: AQI= decodes to the bytes 01 02, which are stored as they are,
    // without an ID3 tag around them.
    w.SyncedGraphMessageReady(frame(2, 0, 0, {'A', 'Q', 'I', '='}, 0, FourCC("TAMF")));
    // Cues timed before the segment are due at its start: the unsigned delta
    // is 0, not a wrap to four billion ticks.
    w.SyncedGraphMessageReady(frame(2, -4800, -4800, {'v', 0}, 0, FourCC("TIT2")));
    w.SyncedGraphMessageReady(frame(2, -1, -1, {'A', 'Q', 'I', '='}, 0, FourCC("TAMF")));
    w.FinishSegment();
    auto seg = w.GetBufferData().second;
    std::vector<uint8_t> b(seg->data, seg->data + seg->size);
    // What one event message must hold: delta is in 90 kHz ticks from the segment's start, id is
    // the slice number and a running count, and data is the message body in hex.
    struct Expect {
        char const* scheme;
        uint32_t delta;
        uint32_t id;
        char const* data;
    } expect[] = {
        {"com.quarlo.asset.metadata", 9000, 0x002A0000, "49 44 33 04 00 00 00 00 00 0F 54 58 58 58 00 00 00 05 00 00 03 64 00 70 00"},
        {"www.nielsen.com:id3:v1", 18000, 0x002A0001, "49 44 33 04 00 00 00 00 00 0D 54 49 54 32 00 00 00 03 00 00 03 76 00"},
        {"com.quarlo.asset.amf", 0, 0x002A0002, "01 02"},
        {"com.quarlo.asset.metadata", 0, 0x002A0003, "49 44 33 04 00 00 00 00 00 0D 54 49 54 32 00 00 00 03 00 00 03 76 00"},
        {"com.quarlo.asset.amf", 0, 0x002A0004, "01 02"},
    };
    size_t at = be32(b, 0);  // after styp
    for (auto const& e : expect) {
        SCOPED_TRACE(e.scheme);
        ASSERT_EQ(std::string(b.begin() + at + 4, b.begin() + at + 8), "emsg");
        uint32_t size = be32(b, at);
        std::string scheme(reinterpret_cast<char const*>(&b[at + 12]));
        EXPECT_EQ(scheme, e.scheme);
        // Skips the scheme's zero and the one-byte empty value, so f is at the timescale; delta,
        // duration, id and data follow at steps of 4.
        size_t f = at + 12 + scheme.size() + 2;
        EXPECT_EQ(be32(b, f + 4), e.delta);
        EXPECT_EQ(be32(b, f + 8), 1u);
        EXPECT_EQ(be32(b, f + 12), e.id);
        EXPECT_EQ(tstest::hex(&b[f + 16], at + size - f - 16), e.data);
        at += size;
    }
    // The segment-name message comes last, then moof.
    EXPECT_EQ(be32(b, at + 12 + 26 + 1 + 12), 0x002A0005u);
    w.Cleanup(false);
}

// Slice and frame times come from outside: an event time whose 90 kHz form
// does not fit 64 bits is an error, not an overflow.
TEST_F(Fmp4H264WriterTest, EventTimeBeyondTheClockIsAnError) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    auto const& media = tstest::media();
    // Tries both terms of the event time: first a huge slice start with a frame at 0, then a start
    // of 0 with a huge frame time.
    for (bool lateStart : {true, false}) {
        SCOPED_TRACE(lateStart ? "slice start" : "frame time");
        // INT64_MAX / 1000 leaves room to add the window's four seconds, but multiplied by 90000
        // it no longer fits 64 bits.
        marker->start = lateStart ? INT64_MAX / 1000 : 0;
        marker->end = marker->start + 4 * 48000;
        int64_t const pts = lateStart ? 0 : INT64_MAX / 1000;
        Fmp4H264Writer w(&cmd, 0, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
        w.SyncInit();
        w.SyncedGraphMessageReady(frame(0, 0, 0, tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false), 1));
        std::string error = quarlo_test::error_text(
            [&] { w.SyncedGraphMessageReady(frame(2, pts, pts, {'d', 0, 'p', 0}, 0, FourCC("TXXX"))); });
        EXPECT_NE(error.find("beyond the clock's range"), std::string::npos) << error;
        w.Cleanup(false);
    }
    // The first picture's time names the segment in an event message too.
    marker->start = 0;
    Fmp4H264Writer w(&cmd, 0, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
    w.SyncInit();
    int64_t const late = INT64_MAX / 1000;
    // Taking in the late picture raises nothing. The error is expected from FinishSegment, where
    // its time goes into the segment-name message.
    w.SyncedGraphMessageReady(frame(0, late, late, tstest::join_units({media.sps, media.pps, media.aus[0][0]}, false), 1));
    std::string error = quarlo_test::error_text([&] { w.FinishSegment(); });
    EXPECT_NE(error.find("beyond the clock's range"), std::string::npos) << error;
    w.Cleanup(false);
}

TEST_F(Fmp4H264WriterTest, CencSegmentsDecryptToTheClearFramesAndCarryUniqueIVs) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    std::string clear = save(write(0), "fmp4_h264_ref.mp4");
    // The first result is already on disk, so slot 0 can be given up before the same ray is
    // written again, now protected.
    cleanup(cmd);
    cmd.dashClear = 0;
    auto s = write(0);
    auto const& seg = s.second;
    EXPECT_GT(fmp4_h264_find(s.first, "encv"), 0);
    long tenc = fmp4_h264_find(s.first, "tenc");
    ASSERT_GT(tenc, 0);
    EXPECT_EQ(s.first[tenc + 15], 8);  // per-sample IV size
    // saiz sizes and saio pointing at the first IV.
    long moof = fmp4_h264_find(seg, "moof");
    long saiz = fmp4_h264_find(seg, "saiz");
    long saio = fmp4_h264_find(seg, "saio");
    long senc = fmp4_h264_find(seg, "senc");
    ASSERT_GT(senc, 0);
    // The sample count sits at 21, behind the type, its parameter and the one-byte default size;
    // one size byte per sample follows from 25.
    EXPECT_EQ(be32(seg, saiz + 21), 50u);
    // An entry is the 8-byte IV, a 2-byte count and 6 bytes per unit. The first picture has three
    // units, which gives 28; the second has a single slice, which gives 16.
    EXPECT_EQ(seg[saiz + 25], 8 + 2 + 6 * 3);  // SPS, PPS, slice
    EXPECT_EQ(seg[saiz + 26], 8 + 2 + 6 * 1);
    // The offset counts from the moof. The 16 skips senc's header, its version and flags and its
    // sample count.
    EXPECT_EQ(be32(seg, saio + 24), uint32_t(senc - moof + 16));
    // First sample: IV slice 42, ray 0, sample 0; SPS/PPS clear; slice 4 + header + 1 clear.
    size_t at = senc + 16;
    // The IV is the slice number in 4 bytes, the ray in 1 and the sample number in 3.
    EXPECT_EQ(tstest::hex(&seg[at], 8), "00 00 00 2A 00 00 00 00");
    auto const& media = tstest::media();
    // The count of units is at 8, so the pairs start at 10: 2 bytes of clear length and 4 of
    // protected length. The 4 added to the SPS is its length prefix.
    EXPECT_EQ((seg[at + 10] << 8) | seg[at + 11], int(media.sps.size() + 4));
    EXPECT_EQ(be32(seg, at + 12), 0u);
    // The third pair, at 22, is the slice: clear and protected parts together must cover the slice
    // and its length prefix.
    EXPECT_EQ(be32(seg, at + 24), media.aus[0][0].size() + 4 - ((seg[at + 22] << 8) | seg[at + 23]));
    std::set<std::string> ivs;
    at = senc + 16;
    for (int i = 0; i < 50; ++i) {
        ivs.insert(tstest::hex(&seg[at], 8));
        // Entries differ in length, so the walk from one IV to the next uses the sizes in saiz.
        at += seg[saiz + 25 + i];
    }
    // In counter mode, two samples with the same key and IV would share their keystream, so the 50
    // IVs must all differ.
    EXPECT_EQ(ivs.size(), 50u);

    // Ray 1 uses key position 1 and its own IVs.
    auto ray1 = write(1);
    long senc1 = fmp4_h264_find(ray1.second, "senc");
    // Byte 4 is now 01. The ray byte keeps the IVs of two rays apart for the same slice and sample
    // number.
    EXPECT_EQ(tstest::hex(&ray1.second[senc1 + 16], 8), "00 00 00 2A 01 00 00 00");

    std::string path = save(s, "fmp4_h264_cenc.mp4");
    // One ffmpeg start for the three decodings; quiet, since the one without
    // a key decodes protected bytes.
    auto decoded = mp4_test::decode_each({{"", clear}, {"-decryption_key 2b7e151628aed2a6abf7158809cf4f3c", path}, {"", path}},
                                         "framemd5", "quiet");
    // Drops the framemd5 header lines, which start with #, and leaves the checksums of the frames.
    std::string ref = mp4_test::other_lines(decoded[0], {"#"});
    std::string dec = mp4_test::other_lines(decoded[1], {"#"});
    // Guards the comparison below: if no decoding produced frames, two empty texts would be equal.
    EXPECT_FALSE(ref.empty());
    EXPECT_EQ(dec, ref);
    std::string wrong = mp4_test::other_lines(decoded[2], {"#"});
    // The run without a key must differ, which shows that the picture data really is protected.
    EXPECT_NE(wrong, ref);
}

TEST_F(Fmp4H264WriterTest, BoxReaderReadsClearAndCencSegmentsAsMp4boxJsDoes) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    std::string clear = save(write(0), "fmp4_h264_boxreader_clear.mp4");
    cleanup(cmd);
    cmd.dashClear = 0;
    std::string cenc = save(write(0), "fmp4_h264_boxreader_cenc.mp4");
    boxtest::expect_same_trees_as_mp4box({clear, cenc});
    // The segment's senc reads with the IV size of the init segment's tenc.
    Json::Value doc;
    quarlo::parse_mp4_to_json(cenc, doc);
    EXPECT_NE(quarlo::test::to_str(doc).find(R"("...type":"senc")"), std::string::npos);
    // The 8 has to come from the init segment, which is why the file read here holds both
    // segments.
    EXPECT_NE(quarlo::test::to_str(doc).find(R"(".iv_size":8)"), std::string::npos);
}

// Pictures keep their own times, as the TS of the slice has them: the
// first one decodes at its own time (a window rarely starts on a picture;
// with B-frames it decodes before it shows), equal decode times are bumped
// a tick apart, and the last picture lasts as long as the one before it, up
// to the next window's first; a picture alone lasts its own duration, or to
// the window's end. ffprobe reads each picture at the window's start plus
// its own presentation time.
TEST_F(Fmp4H264WriterTest, PicturesKeepTheirOwnTimesFromTheFirstOn) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    // Four seconds, longer than the pictures need, so the end cuts no repeated last duration; the
    // case of a single picture without a duration does run up to it.
    marker->end = marker->start + 192000;
    auto const& media = tstest::media();
    // Times count from the window's start in 48 kHz ticks; a dur of 0 stands for no duration
    // given.
    struct Picture {
        int64_t pts, dts;
        uint64_t dur;
    };
    // The equal-times case decodes at 192, 2112, 2113 and 4032 after the bump, so its durations
    // are 1920, 1 and 1919, and the last repeats 1919. The lone picture without a duration lasts
    // 192000 - 960 = 191040 ticks.
    struct Case {
        char const* what;
        std::vector<Picture> pictures;
        int64_t tfdt;  // from the window's start
        std::vector<unsigned> durations;
        bool bumped;
    } const cases[] = {
        {"on the window's start", {{0, 0, 0}, {1920, 1920, 0}, {3840, 3840, 0}}, 0, {1920, 1920, 1920}, false},
        {"4 ms after it (23.976 fps)", {{192, 192, 0}, {2194, 2194, 0}, {4196, 4196, 0}}, 192, {2002, 2002, 2002}, false},
        {"equal decode times", {{192, 192, 0}, {2112, 2112, 0}, {2112, 2112, 0}, {4032, 4032, 0}}, 192,
         {1920, 1, 1919, 1919}, true},
        {"B-frames decode before they show", {{3840, 0, 0}, {7680, 1920, 0}, {5760, 3840, 0}}, 0, {1920, 1920, 1920},
         false},
        {"one picture with its duration", {{960, 960, 2002}}, 960, {2002}, false},
        {"one picture without", {{960, 960, 0}}, 960, {192000 - 960}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the captured log, so a bump logged by one case does not count for the next.
        clear();
        Fmp4H264Writer w(&cmd, 0, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
        w.SyncInit();
        w.SyncedGraphMessageReady(frame(1, 0, 0, {0xFF}, 0, 1024));  // audio does not time the pictures
        for (size_t i = 0; i < c.pictures.size(); ++i) {
            Picture const& p = c.pictures[i];
            std::vector<std::vector<uint8_t>> units;
            if (i == 0) units = {media.sps, media.pps};
            for (auto const& u : media.aus[i]) units.push_back(u);
            w.SyncedGraphMessageReady(frame(0, p.pts, p.dts, tstest::join_units(units, false), i == 0 ? 1 : 0, p.dur));
        }
        // Checked before FinishSegment, since the bump happens while the pictures arrive.
        EXPECT_EQ(logged("bumping DTS"), c.bumped);
        w.FinishSegment();
        EXPECT_EQ(std::vector<unsigned>(w.m_durations.begin(), w.m_durations.end()), c.durations);
        auto const s = w.GetBufferData();
        std::vector<uint8_t> const seg(s.second->data, s.second->data + s.second->size);
        long const tfdt = fmp4_h264_find(seg, "tfdt");
        ASSERT_GT(tfdt, 0);
        // The fragment starts at the first picture's decode time: 480000 + 192 = 480192 in the 4
        // ms cases, not the window's 480000.
        EXPECT_EQ(be32(seg, tfdt + 12), static_cast<uint32_t>(480000 + c.tfdt));
        std::string const path = tstest::temp_path("fmp4_h264_own_times.mp4");
        tstest::write_file(path, s.first);
        tstest::write_file(path, s.second, true);
        std::string expected;
        for (Picture const& p : c.pictures) {
            // The bump moves the decode time and leaves the composition offset at 0, so this
            // picture also shows a tick later, at 2113 instead of 2112.
            if (c.bumped && &p == &c.pictures[2]) {
                expected += "packet," + std::to_string(480000 + p.pts + 1) + "\n";  // a tick later
                continue;
            }
            expected += "packet," + std::to_string(480000 + p.pts) + "\n";
        }
        // The packets are expected in file order, which is decode order, so the B-frame case lists
        // 3840, 7680, 5760.
        EXPECT_EQ(ffview::packet_pts_csv(path), expected);
        w.Cleanup(false);
    }
}

// Chromium's Media Source Extensions, which DASH players append segments
// to, buffer the pictures of a window whose first picture comes 4 ms after
// its start (480000 ticks) from that picture on, for the 50 pictures' 2 s.
TEST_F(Fmp4H264WriterTest, ChromiumBuffersThePicturesFromTheFirstOnesOwnTime) {
    // The environment variable takes precedence over the usual path, so another build of the
    // browser can be tried.
    char const* chromium = std::getenv("CHROMIUM");
    if (!chromium) chromium = "/usr/bin/chromium";
    std::string const modules = mp4_test::node_modules_with({"playwright-core"});
    if (access(chromium, X_OK) != 0 || !tstest::have_tool("node") || modules.empty() || !tstest::media().ok) {
        VUSK_MISSING_PEER() << "chromium, ffmpeg and node with playwright-core are needed";
    }
    cmd.dashClear = 1;
    // 192 ticks are 4 ms at 48 kHz; the window itself still starts at 480000.
    auto const s = write(0, false, 0, 192);
    // Two files this time, since a source buffer is given the init segment first and the media
    // segment as a separate append.
    std::string const init = tstest::temp_path("fmp4_h264_mse_init.mp4");
    std::string const media = tstest::temp_path("fmp4_h264_mse_media.m4s");
    tstest::write_file(init, s.first.data(), s.first.size());
    tstest::write_file(media, s.second.data(), s.second.size());
    auto const& sps = tstest::media().sps;
    ASSERT_GE(sps.size(), 4u);
    char codec[64];
    // Byte 0 of the SPS is the unit header; the next three are profile, constraints and level,
    // which form the avc1 codec string. The assertion above makes sure they exist.
    snprintf(codec, sizeof codec, "video/mp4; codecs=\"avc1.%02x%02x%02x\"", sps[1], sps[2], sps[3]);
    // Standard error joins the output, so a failure in the script or browser shows up in the
    // comparison below.
    std::string const out = tstest::run("CHROMIUM='" + std::string(chromium) + "' NODE_PATH='" + modules + "' node '" +
                                        std::string(VUSK_TEST_DATA_DIR) + "/mp4/mse_buffered.js' '" + init + "' '" +
                                        media + "' '" + codec + "' 2>&1");
    unlink(init.c_str());
    unlink(media.c_str());
    // The range starts at (480000 + 192) / 48000 = 10.004 s and ends 50 * 1920 / 48000 = 2 s
    // later.
    EXPECT_EQ(out, "buffered 10.004000 12.004000\ndone\n");
}

TEST_F(Fmp4H264WriterTest, KeyFrameAfterAGapKeepsTheEarlierDurationAndParameterSetsMayComeAsJson) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    cmd.dashClear = 1;
    auto const& media = tstest::media();
    Fmp4H264Writer w(&cmd, 0, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
    w.SyncInit();
    Json::Value info;
    info["sps_data"].append("!!!!");  // not a parameter set: logged and skipped
    // A valid entry after the bad one shows that the loop goes on past it.
    info["sps_data"].append(quarlo::b64encode(media.sps.data(), media.sps.size()));
    info["pps_data"].append(quarlo::b64encode(media.pps.data(), media.pps.size()));
    // The pictures fed below carry no SPS or PPS of their own, so the writer has to take them from
    // here, before the first picture arrives.
    w.SetSpsPpsInfo(info);
    EXPECT_TRUE(logged("CollectSPSData exception"));
    w.SyncedGraphMessageReady(frame(0, 0, 0, tstest::join_units(media.aus[0], false), 1));
    w.SyncedGraphMessageReady(frame(0, 1920, 1920, tstest::join_units(media.aus[1], false)));
    // A key frame 28080 ticks after the one before. That picture keeps the previous spacing of
    // 1920 as its duration.
    w.SyncedGraphMessageReady(frame(0, 30000, 30000, tstest::join_units(media.aus[25], false), 1));
    w.SyncedGraphMessageReady(frame(0, 31920, 31920, tstest::join_units(media.aus[26], false)));
    w.FinishSegment();
    ASSERT_EQ(w.m_durations.size(), 4u);
    EXPECT_EQ(w.m_durations[0], 1920u);
    EXPECT_EQ(w.m_durations[1], 1920u);  // the 28080-tick gap is not a duration
    EXPECT_EQ(w.m_durations[2], 1920u);
    auto s = w.GetBufferData();
    std::string path = tstest::temp_path("fmp4_h264_json_params.mp4");
    tstest::write_file(path, s.first);
    tstest::write_file(path, s.second, true);
    // The width and height come from the SPS, so this also proves that the set given as JSON
    // reached the init segment.
    EXPECT_EQ(tstest::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'"),
              "h264,320,240\n");
    w.Cleanup(false);
}

TEST_F(Fmp4H264WriterTest, BadInputRaisesErrorAndLeavesNoSlot) {
    if (!tstest::media().ok) VUSK_MISSING_PEER() << "ffmpeg could not make the test media";
    auto const& media = tstest::media();
    auto slice = tstest::join_units({media.aus[0][0]}, true);
    std::vector<uint8_t> truncated = slice;
    // The length prefix still promises the full slice, three bytes more than are left.
    truncated.resize(truncated.size() - 3);
    // A length of 2 and then the unit: the low five bits of 0x02 give type 2.
    std::vector<uint8_t> type2 = {0, 0, 0, 2, 0x02, 0x80};
    struct Case {
        char const* what;
        std::vector<uint8_t> frame;
        bool withParams;
        char const* error;
    } cases[] = {
        {"no SPS/PPS", slice, false, "no SPS/PPS"},
        {"truncated", truncated, true, "Truncated NAL"},
        {"type 2", type2, true, "Unsupported NAL type 2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        cleanup(cmd);
        Fmp4H264Writer w(&cmd, 0, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
        w.SetAVCCInput(true);
        w.SyncInit();
        std::string text;
        try {
            if (c.withParams)
                w.SyncedGraphMessageReady(frame(0, 0, 0, tstest::join_units({media.sps, media.pps}, true)));
            // The error may come from the frame or, at the latest, from SyncCleanup; the test
            // accepts either place and checks the text.
            w.SyncedGraphMessageReady(frame(0, 1920, 1920, c.frame));
            w.SyncCleanup();
        } catch (Error* e) {
            // Errors are thrown as pointers, so the handler copies the text and then deletes the
            // object.
            text = e->what();
            delete e;
        }
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // Neither slot may be filled after a failure, so a half-made segment cannot be taken for a
        // result.
        EXPECT_EQ(cmd.dashMedia[0], nullptr);
        EXPECT_EQ(cmd.dashInit[0], nullptr);
    }
    // A ray outside the key map, a key text too short for its position.
    std::string text;
    try {
        // The DASH map has entries for rays 0 and 1, so the constructor already refuses ray 5.
        Fmp4H264Writer w(&cmd, 5, kFmp4H264Keys, kFmp4H264Kids, owner, FourCC("cenc"));
    } catch (Error* e) {
        text = e->what();
        delete e;
    }
    EXPECT_NE(text.find("outside the profile's key map"), std::string::npos) << text;
    text.clear();
    try {
        // Ray 0 uses position 2, which needs 96 hex digits; this text has 8.
        Fmp4H264Writer w(&cmd, 0, "00112233", kFmp4H264Kids, owner, FourCC("cenc"));
    } catch (Error* e) {
        text = e->what();
        delete e;
    }
    EXPECT_NE(text.find("hex digits"), std::string::npos) << text;
}

TEST(EncryptionHelperTest, CiphersAgreeWithOpenssl) {
    std::vector<uint8_t> key = tstest::bytes_of("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<uint8_t> iv = tstest::bytes_of("000102030405060708090a0b0c0d0e0f");
    // 4 bytes that stay clear and a range of 340, which is 21 blocks of 16 and a tail of 4.
    std::vector<uint8_t> plain(344);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 3);
    std::string in = tstest::temp_path("enc_helper_plain.bin");
    tstest::write_file(in, plain.data() + 4, 340);

    // cbcs: blocks 0, 10 and 20 encrypted, each as openssl's CBC of that one block from the IV chain.
    EncryptionHelper cbcs(FourCC("cbcs"));
    cbcs.Initialize(key.data(), iv.data());
    std::vector<uint8_t> c = plain;
    EXPECT_EQ(cbcs.Encrypt(c.data(), 8, 340), 340);  // the range starts 4 bytes in
    std::string cbc = tstest::temp_path("enc_helper_cbc.bin");
    tstest::run("openssl enc -aes-128-cbc -nopad -K 2b7e151628aed2a6abf7158809cf4f3c -iv 000102030405060708090a0b0c0d0e0f "
                "-in '" + in + "' -out '" + cbc + "' 2>&1");
    auto ref = tstest::read_file(cbc);
    // Without padding, openssl writes the 21 whole blocks, 336 bytes, and leaves out the 4-byte
    // tail.
    ASSERT_EQ(ref.size(), 336u);
    for (int block = 0; block < 21; ++block) {
        SCOPED_TRACE(block);
        std::vector<uint8_t> got(c.begin() + 4 + 16 * block, c.begin() + 20 + 16 * block);
        if (block % 10 == 0 && block == 0) {
            // The long openssl output serves for block 0 alone: from there on it chains through
            // each block, while the helper skips nine between encrypted ones.
            EXPECT_EQ(got, std::vector<uint8_t>(ref.begin(), ref.begin() + 16));
        } else if (block % 10 == 0) {
            // Chained to the previous encrypted block: openssl over that block with the previous ciphertext as IV.
            std::string one = tstest::temp_path("enc_helper_one.bin"), out = tstest::temp_path("enc_helper_out.bin");
            tstest::write_file(one, plain.data() + 4 + 16 * block, 16);
            // Block 10 takes the ciphertext of block 0 as its IV and block 20 that of block 10;
            // the clear blocks between do not enter the chain.
            std::string prev = quarlo::to_hex(c.data() + 4 + 16 * (block - 10), 16);
            tstest::run("openssl enc -aes-128-cbc -nopad -K 2b7e151628aed2a6abf7158809cf4f3c -iv " + prev + " -in '" +
                        one + "' -out '" + out + "' 2>&1");
            EXPECT_EQ(got, tstest::read_file(out));
        } else {
            EXPECT_EQ(got, std::vector<uint8_t>(plain.begin() + 4 + 16 * block, plain.begin() + 20 + 16 * block));
        }
    }
    // A tail shorter than a block stays clear in this scheme.
    EXPECT_EQ(std::vector<uint8_t>(c.end() - 4, c.end()), std::vector<uint8_t>(plain.end() - 4, plain.end()));

    // cenc: counter mode from (8-byte IV, block 0), running on across two ranges.
    EncryptionHelper ctr(FourCC("cenc"));
    ctr.Initialize(key.data(), iv.data());
    std::vector<uint8_t> t = plain;
    ctr.Encrypt(t.data(), 8, 100);
    // The first range ends 4 bytes into its seventh block, as 100 = 6 * 16 + 4. The second must go
    // on from that point of the keystream; a restart at a block border would differ from openssl's
    // single run.
    ctr.Encrypt(t.data() + 100, 8, 240);
    std::string ctrOut = tstest::temp_path("enc_helper_ctr.bin");
    tstest::run("openssl enc -aes-128-ctr -K 2b7e151628aed2a6abf7158809cf4f3c -iv 00010203040506070000000000000000 "
                "-in '" + in + "' -out '" + ctrOut + "' 2>&1");
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4, t.end()), tstest::read_file(ctrOut));
}

TEST(EncryptionHelperTest, KeysIVsAndSampleEntries) {
    TranscodeCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.sliceNumber = 42;
    for (int i = 0; i < 16; ++i) cmd.FPiv[i] = uint8_t(0xF0 + i);
    Profile profile(kFmp4H264Profile, 0, true);
    unsigned char k[16], iv[16];
    EncryptionHelper cenc(FourCC("cenc")), cbcs(FourCC("cbcs"));
    cenc.GetEncryptionKey(k, profile, 0, kFmp4H264Keys);  // DASH map: position 2
    EXPECT_EQ(quarlo::to_hex(k, 16), "2b7e151628aed2a6abf7158809cf4f3c");
    cbcs.GetEncryptionKey(k, profile, 1, kFmp4H264Keys);  // FairPlay map: position 0
    EXPECT_EQ(quarlo::to_hex(k, 16), "00112233445566778899aabbccddeeff");
    // 0000002a is the slice and 81 the ray, followed by sample number 0 in three bytes and the
    // block counter in the last eight.
    cenc.GetFirstIV(iv, &cmd, 0x81);
    EXPECT_EQ(quarlo::to_hex(iv, 16), "0000002a810000000000000000000000");
    cbcs.GetFirstIV(iv, &cmd, 0);
    // For cbcs the IV is the command's FPiv, with neither slice nor ray mixed in.
    EXPECT_EQ(iv[0], 0xF0);
    EXPECT_EQ(iv[15], 0xFF);
    std::string text;
    try {
        unsigned char s[8];
        // The sample number has 24 bits in the IV. 1 << 24 would wrap to 0 and repeat the first
        // sample's IV, so it is refused.
        EncryptionHelper::SetSampleIV(s, 1, 0, 1u << 24);
    } catch (Error* e) {
        text = e->what();
        delete e;
    }
    EXPECT_NE(text.find("sample"), std::string::npos);

    unsigned char kid[16];
    memset(kid, 0xAB, 16);
    std::unique_ptr<ENCVAtom> entry(cbcs.GenerateSampleDescription("hvc1", kid, cmd.FPiv, 320, 240, new HVCCAtom()));
    // The buffer has exactly the size the entry reports, so Size and Serialize must agree.
    std::vector<uint8_t> bytes(entry->Size());
    Bits bits(bytes.data(), bytes.size());
    entry->Serialize(&bits);
    // The search starts at 86, the 8-byte box header and 78 bytes of fixed visual fields, because
    // the child boxes begin there.
    long tenc = fmp4_h264_find(bytes, "tenc", 86);  // after the visual entry fields
    long schm = fmp4_h264_find(bytes, "schm", 86);
    long frma = fmp4_h264_find(bytes, "frma", 86);
    ASSERT_GT(tenc, 0);
    EXPECT_EQ(std::string(bytes.begin() + frma + 8, bytes.begin() + frma + 12), "hvc1");
    EXPECT_EQ(std::string(bytes.begin() + schm + 12, bytes.begin() + schm + 16), "cbcs");
    EXPECT_EQ(be32(bytes, schm + 16), 0x00010000u);
    EXPECT_EQ(bytes[tenc + 8], 1);           // version 1
    // One byte holds both counts: 1 encrypted block in the high half and 9 skipped in the low
    // half.
    EXPECT_EQ(bytes[tenc + 13], 0x19);       // 1:9
    // No IV per sample; a constant one follows the 16-byte key ID instead, its size at 32 and its
    // first byte at 33.
    EXPECT_EQ(bytes[tenc + 15], 0);          // per-sample IV size
    EXPECT_EQ(bytes[tenc + 32], 16);         // constant IV size
    EXPECT_EQ(bytes[tenc + 33], 0xF0);
}

}  // namespace
