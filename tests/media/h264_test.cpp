/*
 * Tests how H.264 byte blocks are cut into NAL units, for both start-code (Annex B) and
 * length-prefixed framing. Small hand-written tables fix the edge cases first, then header parsing
 * and emulation-byte removal are checked alone. The last tests run real streams through both
 * framings and compare the results with a trace and with the samples of an MP4 file. Parsers are
 * used in one order throughout: Initialize with a block and a mode, then repeated calls until a
 * null unit marks the end.
 */
#include "media/h264.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/exception.h"
#include "ffmpeg_test_support.h"
#include "h264_test_support.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using h264test::bytes_of;

// Builds on captured log output, because a malformed length shows up as a null unit plus a logged
// expectation, and the null alone looks like a normal end.
class H264FramingTest : public quarlo_test::LogCaptureTest {
protected:
    // Counts log lines by the exact text of the failed condition, so rewording that condition in
    // the parser makes this return 0 and the tests expecting 3 fail.
    static int expectation_failures() {
        int n = 0;
        for (auto const& l : lines())
            if (l.find("QZ_EXPECT(next >= data && next <= end) failed") != std::string::npos) ++n;
        return n;
    }
};

// Drains the parser and copies each unit's bytes. A zero-length unit is still a non-null object,
// so it is collected as an empty entry and does not end the loop.
std::vector<Bytes> all_units(H264Parser& parser) {
    std::vector<Bytes> units;
    while (auto unit = parser.GetNextNAL()) units.push_back(bytes_of(*unit));
    return units;
}

// ---------------------------------------------------------------- Annex B

