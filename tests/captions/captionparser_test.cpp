// Caption data parsing: the QuickTime, CDP, header-and-CDP and bare triplet
// layouts, channel bookkeeping and the data-channel mask, collection into the
// document, MPEG-2 user-data scanning and the engine's caption frame form.
#include "captions/captionparser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "caption_parser_fuzz.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The left operand is taken by value, so a chain of additions keeps extending its own copy and
// leaves the named operands unchanged.
Bytes operator+(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stored triplets as hex text, "fc942c fd152c".
std::string stored(CaptionParser const& p, int type = -1) {
    // Type -1 asks for every triplet, 0 for those of field 1 (header fc) and 1 for those of field
    // 2 (header fd). The parser keeps its triplets, so this can be called repeatedly.
    std::vector<quarlo::cc_data_pkt_t> out;
    p.get(out, type);
    std::string s;
    // Exactly enough for a blank, six hex digits and the terminating zero.
    char buf[8];
    for (auto const& cc : out) {
        std::snprintf(buf, sizeof buf, "%s%02x%02x%02x", s.empty() ? "" : " ", cc.header, cc.cc_data_1, cc.cc_data_2);
        s += buf;
    }
    return s;
}

// A CDP: identifier, length, frame rate, flags, counter, optional sections, the cc_data section.
Bytes cdp(Bytes const& triplets, Bytes const& before = {}, int count = -1) {
    // The count shares its byte with three marker bits and has only the low five bits, so at most
    // 31 triplets fit. The optional sections in before go between the header and the cc_data
    // section.
    Bytes b = Bytes{0x96, 0x69, 0, 0x4f, 0x43, 0x00, 0x01} + before +
              Bytes{0x72, static_cast<unsigned char>(0xe0 | (count < 0 ? triplets.size() / 3 : count))} + triplets +
              Bytes{0x74, 0x00, 0x01, 0x00};
    // The length is filled in last because it covers the whole packet, including before. With 20
    // triplets it is 7 + 2 + 60 + 4 = 73. It is a single byte, so a packet cannot exceed 255.
    b[2] = static_cast<unsigned char>(b.size());
    return b;
}

// Builds an atom with a big-endian size that counts its own 8 header bytes. Passing a size
// overrides the true one, for the cases with a size that is too small or reaches past the data.
Bytes cdat(Bytes const& pairs, long long size = -1) {
    auto const n = static_cast<uint32_t>(size < 0 ? static_cast<long long>(pairs.size()) + 8 : size);
    return Bytes{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 'c', 'd', 'a', 't'} +
           pairs;
}

}  // namespace

