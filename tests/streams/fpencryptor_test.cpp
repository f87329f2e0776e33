// SAMPLE-AES sample encryption: which blocks of H.264 slices, ADTS frames
// and E-AC-3 syncframes are encrypted, checked against `openssl enc`, and
// the refusals of malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/fpencryptor.h"
#include "support/test_support.h"
#include "ts_test_support.h"

namespace {

using quarlo_test::error_text;
using tstest::hex;

unsigned char const kFpKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
unsigned char const kFpIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// AES-128-CBC of whole blocks by the openssl tool, chained from kFpIv.
std::vector<uint8_t> fp_openssl(std::vector<uint8_t> const& plain) {
    std::string in = tstest::temp_path("fp_plain.bin"), out = tstest::temp_path("fp_cipher.bin");
    tstest::write_file(in, plain.data(), plain.size());
    std::string k, iv;
    char b[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(b, sizeof b, "%02x", kFpKey[i]);
        k += b;
        snprintf(b, sizeof b, "%02x", kFpIv[i]);
        iv += b;
    }
    tstest::run("openssl enc -aes-128-cbc -nopad -K " + k + " -iv " + iv + " -in '" + in + "' -out '" + out + "'");
    auto r = tstest::read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return r;
}

// One layer of emulation prevention removed (00 00 03 -> 00 00).
std::vector<uint8_t> fp_unescape(std::vector<uint8_t> const& v, size_t from) {
    std::vector<uint8_t> out(v.begin(), v.begin() + from);
    int zeros = 0;
    for (size_t i = from; i < v.size(); ++i) {
        if (zeros >= 2 && v[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = v[i] == 0 ? zeros + 1 : 0;
        out.push_back(v[i]);
    }
    return out;
}

// Payload bytes that never form 00 00 0x, so the clear parts need no escape.
std::vector<uint8_t> fp_pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x10 + (i * 7 + seed) % 200);
    return v;
}

TEST(FairPlayH264Test, EncryptsOneBlockInTenOfLongSlicesAgainstOpenssl) {
    if (!tstest::have_tool("openssl")) VUSK_MISSING_PEER() << "openssl";
    struct Case {
        size_t body;  // bytes after the start code
        std::vector<size_t> blocks;  // encrypted offsets after the start code
    };
    Case const cases[] = {{48, {}}, {49, {32}}, {208, {32}}, {209, {32, 192}}, {400, {32, 192, 352}}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto unit = fp_pattern(c.body, 3);
        unit[0] = 0x65;
        std::vector<uint8_t> au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
        au.insert(au.end(), unit.begin(), unit.end());
        FPH264Encryptor enc(kFpKey, kFpIv);
        auto out = enc.Encrypt(au.data(), static_cast<unsigned>(au.size()));
        std::vector<uint8_t> got(out->data, out->data + out->size);
        ASSERT_EQ(hex(got.data(), 10), "00 00 00 01 09 F0 00 00 00 01");
        got = fp_unescape(got, 11);

        std::vector<uint8_t> plain, expected = unit;
        for (size_t at : c.blocks) plain.insert(plain.end(), unit.begin() + at, unit.begin() + at + 16);
        auto cipher = plain.empty() ? plain : fp_openssl(plain);
        ASSERT_EQ(cipher.size(), plain.size());
        for (size_t i = 0; i < c.blocks.size(); ++i)
            std::copy(cipher.begin() + 16 * i, cipher.begin() + 16 * i + 16, expected.begin() + c.blocks[i]);
        EXPECT_EQ(hex(std::vector<uint8_t>(got.begin() + 10, got.end())), hex(expected));
    }
}

TEST(FairPlayH264Test, EscapingUnitKindsAndRefusals) {
    // Emulation prevention after the header byte only.
    struct Case {
        char const* in;
        int first;
        char const* out;
    };
    Case const ep[] = {
        {"00 00 01 65 00 00 03 01", 3, "00 00 01 65 00 00 03 03 01"},
        {"00 00 01 65 00 00 00 00 05", 3, "00 00 01 65 00 00 03 00 00 05"},
        {"00 00 00 01 41 00 00 02 00 00", 4, "00 00 00 01 41 00 00 03 02 00 00"},
        {"00 00 01 65 11 00 00 04", 3, "00 00 01 65 11 00 00 04"},
    };
    for (auto const& c : ep) {
        auto in = tstest::bytes_of(c.in);
        EXPECT_EQ(hex(ApplyEmulationPrevention(in.data(), static_cast<int>(in.size()), c.first)), c.out) << c.in;
    }

    FPH264Encryptor enc(kFpKey, kFpIv);
    // Parameter sets, SEI and delimiters pass whatever their length; bytes
    // before the first start code are dropped; identical slices encrypt alike.
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x67};
    auto big = fp_pattern(100, 1);
    au.insert(au.end(), big.begin(), big.end());
    for (uint8_t type : {0x68, 0x06, 0x09, 0x41, 0x41}) {
        au.insert(au.end(), {0, 0, 0, 1, type});
        au.insert(au.end(), big.begin(), big.end());
    }
    auto const original = au;
    auto out = enc.Encrypt(au.data(), static_cast<unsigned>(au.size()));
    std::vector<uint8_t> got(out->data, out->data + out->size);
    size_t unit = 105;
    EXPECT_EQ(hex(std::vector<uint8_t>(got.begin(), got.begin() + 4 * unit)),
              hex(std::vector<uint8_t>(original.begin(), original.begin() + 4 * unit)));
    std::vector<uint8_t> s1(got.begin() + 4 * unit, got.begin() + 4 * unit + (got.size() - 4 * unit) / 2);
    std::vector<uint8_t> s2(got.begin() + 4 * unit + s1.size(), got.end());
    EXPECT_EQ(hex(s1), hex(s2));
    EXPECT_NE(hex(s1), hex(std::vector<uint8_t>(original.begin() + 4 * unit, original.begin() + 5 * unit)));
    // The encrypted blocks are written into the input as well.
    EXPECT_EQ(hex(std::vector<uint8_t>(au.begin() + 4 * unit + 37, au.begin() + 4 * unit + 53)),
              hex(std::vector<uint8_t>(s1.begin() + 37, s1.begin() + 53)));

