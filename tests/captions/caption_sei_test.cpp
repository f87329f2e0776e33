// Caption SEI units and their insertion into H.264 and HEVC access units:
// exact bytes, where the SEI lands, delimiters, length-prefixed input and
// the bounds of the walk over damaged units.
#include "captions/caption_sei.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using SeiBytes = std::vector<unsigned char>;

// Builds triplets that can be told apart by position: the first byte alternates between FC and FD,
// and cc_data_1 is 0x80 + i, so index 30 is FC 9E 80. From i = 128 on the cast would wrap 0x80 + i
// round to 0, so larger lists need another pattern.
quarlo::cc_data_list sei_triplets(int n) {
    quarlo::cc_data_list l;
    for (int i = 0; i < n; ++i) {
        l.push_back({static_cast<unsigned char>(i % 2 ? 0xFD : 0xFC), static_cast<unsigned char>(0x80 + i), 0x80});
    }
    return l;
}

// A null buffer turns into an empty vector and looks the same as an empty unit here, so tests that
// expect no buffer compare the pointer itself with nullptr.
SeiBytes sei_bytes(std::shared_ptr<Buffer> const& b) { return b ? SeiBytes(b->data, b->data + b->size) : SeiBytes(); }

std::shared_ptr<Buffer> sei_buffer(SeiBytes const& v) {
    auto b = std::make_shared<Buffer>(v.size());
    if (!v.empty()) std::copy(v.begin(), v.end(), b->data);
    return b;
}

