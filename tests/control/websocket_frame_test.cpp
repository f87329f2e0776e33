// Frame reading and writing shared by both WebSocket ends, against the
// examples of RFC 6455 section 5.7 and 1.3.
#include <gtest/gtest.h>

#include "control/websocket.h"

namespace {

using WsReader = quarlo::websocket::FrameReader;

// Takes ints so that byte values above 0x7F can stand in a braced list without a narrowing error.
// Zero bytes are kept, because the string grows by push_back and not up to a terminator.
std::string wsframe_bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace

TEST(WebSocketFrameTest, ReadsTheRfcExamplesWholeOrByteByByte) {
    // The length byte 0x7F (127, mask bit clear) selects the 64-bit form. The eight bytes after it
    // are big-endian, so the 1 in third place from the end means 1 << 16 = 65536.
    std::string const long_header = wsframe_bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0});
    struct Case {
        char const* name;
        std::string bytes;
        int opcode;
        std::string payload;
    } const cases[] = {
        {"unmasked text", wsframe_bytes({0x81, 0x05}) + "Hello", 1, "Hello"},
        {"masked text", wsframe_bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 1, "Hello"},
        {"ping", wsframe_bytes({0x89, 0x05}) + "Hello", 9, "Hello"},
        {"256 bytes, 16-bit length", wsframe_bytes({0x82, 0x7E, 0x01, 0x00}) + std::string(256, 'a'), 2,
         std::string(256, 'a')},
        {"65536 bytes, 64-bit length", long_header + std::string(65536, 'b'), 2, std::string(65536, 'b')},
        {"empty close", wsframe_bytes({0x88, 0x00}), 8, ""},
    };
    // The frames run together into one stream, so a piece can end inside a header or payload, or
    // hold the end of one frame and the start of the next.
    std::string all;
    for (auto const& k : cases) all += k.bytes;
    // The stream is 65833 bytes long. Pieces of 16384 therefore make five appends, the last of 297
    // bytes, while the first size delivers everything in one.
    for (size_t piece : {all.size(), size_t{1}, size_t{3}, size_t{16384}}) {
        // The limit lies well above the largest payload here, so no length is refused.
        WsReader reader(1 << 20);
        size_t next = 0;
        for (size_t at = 0; at < all.size(); at += piece) {
            ASSERT_TRUE(reader.Append(all.data() + at, std::min(piece, all.size() - at)));
            WsReader::Frame f;
            // One append can complete several frames, so the reader is drained before more bytes
            // go in. An error result ends this loop just as a need for more bytes does; the count
            // after the loops tells the two apart.
            while (reader.Next(&f) == WsReader::Result::kFrame) {
                ASSERT_LT(next, std::size(cases));
                EXPECT_EQ(f.opcode, cases[next].opcode) << cases[next].name << " piece " << piece;
                EXPECT_TRUE(f.fin);
                // The payload is copied before the next call on the reader. Comparing inside
                // EXPECT_TRUE keeps a mismatch from printing 64 KiB of text.
                EXPECT_TRUE(std::string(f.payload, f.length) == cases[next].payload) << cases[next].name;
                ++next;
            }
        }
        EXPECT_EQ(next, std::size(cases)) << "piece " << piece;
        // The stream ends with a complete frame, so bytes left over would mean that a header or
        // payload was not fully consumed.
        EXPECT_EQ(reader.Buffered(), 0u);
    }
}

// Only headers are fed, so a refusal has to come from the announced length, before any payload is
// there. A length whose top bit is set gets a result of its own, apart from one that is merely
// over the limit.
TEST(WebSocketFrameTest, LengthsPastTheLimitOrTheTopBitAreRefusedFromTheHeader) {
    struct Case {
        char const* name;
        std::string header;
        WsReader::Result result;
    } const cases[] = {
        {"16-bit over the limit", wsframe_bytes({0x82, 0x7E, 0x01, 0x01}), WsReader::Result::kTooBig},
        {"16-bit at the limit", wsframe_bytes({0x82, 0x7E, 0x01, 0x00}), WsReader::Result::kNeedMore},
        {"64-bit top bit", wsframe_bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}), WsReader::Result::kBadSize},
        {"64-bit huge", wsframe_bytes({0x82, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         WsReader::Result::kTooBig},
        {"incomplete extended length", wsframe_bytes({0x82, 0x7F, 0, 0}), WsReader::Result::kNeedMore},
    };
    for (auto const& k : cases) {
        // The limit is inclusive: 0x0100 = 256 is accepted and the reader waits for the payload,
        // while 0x0101 = 257 is refused.
        WsReader reader(256);
        ASSERT_TRUE(reader.Append(k.header.data(), k.header.size()));
        WsReader::Frame f;
        EXPECT_EQ(reader.Next(&f), k.result) << k.name;
    }
}