TEST(CaptionParserTest, LayoutsReduceToCea608Triplets) {
    Bytes dtvcc;
    // The first of the 18 triplets has the header that starts a DTVCC packet, the others continue
    // it. Together with two CEA-608 triplets they fill a CDP of 20.
    for (int i = 0; i < 18; ++i) dtvcc = dtvcc + Bytes{static_cast<unsigned char>(i ? 0xfe : 0xff), 0x12, 0x34};
    // The 24 is 8 header bytes plus a CDP of 16. When two of these follow each other, the second
    // starts 24 bytes on, not 27, although the low bits are set too.
    Bytes const headed = Bytes{0, 0, 0, 24 | 3, 0, 0, 0, 0} + cdp({0xfc, 0x94, 0x20});
    struct Case {
        char const* name;
        Bytes input;
        char const* triplets;
        // One bit per channel, with CC1 in bit 0. Only control codes set a bit: plain characters
        // such as c8 49 leave it at 0.
        unsigned channels;
        // The channel index from 0, so 2 is CC3. A null pair in field 2 is dropped from a CDP but
        // still moves this to 2.
        int current;
    } const cases[] = {
        {"empty", {}, "", 0, 0},
        {"bare", {0xfc, 0x94, 0x2c, 0xfd, 0x15, 0x2c}, "fc942c fd152c", 0b101, 2},
        {"bare skips DTVCC, invalid and no-marker triplets",
         {0xfe, 0x94, 0x2c, 0xf8, 0x94, 0x2c, 0x7c, 0x94, 0x2c, 0xfc, 0xc8, 0x49, 0xfc},
         "fcc849", 0, 0},
        {"bare drops null pairs", {0xfc, 0x80, 0x80, 0xfc, 0x00, 0x80, 0xfc, 0x80, 0x01}, "fc8001", 0, 0},
        {"CDP", cdp({0xfc, 0x94, 0x2c, 0xfd, 0x80, 0x80}), "fc942c", 0b1, 2},
        {"CDP after a time code", cdp({0xfc, 0x94, 0x20}, {0x71, 0xc1, 0xa2, 0xb3, 0xc4}), "fc9420", 0b1, 0},
        {"CDP of 20 triplets", cdp(Bytes{0xfc, 0xc8, 0x49, 0xfd, 0x80, 0x80} + dtvcc), "fcc849", 0, 2},
        {"CDP with cc_count 0", cdp({}) + Bytes{0xfc, 0x94, 0x2c}, "", 0, 0},
        {"CDP whose triplets run past the end", Bytes{0x96, 0x69, 20, 0, 0, 0, 0, 0x72, 0xe2, 0xfc, 0x94, 0x2c, 0xfc},
         "", 0, 0},
        {"two CDPs", cdp({0xfc, 0x94, 0x20}) + cdp({0xfc, 0x1c, 0x20}), "fc9420 fc1c20", 0b11, 1},
        {"header and CDP, twice", headed + headed, "fc9420 fc9420", 0b1, 0},
        {"cdat keeps null pairs, drops an odd byte", cdat({0x94, 0x20, 0x80, 0x80, 0x15}), "fc9420 fc8080", 0b1, 0},
        {"cdat atoms in a row", cdat({0x94, 0x20}) + cdat({}) + cdat({0x1c, 0x2c}), "fc9420 fc1c2c", 0b11, 1},
        {"cdat stops at another atom", cdat({0x94, 0x20}) + Bytes{0, 0, 0, 10, 'f', 'r', 'e', 'e', 0x94, 0x2c} +
                                           cdat({0x94, 0x2c}),
         "fc9420", 0b1, 0},
        {"cdat stops at a size below 8", cdat({0x94, 0x20}) + cdat({0x94, 0x2c}, 4), "fc9420", 0b1, 0},
        {"cdat stops at an atom past the end", cdat({0x94, 0x20}) + cdat({0x94, 0x2c}, 40), "fc9420", 0b1, 0},
        {"cdat of a huge size", cdat({0x94, 0x20}, 0xfffffff8LL), "", 0, 0},
    };
    for (auto const& c : cases) {
        CaptionParser p;
        p.ParseCaptions(c.input.data(), c.input.size(), 0);
        EXPECT_EQ(stored(p), c.triplets) << c.name;
        EXPECT_EQ(p.GetCaptionChannels(), c.channels) << c.name;
        EXPECT_EQ(p.GetCurrentChannel(), c.current) << c.name;
        // A fresh parser knows no channels, so the flag is set exactly when the input names one.
        EXPECT_EQ(p.FoundNewCaptionChannels(), c.channels != 0) << c.name;
    }
}