    std::vector<uint8_t> lead = {0xAA, 0xBB, 0, 0, 1, 0x41, 0x22};
    EXPECT_NE(error_text([&] { enc.Encrypt(lead.data(), static_cast<unsigned>(lead.size())); }), "");
    EXPECT_EQ(enc.Encrypt(nullptr, 0)->size, 0u);

    // A message of length-prefixed or non-H.264 video is refused, unchanged.
    for (int codec : {AV_CODEC_ID_HEVC, AV_CODEC_ID_H264}) {
        auto* m = new GraphMessage();
        m->vi = std::make_shared<APVideoCodecInfo>();
        m->vi->codecID = codec;
        if (codec == AV_CODEC_ID_H264) m->vi->extradata.assign(reinterpret_cast<unsigned char const*>("\x01\x64"), 2);
        m->frame = std::make_shared<APFrame>();
        m->frame->data.assign(au.data(), au.size());
        EXPECT_NE(error_text([&] { enc.EncryptMessage(m); }), "") << codec;
        EXPECT_EQ(m->frame->data.size(), au.size());
        m->Decref();
    }
}

// An ADTS frame of n bytes (header included) or an E-AC-3 syncframe.
std::vector<uint8_t> fp_adts(size_t n) {
    auto v = fp_pattern(n, 5);
    uint8_t h[7] = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | (n >> 11)), static_cast<uint8_t>(n >> 3),
                    static_cast<uint8_t>(((n & 7) << 5) | 0x1F), 0xFC};
    std::copy(h, h + 7, v.begin());
    return v;
}
std::vector<uint8_t> fp_eac3(size_t n) {
    auto v = fp_pattern(n, 9);
    size_t frmsiz = n / 2 - 1;
    v[0] = 0x0B;
    v[1] = 0x77;
    v[2] = static_cast<uint8_t>(frmsiz >> 8);
    v[3] = static_cast<uint8_t>(frmsiz);
    return v;
}

