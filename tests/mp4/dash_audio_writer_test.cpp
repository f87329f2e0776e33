// The DASH audio writer: AAC, AC-3 and E-AC-3 made by the ffmpeg tool
// become init and media segments that ffprobe and ffmpeg read back (and
// decrypt, for 'cenc'), with the fragment fields players time samples by.
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "captions/transcode_command.h"
#include "dash_audio_test_support.h"
#include "mp4/dash_audio_writer.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

// Hex text that goes to the writer as the content key and to ffmpeg as its -decryption_key, so a
// decrypted hash that matches the clear one shows that both sides used the same 16 bytes.
constexpr char kDashAudioKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kDashAudioKid[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Each test starts from a zeroed command, lets feed() drive a slice through a DashAudioWriter and
// then reads the init and media segments from the slots of cmd. A slot counts as written when its
// pointer is not null, so cleanup(cmd) has to come between two runs whose results go to the same
// slot.
class DashAudioWriterTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The slots must start as null pointers and zero lengths: the tests take null for "nothing
        // written", and cleanup(cmd) in TearDown would otherwise work on indeterminate pointers.
        memset(&cmd, 0, sizeof cmd);
        cmd.dashKeys = kDashAudioKey;
        cmd.dashKeyIds = kDashAudioKid;
        // Not zero, so that the number shows up in the output: the fragment's sequence number
        // becomes 7 + 1 = 8, and the protected samples' IVs start with 00000007.
        cmd.sliceNumber = 7;
        cmd.dashClear = 1;
    }
    void TearDown() override {
        cleanup(cmd);
        LogCaptureTest::TearDown();
    }

    // Frames at pts first, first + dur, ... (or the given durations) of a
    // slice [start, start + window) through Init, the synced messages and
    // SyncCleanup. Returns the number of messages passed on.
    size_t feed(DashAudioWriter& w, int graphRate, std::shared_ptr<APAudioCodecInfo> const& ai,
                std::vector<std::vector<uint8_t>> const& frames, int64_t start, int64_t window,
                std::vector<uint64_t> const& durs, int64_t first = 0) {
        // The harness is set up around the writer, and the graph's sample rate answer registered,
        // before Init, so that the writer can ask for the rate from its first call on.
        harnesstest::ComponentHarness h(&w);
        h.graph.answer("sampleRate", graphRate);
        w.Init();
        // One marker is shared by all messages, which makes them parts of the same slice window
        // [start, start + window).
        auto tm = std::make_shared<APTimeMarker>();
        tm->start = start;
        tm->end = start + window;
        // Counted from the window's start, not from the start of the stream: with start 10000 and
        // first 240, the fragment is expected at 10240.
        int64_t pts = first;
        for (size_t i = 0; i < frames.size(); ++i) {
            // Past the end of the list the last duration repeats, so {1024} serves any number of
            // frames. The list must hold at least one entry, since size() - 1 would wrap around on
            // an empty one.
            uint64_t dur = durs[std::min(i, durs.size() - 1)];
            w.SyncedGraphMessageReady(dashaudiotest::audio_message(ai, tm, frames[i], pts, dur));
            pts += int64_t(dur);
        }
        // Counted before SyncCleanup, so the result covers just what was passed on while the
        // frames came in. The segments are read from cmd after SyncCleanup, which ends the slice.
        size_t passed = h.forwarded().size();
        w.SyncCleanup();
        return passed;
    }

    // An init segment directly followed by its media segment is a complete fragmented MP4, which
    // ffprobe and ffmpeg can open as one ordinary file.
    static std::vector<uint8_t> joined(uint8_t const* a, int32_t an, uint8_t const* b, int32_t bn) {
        auto out = dashaudiotest::slot_bytes(a, an);
        auto more = dashaudiotest::slot_bytes(b, bn);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }

    TranscodeCommand cmd;
};

// The fields of the media segment's fragment.
struct DashAudioFragment {
    // Optional fields keep their zero, and the two lists stay empty, when the flag that announces
    // them is not set. Check the flags first where a zero would be ambiguous.
    uint32_t sequence = 0, tfhdFlags = 0, defaultDuration = 0, defaultSize = 0, trunFlags = 0, count = 0, dataOffset = 0;
    uint64_t tfdt = 0;
    std::vector<uint32_t> durations, sizes;
    long moof = -1;
};