TEST(CaptionParserTest, ChannelsAndTheDataChannelMask) {
    CaptionParser p;
    Bytes const first{0xfc, 0x94, 0x2c, 0xfd, 0x15, 0x2c};
    p.ParseCaptions(first.data(), first.size(), 0);
    EXPECT_EQ(p.GetCaptionChannels(), 0b101) << "CC1, then CC3";
    EXPECT_EQ(p.GetCurrentChannel(), 2);
    EXPECT_TRUE(p.FoundNewCaptionChannels());
    // The flag stays up until it is reset; without this the next parse could not show that nothing
    // new was found.
    p.ResetNewCaptionChannels();
    p.ParseCaptions(first.data(), first.size(), 0);
    EXPECT_FALSE(p.FoundNewCaptionChannels()) << "no new channel";
    // Each parse replaces the stored triplets, so the second run over the same bytes leaves one
    // per field, not two.
    EXPECT_EQ(stored(p, 1), "fd152c");
    EXPECT_EQ(stored(p, 0), "fc942c");

    // CC1 only: after a CC2 control code, data is dropped until CC1 returns.
    CaptionParser m;
    m.dataChannelMask = 1;
    Bytes const mixed{0xfc, 0x94, 0x20, 0xfc, 0xc1, 0xc1, 0xfc, 0x1c, 0x20, 0xfc, 0xc2, 0xc2,
                      0xfc, 0x94, 0x2f, 0xfc, 0x43, 0x43};
    m.ParseCaptions(mixed.data(), mixed.size(), 0);
    EXPECT_EQ(stored(m), "fc9420 fcc1c1 fc942f fc4343");
    EXPECT_EQ(m.GetCaptionChannels(), 0b11) << "CC2 is still seen";
    Bytes const sample = cdat({0x1c, 0x20, 0xc2, 0xc2});
    m.ParseCaptions(sample.data(), sample.size(), 0);
    EXPECT_EQ(stored(m), "fc1c20 fcc2c2") << "a QuickTime sample keeps every pair";

    // An empty input changes nothing but the stored triplets.
    m.ParseCaptions(nullptr, 0, 0);
    EXPECT_EQ(stored(m), "");
    // The sample's CC2 control code made channel 1 current, and the empty input leaves that as it
    // was.
    EXPECT_EQ(m.GetCurrentChannel(), 1);
    EXPECT_EQ(m.GetCaptionChannels(), 0b11);
}

TEST(CaptionParserTest, PullHandsTripletsOutOnce) {
    CaptionParser p;
    Bytes const in{0xfc, 0x94, 0x2c, 0xfd, 0x15, 0x2c};
    p.ParseCaptions(in.data(), in.size(), 0);
    std::vector<quarlo::cc_data_pkt_t> out;
    EXPECT_EQ(p.get(out, -1), 2u);
    // Both get and pull append to out, hence 2 + 1 = 3 entries. The pull for field 2 also clears
    // the field 1 triplet from the store, so the next pull finds nothing.
    EXPECT_EQ(p.pull(out, 1), 1u);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(p.pull(out, -1), 0u);
    EXPECT_EQ(p.count(), 0u);
}

TEST(CaptionParserTest, CollectingDecodesIntoTheDocument) {
    quarlo_test::LogCapture quiet(3);
    // Turns byte pairs into field 1 triplets. The number of bytes must be even, since each step
    // reads two.
    auto const frame = [](std::initializer_list<unsigned char> pairs) {
        Bytes t;
        for (auto it = pairs.begin(); it != pairs.end(); it += 2) t = t + Bytes{0xfc, it[0], it[1]};
        return cdp(t);
    };
    // 15 has the bits of all four channels, 14 is the same without CC1.
    for (uint32_t mask : {15u, 14u}) {
        CaptionParser p;
        p.collect = true;
        p.dataChannelMask = mask;
        // Load a caption off screen, clear that memory, choose a row, write "HI" with parity bits,
        // then show it. The cue begins with the last code, and the erase code in the next frame
        // ends it.
        Bytes const show = frame({0x94, 0x20, 0x94, 0xae, 0x94, 0xe0, 0xc8, 0x49, 0x94, 0x2f});
        Bytes const erase = frame({0x94, 0x2c});
        // Times count 48000 units per second, so this is the 10.000 in the expected cue.
        p.ParseCaptions(show.data(), show.size(), 10 * 48000);
        p.ParseCaptions(erase.data(), erase.size(), 13 * 48000);
        auto const& cues = p.doc.renderer().captions(1);
        if (mask == 14) {
            EXPECT_TRUE(cues.empty()) << "CC1 is outside the mask";
            continue;
        }
        ASSERT_EQ(cues.size(), 1u);
        EXPECT_EQ(cues.front().to_vtt(), "00:00:10.000 --> 00:00:13.000 position:25% align:left\r\nHI\r\n\r\n");
    }
}

