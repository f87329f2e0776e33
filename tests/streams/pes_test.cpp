// PES packets, PSI sections and the transport stream muxer: the exact bytes
// players read, the time-ordered interleave and the continuity padding.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "streams/pes.h"
#include "support/test_support.h"
#include "ts_test_support.h"

namespace {

using tstest::hex;

// Feeds payloads of one repeated byte through PESPacketizer and TSMuxer and compares the output
// with literal hex or with packet fields. The muxer path is AddStream, then AddData with a buffer
// and a duration, then Mux, whose result is cut into packets for checking; the header test calls
// the packetizer directly. Payload sizes in the muxer tests are chosen against the 184 bytes that
// follow a 4-byte TS header.
std::shared_ptr<Buffer> pes_payload(size_t n, long long dts, uint8_t fill = 0xAB) {
    auto b = std::make_shared<Buffer>(n);
    memset(b->data, fill, n);
    b->pts = b->dts = quarlo::Time(dts, 90000);
    return b;
}

TEST(PesCrcTest, MatchesTheMpeg2CheckValue) {
    // There is no final inversion, so with no bytes to process, or a negative length, the initial
    // value 0xFFFFFFFF comes back unchanged.
    EXPECT_EQ(CalcCRC(reinterpret_cast<unsigned char const*>("123456789"), 9), 0x0376E6E7u);
    EXPECT_EQ(CalcCRC(reinterpret_cast<unsigned char const*>("x"), 0), 0xFFFFFFFFu);
    EXPECT_EQ(CalcCRC(reinterpret_cast<unsigned char const*>("x"), -3), 0xFFFFFFFFu);
}

TEST(PesHeaderTest, VideoAudioAndPrivateHeaders) {
    // The length field of a video header stays 0. 90000 is 2 * 32768 + 24464, and each group of
    // time bits is followed by a marker bit: 2 becomes 00 05 and 24464 becomes BF 21.
    PESPacketizer video(0xE0, 0x1B, false, 258);
    EXPECT_EQ(hex(video.MakePESHeader(90000, 90000, pes_payload(10, 0))),
              "00 00 01 E0 00 00 84 C0 0A 31 00 05 BF 21 11 00 05 BF 21");
    // Times keep their low 33 bits.
    auto wrapped = video.MakePESHeader((1LL << 33) + 5, (1LL << 33) + 5, pes_payload(10, 0));
    EXPECT_EQ(hex(wrapped->data + 9, 10), "31 00 01 00 0B 11 00 01 00 0B");

    // Audio: the length is patched when the packet is finished.
    PESPacketizer audio(0xC0, 0x0F, false, 257);
    // The 14-byte header carries a PTS alone, so 100 bytes become 114; the length 00 6C is 108,
    // leaving out the first 6 bytes of the packet.
    audio.AddData(pes_payload(100, 90000), 1920);
    auto packet = audio.m_ready.Pop();
    ASSERT_EQ(packet->size, 114u);
    EXPECT_EQ(hex(packet->data, 14), "00 00 01 C0 00 6C 84 80 05 21 00 05 BF 21");
    EXPECT_EQ(packet->dur.get(90000), 1920);

    // An audio packet too long for 16 bits keeps all its bytes, length 0.
    audio.AddData(pes_payload(70000, 0), 0);
    packet = audio.m_ready.Pop();
    EXPECT_EQ(packet->size, 70014u);
    EXPECT_EQ(packet->data[4] | packet->data[5], 0);

    EXPECT_NE(quarlo_test::error_text([] { PESPacketizer(0xE1, 0x1B, false, 258); }), "");
}

TEST(PesPsiTest, PatAndPmtPackets) {
    // 17 does not fit the 4-bit continuity counter: both tables then carry 17 & 15 = 1. With no
    // streams added, Mux(false) still writes the PAT and PMT packets.
    for (int base : {0, 5, 17}) {
        SCOPED_TRACE(base);
        TSMuxer muxer(base);
        auto ts = muxer.Mux(false);
        ASSERT_EQ(ts->size, 2u * 188);
        char head[32];
        snprintf(head, sizeof head, "47 40 00 %02X 00", 0x10 | (base & 15));
        EXPECT_EQ(hex(ts->data, 5), head);
        EXPECT_EQ(hex(ts->data + 5, 16), "00 B0 0D 00 01 C1 00 00 00 01 E1 00 E8 F9 5E 7D");
        for (int i = 21; i < 188; ++i) ASSERT_EQ(ts->data[i], 0xFF);
        EXPECT_EQ(hex(ts->data + 188, 5), std::string("47 41 00 ") + (head + 9));
    }

    struct Case {
        char const* what;
        std::vector<int> types;
        // Expected section without its CRC; null where only the length, PCR PID and CRC are
        // compared.
        char const* section;
    };
    Case const cases[] = {
        {"audio video ID3", {0x0F, 0x1B, 0x15},
         "02 B0 3C 00 01 C1 00 00 E1 01 F0 11 25 0F FF FF 49 44 33 20 FF 49 44 33 20 00 1F 00 01 "
         "0F E1 01 F0 00 1B E1 02 F0 00 15 E1 03 F0 0F 26 0D FF FF 49 44 33 20 FF 49 44 33 20 00 0F"},
        {"SAMPLE-AES with ID3", {0xCF, 0xDB, 0x15}, nullptr},
        {"video only", {0x1B}, "02 B0 12 00 01 C1 00 00 E1 02 F0 00 1B E1 02 F0 00"},
    };
    int const pids[] = {257, 258, 259};
    int const ids[] = {0xC0, 0xE0, 0xBD};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TSMuxer muxer(0);
        for (size_t i = 0; i < c.types.size(); ++i) {
            int slot = c.types[i] == 0x15 ? 2 : (c.types[i] == 0x1B || c.types[i] == 0xDB) ? 1 : 0;
            muxer.AddStream(ids[slot], c.types[i], pids[slot]);
        }
        auto pmt = muxer.MakeProgramMapTable();
        ASSERT_EQ(pmt->size, 183u);
        // The 12-bit length counts what follows it, CRC included, so the section has length + 3
        // bytes and length - 1 without the CRC. Video only: 0x12 is 18, giving 21 and 17.
        int length = ((pmt->data[1] & 0xF) << 8) | pmt->data[2];
        // A section's CRC over the section with its CRC is 0.
        EXPECT_EQ(CalcCRC(pmt->data, length + 3), 0u);
        if (c.section != nullptr) {
            std::string expected = c.section;
            EXPECT_EQ(hex(pmt->data, length - 1), expected);
        } else {
            // 63 is the whole section of the clear three-stream case, 0x3C + 3; the SAMPLE-AES
            // types add 6 and 27 bytes to it.
            EXPECT_EQ(length + 3, 63 + 6 + 27);
            EXPECT_EQ(((pmt->data[8] & 0x1F) << 8) | pmt->data[9], 259);
            EXPECT_EQ(hex(pmt->data + length - 1, 4), "A8 38 77 5D");
        }
    }
}

