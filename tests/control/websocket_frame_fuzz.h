// One fuzz input for the WebSocket frame parsers. Byte 0 picks the size of
// the pieces the rest arrives in; the rest is what a peer sends. The frame
// filter of each end (the frame reader at that end's limit, and the rules the
// server and the client apply to what their peer sends) must pass on the
// same frames and fail the same way whole and in pieces, and pass on only
// frames that keep the rules.
// Bad frames must end in a close status, never in a crash. Everything runs on
// bytes in memory, with no socket or thread per input. Shared by the
// libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/websocket.h"
#include "control/websocket_client.h"
#include "control/websocket_server.h"

namespace websocket_frame_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

// Collects what a filter passes on and checks that it keeps the rules.
struct Collected : quarlo::websocket::FrameFilter::Sink {
    explicit Collected(bool server) : server(server) {}
    bool Frame(WebSocketOpCode op, char const* data, uint64_t length) override {
        auto const code = static_cast<int>(op);
        require(code <= 2 || (code >= 8 && code <= 10));
        if (code >= 8) require(length <= quarlo::websocket::kMaxControlPayload);
        if (op == WebSocketOpCode::kClose && length > 0) {
            require(length >= 2);
            auto const status = static_cast<uint16_t>(static_cast<unsigned char>(data[0]) << 8 |
                                                      static_cast<unsigned char>(data[1]));
            require(quarlo::websocket::IsValidCloseStatus(status));
            require(quarlo::websocket::IsUtf8(data + 2, length - 2));
        }
        // A server sees whole frames only, so every text it passes on is UTF-8.
        if (server) require(op != WebSocketOpCode::kContinuation);
        if (server && op == WebSocketOpCode::kText) require(quarlo::websocket::IsUtf8(data, length));
        require(!closed);
        closed = op == WebSocketOpCode::kClose;
        // A digest of the frames instead of copies: the input's cost stays
        // that of the parsing.
        mix(static_cast<uint64_t>(code) << 56 ^ length);
        mix(std::hash<std::string_view>{}(std::string_view(data, length)));
        ++count;
        return true;
    }
    void mix(uint64_t value) { digest = (digest ^ value) * 1099511628211ull; }
    bool server;
    bool closed = false;
    size_t count = 0;
    uint64_t digest = 14695981039346656037ull;
};

struct Outcome {
    size_t count;
    uint64_t digest;
    uint16_t status;
    bool operator==(Outcome const& o) const { return count == o.count && digest == o.digest && status == o.status; }
};

// What one end's filter passes on, and the close status it failed with.
inline Outcome filter_frames(std::string const& bytes, size_t piece, bool server) {
    using quarlo::websocket::FrameFilter;
    uint64_t const limit = server ? WebSocket::kMaxFrame : WebSocketClient::kMaxPayload;
    FrameFilter filter(limit, server ? FrameFilter::Side::kServer : FrameFilter::Side::kClient);
    Collected sink(server);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!filter.Feed(bytes.data() + at, std::min(piece, bytes.size() - at), sink)) break;
    }
    uint16_t const status = filter.failure().status;
    require(status == 0 || status == 1002 || status == 1007 || status == 1009);
    require(status == 0 || filter.ended());
    require(!filter.closeReceived() || sink.closed);
    return {sink.count, sink.digest, status};
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    std::string const bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    // At most 256 pieces: a long input cut into single bytes would cost
    // thousands of times more than it finds.
    size_t const piece = std::max<size_t>(1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1), bytes.size() / 256 + 1);
    for (bool server : {true, false}) {
        auto const whole = filter_frames(bytes, bytes.size() + 1, server);
        auto const pieces = filter_frames(bytes, piece, server);
        require(whole == pieces);
    }
    return 0;
}

}  // namespace websocket_frame_fuzz
