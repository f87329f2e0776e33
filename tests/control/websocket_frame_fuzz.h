// One fuzz input for the WebSocket frame parsers. Byte 0 picks the size of
// the pieces the rest arrives in; the rest is what a peer sends:
// - the frame reader, fed whole and fed in pieces at both ends' limits, must
//   hand out the same frames either way;
// - a server connection (over a socket pair) reads it as a browser's bytes;
// - a client, connected to a local peer that answers the handshake, reads it
//   as the bytes behind the 101.
// Bad frames must end in a close, never in a crash. Shared by the libFuzzer
// target and the corpus regression test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/mg_internal.h"
#include "control/webrequest.h"
#include "control/websocket.h"
#include "control/websocket_client.h"
#include "control/websocket_server.h"

namespace websocket_frame_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

using Frames = std::vector<std::pair<int, std::string>>;

// The frames the reader hands out, and how it stopped (the last result).
inline std::pair<Frames, int> read_frames(std::string const& bytes, size_t piece, uint64_t limit) {
    quarlo::websocket::FrameReader reader(limit);
    Frames frames;
    using R = quarlo::websocket::FrameReader::Result;
    R last = R::kNeedMore;
    for (size_t at = 0; at < bytes.size() && last != R::kTooBig && last != R::kBadSize; at += piece) {
        if (!reader.Append(bytes.data() + at, std::min(piece, bytes.size() - at))) {
            last = R::kTooBig;
            break;
        }
        quarlo::websocket::FrameReader::Frame f;
        while ((last = reader.Next(&f)) == R::kFrame) {
            require(f.length <= limit);
            frames.emplace_back(f.opcode | (f.fin ? 0x80 : 0) | (f.reserved << 4), std::string(f.payload, f.length));
        }
    }
    if (last == R::kNeedMore) require(reader.Buffered() <= limit + 14);
    return {frames, static_cast<int>(last)};
}

// A server connection over a socket pair: the handshake reply is written to
// the pair, then the bytes arrive in pieces and are read as the worker would.
inline void server_side(std::string const& bytes, size_t piece) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    mg_connection conn;
    conn.client.sock = pair[0];
    WebRequest request;
    request.headers["Connection"] = "Upgrade";
    request.headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
    request.connection = &conn;
    char drain[65536];
    {
        WebSocket ws(request, nullptr);
        for (size_t at = 0; at < bytes.size(); at += piece) {
            ssize_t const n = send(pair[1], bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0) break;
            pollfd p{pair[0], POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                ws.ReadFrames();
                while (recv(pair[1], drain, sizeof drain, 0) > 0) {
                }
            }
        }
        shutdown(pair[1], SHUT_WR);
        ws.ReadFrames();  // the peer has gone
    }
    close(pair[1]);
}

// A local peer that answers one client's handshake and then sends the bytes.
class Peer {
public:
    Peer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() { close(listener_); }

    void serve(std::string const& bytes, size_t piece) {
        int const s = accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t const n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        size_t const k = head.find("Sec-WebSocket-Key: ");
        std::string const key = k == std::string::npos ? "" : head.substr(k + 19, 24);
        std::string const reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + quarlo::websocket::AcceptKey(key) + "\r\n\r\n";
        // The first piece travels with the reply.
        std::string const first = reply + bytes.substr(0, piece);
        send(s, first.data(), first.size(), MSG_NOSIGNAL);
        for (size_t at = piece; at < bytes.size(); at += piece) {
            send(s, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
        }
        shutdown(s, SHUT_WR);
        while (recv(s, buf, sizeof buf, 0) > 0) {
        }
        close(s);
    }

    int port = 0;

private:
    int listener_ = -1;
};

inline void client_side(std::string const& bytes, size_t piece) {
    static Peer peer;
    std::thread t([&] { peer.serve(bytes, piece); });
    {
        WebSocketClient c("127.0.0.1:" + std::to_string(peer.port), "/fuzz");
        c.pingWait = [](long, std::function<bool()> const&) { return false; };
        c.Connect("sig");
        // The peer closes after its bytes: the client ends in error or closed.
        for (int i = 0; i < 2000 && c.State() == WebSocketState::kConnected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        WebSocketState const s = c.State();
        require(s != WebSocketState::kNew);
    }
    t.join();
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    size_t const piece = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
    std::string const bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    for (uint64_t limit : {uint64_t{65535 - 14}, uint64_t{WebSocketClient::kMaxPayload}}) {
        auto const whole = read_frames(bytes, bytes.size() + 1, limit);
        auto const pieces = read_frames(bytes, piece, limit);
        require(whole.first == pieces.first);
        require(whole.second == pieces.second);
    }
    server_side(bytes, piece);
    client_side(bytes, piece);
    return 0;
}

}  // namespace websocket_frame_fuzz