// Reads the fields at their fixed places behind the 8-byte box header and the 4 bytes of version
// and flags. box_at gives the offset of a box's size field and a negative value for a missing box,
// so m must hold moof with mfhd, tfhd, tfdt and trun; callers check that the media is there before
// relying on the result.
DashAudioFragment dash_audio_fragment(std::vector<uint8_t> const& m) {
    DashAudioFragment f;
    f.moof = dashaudiotest::box_at(m, "moof");
    f.sequence = mp4_test::be32(m, size_t(dashaudiotest::box_at(m, "mfhd")) + 12);
    size_t tfhd = size_t(dashaudiotest::box_at(m, "tfhd"));
    f.tfhdFlags = mp4_test::be32(m, tfhd + 8) & 0xFFFFFF;
    // Header, version and flags, and the track ID take 16 bytes; the optional fields follow in the
    // order of their flag bits. This assumes that neither a base data offset (0x1) nor a sample
    // description index (0x2) is present, as both would come before the default duration.
    size_t at = tfhd + 16;
    // The position moves on only when the duration is there. With flags 0x18 the duration is at
    // tfhd + 16 and the size at tfhd + 20; with 0x10 alone the size would be at tfhd + 16.
    if (f.tfhdFlags & 0x08) f.defaultDuration = mp4_test::be32(m, at), at += 4;
    if (f.tfhdFlags & 0x10) f.defaultSize = mp4_test::be32(m, at);
    size_t tfdt = size_t(dashaudiotest::box_at(m, "tfdt"));
    // Version 1 stores the decode time in 64 bits, high word first; version 0 stores it in 32 bits
    // at the same place.
    f.tfdt = m[tfdt + 8] == 1 ? (uint64_t(mp4_test::be32(m, tfdt + 12)) << 32 | mp4_test::be32(m, tfdt + 16)) : mp4_test::be32(m, tfdt + 12);
    size_t trun = size_t(dashaudiotest::box_at(m, "trun"));
    f.trunFlags = mp4_test::be32(m, trun + 8) & 0xFFFFFF;
    f.count = mp4_test::be32(m, trun + 12);
    // Behind the sample count come the data offset, if flagged, and then the sample table.
    // First-sample flags (0x4) would sit between the two and are not stepped over here, so the
    // fragment must not carry them.
    at = trun + 16;
    if (f.trunFlags & 1) f.dataOffset = mp4_test::be32(m, at), at += 4;
    // The table is interleaved: each sample has its duration and then its size, as far as flagged.
    // With flags 0x301 an entry takes 8 bytes, with 0x201 it is a size of 4 bytes.
    for (uint32_t i = 0; i < f.count; ++i) {
        if (f.trunFlags & 0x100) f.durations.push_back(mp4_test::be32(m, at)), at += 4;
        if (f.trunFlags & 0x200) f.sizes.push_back(mp4_test::be32(m, at)), at += 4;
    }
    return f;
}