TEST(PesMuxTest, PrivateStreamStuffingFillsWholePackets) {
    struct Case {
        size_t payload;
        size_t packets;
        int headerLength;
    };
    // The header is 14 bytes with its PTS and takes the stuffing. 169 + 14 is 183, so one stuffing
    // byte fills the packet and the header length goes from 5 to 6. 170 + 14 is already 184, and a
    // whole 184 bytes are added: 5 + 184 = 189, over two packets.
    for (Case c : {Case{170, 2, 189}, Case{169, 1, 6}}) {
        SCOPED_TRACE(c.payload);
        TSMuxer muxer(7);
        auto* id3 = muxer.AddStream(0xBD, 0x15, 259);
        id3->AddData(pes_payload(c.payload, 1000), 0);
        auto packets = tstest::packets_of(muxer.Mux(true));
        ASSERT_EQ(packets.size(), c.packets);
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].adaptation, 1);
            EXPECT_EQ(packets[i].cc, (7 + static_cast<int>(i)) & 15);
            EXPECT_EQ(packets[i].start, i == 0);
        }
        EXPECT_EQ(packets[0].payload[8], c.headerLength);
    }
}

TEST(PesMuxTest, InterleavesByTimeWithLaterStreamsFirstOnTies) {
    TSMuxer muxer(0);
    auto* audio = muxer.AddStream(0xC0, 0x0F, 257);
    auto* video = muxer.AddStream(0xE0, 0x1B, 258);
    audio->AddData(pes_payload(100, 1000), 0);
    // Ten chunks over a duration of 3: the second chunk's time is 1000.3.
    video->AddData(pes_payload(1840 - 19, 1000), 3);
    muxer.m_lowRate = true;  // no splits, so packets map to chunks
    auto packets = tstest::packets_of(muxer.Mux(true));
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].pid, 258);  // video at 1000 goes before audio stored at 1000
    EXPECT_TRUE(packets[0].start);
    EXPECT_EQ(packets[1].pid, 257);  // audio before video at 1000.3
    EXPECT_EQ(packets[2].pid, 258);
}

