// Frame reading and writing shared by both WebSocket ends, against the
// examples of RFC 6455 section 5.7 and 1.3.
#include <gtest/gtest.h>

#include "control/websocket.h"

namespace {

using WsReader = quarlo::websocket::FrameReader;

std::string wsframe_bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace

TEST(WebSocketFrameTest, ReadsTheRfcExamplesWholeOrByteByByte) {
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
    std::string all;
    for (auto const& k : cases) all += k.bytes;
    for (size_t piece : {all.size(), size_t{1}, size_t{3}, size_t{16384}}) {
        WsReader reader(1 << 20);
        size_t next = 0;
        for (size_t at = 0; at < all.size(); at += piece) {
            ASSERT_TRUE(reader.Append(all.data() + at, std::min(piece, all.size() - at)));
            WsReader::Frame f;
            while (reader.Next(&f) == WsReader::Result::kFrame) {
                ASSERT_LT(next, std::size(cases));
                EXPECT_EQ(f.opcode, cases[next].opcode) << cases[next].name << " piece " << piece;
                EXPECT_TRUE(f.fin);
                EXPECT_TRUE(std::string(f.payload, f.length) == cases[next].payload) << cases[next].name;
                ++next;
            }
        }
        EXPECT_EQ(next, std::size(cases)) << "piece " << piece;
        EXPECT_EQ(reader.Buffered(), 0u);
    }
}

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
        WsReader reader(256);
        ASSERT_TRUE(reader.Append(k.header.data(), k.header.size()));
        WsReader::Frame f;
        EXPECT_EQ(reader.Next(&f), k.result) << k.name;
    }
}

TEST(WebSocketFrameTest, WritesTheShortestLengthFormAndMasks) {
    unsigned char const mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    EXPECT_EQ(quarlo::websocket::BuildFrame(WebSocketOpCode::kText, "Hello", 5, mask),
              wsframe_bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    struct Case {
        uint64_t length;
        size_t header;
    } const cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (auto const& k : cases) {
        std::string const payload(k.length, 'p');
        std::string const f = quarlo::websocket::BuildFrame(WebSocketOpCode::kBinary, payload.data(), k.length);
        EXPECT_EQ(f.size(), k.header + k.length) << k.length;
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
    EXPECT_EQ(close.size(), 125u);
    EXPECT_EQ(close.substr(0, 2), wsframe_bytes({0x03, 0xEA}));
    EXPECT_STREQ(WebSocketStateName(WebSocketState::kWaitCloseRecv), "wait close recv");
    EXPECT_STREQ(WebSocketStateName(static_cast<WebSocketState>(9)), "unknown");
}