TEST_F(H264FramingTest, AnnexBUnitsHeadersAndConversion) {
    // Each input is run through three paths that treat zeros differently. In 0 0 0 1 A1 A2 0 0 0 1
    // B1, GetNextNAL matches the three-byte code and leaves the extra zero on the first unit (A1
    // A2 00), while the header variant and the conversion count that zero as part of the next
    // start code (A1 A2).
    struct Case {
        char const* name;
        Bytes input;
        std::vector<Bytes> units;                         // GetNextNAL
        std::vector<std::pair<Bytes, int>> with_headers;  // GetNextNALWithHeader
        Bytes avcc;                                       // ConvertAnnexBToAVCC
    } const cases[] = {
        {"no start code", {0x00, 0x00, 0x02, 0x11, 0x00}, {}, {}, {}},
        {"four-byte start codes",
         {0, 0, 0, 1, 0xA1, 0xA2, 0, 0, 0, 1, 0xB1},
         {{0xA1, 0xA2, 0x00}, {0xB1}},
         {{{0, 0, 0, 1, 0xA1, 0xA2}, 4}, {{0, 0, 0, 1, 0xB1}, 4}},
         {0, 0, 0, 2, 0xA1, 0xA2, 0, 0, 0, 1, 0xB1}},
        {"three-byte start codes",
         {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41},
         {{0x65, 0x88}, {0x41}},
         {{{0, 0, 1, 0x65, 0x88}, 3}, {{0, 0, 1, 0x41}, 3}},
         {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
        {"leading garbage, touching start codes, trailing zeros",
         {0xFF, 0, 0, 1, 0, 0, 1, 0x09, 0, 0, 0},
         {{}, {0x09, 0, 0, 0}},
         {{{0, 0, 1}, 3}, {{0, 0, 1, 0x09, 0, 0, 0}, 3}},
         {0, 0, 0, 0, 0, 0, 0, 4, 0x09, 0, 0, 0}},
        {"only one zero moves to the next header",
         {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 0, 0, 1, 0x65},
         {{0x67}, {0x68, 0, 0}, {0x65}},
         {{{0, 0, 0, 1, 0x67}, 4}, {{0, 0, 1, 0x68, 0}, 3}, {{0, 0, 0, 1, 0x65}, 4}},
         {0, 0, 0, 1, 0x67, 0, 0, 0, 2, 0x68, 0, 0, 0, 0, 1, 0x65}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        H264Parser parser;
        parser.Initialize(c.input.data(), c.input.size(), H264Parser::kAnnexB);
        EXPECT_EQ(all_units(parser), c.units);
        // Asking again after the end must keep giving null.
        EXPECT_EQ(parser.GetNextNAL(), nullptr);

        // A second Initialize on the same block rewinds the parser, so the header variant starts
        // from the first byte again.
        parser.Initialize(c.input.data(), c.input.size(), H264Parser::kAnnexB);
        std::vector<std::pair<Bytes, int>> with_headers;
        int header = 0;
        while (auto unit = parser.GetNextNALWithHeader(&header)) {
            // Units point into the input, so a unit's end can be checked directly against the end
            // of the block.
            EXPECT_EQ(unit->data + unit->size <= c.input.data() + c.input.size(), true);
            with_headers.emplace_back(bytes_of(*unit), header);
        }
        EXPECT_EQ(with_headers, c.with_headers);

        auto avcc = ConvertAnnexBToAVCC(c.input.data(), c.input.size(), 0);
        // Input without a start code still converts to a non-null block, which is just empty.
        ASSERT_TRUE(avcc);
        EXPECT_TRUE(avcc->m_ownPointer);
        EXPECT_EQ(bytes_of(*avcc), c.avcc);
    }
}

TEST_F(H264FramingTest, UnitsBorrowTheBlock) {
    Bytes input = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68};
    H264Parser parser;
    parser.Initialize(input.data(), input.size(), H264Parser::kAnnexB);
    auto unit = parser.GetNextNAL();
    ASSERT_TRUE(unit);
    // The unit starts right after the three start-code bytes and shares the input's memory, so the
    // input has to outlive it.
    EXPECT_EQ(unit->data, input.data() + 3);
    EXPECT_FALSE(unit->m_ownPointer);
    // Initialize restarts on a new block.
    Bytes other = {0, 0, 1, 0x41};
    parser.Initialize(other.data(), other.size(), H264Parser::kAnnexB);
    // The unread 0x68 unit of the first block must not appear here.
    EXPECT_EQ(all_units(parser), (std::vector<Bytes>{{0x41}}));
}

// ---------------------------------------------------------------- length prefixes

TEST_F(H264FramingTest, LengthPrefixedUnitsStayInsideTheBlock) {
    // A prefix is four big-endian bytes, and a unit may end exactly at the block's end. With 0 0 0
    // 5 BB, five bytes are announced but one remains, so no unit is returned.
    struct Case {
        char const* name;
        Bytes input;
        std::vector<Bytes> units;
        int expectation_failures;  // logged by three calls after the last unit
    } const cases[] = {
        {"units ending exactly at the end", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}, {{0xAA, 0xBB}, {0xCC}}, 0},
        {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0xAA}, {{}, {0xAA}}, 0},
        {"length past the end", {0, 0, 0, 1, 0xAA, 0, 0, 0, 5, 0xBB}, {{0xAA}}, 3},
        {"length that would wrap a pointer", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, {}, 3},
        {"tail too short for a length", {0, 0, 0, 1, 0xAA, 0, 0}, {{0xAA}}, 3},
        {"empty block", {}, {}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops lines logged by the previous case, so the count below belongs to this case alone.
        clear();
        H264Parser parser;
        parser.Initialize(c.input.data(), c.input.size(), H264Parser::kAvcc);
        EXPECT_EQ(all_units(parser), c.units);
        // With the null that ended all_units, these two calls make three. A bad length logs again
        // on each call because the parser does not move past it, whereas a clean end logs nothing.
        EXPECT_EQ(parser.GetNextNAL(), nullptr);
        EXPECT_EQ(parser.GetNextNAL(), nullptr);
        EXPECT_EQ(expectation_failures(), c.expectation_failures);
    }
}

TEST_F(H264FramingTest, UnusableModesYieldNothing) {
    // Holds valid start codes, so a null result below comes from the mode and not from the data.
    Bytes input = {0, 0, 1, 0x65, 0, 0, 0, 1, 0x65};
    H264Parser never_initialised;
    EXPECT_EQ(never_initialised.GetNextNAL(), nullptr);
    int header = 0;
    EXPECT_EQ(never_initialised.GetNextNALWithHeader(&header), nullptr);
    for (int mode : {0, 3, -1}) {
        H264Parser parser;
        parser.Initialize(input.data(), input.size(), mode);
        EXPECT_EQ(parser.GetNextNAL(), nullptr) << "mode " << mode;
    }
    H264Parser null_block;
    // A null block counts as empty even with a size of 100, and it must not be read.
    null_block.Initialize(nullptr, 100, H264Parser::kAvcc);
    EXPECT_EQ(null_block.GetNextNAL(), nullptr);
    // Unusable modes and null blocks end quietly, unlike a length that runs past the end.
    EXPECT_EQ(expectation_failures(), 0);
}

// ---------------------------------------------------------------- header and emulation prevention

TEST_F(H264FramingTest, NalHeader) {
    // The byte splits into one forbidden bit, two bits of nal_ref_idc and five bits of type. 0x67
    // is 0 11 00111, giving 3 and 7. 0xE5 is 1 11 00101, where the set top bit makes Parse return
    // false although 3 and 5 are still filled in.
    struct Case {
        uint8_t byte;
        bool ok;
        int ref_idc;
        int type;
    } const cases[] = {{0x67, true, 3, 7}, {0x06, true, 0, 6}, {0x41, true, 2, 1}, {0xE5, false, 3, 5}, {0x94, false, 0, 20}};
    for (auto const& c : cases) {
        uint8_t unit[2] = {c.byte, 0xAB};
        Bits r(unit, 2);
        NAL nal;
        EXPECT_EQ(nal.Parse(&r), c.ok) << int(c.byte);
        EXPECT_EQ(nal.nal_ref_idc, c.ref_idc);
        EXPECT_EQ(nal.nal_unit_type, c.type);
        // Exactly one byte is consumed, also when Parse returns false.
        EXPECT_EQ(r.pos, 8u);
    }
    // Running out of bits is reported by an exception, not by a false return.
    Bits empty(nullptr, 0);
    NAL nal;
    bool threw = false;
    try {
        nal.Parse(&empty);
    } catch (Error* e) {
        threw = std::strstr(e->what(), "has_enough_bits(bits)") != nullptr;
        // The error is thrown as a pointer, so the catcher must free it, and only after what() has
        // been read.
        delete e;
    }
    EXPECT_TRUE(threw);
}

TEST_F(H264FramingTest, EmulationPreventionRemoval) {
    // A 0x03 is dropped when the two bytes before it are zero, even as the last byte. In 00 03 00
    // 00 03 01 the first 0x03 follows a single zero and stays, while the second is removed.
    struct Case {
        Bytes input, output;
    } const cases[] = {
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
        {{0x03, 0x00, 0x03, 0x01}, {0x03, 0x00, 0x03, 0x01}},
        {{0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x03, 0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},   // the byte after a removed 0x03 is not examined
        {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00}},
        {{0x67, 0x64, 0x00, 0x1F}, {0x67, 0x64, 0x00, 0x1F}},
        {{}, {}},
    };
    for (auto const& c : cases) {
        auto out = h264_remove_emulation(c.input.data(), static_cast<int>(c.input.size()));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->m_ownPointer);
        EXPECT_EQ(bytes_of(*out), c.output);
    }
    uint8_t some[2] = {1, 2};
    // A negative size yields an empty block rather than null.
    EXPECT_EQ(h264_remove_emulation(some, -5)->size, 0u);
}