TEST(FairPlayAudioTest, EncryptsWholeBlocksAfterTheLeaderAgainstOpenssl) {
    if (!tstest::have_tool("openssl")) VUSK_MISSING_PEER() << "openssl";
    struct Case {
        char const* what;
        std::vector<uint8_t> frame;
        size_t leader;
        size_t blocks;
    };
    Case const cases[] = {
        {"ADTS of 38 stays clear", fp_adts(38), 23, 0},
        {"ADTS of 39", fp_adts(39), 23, 1},
        {"ADTS of 100", fp_adts(100), 23, 4},
        {"E-AC-3 of 30 stays clear", fp_eac3(30), 16, 0},
        {"E-AC-3 of 32", fp_eac3(32), 16, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Two frames back to back: each restarts the chain from the IV.
        auto data = c.frame;
        data.insert(data.end(), c.frame.begin(), c.frame.end());
        bool ec3 = c.frame[0] == 0x0B;
        if (ec3) {
            FPEC3Encryptor(kFpKey, kFpIv).Encrypt(data.data(), static_cast<unsigned>(data.size()));
        } else {
            FPAACEncryptor(kFpKey, kFpIv).Encrypt(data.data(), static_cast<unsigned>(data.size()));
        }
        auto expected = c.frame;
        if (c.blocks) {
            std::vector<uint8_t> plain(c.frame.begin() + c.leader, c.frame.begin() + c.leader + 16 * c.blocks);
            auto cipher = fp_openssl(plain);
            std::copy(cipher.begin(), cipher.end(), expected.begin() + c.leader);
        }
        size_t n = c.frame.size();
        EXPECT_EQ(hex(data.data(), n), hex(expected));
        EXPECT_EQ(hex(data.data() + n, n), hex(expected));
        if (ec3) {
            FPEC3Decryptor(kFpKey, kFpIv).Decrypt(data.data(), static_cast<unsigned>(data.size()));
            EXPECT_EQ(hex(data.data(), n), hex(c.frame));
            EXPECT_EQ(hex(data.data() + n, n), hex(c.frame));
        }
    }
}

TEST(FairPlayAudioTest, MalformedFramesAreRefusedUnchanged) {
    quarlo_test::LogCapture log;
    struct Case {
        char const* what;
        std::vector<uint8_t> data;
        bool ec3;
    };
    auto shortLength = fp_adts(40);
    shortLength[4] = 0;
    shortLength[5] = 0xDF;  // frame_length 6
    auto past = fp_adts(60);
    past.resize(50);
    auto ec3past = fp_eac3(64);
    ec3past.resize(40);
    auto twoGood = fp_adts(40);
    twoGood.insert(twoGood.end(), past.begin(), past.end());
    Case const cases[] = {
        {"ADTS frame_length below the header", shortLength, false},
        {"ADTS frame past the data", past, false},
        {"a good ADTS frame, then one past the data", twoGood, false},
        {"ADTS header cut short", {0xFF, 0xF1, 0x4C}, false},
        {"E-AC-3 syncframe past the data", ec3past, true},
        {"E-AC-3 lone byte", {0x12}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto data = c.data;
        std::string error = error_text([&] {
            if (c.ec3) {
                FPEC3Encryptor(kFpKey, kFpIv).Encrypt(data.data(), static_cast<unsigned>(data.size()));
            } else {
                FPAACEncryptor(kFpKey, kFpIv).Encrypt(data.data(), static_cast<unsigned>(data.size()));
            }
        });
        EXPECT_NE(error, "");
        EXPECT_EQ(hex(data), hex(c.data));
        if (c.ec3) {
            EXPECT_NE(error_text([&] { FPEC3Decryptor(kFpKey, kFpIv).Decrypt(data.data(), static_cast<unsigned>(data.size())); }), "");
        }
    }
    // Bytes before an E-AC-3 sync word are skipped two at a time.
    auto lead = tstest::bytes_of("12 34");
    auto frame = fp_eac3(32);
    lead.insert(lead.end(), frame.begin(), frame.end());
    FPEC3Encryptor(kFpKey, kFpIv).Encrypt(lead.data(), static_cast<unsigned>(lead.size()));
    EXPECT_EQ(hex(lead.data(), 18), "12 34 " + hex(frame.data(), 16));
    EXPECT_NE(hex(lead.data() + 18, 16), hex(frame.data() + 16, 16));
    EXPECT_TRUE(log.logged("SyncWord Not found... keep scanning"));
}

TEST(FairPlayAudioTest, MessagesAreEncryptedByTheirKind) {
    FairPlayEncryptor fp(kFpKey, kFpIv);
    struct Case {
        char const* what;
        int codec;
        std::vector<uint8_t> frame;
        bool changed;
    };
    Case const cases[] = {
        {"AAC", AV_CODEC_ID_AAC, fp_adts(60), true},
        {"E-AC-3", AV_CODEC_ID_EAC3, fp_eac3(64), true},
        {"another track's frame", -2, fp_adts(60), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto* m = new GraphMessage();
        m->ai = std::make_shared<APAudioCodecInfo>();
        m->ai->mediaIndex = 1;
        m->ai->codecID = c.codec < 0 ? AV_CODEC_ID_AAC : c.codec;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = c.codec == -2 ? 3 : 1;
        m->frame->data.assign(c.frame.data(), c.frame.size());
        fp.Encrypt(m);
        std::vector<uint8_t> got(m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size());
        EXPECT_EQ(got != c.frame, c.changed);
        m->Decref();
    }
}

}  // namespace