std::string sei_hex(SeiBytes const& v) {
    std::string s;
    // "%02X " writes three characters and the terminating zero, which fills these four bytes
    // exactly.
    char buf[4];
    for (unsigned char c : v) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    // Drops the space after the last byte; the check is needed because pop_back on an empty string
    // is undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace

TEST(CaptionSeiTest, UnitCarriesAtMost31TripletsFromTheFront) {
    quarlo::cc_data_list cc = sei_triplets(40);
    SeiBytes first = sei_bytes(MakeCaptionSEI(cc));
    // 17 bytes up to the first triplet, 31 * 3 = 93 bytes of triplets and 2 closing bytes make
    // 112. The size byte 68 is 104: the 10 bytes from B5 to FF, the 93, and the closing FF. DF is
    // C0 with the count 31 in its low bits.
    ASSERT_EQ(first.size(), 112u);
    EXPECT_EQ(sei_hex(SeiBytes(first.begin(), first.begin() + 17)),
              "00 00 00 01 06 04 68 B5 00 31 47 41 39 34 03 DF FF");
    EXPECT_EQ(sei_hex(SeiBytes(first.begin() + 17, first.begin() + 23)), "FC 80 80 FD 81 80");
    EXPECT_EQ(sei_hex(SeiBytes(first.end() - 5, first.end())), "FC 9E 80 FF 80");
    // The call takes what it carries off the caller's list: 40 - 31 = 9 triplets stay, starting
    // with index 31, so repeated calls drain a long list in order.
    ASSERT_EQ(cc.size(), 9u);
    EXPECT_EQ(cc.front().cc_data_1, 0x80 + 31);

    SeiBytes hevc = sei_bytes(MakeCaptionSEI_H265(cc));
    // The HEVC unit header is one byte longer, which gives 18 + 27 + 2 = 47. The size byte 26 is
    // 38 = 10 + 27 + 1, and C9 is C0 with the count 9.
    ASSERT_EQ(hevc.size(), 3u * 9 + 20);
    EXPECT_EQ(sei_hex(SeiBytes(hevc.begin(), hevc.begin() + 18)),
              "00 00 00 01 4E 01 04 26 B5 00 31 47 41 39 34 03 C9 FF");
    EXPECT_TRUE(cc.empty());
    // A drained list gives no unit at all, not one with a count of zero.
    EXPECT_EQ(MakeCaptionSEI(cc), nullptr);
    EXPECT_EQ(MakeCaptionSEI_H265(cc), nullptr);
}

TEST(CaptionSeiTest, MalformedTripletsAreLoggedAndStillCarried) {
    quarlo_test::LogCapture logs;
    // 0x02 has its five marker bits and its valid bit clear, so both checks on the first byte must
    // show up in the log while the three bytes still reach the unit unchanged.
    quarlo::cc_data_list cc = {{0x02, 0x11, 0x22}};
    SeiBytes sei = sei_bytes(MakeCaptionSEI(cc));
    ASSERT_EQ(sei.size(), 22u);
    EXPECT_EQ(sei_hex(SeiBytes(sei.begin() + 17, sei.begin() + 20)), "02 11 22");
    EXPECT_TRUE(quarlo_test::LogCapture::logged("cc.marker_bits() == 0x1F"));
    EXPECT_TRUE(quarlo_test::LogCapture::logged("cc.valid() == 1"));
}

TEST(CaptionSeiTest, InsertionPlacesDelimiterAndSei) {
    SeiBytes const sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
    auto cat = [](std::initializer_list<SeiBytes> parts) {
        SeiBytes r;
        for (auto const& p : parts) r.insert(r.end(), p.begin(), p.end());
        return r;
    };
    // Three-byte and four-byte start codes are mixed on purpose: the expected output repeats them
    // as they came, so an insertion that normalised Annex B start codes would fail.
    SeiBytes const sps = cat({sc4, {0x67, 0x42, 0xC0}}), pps = cat({sc4, {0x68, 0xCE}}),
                   sei = cat({sc3, {0x06, 0x05, 0x01, 0x80}}), idr = cat({sc3, {0x65, 0x88, 0x84}}),
                   aud = {0, 0, 0, 1, 0x09, 0xF0};
    quarlo::cc_data_list one = sei_triplets(1);
    SeiBytes const cap = sei_bytes(MakeCaptionSEI(one));
    SeiBytes const hAud = {0, 0, 0, 1, 0x46, 0x01, 0x50}, vps = cat({sc4, {0x40, 0x01, 0x0C}}),
                   hsps = cat({sc4, {0x42, 0x01, 0x01}}), hsei = cat({sc4, {0x4E, 0x01, 0x05}}),
                   hidr = cat({sc4, {0x26, 0x01, 0xAF}});
    // MakeCaptionSEI has emptied the list, so it is filled again; otherwise hcap would be empty
    // and the HEVC cases would expect no SEI.
    one = sei_triplets(1);
    SeiBytes const hcap = sei_bytes(MakeCaptionSEI_H265(one));

    struct Case {
        char const* name;
        bool hevc;
        SeiBytes in;
        int triplets;
        SeiBytes expected;  // empty: unchanged
    };
    // The rule behind the expected bytes: the caption SEI goes directly before the first slice,
    // after parameter sets and existing SEI units, and a delimiter is put at the very front unless
    // the unit already has one. Length-prefixed input comes out with four-byte start codes in
    // place of its lengths.
    std::vector<Case> const cases = {
        {"slice alone gains delimiter and SEI", false, idr, 1, cat({aud, cap, idr})},
        {"SEI after SPS, PPS and an SEI, leading zero kept with the slice", false, cat({sps, pps, sei, {0}, idr}), 1,
         cat({aud, sps, pps, sei, cap, {0}, idr})},
        {"delimiter present, no captions: unchanged", false, cat({aud, idr}), 0, {}},
        {"no delimiter, no captions: delimiter only", false, cat({sps, idr}), 0, cat({aud, sps, idr})},
        {"delimiter present: SEI after it", false, cat({aud, sps, idr}), 1, cat({aud, sps, cap, idr})},
        {"length-prefixed input is rewritten", false, {0, 0, 0, 3, 0x67, 0x42, 0xC0, 0, 0, 0, 3, 0x65, 0x88, 0x84}, 1,
         cat({aud, sps, cap, sc4, {0x65, 0x88, 0x84}})},
        {"HEVC after VPS, SPS and prefix SEI", true, cat({vps, hsps, hsei, hidr}), 1,
         cat({hAud, vps, hsps, hsei, hcap, hidr})},
        {"HEVC delimiter present, no captions", true, cat({hAud, hidr}), 0, {}},
        {"HEVC no delimiter, no captions", true, hidr, 0, cat({hAud, hidr})},
        // A delimiter behind a three-byte start code is one too.
        {"short delimiter present, no captions: unchanged", false, cat({sc3, {0x09, 0xF0}, idr}), 0, {}},
        {"short delimiter present: SEI after it, no second one", false, cat({sc3, {0x09, 0x10}, sps, idr}), 1,
         cat({sc3, {0x09, 0x10}, sps, cap, idr})},
        {"HEVC short delimiter present, no captions", true, cat({sc3, {0x46, 0x01, 0x50}, hidr}), 0, {}},
        {"HEVC short delimiter present: SEI after it", true, cat({sc3, {0x46, 0x01, 0x50}, vps, hidr}), 1,
         cat({sc3, {0x46, 0x01, 0x50}, vps, hcap, hidr})},
        {"a short non-delimiter unit first gains one", false, cat({sc3, {0x67, 0x42, 0xC0}, idr}), 0,
         cat({aud, sc3, {0x67, 0x42, 0xC0}, idr})},
        // Zero bytes may stand before the first start code: still Annex B,
        // with its delimiter, and nothing is rewritten as lengths.
        {"leading zeros before the delimiter, no captions: unchanged", false, cat({{0, 0}, aud, idr}), 0, {}},
        {"leading zeros before the delimiter: SEI after it", false, cat({{0, 0}, aud, sps, idr}), 1,
         cat({{0, 0}, aud, sps, cap, idr})},
        {"leading zeros before a slice: delimiter first", false, cat({{0, 0}, sc4, {0x65, 0x88, 0x84}}), 1,
         cat({aud, {0, 0}, cap, sc4, {0x65, 0x88, 0x84}})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        quarlo::cc_data_list cc = sei_triplets(c.triplets);
        auto in = sei_buffer(c.in);
        // 3003/90000 and 1/30 are close but not equal, so a mix-up of pts and dts in the new
        // buffer would show.
        in->pts = quarlo::Time(3003, 90000);
        in->dts = quarlo::Time(1, 30);
        auto out = c.hevc ? InsertSEI_H265(in, cc) : InsertSEI(in, cc);
        EXPECT_TRUE(cc.empty());
        if (c.expected.empty()) {
            // Null tells the caller to go on using its own buffer, as there was nothing to add.
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(sei_hex(sei_bytes(out)), sei_hex(c.expected));
        EXPECT_EQ(out->pts, in->pts);
        EXPECT_EQ(out->dts, in->dts);
    }
}

TEST(CaptionSeiTest, DamagedUnitsStayInsideTheBuffer) {
    quarlo_test::LogCapture logs;
    struct Case {
        char const* name;
        SeiBytes in;
        bool hevc;
        bool fails;  // captions due and no NAL unit to put them before
    };
    // The walk must stop at the buffer's end when a start code has nothing after it or a length,
    // such as 40 with one byte left, promises too much. In the third case the intact first slice
    // is enough to place the captions.
    std::vector<Case> const cases = {
        {"parameter sets only", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, false, true},
        {"start code at the very end", {0, 0, 0, 1, 0x67, 0, 0, 1}, false, true},
        {"second length prefix runs past the end", {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 40, 0x65}, false, false},
        {"only length prefix runs past the end", {0, 0, 0, 200, 0x26, 0x01}, true, true},
        {"empty unit", {}, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Sizes of the delimiter with its start code, and of an SEI with one triplet: 19 + 3 = 22
        // for H.264 and 20 + 3 = 23 for HEVC.
        size_t const aud = c.hevc ? 7 : 6, sei = c.hevc ? 23 : 22;
        quarlo::cc_data_list cc = sei_triplets(1);
        auto in = sei_buffer(c.in);
        std::shared_ptr<Buffer> out;
        std::string const error = quarlo_test::error_text([&] { out = c.hevc ? InsertSEI_H265(in, cc) : InsertSEI(in, cc); });
        EXPECT_EQ(!error.empty(), c.fails) << error;
        if (!c.fails) {
            ASSERT_NE(out, nullptr);
            // A four-byte length and a four-byte start code take the same room, so the sum also
            // holds for length-prefixed input: 11 + 6 + 22 = 39. Any damaged tail that got lost
            // would make it smaller.
            EXPECT_EQ(out->size, in->size + aud + sei);
        }
        // Without captions the unit only gains its delimiter.
        quarlo::cc_data_list none;
        out = c.hevc ? InsertSEI_H265(in, none) : InsertSEI(in, none);
        ASSERT_NE(out, nullptr);
        // This holds for the inputs that failed above as well; the empty unit comes back as a bare
        // delimiter.
        EXPECT_EQ(out->size, in->size + aud);
    }
}
