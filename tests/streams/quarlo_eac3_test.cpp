// AC-3 and E-AC-3 syncframe descriptions against what FFmpeg says of its own
// encoders' frames: the 'dac3'/'dec3' boxes its MP4 muxer wrote for the same
// stream (tests/data/streams/make.sh) and ffprobe's reading of the frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "../media/h264_test_support.h"
#include "core/buffer.h"
#include "media/aplofile.h"
#include "streams/quarlo_eac3.h"
#include "support/test_support.h"

namespace {

using quarlo_test::LogCapture;

// Tests the AC-3 and E-AC-3 bitstream parsers in two ways. Encoded frames are parsed and the entry
// is compared field by field with the box found in the matching MP4. Frames built bit by bit with
// Frame cover the optional fields, where a wrong skip shifts whatever is read after them. Short or
// sync-less input checks which results are left, emptied or half filled. Bits works on the
// caller's memory, so that buffer must outlive it.
std::string eac3_stream_path(std::string const& name) { return std::string(VUSK_TEST_DATA_DIR) + "/streams/" + name; }

APData frame_of(std::vector<uint8_t> const& bytes) { return APData(bytes.data(), bytes.size()); }

// The payload of the first box of that type in an MP4 file.
Bits box_payload(std::vector<uint8_t>& file, std::string const& type) {
    // The scan looks at raw bytes rather than walking boxes, and starts at 4 because a size field
    // precedes each type. That size is not read, so the returned Bits runs to the end of the file,
    // past the box.
    for (size_t i = 4; i + 4 <= file.size(); ++i)
        if (std::string(file.begin() + i, file.begin() + i + 4) == type) return Bits(file.data() + i + 4, file.size() - i - 4);
    ADD_FAILURE() << "no " << type << " box";
    // Static because the returned Bits refers to it. The failure is not fatal here, so the caller
    // goes on reading: the 39 bits taken from a dec3 box fit in these 16 bytes.
    static uint8_t zeros[16] = {};
    return Bits(zeros, sizeof zeros);
}

// ffprobe's reading of frames placed one after the other: per frame a line
// "size,channels,", then the stream's sample rate.
std::vector<std::string> ffprobe_frames(std::vector<uint8_t> const& frames) {
    // One name per process: copies of this binary may run at once.
    std::string path = ::testing::TempDir() + "quarlo_eac3_probe." + std::to_string(getpid()) + ".ac3";
    // If the file cannot be opened ffprobe still runs, and its error text, sent to the pipe by
    // 2>&1, becomes lines that fail the comparison.
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(frames.data(), 1, frames.size(), f);
        fclose(f);
    }
    std::string cmd = "ffprobe -v error -f ac3 -show_entries stream=sample_rate:frame=pkt_size,channels -of csv=p=0 '" +
                      path + "' 2>&1";
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            if (buf[0] != '\n') lines.emplace_back(buf, strcspn(buf, "\n"));
        pclose(p);
    }
    std::remove(path.c_str());
    return lines;
}

// Channels of an audio coding mode (A/52 table 5.8), plus the LFE channel.
int channels(int acmod, int lfeon) {
    static int const kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    return kChannels[acmod & 7] + lfeon;
}

// A syncframe made by hand: the sync word, then the given fields.
struct Frame {
    // bytes must be declared before w, which is set up on its memory. The 64 bytes start as zeros,
    // so whatever a test does not write reads as 0.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
    Bits w{bytes.data(), bytes.size()};
    Frame() { w.Write(0x0B77, 16); }
    Frame& put(unsigned long long v, unsigned long n) {
        w.Write(v, n);
        return *this;
    }
};