TEST_F(DashAudioWriterTest, AacFromAdtsIsRawAacInTheSlotOfItsTrack) {
    struct Case {
        int rate;
        int alt;
        // The slot is the alternate number plus one: -1, the main track, goes to slot 0 and
        // alternate 3 to slot 4.
        int slot;
        bool asc;  // without one the box describes the track itself
    } cases[] = {{48000, -1, 0, true}, {44100, 3, 4, true}, {48000, -1, 0, false}, {44100, -1, 0, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", alternate " + std::to_string(c.alt) +
                     (c.asc ? ", with" : ", without") + " extradata");
        cleanup(cmd);
        auto const& track = dashaudiotest::make("aac", c.rate, 2);
        ASSERT_TRUE(track.ok);
        auto ai = dashaudiotest::audio_info(AV_CODEC_ID_AAC, c.rate, 2);
        // The AudioSpecificConfig is derived from the first frame's ADTS header, so it describes
        // the same stream that the writer gets. The cases without it expect the same probe
        // results.
        auto asc = dashaudiotest::asc_of_adts(track.frames[0]);
        if (c.asc) ai->extradata.assign(asc.data(), asc.size());
        DashAudioWriter w(&cmd, 0, cmd.dashKeys, cmd.dashKeyIds, c.alt, "DashAudioWriter");
        // The last frame starts exactly at the window's end: passed on, not written.
        int64_t window = int64_t(track.frames.size() - 1) * 1024;
        // Ten seconds in, 480000 ticks at 48 kHz, so that a tfdt made from the frame's pts alone,
        // which is 0, would fail the check below.
        int64_t start = int64_t(c.rate) * 10;
        EXPECT_EQ(feed(w, c.rate, ai, track.frames, start, window, {1024}), track.frames.size());

        // All 32 slots are looked at, so a track written to a second slot as well fails the test,
        // not just one written to the wrong slot.
        for (int s = 0; s < 32; ++s) EXPECT_EQ(cmd.dashAudioMedia[s] != nullptr, s == c.slot) << "slot " << s;
        auto media = dashaudiotest::slot_bytes(cmd.dashAudioMedia[c.slot], cmd.dashAudioMediaLens[c.slot]);
        auto init = dashaudiotest::slot_bytes(cmd.dashAudioInit[c.slot], cmd.dashAudioInitLens[c.slot]);
        ASSERT_FALSE(media.empty());
        auto f = dash_audio_fragment(media);
        size_t written = track.frames.size() - 1;
        EXPECT_EQ(f.sequence, 8u);
        // 0x020000 says that data offsets count from moof, 0x08 that a default duration is
        // present. AAC frames differ in size, so there is no default size and the run lists the
        // sizes instead.
        EXPECT_EQ(f.tfhdFlags, 0x020008u);
        EXPECT_EQ(f.defaultDuration, 1024u);
        EXPECT_EQ(f.tfdt, uint64_t(start));
        EXPECT_EQ(f.trunFlags, 0x201u);  // data offset and sizes, no durations
        ASSERT_EQ(f.count, written);
        std::vector<uint8_t> raw;
        for (size_t i = 0; i < written; ++i) {
            // The encoder's frames carry the 7-byte ADTS header without a checksum. The samples
            // must be the frames without it, because in MP4 the decoder's setup comes from esds.
            EXPECT_EQ(f.sizes[i] + 7, track.frames[i].size()) << "sample " << i;
            raw.insert(raw.end(), track.frames[i].begin() + 7, track.frames[i].end());
        }
        // The data offset leads from moof to the first sample; mdat holds raw AAC only.
        EXPECT_EQ(std::vector<uint8_t>(media.begin() + f.moof + f.dataOffset, media.end()), raw);
        EXPECT_EQ(mp4_test::be32(media, size_t(dashaudiotest::box_at(media, "mdat"))), raw.size() + 8);

        std::string probed = dashaudiotest::probe(joined(cmd.dashAudioInit[c.slot], cmd.dashAudioInitLens[c.slot],
                                                         cmd.dashAudioMedia[c.slot], cmd.dashAudioMediaLens[c.slot]),
                                                  "dashaudio_aac.mp4");
        EXPECT_NE(probed.find("codec_name=aac\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("codec_tag_string=mp4a\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("sample_rate=" + std::to_string(c.rate) + "\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("channels=2\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("time_base=1/" + std::to_string(c.rate) + "\n"), std::string::npos) << probed;
        EXPECT_GE(dashaudiotest::box_at(init, "esds"), 0);
    }
}

// Runs the same frames through a clear and a protected writer and compares the two. The boxes are
// checked byte by byte first, then ffmpeg must decode both files to the same audio when it is
// given the key.
TEST_F(DashAudioWriterTest, CencAacDecryptsToTheClearRunWithUniqueIVs) {
    auto const& track = dashaudiotest::make("aac", 48000, 2);
    ASSERT_TRUE(track.ok);
    auto ai = dashaudiotest::audio_info(AV_CODEC_ID_AAC, 48000, 2);
    auto asc = dashaudiotest::asc_of_adts(track.frames[0]);
    ai->extradata.assign(asc.data(), asc.size());
    int64_t window = int64_t(track.frames.size()) * 1024;
    std::vector<uint8_t> files[2], medias[2];
    for (int protect = 0; protect < 2; ++protect) {
        // The first pass is clear and the second protected. Alternate 1 puts both into slot 2, a
        // number that comes back in the IVs.
        cmd.dashClear = !protect;
        DashAudioWriter w(&cmd, 0, cmd.dashKeys, cmd.dashKeyIds, 1, "DashAudioWriter");
        feed(w, 48000, ai, track.frames, 0, window, {1024});
        medias[protect] = dashaudiotest::slot_bytes(cmd.dashAudioMedia[2], cmd.dashAudioMediaLens[2]);
        files[protect] = joined(cmd.dashAudioInit[2], cmd.dashAudioInitLens[2], cmd.dashAudioMedia[2], cmd.dashAudioMediaLens[2]);
        // The bytes have been copied into medias and files by now, so the slots can be emptied for
        // the next pass.
        cleanup(cmd);
    }
    auto const& m = medias[1];
    ASSERT_FALSE(m.empty());
    EXPECT_LT(dashaudiotest::box_at(medias[0], "senc"), 0);
    EXPECT_LT(dashaudiotest::box_at(files[0], "sinf"), 0);
    // The protected sample entry has another type than the clear one; frma keeps the type that a
    // player has to restore after decryption.
    EXPECT_EQ(dashaudiotest::box_payload(files[1], "frma"), std::vector<uint8_t>({'m', 'p', '4', 'a'}));
    auto tenc = dashaudiotest::box_payload(files[1], "tenc");
    // Four bytes of version and flags, two reserved ones, the protection flag, the IV size and the
    // 16-byte key ID: 4 + 2 + 1 + 1 + 16 = 24.
    ASSERT_EQ(tenc.size(), 24u);
    EXPECT_EQ(tenc[7], 8);  // per-sample IV size
    EXPECT_EQ(tstest::hex(tenc.data() + 8, 16), tstest::hex(tstest::bytes_of(kDashAudioKid)));

    // Sample i of slot 2 in slice 7: IV 00000007 82 <i in 24 bits>.
    auto f = dash_audio_fragment(m);
    size_t senc = size_t(dashaudiotest::box_at(m, "senc"));
    ASSERT_EQ(mp4_test::be32(m, senc + 12), f.count);
    // The 'cenc' scheme encrypts in counter mode, where an IV used twice under one key gives away
    // how the two samples relate. Slice, slot and sample number together keep them apart; sample
    // 300 ends in 00 01 2c.
    for (uint32_t i = 0; i < f.count; ++i) {
        uint8_t const want[8] = {0, 0, 0, 7, 0x82, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        ASSERT_EQ(tstest::hex(&m[senc + 16 + 8 * i], 8), tstest::hex(want, 8)) << "sample " << i;
    }
    size_t saio = size_t(dashaudiotest::box_at(m, "saio"));
    EXPECT_EQ(f.moof + mp4_test::be32(m, saio + 16), long(senc + 16));  // the first IV, counted from moof
    auto saiz = dashaudiotest::box_payload(m, "saiz");
    // Each sample's auxiliary data is its 8-byte IV and nothing more, so samples are encrypted
    // whole, without a subsample table. One default size therefore stands for all of them.
    EXPECT_EQ(saiz[4], 8);
    EXPECT_EQ(mp4_test::be32(saiz, 5), f.count);
    auto clearSamples = dashaudiotest::box_payload(medias[0], "mdat"), protectedSamples = dashaudiotest::box_payload(m, "mdat");
    EXPECT_EQ(clearSamples.size(), protectedSamples.size());
    EXPECT_NE(clearSamples, protectedSamples);

    // The clear run and the protected one with its key: one ffmpeg start, not a word on its error output.
    std::string clearPath = dashaudiotest::temp("dashaudio_clear.mp4"), cencPath = dashaudiotest::temp("dashaudio_cenc_key.mp4");
    tstest::write_file(clearPath, files[0].data(), files[0].size());
    tstest::write_file(cencPath, files[1].data(), files[1].size());
    std::string errors;
    auto md5s = mp4_test::decode_each({{"", clearPath}, {std::string("-decryption_key ") + kDashAudioKey, cencPath}}, "md5",
                                      "error", &errors);
    EXPECT_EQ(errors, "");
    std::string const& clear = md5s[0];
    ASSERT_EQ(clear.rfind("MD5=", 0), 0u) << clear;
    EXPECT_EQ(md5s[1], clear);
    // The counter-check: with a key that is not the content key the audio must come out different,
    // which shows that the match above depends on the key.
    EXPECT_NE(dashaudiotest::decoded_md5(files[1], "dashaudio_cenc.mp4", "-decryption_key 00000000000000000000000000000000"),
              clear);
}

// Compares the writer's dac3 and dec3 boxes byte for byte with those in the reference file that
// ffmpeg made of the same encoder output, and then lets ffprobe confirm the codec and channel
// layout.
TEST_F(DashAudioWriterTest, DolbyEntriesMatchFfmpegsOwnBoxes) {
    struct Case {
        char const* encoder;
        int channels;
        bool protect;
        char const* entry;
        char const* config;
        char const* layout;
    } cases[] = {{"ac3", 2, false, "ac-3", "dac3", "stereo"},
                 {"eac3", 6, false, "ec-3", "dec3", "5.1(side)"},
                 {"eac3", 6, true, "enca", "dec3", "5.1(side)"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + (c.protect ? " cenc" : " clear"));
        cleanup(cmd);
        cmd.dashClear = !c.protect;
        auto const& track = dashaudiotest::make(c.encoder, 48000, c.channels);
        ASSERT_TRUE(track.ok);
        int codec = std::string(c.encoder) == "ac3" ? AV_CODEC_ID_AC3 : AV_CODEC_ID_EAC3;
        DashAudioWriter w(&cmd, 0, cmd.dashKeys, cmd.dashKeyIds, -1, "DashAudioWriter");
        w.select_codec(AV_CODEC_ID_AC3);  // as the Dolby writer sets it: E-AC-3 is taken too
        feed(w, 48000, dashaudiotest::audio_info(codec, 48000, c.channels), track.frames, 0,
             int64_t(track.frames.size()) * 1536, {1536});
        // Six-channel tracks have slots of their own beside the stereo ones. The other family must
        // stay empty, or one track would appear twice.
        bool six = c.channels == 6;
        uint8_t* media = six ? cmd.dashDolby6Media[0] : cmd.dashDolbyMedia[0];
        int32_t mediaLen = six ? cmd.dashDolby6MediaLens[0] : cmd.dashDolbyMediaLens[0];
        EXPECT_EQ((six ? cmd.dashDolbyMedia[0] : cmd.dashDolby6Media[0]), nullptr);
        auto file = joined(six ? cmd.dashDolby6Init[0] : cmd.dashDolbyInit[0],
                           six ? cmd.dashDolby6InitLens[0] : cmd.dashDolbyInitLens[0], media, mediaLen);
        ASSERT_GE(dashaudiotest::box_at(file, c.entry), 0);

        // Constant frame size and duration: both are fragment defaults.
        auto f = dash_audio_fragment(dashaudiotest::slot_bytes(media, mediaLen));
        // 0x08 and 0x10 announce the default duration and size. With both set, the run needs no
        // table, which leaves the data offset as its single flag.
        EXPECT_EQ(f.tfhdFlags, 0x020018u);
        EXPECT_EQ(f.defaultSize, track.frames[0].size());
        EXPECT_EQ(f.trunFlags, 0x001u);

        auto theirs = dashaudiotest::box_payload(tstest::read_file(track.ref), c.config);
        // Checked first because two empty payloads would compare as equal and the test would pass
        // without having compared anything.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(tstest::hex(dashaudiotest::box_payload(file, c.config)), tstest::hex(theirs));

        std::string key = c.protect ? std::string("-decryption_key ") + kDashAudioKey : "";
        std::string probed = dashaudiotest::probe(file, "dashaudio_dolby.mp4", key);
        EXPECT_NE(probed.find(std::string("codec_name=") + c.encoder + "\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("channel_layout=" + std::string(c.layout) + "\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("time_base=1/48000\n"), std::string::npos) << probed;
        if (c.protect) {
            // ffmpeg decodes the raw stream and the decrypted segment alike (one start, no error output).
            std::string path = dashaudiotest::temp("dashaudio_dolby_cenc.mp4"), errors;
            tstest::write_file(path, file.data(), file.size());
            auto md5s = mp4_test::decode_each({{"", track.file}, {key, path}}, "md5", "error", &errors);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(md5s[0].rfind("MD5=", 0), 0u) << md5s[0];
            EXPECT_EQ(md5s[1], md5s[0]);
        }
    }
}

TEST_F(DashAudioWriterTest, AdtsRateOverridesAReportedRateInEsdsOnly) {
    auto const& track = dashaudiotest::make("aac", 44100, 2);
    ASSERT_TRUE(track.ok);
    DashAudioWriter w(&cmd, 0, nullptr, nullptr, -1, "DashAudioWriter");
    feed(w, 48000, dashaudiotest::audio_info(AV_CODEC_ID_AAC, 48000, 2), track.frames, 0, 480000, {1024});
    // The whole log is counted, not just searched: the message must come once for the slice and
    // not again for each frame.
    size_t said = 0;
    for (auto const& line : lines())
        said += line.find("SAMPLE RATE from ADTS Differs From Reported Value  48000 vs 44100") != std::string::npos;
    EXPECT_EQ(said, 1u);
    auto init = dashaudiotest::slot_bytes(cmd.dashAudioInit[0], cmd.dashAudioInitLens[0]);
    long mp4a = dashaudiotest::box_at(init, "mp4a");
    ASSERT_GE(mp4a, 0);
    // The sample entry holds the rate as 16.16 fixed point, so the upper half is the rate in Hz.
    // It keeps the reported 48000, which is also the rate that the frame times are counted in.
    EXPECT_EQ(mp4_test::be32(init, size_t(mp4a) + 32) >> 16, 48000u);
    // esds: version and flags, ES (3 + 2), DecoderConfig (13 + 2), DecoderSpecificInfo (2), then the ASC.
    auto esds = dashaudiotest::box_payload(init, "esds");
    ASSERT_GT(esds.size(), 28u);
    // The config starts with 5 bits of object type and 4 bits of rate index, the latter split over
    // two bytes. For 0x12 0x10 that gives 0x12 >> 3 = 2 and (2 << 1) | 0 = 4.
    EXPECT_EQ(esds[26] >> 3, 2);                                     // AAC LC
    EXPECT_EQ(((esds[26] & 7) << 1) | (esds[27] >> 7), 4);           // 44100 Hz
}

// Slices cut where frames do not: the second slice's first frame starts
// 240 ticks after its window, and its fragment must start there too, right
// where the first slice's samples end.
TEST_F(DashAudioWriterTest, FragmentsStartAtTheirFirstFrameWithoutOverlap) {
    auto const& track = dashaudiotest::make("aac", 48000, 2);
    ASSERT_TRUE(track.ok);
    ASSERT_GE(track.frames.size(), 20u);
    auto ai = dashaudiotest::audio_info(AV_CODEC_ID_AAC, 48000, 2);
    auto asc = dashaudiotest::asc_of_adts(track.frames[0]);
    ai->extradata.assign(asc.data(), asc.size());
    // Not a multiple of 1024: the tenth frame starts at 9216, inside the first window, and ends at
    // 10240, which is 240 ticks into the second one.
    constexpr int64_t kWindow = 10000;
    std::vector<std::vector<uint8_t>> const first(track.frames.begin(), track.frames.begin() + 10);
    std::vector<std::vector<uint8_t>> const second(track.frames.begin() + 10, track.frames.begin() + 20);
    DashAudioFragment fragments[2];
    int64_t const firstPts[2] = {0, 10 * 1024 - kWindow};
    for (int slice = 0; slice < 2; ++slice) {
        cleanup(cmd);
        cmd.sliceNumber = unsigned(slice);
        // A new writer for each slice has nothing left over from the one before, so the start time
        // has to come from the slice's own frames.
        DashAudioWriter w(&cmd, 0, cmd.dashKeys, cmd.dashKeyIds, -1, "DashAudioWriter");
        feed(w, 48000, ai, slice == 0 ? first : second, slice * kWindow, kWindow, {1024}, firstPts[slice]);
        auto media = dashaudiotest::slot_bytes(cmd.dashAudioMedia[0], cmd.dashAudioMediaLens[0]);
        ASSERT_FALSE(media.empty()) << "slice " << slice;
        fragments[slice] = dash_audio_fragment(media);
        ASSERT_EQ(fragments[slice].count, 10u) << "slice " << slice;
    }
    EXPECT_EQ(fragments[0].tfdt, 0u);
    EXPECT_EQ(fragments[1].tfdt, uint64_t(10 * 1024)) << "the first frame's time, not the window's start";
    EXPECT_EQ(fragments[0].tfdt + uint64_t(fragments[0].count) * fragments[0].defaultDuration, fragments[1].tfdt)
        << "the first fragment ends where the second starts";
}

TEST_F(DashAudioWriterTest, VaryingDurationsAreListedFromTheFirstSample) {
    auto const& track = dashaudiotest::make("aac", 48000, 2);
    ASSERT_TRUE(track.ok);
    // With durations 512, 1024, 1024 and 960 no default fits all samples. The run has to list all
    // four, the first one included.
    std::vector<std::vector<uint8_t>> frames(track.frames.begin(), track.frames.begin() + 4);
    DashAudioWriter w(&cmd, 0, nullptr, nullptr, -1, "DashAudioWriter");
    feed(w, 48000, dashaudiotest::audio_info(AV_CODEC_ID_AAC, 48000, 2), frames, 0, 48000, {512, 1024, 1024, 960});
    auto f = dash_audio_fragment(dashaudiotest::slot_bytes(cmd.dashAudioMedia[0], cmd.dashAudioMediaLens[0]));
    EXPECT_EQ(f.tfhdFlags & 0x08, 0u);
    EXPECT_EQ(f.durations, std::vector<uint32_t>({512, 1024, 1024, 960}));
}

// Feeds input that the writer must reject and looks for a telling word in the error. Afterwards no
// slot may hold a partial segment, and an AAC writer must still handle a good slice.
TEST_F(DashAudioWriterTest, BadInputIsRefusedWithAClearError) {
    auto const& aac = dashaudiotest::make("aac", 48000, 2);
    auto const& eac3 = dashaudiotest::make("eac3", 48000, 6);
    ASSERT_TRUE(aac.ok && eac3.ok);
    auto cut = [](std::vector<uint8_t> f, size_t n) { return std::vector<uint8_t>(f.begin(), f.end() - long(n)); };
    struct Case {
        char const* name;
        int codec;
        // Where a good frame comes first, the error strikes when part of the slice has already
        // been collected. An empty list sends no message at all, so that error has to come from
        // the end of the slice.
        std::vector<std::vector<uint8_t>> frames;
        bool clear;
        bool keys;
        char const* error;
    } cases[] = {
        {"ADTS frame cut short", AV_CODEC_ID_AAC, {aac.frames[0], cut(aac.frames[1], 9)}, true, true, "declares"},
        {"frame without ADTS header", AV_CODEC_ID_AAC, {{1, 2, 3, 4, 5, 6, 7, 8}}, true, true, "no ADTS header"},
        {"E-AC-3 syncframe cut short", AV_CODEC_ID_EAC3, {eac3.frames[0], cut(eac3.frames[1], 100)}, true, true, "declares"},
        {"empty E-AC-3 frame", AV_CODEC_ID_EAC3, {{}}, true, true, "empty"},
        {"slice without frames", AV_CODEC_ID_AAC, {}, true, true, "malformed slice"},
        {"protected without a key", AV_CODEC_ID_AAC, {aac.frames[0]}, false, false, "no content key"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        cleanup(cmd);
        cmd.dashClear = c.clear;
        DashAudioWriter w(&cmd, 0, c.keys ? cmd.dashKeys : nullptr, c.keys ? cmd.dashKeyIds : nullptr, -1,
                          "DashAudioWriter");
        if (c.codec != AV_CODEC_ID_AAC) w.select_codec(c.codec);
        std::string error = quarlo_test::error_text([&] {
            feed(w, 48000, dashaudiotest::audio_info(c.codec, 48000, 2), c.frames, 0, 480000, {1024});
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(cmd.dashAudioMedia[0], nullptr);
        EXPECT_EQ(cmd.dashDolbyMedia[0], nullptr);
        // The writer serves the next slice.
        if (c.codec == AV_CODEC_ID_AAC) {
            // Clear again, because the writer of the last case has no key. It is the same writer
            // object as before, so anything left of the refused slice would show here.
            cmd.dashClear = 1;
            feed(w, 48000, dashaudiotest::audio_info(c.codec, 48000, 2), {aac.frames[0]}, 0, 480000, {1024});
            EXPECT_NE(cmd.dashAudioMedia[0], nullptr);
        }
    }
}

}  // namespace