// ---------------------------------------------------------------- real streams

// Every unit of the x264 streams, in both framings, against FFmpeg's trace.
TEST_F(H264FramingTest, RealStreamsIterateAlikeInBothFramings) {
    for (auto const& name : h264test::stream_names()) {
        SCOPED_TRACE(name);
        Bytes stream = h264test::load_file(h264test::data_path(name + ".h264"));
        auto trace = h264test::load_trace(h264test::data_path(name + ".trace"));
        ASSERT_FALSE(stream.empty());
        ASSERT_FALSE(trace.empty());

        auto units = h264test::annexb_units(stream);
        // The trace has one entry per unit, so equal counts are required before comparing by
        // index.
        ASSERT_EQ(units.size(), trace.size());
        for (size_t i = 0; i < units.size(); ++i) {
            Bits r(units[i]);
            NAL nal;
            EXPECT_TRUE(nal.Parse(&r));
            EXPECT_EQ(nal.nal_unit_type, trace[i].value("nal_unit_type")) << "unit " << i;
            EXPECT_EQ(nal.nal_ref_idc, trace[i].value("nal_ref_idc")) << "unit " << i;
        }

        H264Parser with_headers;
        with_headers.Initialize(stream.data(), stream.size(), H264Parser::kAnnexB);
        std::vector<std::pair<Bytes, int>> headed;
        int header = 0;
        while (auto unit = with_headers.GetNextNALWithHeader(&header)) headed.emplace_back(bytes_of(*unit), header);
        ASSERT_EQ(headed.size(), units.size());
        // Relies on the test streams opening with a four-byte start code.
        EXPECT_EQ(headed[0].second, 4);

        auto avcc = ConvertAnnexBToAVCC(stream.data(), stream.size(), 0);
        H264Parser prefixed;
        prefixed.Initialize(avcc->data, avcc->size, H264Parser::kAvcc);
        auto avcc_units = all_units(prefixed);
        ASSERT_EQ(avcc_units.size(), units.size());
        // Adds four prefix bytes plus the payload for each unit, so the final comparison shows
        // that the converted block holds no stray bytes.
        size_t expected_size = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            Bytes const& plain = avcc_units[i];
            expected_size += 4 + plain.size();
            // With its start code removed, a headed unit is the length-prefixed unit.
            Bytes const& h = headed[i].first;
            EXPECT_EQ(Bytes(h.begin() + headed[i].second, h.end()), plain) << "unit " << i;
            // The plain Annex B unit also carries the zero of a following four-byte start code.
            Bytes expected = plain;
            // If the next header is 4 long, a plain unit A1 A2 is expected as A1 A2 00. The last
            // unit has no successor and gains nothing.
            if (i + 1 < units.size() && headed[i + 1].second == 4) expected.push_back(0);
            EXPECT_EQ(bytes_of(*units[i]), expected) << "unit " << i;
        }
        EXPECT_EQ(avcc->size, expected_size);
    }
}