TEST(QuarloAc3Test, FfmpegFramesMatchTheirDac3BoxAndFfprobe) {
    struct Case {
        char const* name;
        int acmod;
        int lfeon;
        int kbps;
        int bit_rate_code;  // A/52 table 5.18: 384 kbit/s is frmsizecod 28 and 29, 448 kbit/s 30 and 31
    } const cases[] = {{"ac3_stereo", 2, 0, 448, 15}, {"ac3_mono", 1, 0, 448, 15}, {"ac3_51", 7, 1, 448, 15},
                       {"ac3_384", 2, 0, 384, 14}};
    std::vector<uint8_t> all;
    std::vector<std::string> expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = h264test::load_file(eac3_stream_path(std::string(c.name) + ".bin"));
        auto mp4 = h264test::load_file(eac3_stream_path(std::string(c.name) + ".mp4"));
        quarlo::ac3::StreamDataEntry e;
        quarlo::ac3::parse_bitstream(frame_of(frame), e);
        EXPECT_EQ(e.acmod, c.acmod);
        EXPECT_EQ(e.lfeon, c.lfeon);
        EXPECT_EQ(e.fscod, 0);  // 48 kHz
        // Codes come in pairs of one bit rate, so the low bit is dropped: 30 and 31 both give 15,
        // the value the dac3 box stores.
        EXPECT_EQ(e.frmsizecod >> 1, c.bit_rate_code);

        Bits dac3 = box_payload(mp4, "dac3");
        EXPECT_EQ(dac3.read_bits(2), e.fscod);
        EXPECT_EQ(dac3.read_bits(5), e.bsid);
        EXPECT_EQ(dac3.read_bits(3), e.bsmod);
        EXPECT_EQ(dac3.read_bits(3), e.acmod);
        EXPECT_EQ(dac3.read_bits(1), e.lfeon);
        EXPECT_EQ(dac3.read_bits(5), e.frmsizecod >> 1u);

        // At 48 kHz a syncframe of 1536 samples lasts 32 ms.
        all.insert(all.end(), frame.begin(), frame.end());
        // 448 kbit/s for 32 ms is 14336 bits, or 1792 bytes; 384 kbit/s gives 1536.
        expected.push_back(std::to_string(c.kbps * 1000 * 32 / 1000 / 8) + "," +
                           std::to_string(channels(e.acmod, e.lfeon)) + ",");
    }
    expected.push_back("48000");
    EXPECT_EQ(ffprobe_frames(all), expected);
}

TEST(QuarloAc3Test, SkipsExactlyTheMixLevelsOfEachCodingMode) {
    // Per acmod, the bits between acmod and lfeon: cmixlev (odd modes above
    // 1), surmixlev (modes with a surround bit), dsurmod (stereo).
    int const skipped[8] = {0, 0, 2, 2, 2, 4, 2, 4};
    for (int acmod = 0; acmod < 8; ++acmod) {
        SCOPED_TRACE(acmod);
        Frame f;
        // After the sync word come 16 CRC bits, fscod, frmsizecod, bsid, bsmod and acmod. lfeon is
        // the one set bit after acmod, so skipping a bit too many or too few reads it as 0.
        f.put(0, 16).put(0, 2).put(29, 6).put(8, 5).put(3, 3).put(acmod, 3).put(0, skipped[acmod]).put(1, 1);
        quarlo::ac3::StreamDataEntry e;
        quarlo::ac3::parse_bitstream(frame_of(f.bytes), e);
        EXPECT_EQ(e.acmod, acmod);
        EXPECT_EQ(e.frmsizecod, 29);
        EXPECT_EQ(e.bsid, 8);
        EXPECT_EQ(e.bsmod, 3);
        EXPECT_EQ(e.lfeon, 1);
    }
}

TEST(QuarloAc3Test, DataWithoutSyncWordLeavesTheEntryAndCutFramesRaise) {
    quarlo::ac3::StreamDataEntry e;
    e.acmod = 5;
    std::vector<uint8_t> late = {1, 2, 3, 0x0B, 0x77, 0x10};  // sync word 3 bytes before the end
    quarlo::ac3::parse_bitstream(frame_of(late), e);
    quarlo::ac3::parse_bitstream(APData(), e);
    EXPECT_EQ(e.acmod, 5);

    // The two bytes after the sync word are used up by the CRC, so the read of fscod runs past the
    // end.
    std::vector<uint8_t> cut = {0x0B, 0x77, 0, 0};
    EXPECT_NE(quarlo_test::error_text([&] { quarlo::ac3::parse_bitstream(frame_of(cut), e); }), "");
}

