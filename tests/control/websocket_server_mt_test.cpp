// The WebSocket server on the embedded HTTP server, against raw sockets that
// write exactly the bytes a case needs and against the npm ws client.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>

#include "control/websocket_client.h"
#include "control/websocket_server.h"
#include "core/monoclock.h"
#include "websocket_frame_fuzz.h"
#include "ws_test_support.h"

namespace {

// A server whose requests to any path are upgraded when they ask for it.
struct WsServerFixture {
    explicit WsServerFixture(WebSocketFrameHandler* handler = nullptr)
        : http([this, handler](WebRequest& r) {
              if (!WebSocketServer::IsWebSocketRequest(r)) {
                  r.result["msg"] = "not an upgrade";
                  return 404;
              }
              ws.AddSocket(r, handler);
              return kWebRequestHandedOver;
          }) {}

    // Waits until the worker's set holds n connections.
    bool connected(int n, int ms = 3000) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (ws.Connected() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ws.Connected() == n;
    }

    WebSocketServer ws;
    wstest::RequestServer http;
};

std::string wsserver_masked(WebSocketOpCode op, std::string const& payload) {
    return wstest::client_frame(op, payload);
}

}  // namespace

TEST(WebSocketServerTest, HandshakeAnswersTheRfcExampleAndEchoes) {
    WsServerFixture f;
    ASSERT_TRUE(f.http.ok());
    wstest::RawClient c(f.http.port(), "/chat");
    ASSERT_TRUE(c.ok()) << c.head;
    EXPECT_NE(c.head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << c.head;
    c.send(wsserver_masked(WebSocketOpCode::kText, "hello"));
    auto r = c.next();
    EXPECT_EQ(r.opcode, 1);
    EXPECT_EQ(r.payload, "hello");
    c.send(wsserver_masked(WebSocketOpCode::kPing, "p1"));
    r = c.next();
    EXPECT_EQ(r.opcode, 10);
    EXPECT_EQ(r.payload, "p1");
    // Without a handler "close..." asks the server to close.
    c.send(wsserver_masked(WebSocketOpCode::kText, "close now"));
    r = c.next();
    EXPECT_EQ(r.opcode, 8);
    EXPECT_EQ(r.close_status(), 1002);
    EXPECT_EQ(r.close_reason(), "closing!");
    // A plain request is no upgrade.
    std::string const plain = mgtest::exchange(f.http.port(), "GET /chat HTTP/1.1\r\n\r\n");
    EXPECT_EQ(mgtest::status_line(plain), "HTTP/1.1 404 X");
}

TEST(WebSocketServerTest, FramesSplitOrJoinedInReadsArriveWhole) {
    wstest::Collector got;
    WsServerFixture f(&got);
    wstest::RawClient c(f.http.port(), "/x");
    ASSERT_TRUE(c.ok());
    std::string const long_text(300, 'L');  // 16-bit length form
    std::string const split = wsserver_masked(WebSocketOpCode::kText, long_text);
    // One frame over three writes, the pauses long enough for separate reads.
    c.send(split.substr(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    c.send(split.substr(1, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    c.send(split.substr(4));
    // Two frames in one write.
    c.send(wsserver_masked(WebSocketOpCode::kText, "one") + wsserver_masked(WebSocketOpCode::kBinary, "two"));
    ASSERT_TRUE(got.wait_for(3));
    EXPECT_TRUE(got.frame(0) == std::make_pair(WebSocketOpCode::kText, long_text));
    EXPECT_EQ(got.frame(1), std::make_pair(WebSocketOpCode::kText, std::string("one")));
    EXPECT_EQ(got.frame(2), std::make_pair(WebSocketOpCode::kBinary, std::string("two")));
    // The peer going away closes the connection; the handler hears of it last.
    close(c.sock);
    c.sock = -1;
    ASSERT_TRUE(f.connected(0));
    ASSERT_TRUE(got.wait_for(4));
    EXPECT_EQ(got.frame(3).first, WebSocketOpCode::kClose);
}

TEST(WebSocketServerTest, BadFramesCloseOnlyTheirConnection) {
    WsServerFixture f;
    std::string frame_64_top(10, '\0');
    frame_64_top[0] = static_cast<char>(0x82);
    frame_64_top[1] = static_cast<char>(0xFF);
    frame_64_top[2] = static_cast<char>(0x80);
    std::string rsv = wsserver_masked(WebSocketOpCode::kText, "x");
    rsv[0] = static_cast<char>(rsv[0] | 0x40);
    std::string no_fin = wsserver_masked(WebSocketOpCode::kText, "x");
    no_fin[0] = static_cast<char>(no_fin[0] & 0x7f);
    std::string op3 = wsserver_masked(WebSocketOpCode::kText, "x");
    op3[0] = static_cast<char>(0x83);
    struct Case {
        char const* name;
        std::string bytes;
        uint16_t status;
        char const* reason;
    } const cases[] = {
        {"unmasked", quarlo::websocket::BuildFrame(WebSocketOpCode::kText, "hi", 2), 1002, "Frames must be masked"},
        {"reserved bit", rsv, 1002, "Extensions not supported"},
        {"FIN clear", no_fin, 1002, "Multipacket frames not supported"},
        {"opcode 3", op3, 1002, "Unknown op code"},
        {"64-bit length with its top bit", frame_64_top, 1002, "Invalid size"},
        {"70000-byte frame", wsserver_masked(WebSocketOpCode::kBinary, std::string(70000, 'b')), 1009,
         "Frame too big"},
        // A close is answered only when its status is one a peer may send.
        {"status 1005", wsserver_masked(WebSocketOpCode::kClose, quarlo::websocket::ClosePayload(1005, "")), 1002,
         "Invalid close status"},
        {"status 999", wsserver_masked(WebSocketOpCode::kClose, quarlo::websocket::ClosePayload(999, "")), 1002,
         "Invalid close status"},
        {"status 5000", wsserver_masked(WebSocketOpCode::kClose, quarlo::websocket::ClosePayload(5000, "")), 1002,
         "Invalid close status"},
        {"1-byte close", wsserver_masked(WebSocketOpCode::kClose, "\x03"), 1002, "Invalid close payload"},
        {"non-UTF-8 close reason", wsserver_masked(WebSocketOpCode::kClose, quarlo::websocket::ClosePayload(1000, "\xc0\xaf")),
         1007, "Close reason is not UTF-8"},
        {"126-byte ping", wsserver_masked(WebSocketOpCode::kPing, std::string(126, 'p')), 1002,
         "Control frame too long"},
        {"text not UTF-8", wsserver_masked(WebSocketOpCode::kText, "ok \xff"), 1007, "Text is not UTF-8"},
    };
    wstest::RawClient good(f.http.port(), "/good");
    ASSERT_TRUE(good.ok());
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        wstest::RawClient bad(f.http.port(), "/bad");
        ASSERT_TRUE(bad.ok());
        bad.send(k.bytes);
        auto const r = bad.next();
        EXPECT_EQ(r.opcode, 8);
        EXPECT_EQ(r.close_status(), k.status);
        EXPECT_EQ(r.close_reason(), k.reason);
        // The other connection goes on.
        good.send(wsserver_masked(WebSocketOpCode::kText, k.name));
        EXPECT_EQ(good.next().payload, k.name);
    }
    // Broken connections leave once their peers close.
    ASSERT_TRUE(f.connected(1));
}

TEST(WebSocketServerTest, SendAllAndCloseAllReachTheSetOnly) {
    WsServerFixture f;
    wstest::RawClient a(f.http.port(), "/a");
    wstest::RawClient b(f.http.port(), "/b");
    ASSERT_TRUE(a.ok() && b.ok());
    // A pong proves the worker has moved the connection into its set.
    for (auto* c : {&a, &b}) {
        c->send(wsserver_masked(WebSocketOpCode::kPing, "in?"));
        ASSERT_EQ(c->next().opcode, 10);
    }
    std::string const big(70000, 'z');
    f.ws.SendAll(WebSocketOpCode::kBinary, big.data(), static_cast<int64_t>(big.size()));  // too long: refused
    std::string const most(65531, 'm');  // the longest payload a 16-bit header allows in 65535 bytes
    f.ws.SendAll(WebSocketOpCode::kBinary, most.data(), static_cast<int64_t>(most.size()));
    for (auto* c : {&a, &b}) {
        auto const r = c->next();
        EXPECT_EQ(r.opcode, 2);
        EXPECT_EQ(r.payload.size(), most.size());
    }
    f.ws.CloseAll("Live preview resetting...");
    for (auto* c : {&a, &b}) {
        auto const r = c->next();
        EXPECT_EQ(r.opcode, 8);
        EXPECT_EQ(r.close_reason(), "Live preview resetting...");
        c->send(wsserver_masked(WebSocketOpCode::kClose, r.payload));
    }
    EXPECT_TRUE(f.connected(0));
}

// A peer that never answers the server's close is not waited for without
// end: its connection goes once the linger time has passed.
TEST(WebSocketServerTest, APeerThatNeverAnswersTheCloseIsDropped) {
    WsServerFixture f;
    wstest::RawClient silent(f.http.port(), "/silent");
    ASSERT_TRUE(silent.ok());
    silent.send(wsserver_masked(WebSocketOpCode::kPing, "in?"));
    ASSERT_EQ(silent.next().opcode, 10);
    int64_t const start = MonotonicTime();
    f.ws.CloseAll("Live preview resetting...");
    EXPECT_EQ(silent.next().opcode, 8);
    EXPECT_TRUE(f.connected(0, WebSocket::kFailedLingerMs + 10000));
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_GE(MonotonicTime() - start, (WebSocket::kFailedLingerMs - 100) * 1000);
}

// A peer that sends but never reads fills its socket; the worker must go on
// serving the others, and drop the peer once its queue is full.
TEST(WebSocketServerTest, APeerThatNeverReadsHoldsUpNobody) {
    WsServerFixture f;
    wstest::RawClient good(f.http.port(), "/good");
    wstest::RawClient slow(f.http.port(), "/slow");
    ASSERT_TRUE(good.ok() && slow.ok());
    int const small = 4096;
    setsockopt(slow.sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string const big = wsserver_masked(WebSocketOpCode::kBinary, std::string(60000, 's'));
    std::atomic<size_t> sent{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    // Echoes of 60 kB frames until the server gives up on the peer: more
    // than the sockets and the queue can hold (a 16 MB cap for a server
    // that never gives up).
    std::thread flood([&] {
        while (!stop && sent < (16u << 20)) {
            ssize_t const n = send(slow.sock, big.data(), big.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        done = true;
    });
    for (int waited = 0; sent < (1u << 20) && !done && waited < 20000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Round trips for as long as the flood lasts: past what the kernel
    // buffers take, a worker that writes to the peer itself would wait.
    std::vector<double> ms;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; (!done || ms.size() < 15) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
         ++i) {
        auto const t0 = std::chrono::steady_clock::now();
        good.send(wsserver_masked(WebSocketOpCode::kText, "ping " + std::to_string(i)));
        auto const r = good.next(20000);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(r.payload, "ping " + std::to_string(i));
        if (r.payload != "ping " + std::to_string(i)) break;
    }
    std::sort(ms.begin(), ms.end());
    // The median, so that one round trip slowed by a loaded machine does
    // not decide; and none near the seconds a worker waiting on the slow
    // peer takes (its send time-out is 10 s): a sanitizer build on a machine
    // loaded three times over its cores took 4.6 s for its slowest.
    EXPECT_LT(ms[ms.size() / 2], 100.0) << "slowest " << ms.back() << " ms";
    EXPECT_LT(ms.back(), 8000.0);
    // The peer that never read is dropped; the other stays.
    EXPECT_TRUE(f.connected(1, 20000));
    stop = true;
    shutdown(slow.sock, SHUT_RDWR);
    flood.join();
    good.send(wsserver_masked(WebSocketOpCode::kText, "still here"));
    EXPECT_EQ(good.next().payload, "still here");
}

// With every place taken, the connection whose peer has taken nothing of its
// waiting frames for the longest makes room, once that is long enough; a
// viewer that reads is never chosen.
TEST(WebSocketServerTest, DropStalledEndsTheViewerThatTakesNothing) {
    WebSocketServer ws;
    // The stuck viewer's connection keeps small buffers at both ends, so
    // that frames soon wait in its queue.
    wstest::RequestServer http([&ws](WebRequest& r) {
        if (r.path == "/stuck") {
            int const small = 4096;
            setsockopt(mg_getsocket(r.connection), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        ws.AddSocket(r, nullptr);
        return kWebRequestHandedOver;
    });
    struct {
        WebSocketServer& ws;
        bool connected(int n) {
            for (int waited = 0; waited < 3000 && ws.Connected() != n; waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return ws.Connected() == n;
        }
    } f{ws};
    wstest::RawClient reader(http.port(), "/reader");
    wstest::RawClient stuck(http.port(), "/stuck", "dGhlIHNhbXBsZSBub25jZQ==", 4096);
    ASSERT_TRUE(reader.ok() && stuck.ok());
    for (auto* c : {&reader, &stuck}) {  // both in the set
        c->send(wsserver_masked(WebSocketOpCode::kPing, "in?"));
        ASSERT_EQ(c->next().opcode, 10);
    }
    EXPECT_FALSE(f.ws.DropStalled(0)) << "nothing waits yet";
    // 600 kB: more than the stuck viewer's sockets take, less than its queue may hold.
    std::string const picture(60000, 'v');
    for (int i = 0; i < 10; ++i) {
        f.ws.SendAll(WebSocketOpCode::kBinary, picture.data(), static_cast<int64_t>(picture.size()));
        EXPECT_EQ(reader.next(20000).payload.size(), picture.size()) << i;
    }
    EXPECT_FALSE(f.ws.DropStalled(60000)) << "not stalled for that long yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(f.ws.DropStalled(1000));
    EXPECT_TRUE(f.connected(1));
    EXPECT_FALSE(f.ws.DropStalled(0)) << "the reader has taken everything";
    reader.send(wsserver_masked(WebSocketOpCode::kText, "still here"));
    EXPECT_EQ(reader.next().payload, "still here");
    EXPECT_LT(mgtest::read_all(stuck.sock, 3000).size(), 10 * picture.size()) << "its frames were cut";
}

// SendAll only queues: a viewer that never reads delays neither the caller
// nor the viewer that does.
TEST(WebSocketServerTest, SendAllNeverWaitsForAViewerThatDoesNotRead) {
    WsServerFixture f;
    wstest::RawClient reader(f.http.port(), "/reader");
    wstest::RawClient stuck(f.http.port(), "/stuck");
    ASSERT_TRUE(reader.ok() && stuck.ok());
    for (auto* c : {&reader, &stuck}) {
        c->send(wsserver_masked(WebSocketOpCode::kPing, "in?"));
        ASSERT_EQ(c->next().opcode, 10);
    }
    // Half the stuck viewer's send time-out: a call that only queues took up
    // to 1.7 s on two cores under twice their load (a sanitizer build).
    double const kQueueOnlyMs = 5000.0;
    std::string const picture(60000, 'v');
    int const frames = 250;  // 15 MB: more than the stuck viewer's sockets and queue take
    double slowest = 0;
    std::atomic<int> received{0};
    std::thread read_all([&] {
        for (int i = 0; i < frames; ++i) {
            if (reader.next(20000).payload.size() != picture.size()) return;
            ++received;
        }
    });
    for (int i = 0; i < frames; ++i) {
        // Paced by the viewer that reads, as pictures come at a frame rate:
        // its own queue stays short.
        for (int waited = 0; received + 4 < i && waited < 20000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto const t0 = std::chrono::steady_clock::now();
        f.ws.SendAll(WebSocketOpCode::kBinary, picture.data(), static_cast<int64_t>(picture.size()));
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (slowest >= kQueueOnlyMs) break;  // failed already; no need to wait out every call
    }
    if (slowest >= kQueueOnlyMs) shutdown(reader.sock, SHUT_RDWR);
    read_all.join();
    EXPECT_EQ(received, frames);
    // Without a queue one call waits for the stuck viewer's send time-out (10 s).
    EXPECT_LT(slowest, kQueueOnlyMs);
    EXPECT_TRUE(f.connected(1, 20000));
}

TEST(WebSocketServerTest, NpmWsClientTalksToTheServer) {
    WsServerFixture f;
    std::string const url = "ws://127.0.0.1:" + std::to_string(f.http.port()) + "/ws";
    auto const lines = wstest::run_ws_client(url, "t:hello t:" + std::string(300, 'w'));
    if (!lines.empty() && lines[0] == "NOWS") VUSK_MISSING_PEER() << wstest::kNoWsPeer;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "text hello");
    EXPECT_EQ(lines[1], "text " + std::string(300, 'w'));
    EXPECT_EQ(lines[2], "close 1000 bye");  // the server echoes the client's close
}

TEST(WebSocketServerTest, UpgradeRequestRecognised) {
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> headers;
        bool upgrade;
    } const cases[] = {
        {"browser", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
                     {"Sec-WebSocket-Version", "13"}}, true},
        {"lower-case names", {{"connection", "upgrade"}, {"upgrade", "WebSocket"}, {"sec-websocket-key", "k"},
                              {"sec-websocket-version", "13"}}, true},
        {"version 8", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
                       {"Sec-WebSocket-Version", "8"}}, false},
        {"no key", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, false},
        {"subprotocol", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
                         {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Protocol", "chat"}}, false},
        {"Upgrade in a longer token", {{"Connection", "NoUpgrade"}, {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Key", "k"}, {"Sec-WebSocket-Version", "13"}}, false},
    };
    for (auto const& k : cases) {
        WebRequest r;
        for (auto const& [name, value] : k.headers) r.headers[name] = value;
        EXPECT_EQ(WebSocketServer::IsWebSocketRequest(r), k.upgrade) << k.name;
    }
    WebRequest none;
    EXPECT_EQ(quarlo_test::error_text([&] { WebSocket w(none, nullptr); }), "Not a websocket request");
}

TEST(WebSocketServerTest, EngineClientAndServerTalk) {
    std::string qzauth;
    WebSocketServer ws;
    wstest::RequestServer http([&](WebRequest& r) {
        qzauth = r.headers.get("QzAuth", "").asString();
        ws.AddSocket(r, nullptr);
        return kWebRequestHandedOver;
    });
    wstest::Collector got;
    WebSocketClient c("127.0.0.1:" + std::to_string(http.port()), "/dralox/ws/v");
    c.SetFrameHandler(WebSocketOpCode::kText, &got);
    c.SetFrameHandler(WebSocketOpCode::kPong, &got);
    ASSERT_TRUE(c.Connect("cafe01"));
    EXPECT_EQ(qzauth, "cafe01");
    ASSERT_TRUE(c.SendFrame(WebSocketOpCode::kText, "event", 5));
    ASSERT_TRUE(got.wait_for(2));  // the first ping's pong and the echo, in either order
    std::set<WebSocketOpCode> ops{got.frame(0).first, got.frame(1).first};
    EXPECT_EQ(ops, (std::set<WebSocketOpCode>{WebSocketOpCode::kText, WebSocketOpCode::kPong}));
    c.Disconnect(nullptr, 0);
    EXPECT_EQ(c.State(), WebSocketState::kClosed);
}

TEST(WebSocketFrameFuzzCorpus, SeedsPassBothEnds) {
    std::string const dir = std::string(VUSK_TEST_DATA_DIR) + "/control/websocket_frame_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        websocket_frame_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 0);
}

TEST(WebSocketServerTest, TlsConnectionsAreReadThroughTheirSession) {
    std::string const pem = mgtest::test_certificates().ec;
    int const port = mgtest::free_port();
    WebSocketServer ws;
    wstest::RequestServer http(
        [&](WebRequest& r) {
            ws.AddSocket(r, nullptr);
            return kWebRequestHandedOver;
        },
        {"listening_ports", "127.0.0.1:" + std::to_string(port) + "s", "ssl_certificate", pem});
    ASSERT_TRUE(http.ok());
    auto const lines = wstest::run_ws_client("wss://127.0.0.1:" + std::to_string(port) + "/tls",
                                             "t:secure t:" + std::string(20000, 's'));
    if (!lines.empty() && lines[0] == "NOWS") VUSK_MISSING_PEER() << wstest::kNoWsPeer;
    ASSERT_EQ(lines.size(), 3u) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(lines[0], "text secure");
    EXPECT_TRUE(lines[1] == "text " + std::string(20000, 's'));
    EXPECT_EQ(lines[2], "close 1000 bye");
}

TEST(WebSocketServerTest, HalfATlsRecordHoldsUpNobody) {
    std::string const pem = mgtest::test_certificates().ec;
    int const port = mgtest::free_port();
    WebSocketServer ws;
    wstest::RequestServer http(
        [&](WebRequest& r) {
            ws.AddSocket(r, nullptr);
            return kWebRequestHandedOver;
        },
        {"listening_ports", "127.0.0.1:" + std::to_string(port) + "s", "ssl_certificate", pem});
    ASSERT_TRUE(http.ok());
    peertest::PeerProcess stalled("/usr/bin/python3",
                                  {"python3", std::string(VUSK_TEST_DATA_DIR) + "/control/tls_stall.py",
                                   std::to_string(port)});
    ASSERT_TRUE(stalled.ready());
    auto const start = std::chrono::steady_clock::now();
    auto const lines = wstest::run_ws_client("wss://127.0.0.1:" + std::to_string(port) + "/other", "t:fine");
    auto const took = std::chrono::steady_clock::now() - start;
    if (!lines.empty() && lines[0] == "NOWS") VUSK_MISSING_PEER() << wstest::kNoWsPeer;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "text fine");
    // The server's read time-out is 10 s: a worker that waited for the
    // stalled record would hold this exchange that long.
    EXPECT_LT(took, std::chrono::seconds(5));
}
