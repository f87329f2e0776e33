// The broker WebSocket client against npm ws and against raw peers that
// answer the handshake wrongly.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "control/websocket_client.h"
#include "core/monoclock.h"
#include "net/silent_peer.h"
#include "ws_test_support.h"

namespace {

std::string wsclient_host(peertest::PeerProcess const& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

bool wsclient_wait_state(WebSocketClient& c, WebSocketState want, int ms = 3000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (c.State() == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return c.State() == want;
}

// A listening socket on a free port of 127.0.0.1 (its address in a), or -1.
int wsclient_listener(sockaddr_in& a, int backlog) {
    int const listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    return listener;
}

}  // namespace

TEST(WebSocketClientTest, TalksToNpmWsWithMaskedFramesAndItsSignature) {
    peertest::PeerProcess const& peer = wstest::echo_server_peer();
    if (!peer.ready()) VUSK_MISSING_PEER() << wstest::kNoWsPeer;
    wstest::Collector got;
    WebSocketClient c(wsclient_host(peer), "/dralox/ws/vusk/v1/0/1700000000");
    c.SetFrameHandler(WebSocketOpCode::kText, &got);
    c.SetFrameHandler(WebSocketOpCode::kBinary, &got);
    ASSERT_TRUE(c.Connect("0123abcd"));
    EXPECT_EQ(c.State(), WebSocketState::kConnected);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.frame(0).second, "hello /dralox/ws/vusk/v1/0/1700000000 0123abcd");
    EXPECT_EQ(got.sources[0], &c);

    // ws closes the connection on any unmasked frame, so echoes prove the masking;
    // the lengths cover the 7-bit, 16-bit and 64-bit forms both ways.
    std::string const big(70000, 'x');
    std::string const mid(300, 'y');
    ASSERT_TRUE(c.SendFrame(WebSocketOpCode::kText, "abc", 3));
    ASSERT_TRUE(c.SendFrame(WebSocketOpCode::kText, mid.data(), static_cast<int64_t>(mid.size())));
    ASSERT_TRUE(c.SendFrame(WebSocketOpCode::kBinary, big.data(), static_cast<int64_t>(big.size())));
    ASSERT_TRUE(got.wait_for(4));
    EXPECT_EQ(got.frame(1), std::make_pair(WebSocketOpCode::kText, std::string("abc")));
    EXPECT_TRUE(got.frame(2) == std::make_pair(WebSocketOpCode::kText, mid));
    EXPECT_TRUE(got.frame(3) == std::make_pair(WebSocketOpCode::kBinary, big));

    // The peer answers the close; both threads end.
    c.Disconnect(nullptr, 0);
    EXPECT_EQ(c.State(), WebSocketState::kClosed);
    EXPECT_FALSE(c.SendFrame(WebSocketOpCode::kText, "late", 4));
}

TEST(WebSocketClientTest, PingsEveryThirtySecondsOfTheInjectedClock) {
    peertest::PeerProcess peer;
    wstest::start_server_peer(peer, "pings");
    if (!peer.ready()) VUSK_MISSING_PEER() << wstest::kNoWsPeer;
    wstest::Collector got;
    WebSocketClient c(wsclient_host(peer), "/p");
    c.SetFrameHandler(WebSocketOpCode::kText, &got);
    std::mutex m;
    std::condition_variable cv;
    std::vector<long> waits;
    int ticks = 0;
    // Each pause returns once the test moves the clock on by its length.
    c.pingWait = [&](long ms, std::function<bool()> const& stopped) {
        std::unique_lock<std::mutex> g(m);
        waits.push_back(ms);
        size_t const mine = waits.size();
        while (!stopped() && ticks < static_cast<int>(mine)) cv.wait_for(g, std::chrono::milliseconds(5));
        return !stopped();
    };
    ASSERT_TRUE(c.Connect("sig"));
    ASSERT_TRUE(got.wait_for(2));  // greeting, then the first ping at once
    EXPECT_EQ(got.frame(1).second, "pinged test");
    for (int i = 0; i < 2; ++i) {
        {
            std::lock_guard<std::mutex> g(m);
            ++ticks;
        }
        ASSERT_TRUE(got.wait_for(3 + i));
        EXPECT_EQ(got.frame(2 + i).second, "pinged test");
    }
    c.Disconnect(nullptr, 0);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(waits, (std::vector<long>{30000, 30000, 30000}));
    EXPECT_EQ(got.count(), 4u);  // no ping after the disconnect
}

TEST(WebSocketClientTest, HandshakeMustBeA101WithTheRightAccept) {
    struct Case {
        char const* mode;
        bool connects;
    };
    for (Case const& k : {Case{"http200", false}, Case{"badaccept", false}, Case{"eager", true}}) {
        SCOPED_TRACE(k.mode);
        peertest::PeerProcess peer;
        wstest::start_server_peer(peer, k.mode);
        if (!peer.ready()) VUSK_MISSING_PEER() << wstest::kNoWsPeer;
        wstest::Collector got;
        WebSocketClient c(wsclient_host(peer), "/p");
        c.SetFrameHandler(WebSocketOpCode::kText, &got);
        c.pingWait = [](long, std::function<bool()> const& stopped) {
            while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return false;
        };
        EXPECT_EQ(c.Connect("sig"), k.connects);
        EXPECT_EQ(c.State(), k.connects ? WebSocketState::kConnected : WebSocketState::kError);
        if (k.connects) {
            // The frame that came in the same read as the 101 is delivered.
            ASSERT_TRUE(got.wait_for(1));
            EXPECT_EQ(got.frame(0).second, "early");
        }
        EXPECT_FALSE(c.Connect("sig"));  // never twice
    }
}

// Random bytes in place of the handshake reply (then the peer closes) end
// the connection attempt at once with an error and a short log.
TEST(WebSocketClientTest, RandomHandshakeRepliesFailFast) {
    quarlo_test::LogCapture capture(1);
    sockaddr_in a{};
    int const listener = wsclient_listener(a, 4);
    ASSERT_GE(listener, 0);
    std::string const host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::mt19937 random(1215);
    for (int round = 0; round < 12; ++round) {
        std::string reply(random() % 12000, '\0');
        for (char& c : reply) c = static_cast<char>(random());
        if (round % 3 == 0) reply.insert(0, "HTTP/1.1 101 Switching Protocols\r\n");
        std::thread peer([&] {
            int const c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t const n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            mgtest::send_all(c, reply);
            close(c);
        });
        int64_t const start = MonotonicTime();
        WebSocketClient c(host, "/p");
        EXPECT_FALSE(c.Connect("sig")) << round;
        EXPECT_EQ(c.State(), WebSocketState::kError);
        EXPECT_LT(MonotonicTime() - start, 5000000) << round;
        peer.join();
    }
    close(listener);
    EXPECT_TRUE(capture.logged("[WS-Connect]Error: "));
    for (std::string const& line : capture.lines()) EXPECT_LT(line.size(), 20480u);
}

TEST(WebSocketClientTest, RefusesWhatCannotBecomeARequest) {
    quarlo_test::LogCapture capture(1);
    int const port = mgtest::free_port();  // nobody listens there
    struct Case {
        std::string host, path, sig;
    };
    for (Case const& k : {Case{"127.0.0.1:" + std::to_string(port), "/p", "sig"},
                          Case{"127.0.0.1:1", "/p", "sig\r\nX-Evil: 1"}, Case{"127.0.0.1:1", "/p\r\nX: 1", "s"},
                          Case{"127.0.0.1:1", "p", "s"}}) {
        WebSocketClient c(k.host, k.path);
        EXPECT_FALSE(c.Connect(k.sig)) << k.path << " " << k.sig;
        EXPECT_EQ(c.State(), WebSocketState::kError);
    }
    EXPECT_TRUE(capture.logged("[WS-Connect]Error: "));
}

TEST(WebSocketClientTest, OversizedFrameFromThePeerFailsTheConnection) {
    peertest::PeerProcess const& peer = wstest::echo_server_peer();
    if (!peer.ready()) VUSK_MISSING_PEER() << wstest::kNoWsPeer;
    wstest::Collector got;
    WebSocketClient c(wsclient_host(peer), "/p");
    c.SetFrameHandler(WebSocketOpCode::kText, &got);
    c.SetFrameHandler(WebSocketOpCode::kBinary, &got);
    ASSERT_TRUE(c.Connect("sig"));
    ASSERT_TRUE(c.SendFrame(WebSocketOpCode::kText, "big", 3));  // the peer answers 2 MiB
    EXPECT_TRUE(wsclient_wait_state(c, WebSocketState::kError));
    for (size_t i = 0; i < got.count(); ++i) EXPECT_NE(got.frame(i).first, WebSocketOpCode::kBinary);
}

// A server that sends its handshake reply a byte at a time, slower than any
// sane peer, cannot keep the client inside the handshake: the whole reply
// has a deadline.
TEST(WebSocketClientTest, TricklingHandshakeReplyTimesOut) {
    EXPECT_EQ(WebSocketClient("127.0.0.1:1", "/p").handshakeTimeoutMs, 60000);  // the default
    quarlo_test::LogCapture capture(1);
    auto peer = std::make_unique<nettest::SilentPeer>(
        "HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(6000, 'p') + "\r\n\r\n", 100);
    ASSERT_TRUE(peer->ready());
    WebSocketClient c("127.0.0.1:" + std::to_string(peer->port()), "/p");
    c.handshakeTimeoutMs = 1000;
    int64_t const start = MonotonicTime();
    auto connect = std::async(std::launch::async, [&c] { return c.Connect("sig"); });
    // Ending the peer closes the connection, so a handshake that did not give
    // up by itself ends too.
    bool const ended = connect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    peer.reset();
    EXPECT_TRUE(ended) << "the handshake waits on";
    EXPECT_FALSE(connect.get());
    EXPECT_EQ(c.State(), WebSocketState::kError);
    EXPECT_TRUE(capture.logged("[WS-Connect]Error: timeout."));
    if (ended) {
        EXPECT_GE(MonotonicTime() - start, 900000);
    }
}

// A job that is over ends a connection attempt that waits on the peer:
// one whose connection is never accepted (the listener's queue is full, so
// the handshake of the connection itself never finishes) and one whose
// upgrade request is never answered.
TEST(WebSocketClientTest, AbortCheckEndsAWaitingConnect) {
    quarlo_test::LogCapture capture(1);
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "never answered" : "never accepted");
        auto silent = std::make_unique<nettest::SilentPeer>();
        sockaddr_in a{};
        int const listener = wsclient_listener(a, 0);
        ASSERT_GE(listener, 0);
        // Connections nobody accepts fill the queue; later ones stay unanswered.
        std::vector<int> fillers;
        for (int i = 0; i < 4; ++i) {
            fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            (void)connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        int const port = accepted ? silent->port() : ntohs(a.sin_port);
        WebSocketClient c("127.0.0.1:" + std::to_string(port), "/p");
        std::atomic<bool> over{false};
        c.abortCheck = [&over] { return over.load(); };
        auto connect = std::async(std::launch::async, [&c] { return c.Connect("sig"); });
        EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "it waits";
        int64_t const start = MonotonicTime();
        over = true;
        // Ending the peers refuses or closes the connection, so an attempt
        // that did not give up by itself ends too.
        bool const ended = connect.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        int64_t const took = MonotonicTime() - start;
        silent.reset();
        close(listener);
        EXPECT_TRUE(ended) << "the attempt waits on";
        EXPECT_FALSE(connect.get());
        // libcurl asks the check about once a second while it connects; the
        // limits it would wait for otherwise are 60 s and 300 s.
        EXPECT_LT(took, 5000000);
        EXPECT_EQ(c.State(), WebSocketState::kError);
        for (int fd : fillers) close(fd);
    }
    EXPECT_TRUE(capture.logged("[WS-Connect]Error: aborted"));
}