TEST(QuarloEac3Test, FfmpegFramesMatchTheirDec3Box) {
    for (char const* name : {"eac3_51", "eac3_mix"}) {
        SCOPED_TRACE(name);
        auto frame = h264test::load_file(eac3_stream_path(std::string(name) + ".bin"));
        auto mp4 = h264test::load_file(eac3_stream_path(std::string(name) + ".mp4"));
        unsigned char max_id = 9;
        std::vector<quarlo::eac3::StreamDataEntry> entries;
        std::map<int, quarlo::eac3::StreamDataEntry const*> independent;
        quarlo::eac3::parse_bitstream(frame_of(frame), max_id, entries, independent);
        ASSERT_EQ(entries.size(), 1u);
        auto const& e = entries[0];
        EXPECT_EQ(max_id, 0);
        ASSERT_EQ(independent.size(), 1u);
        // The map points into entries instead of holding copies, so it is valid only until that
        // vector is resized or destroyed.
        EXPECT_EQ(independent.at(0), &e);
        EXPECT_EQ(e.strmtyp, 0);
        EXPECT_EQ(e.acmod, 7);
        EXPECT_EQ(e.lfeon, 1);
        // frmsiz is the frame's count of 16-bit words less one, so this also shows that the .bin
        // file holds a single frame.
        EXPECT_EQ(size_t{e.frmsiz + 1u} * 2, frame.size());

        Bits dec3 = box_payload(mp4, "dec3");
        uint64_t data_rate = dec3.read_bits(13);
        int const blocks[4] = {1, 2, 3, 6};
        // Bits per frame times frames per second, in kbit/s. With 896 words and six blocks: 14336
        // bits * 48000 / 1536 samples / 1000 = 448.
        EXPECT_EQ(data_rate, (e.frmsiz + 1u) * 16u * 48000u / (blocks[e.numblkscod] * 256u) / 1000u);
        EXPECT_EQ(dec3.read_bits(3), max_id);  // num_ind_sub
        EXPECT_EQ(dec3.read_bits(2), e.fscod);
        EXPECT_EQ(dec3.read_bits(5), e.bsid);
        dec3.read_bits(1);
        EXPECT_EQ(dec3.read_bits(1), e.asvc);
        EXPECT_EQ(dec3.read_bits(3), e.bsmod);
        EXPECT_EQ(dec3.read_bits(3), e.acmod);
        EXPECT_EQ(dec3.read_bits(1), e.lfeon);
        dec3.read_bits(3);
        EXPECT_EQ(dec3.read_bits(4), e.num_dep_sub);
        EXPECT_EQ(e.chan_loc, 0);
    }
}