// The MP4 muxer's samples (length-prefixed by FFmpeg) hold the same units.
TEST_F(H264FramingTest, Mp4SamplesMatchTheAnnexBStream) {
    Bytes stream = h264test::load_file(h264test::data_path("cabac.h264"));
    auto avcc = ConvertAnnexBToAVCC(stream.data(), stream.size(), 0);
    H264Parser parser;
    parser.Initialize(avcc->data, avcc->size, H264Parser::kAvcc);
    std::vector<Bytes> expected;
    for (auto& unit : all_units(parser)) {
        // The low five bits of the first byte are the unit type, for example 0x67 & 0x1F = 7. This
        // indexing needs non-empty units.
        int type = unit[0] & 0x1F;
        // MP4 can keep parameter sets in the track's configuration instead of its samples, so they
        // are left out on both sides.
        if (type != NAL::kSps && type != NAL::kPps) expected.push_back(unit);
    }

    AVFormatContext* fmt = nullptr;
    std::string path = h264test::data_path("cabac.mp4");
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    std::vector<Bytes> from_mp4;
    AVPacket* pkt = av_packet_alloc();
    // A negative result ends the loop, at the end of the file as well as on a read error.
    while (av_read_frame(fmt, pkt) >= 0) {
        H264Parser samples;
        samples.Initialize(pkt->data, static_cast<unsigned long>(pkt->size), H264Parser::kAvcc);
        for (auto& unit : all_units(samples)) {
            int type = unit[0] & 0x1F;
            if (type != NAL::kSps && type != NAL::kPps) from_mp4.push_back(unit);
        }
        // Releases the packet's data, which the parser's units point into, so it has to come after
        // all_units has copied them.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    EXPECT_EQ(expectation_failures(), 0);
    // Guards against a run that read few or no samples.
    EXPECT_GT(from_mp4.size(), 8u);
    // Compares contents and order, so a lost, split or reordered unit fails.
    EXPECT_EQ(from_mp4, expected);
}

}  // namespace