TEST(CaptionParserTest, ScanFindsMpeg2UserData) {
    // After the GA94 identifier and type 3 comes a byte with the process flag (0x40) and the
    // triplet count in its low five bits, then one more byte, then the triplets, then the marker
    // 0xff. The triplets thus start 7 bytes after the identifier. In the case with 0x5f the count
    // is 31, which would need 93 bytes.
    struct Case {
        char const* name;
        Bytes input;
        unsigned long bytes;
        long offset;  // of the first triplet
    } const cases[] = {
        {"one triplet", {'G', 'A', '9', '4', 3, 0x41, 0xff, 0xfc, 0x94, 0x2c, 0xff, 0, 0, 0}, 3, 7},
        {"behind other bytes", {0xb2, 0, 'G', 'A', '9', '4', 3, 0x42, 0xff, 0xfc, 1, 2, 0xfd, 3, 4, 0xff, 0, 0, 0}, 6, 9},
        {"no marker", {'G', 'A', '9', '4', 3, 0x41, 0xff, 0xfc, 0x94, 0x2c, 0x00, 0, 0, 0}, 0, 0},
        {"no process flag", {'G', 'A', '9', '4', 3, 0x01, 0xff, 0xfc, 0x94, 0x2c, 0xff, 0, 0, 0}, 0, 0},
        {"count 0", {'G', 'A', '9', '4', 3, 0x40, 0xff, 0xff, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"too short", {'G', 'A', '9', '4', 3, 0x41, 0xff, 0xfc, 0x94, 0x2c, 0xff}, 0, 0},
        {"count past the end", {'G', 'A', '9', '4', 3, 0x5f, 0xff, 0xfc, 0x94, 0x2c, 0xff, 0, 0, 0}, 0, 0},
        {"another type", {'G', 'A', '9', '4', 4, 0x41, 0xff, 0xfc, 0x94, 0x2c, 0xff, 0, 0, 0}, 0, 0},
    };
    for (auto const& c : cases) {
        // Starts out as a pointer that is not null, so a null afterwards proves that the scan
        // wrote it when it found nothing.
        char* found = reinterpret_cast<char*>(1);
        auto const* in = reinterpret_cast<char const*>(c.input.data());
        EXPECT_EQ(ScanForMP2Captions(in, c.input.size(), &found), c.bytes) << c.name;
        EXPECT_EQ(found, c.bytes ? in + c.offset : nullptr) << c.name;
        EXPECT_EQ(ScanForMP2Captions(in, c.input.size(), nullptr), c.bytes) << c.name;
    }
    EXPECT_EQ(ScanForMP2Captions(nullptr, 10, nullptr), 0u);
}

TEST(CaptionParserTest, CaptionFramesReadBackToTheirTriplets) {
    APFrame model;
    model.mediaIndex = 7;
    model.flags = 1;
    model.pts = 5;
    unsigned char const triplets[] = {0xfc, 0x94, 0x2c, 0xfd, 0x15, 0x2c};
    // The media index and flags come from the model, but its time of 5 must give way to the 1234
    // passed here, which sets both pts and dts.
    APFrame* f = quarlo::make_cc_frame(model, 1234, triplets, 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mediaIndex, 7);
    EXPECT_EQ(f->flags, 1);
    EXPECT_EQ(f->pts, 1234);
    EXPECT_EQ(f->dts, 1234);
    Bytes const bytes(f->data.bytes(), f->data.bytes() + f->data.size());
    // Nine bytes of header and section start plus two triplets give the length 15. The count byte
    // is a plain 2, without the marker bits that cdp() sets above.
    EXPECT_EQ(bytes, (Bytes{0x96, 0x69, 15, 0, 0, 0, 0, 0x72, 2, 0xfc, 0x94, 0x2c, 0xfd, 0x15, 0x2c}));
    CaptionParser p;
    p.ParseCaptions(f->data.bytes(), f->data.size(), f->pts);
    EXPECT_EQ(stored(p), "fc942c fd152c");
    // The frame belongs to the caller, who has to delete it.
    delete f;

    // With no triplets the pointer may be null, and the frame still holds the nine leading bytes.
    APFrame* none = quarlo::make_cc_frame(model, 1, nullptr, 0);
    EXPECT_EQ(none->data.size(), 9u);
    delete none;
}

TEST(CaptionParserTest, FuzzCorpusRunsCleanly) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/captions/caption_parser_fuzz";
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // An emptied corpus folder would otherwise pass without running a single input.
    ASSERT_GE(files.size(), 5u);
    for (auto const& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being read as a function declaration.
        Bytes const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(caption_parser_fuzz::run_one(bytes.data(), bytes.size()), 0);
    }
}
