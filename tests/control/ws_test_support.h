// Helpers for the WebSocket tests: a handler that collects frames, the npm
// ws peers of tests/data/control/ws_peer.js, and a raw-socket client that
// does the handshake itself and reads frames back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/writer.h>

#include <functional>

#include "control/webrequest.h"
#include "control/websocket.h"
#include "mg_test_support.h"
#include "support/peer_process.h"

namespace wstest {

struct Collector : WebSocketFrameHandler {
    void OnFrame(WebSocketOpCode op, char const* data, int64_t length, WebSocketInterface* source) override {
        std::lock_guard<std::mutex> g(mutex);
        frames.emplace_back(op, std::string(data != nullptr ? data : "", static_cast<size_t>(length)));
        sources.push_back(source);
        cv.notify_all();
    }
    // True once at least n frames arrived (waits up to ms).
    bool wait_for(size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
    }
    std::pair<WebSocketOpCode, std::string> frame(size_t i) {
        std::lock_guard<std::mutex> g(mutex);
        return frames.at(i);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mutex);
        return frames.size();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<WebSocketOpCode, std::string>> frames;
    std::vector<WebSocketInterface*> sources;
};

// An embedded HTTP server whose requests become WebRequests for one handler
// function (the part of the local control interface these tests need).
class RequestServer {
public:
    using Handler = std::function<int(WebRequest&)>;
    // handler_answers: as on the control interface, a handler that leaves no
    // result wrote its own reply, and nothing is added after it.
    explicit RequestServer(Handler h, std::vector<std::string> options = {}, bool handler_answers = false)
        : handler_(std::move(h)),
          handler_answers_(handler_answers),
          server_(&RequestServer::callback, this, std::move(options)) {}
    int port() const { return server_.port; }
    bool ok() const { return server_.ctx != nullptr; }

private:
    static void* callback(mg_event event, mg_connection* conn, mg_request_info const* info) {
        if (event != request_event) return nullptr;
        auto* self = static_cast<RequestServer*>(info->user_data);
        WebRequest r;
        r.path = info->uri;
        r.headers = Json::objectValue;
        for (int i = 0; i < info->header_count; ++i) r.headers[info->http_headers[i].name] = info->http_headers[i].value;
        if (info->query_string != nullptr) {
            // "a=1&b=2" as numbers where they are numbers, enough for these tests.
            std::string q = info->query_string;
            r.params = Json::objectValue;
            size_t at = 0;
            while (at < q.size()) {
                size_t const end = std::min(q.find('&', at), q.size());
                std::string const item = q.substr(at, end - at);
                size_t const eq = item.find('=');
                if (eq != std::string::npos) {
                    std::string const v = item.substr(eq + 1);
                    char* stop = nullptr;
                    long long const n = std::strtoll(v.c_str(), &stop, 10);
                    if (!v.empty() && *stop == 0) {
                        r.params[item.substr(0, eq)] = static_cast<Json::Int64>(n);
                    } else {
                        r.params[item.substr(0, eq)] = v;
                    }
                }
                at = end + 1;
            }
        }
        r.connection = conn;
        r.requestInfo = info;
        int const status = self->handler_(r);
        if (status == kWebRequestHandedOver) return reinterpret_cast<void*>(MG_HANDOVER);
        if (self->handler_answers_ && r.result.isNull()) return reinterpret_cast<void*>(1);
        std::string const body = r.result.isNull() ? "" : Json::writeString(Json::StreamWriterBuilder(), r.result);
        mg_printf(conn, "HTTP/1.1 %d X\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status, body.size());
        mg_write(conn, body.data(), body.size());
        return reinterpret_cast<void*>(1);
    }

    Handler handler_;
    bool handler_answers_;
    mgtest::Server server_;
};

inline std::string peer_script() { return std::string(VUSK_TEST_DATA_DIR) + "/control/ws_peer.js"; }

// An npm ws peer in server mode; not ready() when node or ws is missing.
inline void start_server_peer(peertest::PeerProcess& peer, char const* mode) {
    peer.start("/usr/bin/node", {"node", peer_script(), "server", mode});
}

// The echo peer, started once per process: it keeps no state between
// connections, so tests cannot disturb each other through it.
inline peertest::PeerProcess const& echo_server_peer() {
    static peertest::PeerProcess peer("/usr/bin/node", {"node", peer_script(), "server", "echo"});
    return peer;
}

constexpr char const* kNoWsPeer = "needs node with the npm package ws (npm install -g ws@8.23.2)";

// Runs the npm ws client against url; its output lines.
inline std::vector<std::string> run_ws_client(std::string const& url, std::string const& args) {
    std::vector<std::string> argv = {"/usr/bin/node", peer_script(), "client", url};
    for (size_t at = 0; at < args.size();) {  // the messages, separated by spaces
        size_t const end = std::min(args.find(' ', at), args.size());
        if (end > at) argv.push_back(args.substr(at, end - at));
        at = end + 1;
    }
    mgtest::Run const r = mgtest::run_args(argv);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t const end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// A masked client frame.
inline std::string client_frame(WebSocketOpCode op, std::string const& payload) {
    unsigned char const mask[4] = {0x12, 0x34, 0x56, 0x78};
    return quarlo::websocket::BuildFrame(op, payload.data(), payload.size(), mask);
}

// A raw client connection that has done the WebSocket handshake.
class RawClient {
public:
    // The reply head is kept in head; ok() when it was a 101. rcvbuf > 0
    // keeps the receive window that small from the start (a viewer that reads slowly).
    RawClient(int port, std::string const& path, std::string const& key = "dGhlIHNhbXBsZSBub25jZQ==",
              int rcvbuf = 0) {
        sock = mgtest::connect_to(port, rcvbuf);
        if (sock < 0) return;
        mgtest::send_all(sock, "GET " + path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!fill(3000)) return;
        }
        size_t const end = head.find("\r\n\r\n") + 4;
        reader.Append(head.data() + end, head.size() - end);
        head.resize(end);
    }
    ~RawClient() {
        if (sock >= 0) close(sock);
    }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    bool ok() const { return head.rfind("HTTP/1.1 101", 0) == 0; }
    void send(std::string const& bytes) { mgtest::send_all(sock, bytes); }

    struct Frame {
        int opcode = -1;  // -1: none came (time-out or connection closed)
        std::string payload;
        uint16_t close_status() const {
            return payload.size() >= 2 ? static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                               static_cast<unsigned char>(payload[1]))
                                       : 0;
        }
        std::string close_reason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
    };
    Frame next(int ms = 3000) {
        Frame out;
        quarlo::websocket::FrameReader::Frame f;
        while (reader.Next(&f) != quarlo::websocket::FrameReader::Result::kFrame) {
            std::string got;
            if (!read_some(ms, &got)) return out;
            reader.Append(got.data(), got.size());
        }
        out.opcode = f.opcode;
        out.payload.assign(f.payload, f.length);
        return out;
    }
    // True when the server closed the TCP connection within ms.
    bool closed_by_peer(int ms = 3000) {
        std::string got;
        while (read_some(ms, &got)) got.clear();
        return last_read_ == 0;
    }

    int sock = -1;
    std::string head;
    quarlo::websocket::FrameReader reader{1 << 20};

private:
    bool fill(int ms) { return read_some(ms, &head); }
    bool read_some(int ms, std::string* out) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            last_read_ = -1;
            return false;
        }
        char buf[65536];
        ssize_t const n = recv(sock, buf, sizeof(buf), 0);
        last_read_ = n;
        if (n <= 0) return false;
        out->append(buf, static_cast<size_t>(n));
        return true;
    }
    ssize_t last_read_ = -1;
};

}  // namespace wstest