// Each PID's continuity counters as written, with the adaptation-only flag.
std::vector<int> pes_counters(std::vector<tstest::Packet> const& packets, int pid) {
    std::vector<int> out;
    for (auto const& k : packets) {
        if (k.pid != pid) continue;
        EXPECT_NE(k.adaptation, 2) << "a packet without payload must not carry a new counter";
        out.push_back(k.cc);
    }
    return out;
}

TEST(PesMuxTest, ContinuityPaddingEndsOnFifteenWhenChunksAllow) {
    struct Case {
        char const* what;
        std::vector<size_t> payloads;  // one video access unit each
        int last;
    };
    // A chunk can be split once, adding one packet. Twenty chunks need 12 splits to reach 32
    // packets, whose last counter is 31 & 15 = 15; three chunks stop at 6 packets, counter 5.
    Case const cases[] = {
        {"three chunks can split only three times", {3 * 184 - 19}, 5},
        {"twenty chunks pad to thirty-two", {20 * 184 - 19}, 15},
        {"short first chunks split with one byte in the second part", {5, 5, 5}, 5},
        {"one packet split to two", {40}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TSMuxer muxer(3);
        auto* video = muxer.AddStream(0xE0, 0x1B, 258);
        long long t = 0;
        for (size_t n : c.payloads) video->AddData(pes_payload(n, t += 3000), 3000);
        auto packets = tstest::packets_of(muxer.Mux(true));
        auto cc = pes_counters(packets, 258);
        ASSERT_FALSE(cc.empty());
        // Video counters start at 0 although the muxer was given 3, unlike the ID3 stream above,
        // which starts at the muxer's value.
        for (size_t i = 0; i < cc.size(); ++i) EXPECT_EQ(cc[i], static_cast<int>(i) & 15);
        EXPECT_EQ(cc.back(), c.last);
    }

    // Low-rate segments are not padded.
    TSMuxer low(0);
    low.m_lowRate = true;
    low.AddStream(0xE0, 0x1B, 258)->AddData(pes_payload(3 * 184 - 19, 0), 3000);
    EXPECT_EQ(low.Mux(true)->size, 3u * 188);
}

TEST(PesMuxTest, RefusesASixthStream) {
    TSMuxer muxer(0);
    // kMaxStreams streams must be accepted without an error; the next one, of the same id and
    // type, is refused.
    for (int i = 0; i < TSMuxer::kMaxStreams; ++i) muxer.AddStream(0xBD, 0x06, 260 + i);
    EXPECT_NE(quarlo_test::error_text([&] { muxer.AddStream(0xBD, 0x06, 270); }), "");
}

}  // namespace