TEST(WebSocketFrameTest, WritesTheShortestLengthFormAndMasks) {
    unsigned char const mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    // Payload byte i is XORed with mask[i % 4]: 'H' 0x48 ^ 0x37 = 0x7F, and the fifth byte, 'o',
    // meets the first mask byte again: 0x6F ^ 0x37 = 0x58.
    EXPECT_EQ(quarlo::websocket::BuildFrame(WebSocketOpCode::kText, "Hello", 5, mask),
              wsframe_bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    struct Case {
        uint64_t length;
        // Header size without a mask key. The lengths sit on both sides of each switch: 125 is the
        // last to fit the 7-bit form and 65535 the last to fit the 16-bit one.
        size_t header;
    } const cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (auto const& k : cases) {
        std::string const payload(k.length, 'p');
        std::string const f = quarlo::websocket::BuildFrame(WebSocketOpCode::kBinary, payload.data(), k.length);
        EXPECT_EQ(f.size(), k.header + k.length) << k.length;
        // The masked frame carries four more bytes, the key, so its size is not compared with the
        // table. It is read back instead, and the reader has to return the payload unmasked.
        std::string const masked = quarlo::websocket::BuildFrame(WebSocketOpCode::kBinary, payload.data(), k.length, mask);
        WsReader reader(1 << 20);
        reader.Append(masked.data(), masked.size());
        WsReader::Frame got;
        ASSERT_EQ(reader.Next(&got), WsReader::Result::kFrame);
        EXPECT_TRUE(got.masked);
        EXPECT_TRUE(std::string(got.payload, got.length) == payload) << k.length;
    }
    EXPECT_EQ(quarlo::websocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Control frames carry at most 125 bytes: the reason is cut to fit.
    std::string const close = quarlo::websocket::ClosePayload(1002, std::string(300, 'r'));
    // Two bytes of status leave 123 for the reason.
    EXPECT_EQ(close.size(), 125u);
    // The status is big-endian: 1002 = 0x03EA.
    EXPECT_EQ(close.substr(0, 2), wsframe_bytes({0x03, 0xEA}));
    EXPECT_STREQ(WebSocketStateName(WebSocketState::kWaitCloseRecv), "wait close recv");
    // A value outside the enumeration still yields a printable name.
    EXPECT_STREQ(WebSocketStateName(static_cast<WebSocketState>(9)), "unknown");
}

namespace {

// Keeps a copy of each frame with its opcode as an int, so that entries compare directly with the
// table. It accepts every frame, so when Feed stops, the filter's own rules stopped it.
struct FilterCollector : quarlo::websocket::FrameFilter::Sink {
    bool Frame(WebSocketOpCode op, char const* data, uint64_t length) override {
        frames.emplace_back(static_cast<int>(op), std::string(data, length));
        return true;
    }
    std::vector<std::pair<int, std::string>> frames;
};

// Builds a masked frame, which the tests feed to both sides. Oversized control payloads go through
// unshortened, which the 126-byte cases need.
std::string filter_masked(int opcode, std::string const& payload, bool fin = true) {
    unsigned char const mask[4] = {1, 2, 3, 4};
    std::string f = quarlo::websocket::BuildFrame(static_cast<WebSocketOpCode>(opcode & 15), payload.data(),
                                                  payload.size(), mask);
    // BuildFrame sets the FIN bit; clearing it makes a fragment, for example 0x89 becomes 0x09 for
    // a ping.
    if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
    return f;
}

// Also encodes statuses that must not appear on the wire, such as 1005, so that the filter can be
// shown to refuse them.
std::string filter_close(uint16_t status, std::string const& reason = {}) {
    return quarlo::websocket::ClosePayload(status, reason);
}

}  // namespace

TEST(WebSocketFrameFilterTest, CloseStatusControlFrameAndUtf8RulesOnBothEnds) {
    using quarlo::websocket::FrameFilter;
    struct Case {
        char const* name;
        std::string payload;
        int opcode;
        bool fin;
        uint16_t status;  // 0: passed on
    } const cases[] = {
        {"close 1000 with a reason", filter_close(1000, "bye"), 8, true, 0},
        {"close without payload", "", 8, true, 0},
        {"close 1001", filter_close(1001), 8, true, 0},
        {"close 1011", filter_close(1011), 8, true, 0},
        {"close 3000", filter_close(3000), 8, true, 0},
        {"close 4999", filter_close(4999), 8, true, 0},
        {"close 1005 (no status, local only)", filter_close(1005), 8, true, 1002},
        {"close 1006 (local only)", filter_close(1006), 8, true, 1002},
        {"close 1004 (reserved)", filter_close(1004), 8, true, 1002},
        {"close 999", filter_close(999), 8, true, 1002},
        {"close 2999", filter_close(2999), 8, true, 1002},
        {"close 5000", filter_close(5000), 8, true, 1002},
        {"close with a 1-byte payload", std::string(1, '\x03'), 8, true, 1002},
        {"close reason not UTF-8", filter_close(1000, "\xff\xfe"), 8, true, 1007},
        {"125-byte ping", std::string(125, 'p'), 9, true, 0},
        {"126-byte ping", std::string(126, 'p'), 9, true, 1002},
        {"126-byte pong", std::string(126, 'p'), 10, true, 1002},
        {"126-byte close", std::string("\x03\xe8") + std::string(124, 'r'), 8, true, 1002},
        {"fragmented ping", "p", 9, false, 1002},
        {"text UTF-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xa5", 1, true, 0},
        {"text lone continuation byte", "a\x80", 1, true, 1007},
        {"text overlong slash", "\xc0\xaf", 1, true, 1007},
        {"text surrogate", "\xed\xa0\x80", 1, true, 1007},
        {"text above U+10FFFF", "\xf4\x90\x80\x80", 1, true, 1007},
        {"text cut inside a character", "\xe2\x82", 1, true, 1007},
        {"binary not UTF-8", "\xff\x00\xfe", 2, true, 0},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        for (auto side : {FrameFilter::Side::kServer, FrameFilter::Side::kClient}) {
            // The server refuses every fragment already; the rules above hold for whole frames there.
            if (side == FrameFilter::Side::kServer && !k.fin) continue;
            FrameFilter filter(1 << 20, side);
            FilterCollector got;
            // The trailing text frame shows whether the filter reads on: two frames arrive after a
            // good frame, one when that frame is a close, and none after a failure.
            std::string const bytes = filter_masked(k.opcode, k.payload, k.fin) + filter_masked(1, "after");
            bool const more = filter.Feed(bytes.data(), bytes.size(), got);
            // Only the server checks text: the broker a client talks to
            // sends encrypted bytes in text frames.
            uint16_t const status = side == FrameFilter::Side::kClient && k.opcode == 1 ? 0 : k.status;
            EXPECT_EQ(filter.failure().status, status);
            if (status != 0) {
                EXPECT_FALSE(more);
                // The offending frame itself must not reach the sink either.
                EXPECT_TRUE(got.frames.empty());
            } else if (k.opcode == 8) {
                // Nothing after the peer's close is read.
                EXPECT_FALSE(more);
                EXPECT_TRUE(filter.closeReceived());
                ASSERT_EQ(got.frames.size(), 1u);
            } else {
                ASSERT_EQ(got.frames.size(), 2u);
                EXPECT_EQ(got.frames[0], std::make_pair(k.opcode, k.payload));
            }
        }
    }
    // A client passes text fragments on as they come.
    FrameFilter client(1 << 20, FrameFilter::Side::kClient);
    FilterCollector got;
    // The three bytes of the euro sign, E2 82 AC, are split over a text fragment and its final
    // continuation, so neither part is valid UTF-8 alone.
    std::string const bytes = filter_masked(1, "\xe2\x82", false) + filter_masked(0, "\xac");
    EXPECT_TRUE(client.Feed(bytes.data(), bytes.size(), got));
    // Two entries, not one: the fragments are not joined before they are passed on.
    EXPECT_EQ(got.frames.size(), 2u);
}