// The bsi of a hand-made syncframe up to infomdate, which carries bsmod 5: a
// bit read too many or too few on the way shows as another bsmod.
TEST(QuarloEac3Test, ReachesBsmodThroughEveryOptionalGroup) {
    struct Case {
        char const* what;
        int strmtyp, fscod, numblkscod, acmod, lfeon;
        std::vector<std::pair<unsigned long long, unsigned long>> tail;  // after bsid
        uint16_t chanmap;
    };
    using T = std::vector<std::pair<unsigned long long, unsigned long>>;
    // The frame mix group at the end of a mixing tail has one flag bit per block, followed by 5
    // bits if set; with a single block the 5 bits come with no flag. The length 2 under mixdef 3
    // stands for 2 + 2 = 4 bytes.
    Case const cases[] = {
        {"plain 5.1 at fscod 3", 0, 3, 3, 7, 1, T{{0, 5}, {0, 1}, {0, 1}}, 0},
        {"dual mono with dialnorm2 and compr2", 0, 0, 3, 0, 0, T{{0, 5}, {1, 1}, {0xAA, 8}, {0, 5}, {1, 1}, {0x55, 8}, {0, 1}},
         0},
        {"dependent with chanmap", 1, 0, 3, 2, 0, T{{0, 5}, {0, 1}, {1, 1}, {0xA5A5, 16}, {0, 1}}, 0xA5A5},
        {"mixing metadata, 5.1, mixdef 3",
         0, 0, 3, 7, 1,
         T{{0, 5}, {0, 1},
           {1, 1}, {3, 2}, {0x3F, 6}, {0x3F, 6},           // mixmdate, dmixmod, c/sur mix levels
           {1, 1}, {0x1F, 5},                              // lfemixlevcode
           {1, 1}, {0x3F, 6}, {1, 1}, {0x3F, 6},           // pgmscl, extpgmscl
           {3, 2}, {2, 5}, {0xFFFFFFFF, 32},               // mixdef 3 with 4 bytes of mixdata
           {1, 1}, {1, 1}, {0x1F, 5}, {0, 1}, {1, 1}, {0x1F, 5}, {0, 1}, {0, 1}, {0, 1}},  // 6 blocks
         0},
        {"mixing metadata, mono, 2 blocks, mixdef 2",
         0, 0, 1, 1, 0,
         T{{0, 5}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {2, 2}, {0xFFF, 12}, {1, 1}, {0x3FFF, 14}, {1, 1}, {1, 1}, {0x1F, 5}, {0, 1}},
         0},
        {"mixing metadata, dual mono, one block",
         0, 0, 0, 0, 0,
         T{{0, 5}, {0, 1}, {0, 5}, {0, 1}, {1, 1}, {0, 1}, {1, 1}, {0x3F, 6}, {0, 1}, {1, 2}, {0x1F, 5},
           {0, 1}, {1, 1}, {0x3FFF, 14}, {1, 1}, {0x1F, 5}},
         0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f;
        // At fscod 3 the two bits after it are a second rate code, not numblkscod. Writing 1 there
        // while expecting 3 below shows that the parser takes six blocks for granted instead of
        // copying the bits.
        f.put(c.strmtyp, 2).put(2, 3).put(300, 11).put(c.fscod, 2).put(c.fscod == 3 ? 1 : c.numblkscod, 2);
        f.put(c.acmod, 3).put(c.lfeon, 1).put(16, 5);
        for (auto const& [v, n] : c.tail) f.put(v, n);
        f.put(1, 1).put(5, 3);  // infomdate, bsmod
        LogCapture log;
        unsigned char max_id = 0;
        std::vector<quarlo::eac3::StreamDataEntry> entries;
        std::map<int, quarlo::eac3::StreamDataEntry const*> independent;
        quarlo::eac3::parse_bitstream(frame_of(f.bytes), max_id, entries, independent);
        ASSERT_EQ(entries.size(), 1u);
        auto const& e = entries[0];
        EXPECT_EQ(e.bsmod, 5);
        EXPECT_EQ(e.bsid, 16);
        EXPECT_EQ(e.frmsiz, 300);
        EXPECT_EQ(e.substreamid, 2);
        EXPECT_EQ(e.numblkscod, c.fscod == 3 ? 3 : c.numblkscod);
        EXPECT_EQ(e.chanmap, c.chanmap);
        // A dependent substream needs an independent one before it. Without one its entry is still
        // added, but the map stays empty, max_id stays 0 and the parser logs instead of raising.
        if (c.strmtyp == 1) {
            EXPECT_TRUE(independent.empty());
            EXPECT_EQ(max_id, 0);
            EXPECT_TRUE(LogCapture::logged("QZ_ASSERT(lastIndependentSubStream) failed"));
            EXPECT_TRUE(LogCapture::logged(
                "cannot fill out EC3 Setup Data. dependent stream found w/ no preceding independent stream"));
        } else {
            EXPECT_EQ(max_id, 2);
            ASSERT_EQ(independent.count(2), 1u);
            EXPECT_EQ(independent.at(2), &e);
            EXPECT_FALSE(LogCapture::logged("QZ_ASSERT"));
        }
    }
}

TEST(QuarloEac3Test, EmptiesItsResultsAndKeepsAHalfFilledEntryOnCutFrames) {
    // All three results start with stale contents. Three bytes hold a sync word but no frame to
    // parse, so what is left shows that the clearing happens regardless.
    unsigned char max_id = 4;
    std::vector<quarlo::eac3::StreamDataEntry> entries(3);
    std::map<int, quarlo::eac3::StreamDataEntry const*> independent{{1, nullptr}};
    std::vector<uint8_t> none = {0x0B, 0x77, 0};
    quarlo::eac3::parse_bitstream(frame_of(none), max_id, entries, independent);
    EXPECT_EQ(max_id, 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(independent.empty());

    Frame f;
    f.put(0, 2).put(0, 3).put(100, 11).put(0, 2).put(3, 2).put(7, 3).put(1, 1).put(16, 5);
    // Six bytes are 48 bits: 16 of sync word and 29 up to bsid, leaving 3 for the 5-bit field
    // after it. The read raises there, after the entry was added and frmsiz stored but before the
    // entry went into the map.
    std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + 6);
    EXPECT_NE(quarlo_test::error_text([&] { quarlo::eac3::parse_bitstream(frame_of(cut), max_id, entries, independent); }),
              "");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].frmsiz, 100);
    EXPECT_TRUE(independent.empty());
}

}  // namespace
