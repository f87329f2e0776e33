// The embedded HTTP server against clients that take their time: slow heads,
// slow bodies, idle keep-alive connections and silent TLS handshakes hold no
// worker; a request's head and body must arrive within one deadline; one
// client address can neither hold every connection nor every worker, nor
// can several addresses together hold every worker.
#include <netinet/tcp.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "control/mg_server.h"
#include "control/webrequest.h"
#include "control/websocket_server.h"
#include "load_test_support.h"
#include "support/scratch_dir.h"

namespace {

// How long a 5 MB reply (or a 3 MB upload) through the server may take.
// Under a sanitizer every byte costs several times as much to copy: under
// AddressSanitizer on 8 cores shared at a load of about 16, one of six
// replies took 3.6 s where the median was 1 s. The fault the bound catches
// (a reply cut, or waiting 15 s for a worker) stays far beyond it.
constexpr std::chrono::milliseconds kMgSlowBigReplyBound{6000};

// How long the slowest of twenty fresh HTTPS clients at a time may wait
// while the cap is held: their handshakes under AddressSanitizer on two
// cores shared with other tests took up to 2.2 s during a flood. A fresh
// client that the server closes, or queues behind a holder's worker, fails
// or waits 15 s.
constexpr double kMgSlowFreshTlsBound = 3.0;

// The WebSocket server that takes "/ws" over, while a test sets one.
std::atomic<WebSocketServer*> mg_slow_ws{nullptr};

// Handlers writing the 5 MB of "/big" now.
std::atomic<int> mg_slow_big_writing{0};

// Waits until no handler has written "/big" for a while (the replies of an
// attack's requests are written, or cut), at most `bound`.
void mg_slow_await_big_written(std::chrono::milliseconds bound) {
    auto const until = std::chrono::steady_clock::now() + bound;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        if (mg_slow_big_writing.load() != 0) quiet_since = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - quiet_since >= std::chrono::milliseconds(300)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A 5 MB file, made once, for "/bigfile".
int mg_slow_big_file() {
    static int const fd = [] {
        char path[] = "/tmp/mg_slow_big_XXXXXX";
        int const f = mkstemp(path);
        if (f < 0) return -1;
        unlink(path);
        std::string const big(5 << 20, 'B');
        return write(f, big.data(), big.size()) == static_cast<ssize_t>(big.size()) ? f : -1;
    }();
    return fd;
}

// Answers "uri=<uri> body=<bytes>", reading the body first; "/big" gets 5 MB
// written from memory, "/bigfile" 5 MB sent from a file's descriptor (as the
// server sends static files); "/slow" takes its worker a quarter second;
// "/ws" becomes a viewer of mg_slow_ws.
// FNV-1a of a body, so that an upload's answer says the bytes came in order.
uint64_t mg_slow_sum(std::string const& body) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : body) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// A body whose every byte depends on where it stands (and on `seed`).
std::string mg_slow_pattern(size_t size, size_t seed = 0) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9) ^ seed);
    return body;
}

void* mg_slow_callback(mg_event event, mg_connection* conn, mg_request_info const* ri) {
    if (event != request_event) return nullptr;
    if (strcmp(ri->uri, "/ws") == 0 && mg_slow_ws.load() != nullptr) {
        WebRequest r;
        r.connection = conn;
        r.requestInfo = ri;
        r.headers = Json::objectValue;
        for (int i = 0; i < ri->header_count; ++i) r.headers[ri->http_headers[i].name] = ri->http_headers[i].value;
        mg_slow_ws.load()->AddSocket(r, nullptr);
        return reinterpret_cast<void*>(MG_HANDOVER);
    }
    std::string body;
    char buf[512];
    int n;
    while ((n = mg_read(conn, buf, sizeof(buf))) > 0) body.append(buf, static_cast<size_t>(n));
    if (strcmp(ri->uri, "/bigfile") == 0) {
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", 5 << 20);
        mg_send_file(conn, mg_slow_big_file(), 0, 5 << 20);
        return reinterpret_cast<void*>(1);
    }
    if (strcmp(ri->uri, "/big") == 0) {
        static std::string const big(5 << 20, 'B');
        ++mg_slow_big_writing;
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", big.size());
        mg_write(conn, big.data(), big.size());
        --mg_slow_big_writing;
        return reinterpret_cast<void*>(1);
    }
    if (strncmp(ri->uri, "/pattern/", 9) == 0) {
        size_t const size = strtoul(ri->uri + 9, nullptr, 10);
        std::string const bytes = mg_slow_pattern(size, size);
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", bytes.size());
        mg_write(conn, bytes.data(), bytes.size());
        return reinterpret_cast<void*>(1);
    }
    if (strcmp(ri->uri, "/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string reply = "uri=" + std::string(ri->uri) + " body=" + std::to_string(body.size());
    if (strcmp(ri->uri, "/sum") == 0) reply += " sum=" + std::to_string(mg_slow_sum(body));
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", reply.size());
    mg_write(conn, reply.data(), reply.size());
    return reinterpret_cast<void*>(1);
}

// A fresh client's request from `from`: all it got until the close, and
// how long that took.
struct MgSlowAnswer {
    std::string reply;
    std::chrono::milliseconds took;
};

MgSlowAnswer mg_slow_fetch(int port, char const* from, std::string const& request) {
    auto const start = std::chrono::steady_clock::now();
    int const s = loadtest::connect_from(from, port);
    EXPECT_GE(s, 0);
    mgtest::send_all(s, request);
    MgSlowAnswer a{{}, {}};
    // Large reads: the 5 MB reply must not cost the client more than the server.
    std::vector<char> buf(1 << 18);
    pollfd p{s, POLLIN, 0};
    ssize_t n = 0;
    while (poll(&p, 1, 20000) > 0 && (n = recv(s, buf.data(), buf.size(), 0)) > 0) {
        a.reply.append(buf.data(), static_cast<size_t>(n));
    }
    close(s);
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return a;
}

// How long a fresh client waits for its answer; the reply must be whole.
std::chrono::milliseconds mg_slow_timed_request(int port, char const* from = "127.0.0.1") {
    MgSlowAnswer const a = mg_slow_fetch(port, from, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(a.reply.find("uri=/other"), std::string::npos) << a.reply;
    return a.took;
}

// How long a fresh client's upload of `size` bytes waits for its answer; the
// answer must say the whole body came.
std::chrono::milliseconds mg_slow_timed_upload(int port, char const* from, size_t size) {
    MgSlowAnswer const a =
        mg_slow_fetch(port, from, "POST /up HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                                      "\r\n\r\n" + std::string(size, 'j'));
    EXPECT_NE(a.reply.find("uri=/up body=" + std::to_string(size)), std::string::npos) << a.reply.substr(0, 200);
    return a.took;
}

// How long a fresh client waits for the whole 5 MB reply of "/big" (or of
// `path`).
std::chrono::milliseconds mg_slow_timed_big(int port, char const* from, char const* path = "/big") {
    MgSlowAnswer const a =
        mg_slow_fetch(port, from, std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    size_t const body = a.reply.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos) << from;
    EXPECT_EQ(a.reply.size() - body - 4, size_t{5} << 20) << from << ": " << a.reply.substr(0, 200);
    return a.took;
}

constexpr char kMgSlowUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// How long a fresh viewer from `from` waits for the handshake's answer and
// its first broadcast frame.
std::chrono::milliseconds mg_slow_timed_viewer(int port, char const* from) {
    auto const start = std::chrono::steady_clock::now();
    int const s = loadtest::connect_from(from, port);
    EXPECT_GE(s, 0);
    mgtest::send_all(s, kMgSlowUpgrade);
    std::string got;
    char buf[8192];
    pollfd p{s, POLLIN, 0};
    size_t head_end = std::string::npos;
    while ((head_end == std::string::npos || got.size() < head_end + 4 + 2) && poll(&p, 1, 5000) > 0) {
        ssize_t const n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        head_end = got.find("\r\n\r\n");
    }
    close(s);
    EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got.substr(0, 100);
    EXPECT_TRUE(head_end != std::string::npos && got.size() >= head_end + 6 &&
                static_cast<unsigned char>(got[head_end + 4]) == 0x82)
        << "no broadcast frame";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// What the server sends until `want` has come (or it closes, or stays
// silent for 5 s).
std::string mg_slow_read_until(int s, std::string const& want) {
    std::string got;
    char buf[512];
    pollfd p{s, POLLIN, 0};
    while (got.find(want) == std::string::npos && poll(&p, 1, 5000) > 0) {
        ssize_t const n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// True when the server closed the connection (or reset it) within the time.
bool mg_slow_closed_within(int s, int ms) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

// A server of mg_slow_callback on a plain and a TLS port with keep-alive,
// started with the socket time-out `timeout_ms` and the further options.
// The servers' reply budgets for one test.
struct MgSlowReplyBudgets {
    MgSlowReplyBudgets(int64_t memory, int64_t spill)
        : memory_before(mg_server::set_reply_memory_budget(memory)),
          spill_before(mg_server::set_reply_spill_budget(spill)) {}
    ~MgSlowReplyBudgets() {
        mg_server::set_reply_memory_budget(memory_before);
        mg_server::set_reply_spill_budget(spill_before);
    }
    MgSlowReplyBudgets(MgSlowReplyBudgets const&) = delete;
    MgSlowReplyBudgets& operator=(MgSlowReplyBudgets const&) = delete;
    int64_t const memory_before;
    int64_t const spill_before;
};

struct MgSlowShortTimeout {
    MgSlowShortTimeout(long timeout_ms, std::vector<std::string> options) {
        long const old = mg_server::set_socket_timeout_ms(timeout_ms);
        options.insert(options.end(), {"listening_ports", "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" +
                                                              std::to_string(tls_port) + "s",
                                       "ssl_certificate", mgtest::test_certificates().rsa, "enable_keep_alive", "yes"});
        server = std::make_unique<mgtest::Server>(mg_slow_callback, nullptr, options);
        mg_server::set_socket_timeout_ms(old);
    }
    int const port = mgtest::free_port();
    int const tls_port = mgtest::free_port();
    std::unique_ptr<mgtest::Server> server;
};

}  // namespace

TEST(MgSlowClientsTest, FiftySlowClientsLeaveOthersServed) {
    std::string const cert = mgtest::test_certificates().rsa;
    int const tls_port = mgtest::free_port();
    int const port = mgtest::free_port();
    mgtest::Server both(mg_slow_callback, nullptr,
                        {"listening_ports", "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" +
                                                std::to_string(tls_port) + "s",
                         "ssl_certificate", cert, "enable_keep_alive", "yes"});
    ASSERT_NE(both.ctx, nullptr);
    // Ten of each: a head that trickles in, a body that trickles in, an idle
    // keep-alive connection after one answer, a TLS connection that never
    // says hello, and one that stops in the middle of its hello.
    std::vector<int> slow;
    for (int i = 0; i < 10; ++i) {
        int const head = mgtest::connect_to(port);
        mgtest::send_all(head, "GET /slow HTTP/1.1\r\nX-Drip: ");
        int const body = mgtest::connect_to(port);
        mgtest::send_all(body, "POST /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123");
        int const idle = mgtest::connect_to(port);
        mgtest::send_all(idle, "GET /first HTTP/1.1\r\n\r\n");
        char buf[256];
        EXPECT_GT(recv(idle, buf, sizeof(buf), 0), 0);
        int const silent_tls = mgtest::connect_to(tls_port);
        int const half_hello = mgtest::connect_to(tls_port);
        mgtest::send_all(half_hello, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
        slow.insert(slow.end(), {head, body, idle, silent_tls, half_hello});
    }
    for (int s : slow) ASSERT_GE(s, 0);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) {
            mgtest::send_all(slow[i * 5], "x");
            mgtest::send_all(slow[i * 5 + 1], "5");
        }
        EXPECT_LT(mg_slow_timed_request(port), std::chrono::milliseconds(1000)) << "round " << round;
    }
    // A TLS client is served too (curl pays its own start, so the bound is looser).
    auto const tls = mgtest::run_args({"curl", "-sk", "--max-time", "10", "-w", " %{time_appconnect}",
                                       "https://127.0.0.1:" + std::to_string(tls_port) + "/tls"});
    EXPECT_EQ(tls.status, 0);
    EXPECT_EQ(tls.out.rfind("uri=/tls body=0", 0), 0u) << tls.out;
    for (int s : slow) close(s);
}

// A client that keeps sending one byte at a time is cut off at the request's
// deadline, not kept as long as each byte comes within a read time-out; on
// the TLS port the same holds for the handshake.
TEST(MgSlowClientsTest, DeadlineCoversTheWholeRequest) {
    MgSlowShortTimeout const rig(600, {"max_request_size", "1024"});
    ASSERT_NE(rig.server->ctx, nullptr);
    int const port = rig.port;
    int const tls_port = rig.tls_port;
    struct Case {
        char const* name;
        bool tls;
        std::string start;  // sent at once, then one byte each 100 ms
    } const cases[] = {
        {"head", false, "GET /drip HTTP/1.1\r\nX-A: "},
        {"small body", false, "POST /drip HTTP/1.1\r\nContent-Length: 500\r\n\r\n"},
        {"body larger than the buffer", false,
         "POST /drip HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 'b')},
        {"idle keep-alive, then a head", false, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX-A: "},
        {"TLS hello", true, std::string("\x16\x03\x01\x02\x00", 5)},
    };
    for (auto const& c : cases) {
        int const s = mgtest::connect_to(c.tls ? tls_port : port);
        ASSERT_GE(s, 0);
        auto const start = std::chrono::steady_clock::now();
        mgtest::send_all(s, c.start);
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
            mgtest::send_all(s, "x");
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                closed = recv(s, buf, sizeof(buf), 0) <= 0;  // an answer to /a may come first
            }
        }
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
        close(s);
    }
}

TEST(MgSlowClientsTest, OneAddressCannotHoldEveryConnectionOrWorker) {
    int const old = mg_server::set_max_connections_per_address(3);
    mgtest::Server server(mg_slow_callback, nullptr, {"num_threads", "2", "max_request_size", "1024"});
    mg_server::set_max_connections_per_address(old);
    ASSERT_NE(server.ctx, nullptr);
    // Three open connections from one address; the fourth is closed on arrival.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(loadtest::connect_from("127.0.0.2", server.port));
    for (int s : held) ASSERT_GE(s, 0);
    int const fourth = loadtest::connect_from("127.0.0.2", server.port);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(mg_slow_closed_within(fourth, 5000));
    close(fourth);
    for (int s : held) EXPECT_FALSE(mg_slow_closed_within(s, 0));
    EXPECT_LT(mg_slow_timed_request(server.port), std::chrono::milliseconds(1000));
    for (int s : held) close(s);
    // Two bodies larger than the buffer, trickling from one address: one
    // worker reads the first, the other worker is kept for other addresses.
    std::vector<int> bodies;
    for (int i = 0; i < 2; ++i) {
        int s = loadtest::connect_from("127.0.0.3", server.port);
        ASSERT_GE(s, 0);
        mgtest::send_all(s, "POST /big HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 'b'));
        bodies.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let a worker take what it may
    EXPECT_LT(mg_slow_timed_request(server.port), std::chrono::milliseconds(1000));
    for (int s : bodies) close(s);
}

// When the server holds as many connections as it may, a new one closes the
// connection that has waited longest for its request; one address may hold
// at most half of them.
TEST(MgSlowClientsTest, NewConnectionsCloseTheOldestIdleOne) {
    int const old = mg_server::set_max_connections(4);
    mgtest::Server server(mg_slow_callback, nullptr, {});
    mg_server::set_max_connections(old);
    ASSERT_NE(server.ctx, nullptr);
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(loadtest::connect_from(loadtest::address(i).c_str(), server.port));
        ASSERT_GE(idle.back(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // an order the server sees
    }
    EXPECT_LT(mg_slow_timed_request(server.port), std::chrono::milliseconds(1000));
    EXPECT_TRUE(mg_slow_closed_within(idle[0], 5000));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(mg_slow_closed_within(idle[i], 0)) << i;
    // A third connection from one address is closed on arrival.
    int const second = loadtest::connect_from(loadtest::address(1).c_str(), server.port);
    int const third = loadtest::connect_from(loadtest::address(1).c_str(), server.port);
    EXPECT_FALSE(mg_slow_closed_within(second, 200));
    EXPECT_TRUE(mg_slow_closed_within(third, 5000));
    for (int s : idle) close(s);
    close(second);
    close(third);
}

// Ten keep-alive clients that send their next request as soon as the last
// is answered do not keep every worker to themselves.
TEST(MgSlowClientsTest, BusyKeepAliveClientsLeaveOthersServed) {
    mgtest::Server server(mg_slow_callback, nullptr, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 10; ++i) {
        busy.emplace_back([&] {
            int const s = mgtest::connect_to(server.port);
            while (!stop && s >= 0) {
                mgtest::send_all(s, "GET /busy HTTP/1.1\r\n\r\n");
                char buf[256];
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 20000) <= 0 || recv(s, buf, sizeof(buf), 0) <= 0) break;
                answered++;
            }
            if (s >= 0) close(s);
        });
    }
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 100 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(answered, 100);
    for (int round = 0; round < 3; ++round) {
        EXPECT_LT(mg_slow_timed_request(server.port), std::chrono::milliseconds(1000)) << "round " << round;
    }
    stop = true;
    for (auto& t : busy) t.join();
}

// Random bytes on a plain and a TLS port end the connection at once (an
// invalid head, a failed handshake), long before the deadline.
TEST(MgSlowClientsTest, RandomBytesEndTheConnectionFast) {
    int const port = mgtest::free_port();
    int const tls_port = mgtest::free_port();
    mgtest::Server server(mg_slow_callback, nullptr,
                          {"listening_ports", "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" +
                                                  std::to_string(tls_port) + "s",
                           "ssl_certificate", mgtest::test_certificates().rsa});
    ASSERT_NE(server.ctx, nullptr);
    std::mt19937 bytes_from(77);
    for (int round = 0; round < 20; ++round) {
        std::string bytes(1 + bytes_from() % 4096, '\0');
        for (char& c : bytes) c = static_cast<char>(bytes_from());
        bool const tls = round % 2 == 1;
        int const s = mgtest::connect_to(tls ? tls_port : port);
        ASSERT_GE(s, 0);
        mgtest::send_all(s, bytes);
        auto const start = std::chrono::steady_clock::now();
        std::string const reply = mgtest::read_all(s, 10000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "round " << round;
        EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 4", 0) == 0 || tls) << reply.substr(0, 80);
        close(s);
    }
    EXPECT_LT(mg_slow_timed_request(port), std::chrono::milliseconds(1000));
}

// Clients from two addresses, as many from each as one address may keep
// busy, whose requests make a worker wait on them: a body larger than the
// request buffer that trickles or never comes, a large file they do not
// read. Another client is still answered within a second, each time.
TEST(MgSlowClientsTest, SeveralAddressesCannotHoldEveryWorker) {
    quarlo_test::ScratchDir root("mg_slow_root");
    std::ofstream(root.path("big.bin"), std::ios::binary) << std::string(6 << 20, 'f');
    mgtest::Server server(mg_slow_callback, nullptr, {"max_request_size", "1024"});
    mgtest::Server files(nullptr, nullptr, {"document_root", root.path("")});
    ASSERT_NE(server.ctx, nullptr);
    ASSERT_NE(files.ctx, nullptr);
    struct Case {
        char const* name;
        mgtest::Server const& target;
        std::string start;
        std::string drip;
        int rcvbuf;
    } const cases[] = {
        {"100-continue, body larger than the buffer, never sent", server,
         "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n", "", 0},
        {"100-continue, small body never sent", server,
         "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "", 0},
        {"body larger than the buffer at 1 byte/s", server,
         "POST /b HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(1100, 'b'), "b", 0},
        {"readers of a large file that do not read", files, "GET /big.bin HTTP/1.1\r\n\r\n", "", 4096},
    };
    for (auto const& c : cases) {
        loadtest::SlowClients slow(c.target.port, 2, 9, c.start, c.drip, c.rcvbuf);
        ASSERT_EQ(slow.count(), 18u) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int round = 0; round < 3; ++round) {
            if (&c.target == &server) {
                EXPECT_LT(mg_slow_timed_request(server.port), std::chrono::milliseconds(1000)) << c.name;
            } else {
                auto const start = std::chrono::steady_clock::now();
                std::string const reply = mgtest::exchange(files.port, "GET /missing HTTP/1.1\r\n\r\n", 5000);
                EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 404 Not Found") << c.name;
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << c.name;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

// A crowd of addresses served lately keeping the workers' queue full: a
// newcomer's request is taken next, not after the crowd's round (40
// addresses, each request a quarter second of one of two workers: a round of
// five seconds).
TEST(MgSlowClientsTest, ANewcomerIsServedBeforeACrowdsRound) {
    mgtest::Server server(mg_slow_callback, nullptr, {"num_threads", "2"});
    ASSERT_NE(server.ctx, nullptr);
    for (int a = 0; a < 40; ++a) mg_slow_timed_request(server.port, loadtest::address(a).c_str());
    loadtest::SlowClients crowd(server.port, 40, 2, "GET /slow HTTP/1.1\r\n\r\n", "", 0, 1000, 0, true);
    ASSERT_EQ(crowd.count(), 80u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Each from an address of its own: once served, an address takes its turn.
    for (char const* from : {"127.0.0.200", "127.0.0.201", "127.0.0.202"}) {
        EXPECT_LT(mg_slow_timed_request(server.port, from), std::chrono::milliseconds(1000)) << from;
    }
    EXPECT_GT(crowd.reconnects(), 0) << "the crowd's requests were not answered";
}

// The connection cap filled with whole requests waiting for the workers
// (none of which may be closed: each waits for the server, not its client):
// fresh clients, a burst over TLS and a plain one, wait for room instead of
// being refused, and the burst's connections do not close each other.
TEST(MgSlowClientsTest, FreshClientsWaitForRoomWhileTheCapHoldsWholeRequests) {
    int const port = mgtest::free_port();
    int const tls_port = mgtest::free_port();
    struct CapGuard {
        int before;
        ~CapGuard() { mg_server::set_max_connections(before); }
    } const cap_guard{mg_server::set_max_connections(24)};
    mgtest::Server server(mg_slow_callback, nullptr,
                          {"listening_ports",
                           "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(tls_port) + "s",
                           "ssl_certificate", mgtest::test_certificates().rsa, "enable_keep_alive", "yes",
                           "num_threads", "2"});
    ASSERT_NE(server.ctx, nullptr);
    // Each a quarter second of one of two workers: three seconds for all.
    loadtest::SlowClients queued(port, 6, 4, "GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_EQ(queued.count(), 24u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mgtest::ParallelRun const burst =
        mgtest::curl_parallel("https://127.0.0.1:" + std::to_string(tls_port) + "/fresh[1-10]", 10);
    EXPECT_EQ(burst.ok, 10) << burst.failures;
    EXPECT_LT(burst.worst, 10.0);
    EXPECT_LT(mg_slow_timed_request(port), std::chrono::milliseconds(10000));
}

// "Expect: 100-continue" is answered before the body is read, by the
// listening thread when the body fits the buffer, else by the worker's first
// read; the body then arrives whole.
TEST(MgSlowClientsTest, ContinueIsAnsweredBeforeTheBody) {
    mgtest::Server server(mg_slow_callback, nullptr, {"max_request_size", "1024"});
    ASSERT_NE(server.ctx, nullptr);
    for (size_t size : {10u, 5000u}) {
        int const s = mgtest::connect_to(server.port);
        ASSERT_GE(s, 0);
        mgtest::send_all(s, "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(size) +
                                "\r\n\r\n");
        std::string const interim = mg_slow_read_until(s, "\r\n\r\n");
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n") << size;
        mgtest::send_all(s, std::string(size, 'z'));
        std::string const reply = mgtest::read_all(s, 5000);
        EXPECT_NE(reply.find("uri=/e body=" + std::to_string(size)), std::string::npos) << size << ": " << reply;
        close(s);
    }
}

char const kMgSlowMemoryReadersStart[] = "GET /big HTTP/1.1\r\n\r\n";

struct MgFullServerAttack {
    bool tls;
    std::string start;
    std::string drip;
    int rcvbuf;
    bool reconnect = false;  // a connection closed is opened again
    int reconnect_ms = 0;    // that long after (0: at once)
};

struct MgFullServerCase {
    char const* name;
    int addresses;
    int cap;
    std::vector<MgFullServerAttack> attacks;  // each on its own share of the addresses
    int holders = 0;  // all together (0: a fifth more than the cap)
};

// The rows of MgFullServerTest: each way of holding the server's connections.
std::vector<MgFullServerCase> mg_full_server_cases() {
    std::string const short_head = [] {
        std::string head = "GET /held HTTP/1.1\r\nX-Fill: ";
        return head + std::string(16384 - 1 - head.size(), 'h');  // the default buffer, one byte short
    }();
    std::string pipelined;
    for (int i = 0; i < 200; ++i) pipelined += "GET /other HTTP/1.1\r\n\r\n";
    MgFullServerAttack const short_heads{false, short_head, "", 0};
    MgFullServerAttack const short_heads_drip{false, short_head.substr(0, 16000), "h", 0};
    MgFullServerAttack const bodies_never_end{
        false, "POST /held HTTP/1.1\r\nContent-Length: 16000\r\n\r\n" + std::string(15000, 'b'), "", 0};
    MgFullServerAttack const bodies_past_buffer{
        false, "POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'b'), "b", 0};
    // The largest reply a control server sends is a file (from its descriptor).
    MgFullServerAttack const big_readers{false, "GET /bigfile HTTP/1.1\r\n\r\n", "", 4096};
    MgFullServerAttack const pipelined_unread{false, pipelined, "", 4096};
    MgFullServerAttack const tls_silent{true, "", "", 0};
    MgFullServerAttack const tls_half{true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "", 0};
    MgFullServerAttack const viewers{false, kMgSlowUpgrade, "", 4096};
    // A handler's reply written from memory: the server holds what the
    // client has not taken, within its reply budgets.
    MgFullServerAttack const memory_readers{false, kMgSlowMemoryReadersStart, "", 4096};
    MgFullServerAttack const short_heads_flood{false, short_head, "", 0, true};
    MgFullServerAttack const bodies_flood{false, bodies_never_end.start, "", 0, true};
    MgFullServerAttack const memory_readers_again{false, memory_readers.start, "", 4096, true, 1000};
    return {
        {"heads one byte short of the buffer", 12, 40, {short_heads}},
        {"heads one byte short, then a byte a second", 12, 40, {short_heads_drip}},
        {"bodies that fill the buffer but never end", 12, 40, {bodies_never_end}},
        {"bodies past the buffer at 1 byte/s", 12, 40, {bodies_past_buffer}},
        {"readers of a 5 MB file that do not read", 12, 40, {big_readers}},
        {"pipelined requests never read", 12, 40, {pipelined_unread}},
        {"TLS connections that never say hello", 12, 40, {tls_silent}},
        {"TLS hellos stopped halfway", 12, 40, {tls_half}},
        {"WebSocket viewers that never read", 12, 40, {viewers}},
        {"a mix", 12, 40,
         {short_heads, short_heads_drip, bodies_past_buffer, big_readers, pipelined_unread, tls_silent, tls_half,
          viewers}},
        {"readers of a 5 MB file that do not read", 200, 160, {big_readers}},
        {"readers of a 5 MB reply written from memory that do not read", 12, 40, {memory_readers}},
        {"readers of a 5 MB reply written from memory that do not read", 200, 160, {memory_readers}},
        {"a mix", 200, 160,
         {short_heads, short_heads_drip, bodies_past_buffer, big_readers, pipelined_unread, tls_silent, tls_half,
          viewers}},
        // Room for a hundred fresh clients at once from one address (half the cap).
        {"heads one byte short, reconnecting at once", 12, 240, {short_heads_flood}},
        {"bodies that never end, reconnecting at once", 12, 240, {bodies_flood}},
        // One each, far below the cap: it is the reply budgets they fill.
        {"readers of a 5 MB reply written from memory that do not read, asking again a second after each cut", 200,
         480, {memory_readers_again}, 200},
    };
}

class MgFullServerTest : public ::testing::TestWithParam<size_t> {};

// The server's connection cap filled, each way of holding a connection in
// turn, from 12 addresses (48 holders for a cap of 40) and from 200 (about
// 200 for a cap of 160). Fresh clients then ask, plain and over TLS (20 at a
// time, whose requests are not decrypted yet when the next ones arrive),
// from a new address and from an attacking one: small requests, a
// 32,700-byte upload past the request buffer and the 5 MB reply. Each is
// answered whole within 2 s (3 s over TLS, the 5 MB reply within its own
// bound) and none is reset: room is made by closing the
// holders, never a fresh client, however many bytes a holder has sent, and
// no worker waits on a holder. WebSocket viewers leave the server's count
// once taken over; their rows show that viewers that never read hold no
// worker and that a fresh viewer still gets the broadcast. Readers of a
// 5 MB reply written from memory fill the server's reply budgets (made
// small here): the replies that made least progress are cut for the fresh
// clients'. Holders that reconnect the instant they are closed (300 for a
// cap of 240) must not push out fresh clients from another address: a
// thousand HTTPS requests, a hundred at a time, are all answered; nor must
// readers of the 5 MB reply that ask again a second after each cut, one
// from each of 200 addresses, keep fresh clients waiting behind the
// workers they hold while room is made.
TEST_P(MgFullServerTest, ClosesHoldersNeverFreshClients) {
    MgFullServerCase const c = mg_full_server_cases()[GetParam()];
    int const port = mgtest::free_port();
    int const tls_port = mgtest::free_port();
    std::string const listen =
        "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(tls_port) + "s";
    // Reply budgets that a dozen 5 MB replies fill (64 MiB in all), so that
    // the replies written from memory need room made for fresh clients'.
    MgSlowReplyBudgets const budgets(16 << 20, 48 << 20);
    // The viewers' broadcast: a small frame every 50 ms, as a live preview sends.
    WebSocketServer ws;
    mg_slow_ws = &ws;
    std::atomic<bool> stop{false};
    std::thread broadcaster([&] {
        std::string const frame(4096, 'v');
        while (!stop) {
            ws.SendAll(WebSocketOpCode::kBinary, frame.data(), static_cast<int64_t>(frame.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::string const name = std::string(c.name) + " from " + std::to_string(c.addresses) + " addresses";
    struct CapGuard {
        int before;
        ~CapGuard() { mg_server::set_max_connections(before); }
    } const cap_guard{mg_server::set_max_connections(c.cap)};
    mgtest::Server server(mg_slow_callback, nullptr, {"listening_ports", listen, "ssl_certificate",
                                                      mgtest::test_certificates().rsa, "enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr) << name;
    // A fifth more holders than the cap, shared out over the attacks and
    // their addresses.
    int const kinds = static_cast<int>(c.attacks.size());
    int const addresses_each = std::max(1, c.addresses / kinds);
    int const offered_each = ((c.holders > 0 ? c.holders : c.cap + c.cap / 4) + kinds - 1) / kinds;
    int const per_address = (offered_each + addresses_each - 1) / addresses_each;
    std::vector<std::unique_ptr<loadtest::SlowClients>> holders;
    size_t held = 0;
    for (int k = 0; k < kinds; ++k) {
        MgFullServerAttack const& a = c.attacks[k];
        holders.push_back(std::make_unique<loadtest::SlowClients>(a.tls ? tls_port : port, addresses_each,
                                                                  per_address, a.start, a.drip, a.rcvbuf, 1000,
                                                                  k * addresses_each, a.reconnect, a.reconnect_ms));
        held += holders.back()->count();
    }
    EXPECT_GE(held, static_cast<size_t>(c.holders > 0 ? c.holders : c.cap)) << name;
    bool const flood = std::any_of(c.attacks.begin(), c.attacks.end(), [](MgFullServerAttack const& a) { return a.reconnect; });
    // The attack is held: the handlers its requests started have run (a
    // flood is past its first second, when nothing of it has stalled
    // yet; the replies of 5 MB written from memory are written or cut,
    // which takes a sanitizer build on loaded cores seconds for 200).
    bool const written = std::any_of(c.attacks.begin(), c.attacks.end(),
                                     [&](MgFullServerAttack const& a) { return a.start == kMgSlowMemoryReadersStart; });
    std::this_thread::sleep_for(std::chrono::milliseconds(c.addresses > 12 || flood ? 1500 : 300));
    if (written && flood) {
        // Holders that ask again after each cut never let the writing
        // stop: the attack is in full swing once as many have asked again
        // as there are holders (every reply of the first round cut).
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto asked_again = [&] {
            long n = 0;
            for (auto const& h : holders) n += h->reconnects();
            return n;
        };
        while (asked_again() < static_cast<long>(held) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (written) {
        mg_slow_await_big_written(std::chrono::seconds(30));
    }
    std::string const tls_url = "https://127.0.0.1:" + std::to_string(tls_port);
    // A hundred HTTPS clients at a time, a thousand requests in all.
    mgtest::ParallelRun const bulk_tls =
        flood ? mgtest::curl_parallel(tls_url + "/bulk[1-1000]", 100) : mgtest::ParallelRun{};
    mgtest::ParallelRun const fresh_tls = mgtest::curl_parallel(tls_url + "/fresh[1-40]", 20);
    // A flooding address's own fresh clients compete with its flood for
    // the places its stalled connections free, and an address whose
    // replies are never read has its large replies cut unless its
    // client reads at once: only other addresses' clients are asked of
    // a flood row.
    mgtest::ParallelRun const attacker_tls =
        flood ? mgtest::ParallelRun{} : mgtest::curl_parallel(tls_url + "/fresh[1-5]", 5, {"--interface", "127.0.0.2"});
    mgtest::ParallelRun const big_tls = mgtest::curl_parallel(tls_url + "/big", 1);
    mgtest::ParallelRun const attacker_big_tls =
        flood ? mgtest::ParallelRun{} : mgtest::curl_parallel(tls_url + "/big", 1, {"--interface", "127.0.0.2"});
    long long worst_plain = 0;
    long long worst_big = 0;
    std::vector<char const*> const fresh_from =
        flood ? std::vector<char const*>{"127.0.0.1"} : std::vector<char const*>{"127.0.0.1", "127.0.0.2"};
    for (char const* from : fresh_from) {
        auto const small = mg_slow_timed_request(port, from);
        auto const upload = mg_slow_timed_upload(port, from, 32700);
        auto const big = mg_slow_timed_big(port, from);
        worst_plain = std::max({worst_plain, static_cast<long long>(small.count()),
                                static_cast<long long>(upload.count())});
        worst_big = std::max(worst_big, static_cast<long long>(big.count()));
        EXPECT_LT(small, std::chrono::milliseconds(2000)) << name << " from " << from;
        EXPECT_LT(upload, std::chrono::milliseconds(2000)) << name << " upload from " << from;
        EXPECT_LT(big, kMgSlowBigReplyBound) << name << " 5 MB reply from " << from;
    }
    auto const viewer = mg_slow_timed_viewer(port, "127.0.0.1");
    printf("%s (%zu held): HTTPS 40 at 20 %d answered, worst %.2f s; HTTPS from an attacker %d of 5, worst %.2f s; "
           "HTTPS 5 MB %d+%d of 2, worst %.2f s; plain small and upload worst %lld ms; plain 5 MB worst %lld ms; "
           "a fresh viewer's first frame %lld ms%s\n",
           name.c_str(), held, fresh_tls.answered, fresh_tls.worst, attacker_tls.ok, attacker_tls.worst, big_tls.ok,
           attacker_big_tls.ok, std::max(big_tls.worst, attacker_big_tls.worst), worst_plain, worst_big,
           static_cast<long long>(viewer.count()), flood ? " (none asked from an attacker)" : "");
    EXPECT_EQ(fresh_tls.ok, 40) << name << "\n" << fresh_tls.failures;
    EXPECT_LT(fresh_tls.worst, kMgSlowFreshTlsBound) << name;
    if (!flood) {
        EXPECT_EQ(attacker_tls.ok, 5) << name << "\n" << attacker_tls.failures;
        EXPECT_LT(attacker_tls.worst, kMgSlowFreshTlsBound) << name;
    }
    for (mgtest::ParallelRun const* big : {&big_tls, &attacker_big_tls}) {
        if (flood && big == &attacker_big_tls) continue;
        EXPECT_EQ(big->ok, 1) << name << "\n" << big->failures;
        EXPECT_EQ(big->status, 0) << name << ": a 5 MB reply over HTTPS was cut";
        EXPECT_LT(big->worst, std::chrono::duration<double>(kMgSlowBigReplyBound).count()) << name;
    }
    EXPECT_LT(viewer, std::chrono::milliseconds(2000)) << name;
    if (flood) {
        long reconnects = 0;
        for (auto const& h : holders) reconnects += h->reconnects();
        printf("%s: %ld reconnects; HTTPS 1000 at 100 %d answered, worst %.2f s, median %.2f s\n", name.c_str(),
               reconnects, bulk_tls.ok, bulk_tls.worst, bulk_tls.median);
        // Every one: under AddressSanitizer on a loaded machine 11 to 75
        // were reset while a flood could still close a fresh client.
        EXPECT_EQ(bulk_tls.ok, 1000) << name << "\n" << bulk_tls.failures;
    }
    stop = true;
    broadcaster.join();
    mg_slow_ws = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rows, MgFullServerTest, ::testing::Range(size_t{0}, mg_full_server_cases().size()),
                         [](::testing::TestParamInfo<size_t> const& info) {
                             std::string name;
                             MgFullServerCase const c = mg_full_server_cases()[info.param];
                             for (char ch : std::string(c.name)) name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + std::to_string(c.addresses);
                         });

// Reply budgets smaller than one reply, full of replies that clients never
// read and that have not stalled long enough to be cut: a client that reads
// still gets the whole 5 MB, plain and over TLS, and a small request is
// answered at once.
TEST(MgSlowClientsTest, ReadersGetWholeRepliesPastBudgetsFullOfNonReaders) {
    MgSlowReplyBudgets const budgets(1 << 20, 1 << 20);
    MgSlowShortTimeout const rig(10000, {});
    ASSERT_NE(rig.server->ctx, nullptr);
    std::vector<int> never;
    for (int i = 0; i < 6; ++i) {
        int const s = loadtest::connect_from(("127.0.0." + std::to_string(10 + i)).c_str(), rig.port, 4096);
        ASSERT_GE(s, 0);
        mgtest::send_all(s, "GET /big HTTP/1.1\r\n\r\n");
        never.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mgtest::ParallelRun const tls = mgtest::curl_parallel(
        "https://127.0.0.1:" + std::to_string(rig.tls_port) + "/big", 1, {"--interface", "127.0.0.2"});
    EXPECT_LT(mg_slow_timed_big(rig.port, "127.0.0.3"), kMgSlowBigReplyBound);
    EXPECT_EQ(tls.ok, 1) << tls.failures;
    EXPECT_EQ(tls.status, 0) << "a 5 MB reply over HTTPS was cut";
    EXPECT_LT(mg_slow_timed_request(rig.port), std::chrono::milliseconds(2000));
    for (int s : never) close(s);
}

// Replies that the client does not take at once go partly to files, one
// after another, shorter and longer: each comes byte for byte.
TEST(MgSlowClientsTest, RepliesHeldInFilesComeWhole) {
    MgSlowReplyBudgets const budgets(256 << 10, 1 << 30);
    mgtest::Server server(mg_slow_callback, nullptr, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    for (size_t size : {6000000u, 3000000u, 7000000u, 6500000u}) {
        int const s = loadtest::connect_from("127.0.0.1", server.port, 4096);
        ASSERT_GE(s, 0);
        mgtest::send_all(s, "GET /pattern/" + std::to_string(size) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        // Not taken until the handler has written it all (to memory and file).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string const reply = mgtest::read_all(s, 20000);
        close(s);
        size_t const head = reply.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << size;
        EXPECT_TRUE(reply.compare(head + 4, std::string::npos, mg_slow_pattern(size, size)) == 0)
            << size << ": " << reply.size() - head - 4 << " bytes of body";
    }
}

// A reply partly held in a file is handed to its client's socket and the
// connection ends before the client has read its end; another reply then
// goes to a file: the first client still reads its own bytes. (A socket
// sending from a file holds the file's pages, not a copy, until its client
// has read them: a file reused for the next reply rewrote them.)
TEST(MgSlowClientsTest, AReplyTakenByItsSocketKeepsItsBytesWhileOthersSpill) {
    MgSlowReplyBudgets const budgets(256 << 10, 1 << 30);  // what a socket does not take goes to a file
    mgtest::Server server(mg_slow_callback, nullptr, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    size_t const size = 6000000;
    int const first = loadtest::connect_from("127.0.0.1", server.port, 4096);
    ASSERT_GE(first, 0);
    mgtest::send_all(first, "GET /pattern/" + std::to_string(size) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the handler has written it all
    // All but its last 2,000 bytes, which the socket then holds with the end.
    std::string got;
    std::vector<char> buf(1 << 16);
    size_t head = std::string::npos;
    while (head == std::string::npos || got.size() < head + 4 + size - 2000) {
        pollfd p{first, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0) << got.size();
        size_t const want = head == std::string::npos ? buf.size() : std::min(buf.size(), head + 4 + size - 2000 - got.size());
        ssize_t const n = recv(first, buf.data(), want, 0);
        ASSERT_GT(n, 0) << got.size();
        got.append(buf.data(), static_cast<size_t>(n));
        if (head == std::string::npos) head = got.find("\r\n\r\n");
    }
    pollfd ended{first, POLLRDHUP, 0};
    ASSERT_GT(poll(&ended, 1, 5000), 0) << "the server did not end the connection";
    // Another reply, not taken either, goes to the file the first one used.
    int const second = loadtest::connect_from("127.0.0.2", server.port, 4096);
    ASSERT_GE(second, 0);
    mgtest::send_all(second, "GET /pattern/7000000 HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    got += mgtest::read_all(first, 5000);
    close(first);
    close(second);
    ASSERT_EQ(got.size(), head + 4 + size);
    std::string const expected = mg_slow_pattern(size, size);
    size_t const differ = std::mismatch(expected.begin(), expected.end(), got.begin() + static_cast<long>(head) + 4).first -
                          expected.begin();
    EXPECT_EQ(differ, size) << "the body differs from byte " << differ;
}

// Reads the 5 MB reply of "/big" from `s`, stopping for `pause_ms` once it
// has `pause_after` bytes (a loaded machine not running the client): true
// when the whole body came.
bool mg_slow_read_big_pausing(int s, size_t pause_after, int pause_ms) {
    std::string got;
    std::vector<char> buf(1 << 16);
    pollfd p{s, POLLIN, 0};
    bool paused = false;
    size_t body = std::string::npos;
    while (poll(&p, 1, 20000) > 0) {
        ssize_t const n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        if (body == std::string::npos) body = got.find("\r\n\r\n");
        if (body != std::string::npos && got.size() - body - 4 >= (size_t{5} << 20)) return true;
        if (!paused && got.size() >= pause_after) {
            paused = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
    return false;
}

// A client that has taken whole replies is a reader, also on an address
// whose replies are cut again and again for not being read (its neighbours
// behind one address): when the reply budgets are full, room is made for
// its next reply, which waits for it to pause a moment (up to the second
// any reply may pause), rather than being cut at once as a non-reader's.
TEST(MgSlowClientsTest, AReaderOnAnAddressThatReadsNothingKeepsItsReply) {
    MgSlowReplyBudgets const budgets(1 << 20, 1 << 20);
    MgSlowShortTimeout const rig(10000, {});
    ASSERT_NE(rig.server->ctx, nullptr);
    int const reader = loadtest::connect_from("127.0.0.20", rig.port, 65536);
    ASSERT_GE(reader, 0);
    mgtest::send_all(reader, "GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(mg_slow_read_big_pausing(reader, 0, 0));
    // Another address's replies, never read, fill the budgets.
    std::vector<int> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(loadtest::connect_from("127.0.0.30", rig.port, 4096));
        mgtest::send_all(holders.back(), "GET /big HTTP/1.1\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The reader's neighbours read nothing: their replies are cut (a cut
    // resets the connection, which a client sees without reading).
    std::vector<int> never;
    for (int i = 0; i < 6; ++i) {
        never.push_back(loadtest::connect_from("127.0.0.20", rig.port, 4096));
        mgtest::send_all(never.back(), "GET /big HTTP/1.1\r\n\r\n");
    }
    auto cut_count = [&never] {
        int cut = 0;
        for (int s : never) {
            tcp_info info{};
            socklen_t size = sizeof(info);
            if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) ++cut;
        }
        return cut;
    };
    // Within the 10 s socket time-out, so that the cuts are the budgets'
    // (5 s saw three of the four under ThreadSanitizer on a loaded machine).
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    while (cut_count() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(cut_count(), 4) << "replies never read were not cut";
    mgtest::send_all(reader, "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(mg_slow_read_big_pausing(reader, 1500000, 300)) << "the reader's reply was cut";
    for (int s : never) close(s);
    for (int s : holders) close(s);
    close(reader);
}

// A flood of holders that reconnect the instant they are closed turns its
// places over as soon as they stall: a fresh client that pauses for over a
// second (a slow machine in the middle of its handshake or request) would
// then be the oldest stalled connection there is. Its place is kept: the
// flood's own connections are closed first, however young. (Before, each
// of these clients was closed; a thousand HTTPS requests beside a flood
// under AddressSanitizer lost 11 to 75.)
TEST(MgSlowClientsTest, FloodNeverClosesAFreshClientThatPauses) {
    struct CapGuard {
        int before = mg_server::set_max_connections(16);
        ~CapGuard() { mg_server::set_max_connections(before); }
    } const cap_guard;
    mgtest::Server server(mg_slow_callback, nullptr, {});
    ASSERT_NE(server.ctx, nullptr);
    std::string const short_head = [] {
        std::string head = "GET /held HTTP/1.1\r\nX-Fill: ";
        return head + std::string(16384 - 1 - head.size(), 'h');
    }();
    // Twenty-four holders from three addresses for sixteen places.
    loadtest::SlowClients const flood(server.port, 3, 8, short_head, "", 0, 1000, 0, true);
    ASSERT_EQ(flood.count(), 24u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the flood is under way
    std::vector<std::string> replies(4);
    std::vector<std::thread> fresh;
    for (size_t i = 0; i < replies.size(); ++i) {
        fresh.emplace_back([&, i] {
            int const s = loadtest::connect_from("127.0.0.1", server.port);
            if (s < 0) return;
            mgtest::send_all(s, "GET /paused HTTP/1.1\r\nConnection: close\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            mgtest::send_all(s, "\r\n");
            replies[i] = mgtest::read_all(s, 5000);
            close(s);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : fresh) t.join();
    EXPECT_GT(flood.reconnects(), 24) << "the flood did not reconnect";
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_NE(replies[i].find("uri=/paused body=0"), std::string::npos) << i << ": " << replies[i];
    }
}

// At the cap, a client whose keep-alive connection was just answered keeps
// it (its next request is on its way), while connections that trickle a
// byte now and then are closed first: past their first seconds a trickle
// makes no connection young.
TEST(MgSlowClientsTest, KeepAliveClientJustAnsweredOutlastsTricklingHolders) {
    struct CapGuard {
        int before = mg_server::set_max_connections(4);
        ~CapGuard() { mg_server::set_max_connections(before); }
    } const cap_guard;
    mgtest::Server server(mg_slow_callback, nullptr, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    // Three holders from three addresses, a header byte every 100 ms each.
    loadtest::SlowClients const trickle(server.port, 3, 1, "GET /held HTTP/1.1\r\nX-Drip: ", "x", 0, 100);
    ASSERT_EQ(trickle.count(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past their first seconds
    int const keep = loadtest::connect_from(loadtest::address(3).c_str(), server.port);
    ASSERT_GE(keep, 0);
    for (char const* uri : {"/first", "/second"}) {
        mgtest::send_all(keep, std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
        std::string const reply = mg_slow_read_until(keep, std::string("uri=") + uri + " body=0");
        EXPECT_NE(reply.find(std::string("uri=") + uri + " body=0"), std::string::npos) << uri << ": " << reply;
        // The server is full: a fresh client closes a holder, not the connection just answered.
        if (strcmp(uri, "/first") == 0) {
            EXPECT_LT(mg_slow_timed_request(server.port), std::chrono::milliseconds(1000));
        }
    }
    close(keep);
}

// Requests on a keep-alive connection, each sent once the last is
// answered, are answered at once: a reply's last small piece does not wait
// for the client's delayed acknowledgement of the one before (40 ms at
// least, on every request but the first).
TEST(MgSlowClientsTest, KeepAliveRequestsAreAnsweredAtOnce) {
    mgtest::Server server(mg_slow_callback, nullptr, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    int const s = mgtest::connect_to(server.port);
    ASSERT_GE(s, 0);
    std::vector<long long> took;
    for (int i = 0; i < 21; ++i) {
        auto const start = std::chrono::steady_clock::now();
        mgtest::send_all(s, "GET /k HTTP/1.1\r\n\r\n");
        std::string const reply = mg_slow_read_until(s, "uri=/k body=0");
        ASSERT_NE(reply.find("uri=/k body=0"), std::string::npos) << i << ": " << reply;
        took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                           .count());
    }
    close(s);
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 30000) << "median µs";
}

// When the buffers of bodies larger than the request buffer hold all the
// server lets them, bodies that have stalled are cut to make room for a
// fresh upload, which then comes in without a worker waiting on it, while
// the one worker that may wait on a client waits on a body past every bound.
TEST(MgSlowClientsTest, StalledBodiesMakeRoomForAFreshUpload) {
    struct SpoolGuard {
        int64_t before = mg_server::set_request_spool_budget(256 << 10);
        ~SpoolGuard() { mg_server::set_request_spool_budget(before); }
    } const spool_guard;
    mgtest::Server server(mg_slow_callback, nullptr, {"num_threads", "2"});
    ASSERT_NE(server.ctx, nullptr);
    // Two bodies stopped halfway hold 224 KiB of the 256; one past every
    // bound trickles a byte a second to the worker allowed to wait.
    loadtest::SlowClients const stopped(server.port, 2, 1,
                                        "POST /s HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 's'));
    loadtest::SlowClients const past(server.port, 1, 1,
                                     "POST /p HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(20000, 'p'), "p",
                                     0, 1000, 2);
    ASSERT_EQ(stopped.count() + past.count(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the stopped bodies count as stalled
    for (int round = 0; round < 2; ++round) {
        EXPECT_LT(mg_slow_timed_upload(server.port, "127.0.0.1", 60000), std::chrono::milliseconds(2000))
            << "round " << round;
    }
}

// Uploads past every bound of the request buffers (5 MB bodies, past the
// 1 MiB a buffer may grow to) come in through the listening thread into
// files, with no worker waiting on them: twelve trickling from four
// addresses hold no worker, and fresh 3 MB uploads, plain from a new and
// from an attacking address and over HTTPS, arrive whole and in order
// within the bound of large transfers, and a small request within 2 s.
// When the files hold all the server lets them, stalled bodies are cut for
// the fresh upload.
TEST(MgSlowClientsTest, LargeUploadsComeInWithoutAWorker) {
    struct FileBudget {
        explicit FileBudget(int64_t bytes) : before(mg_server::set_request_file_budget(bytes)) {}
        ~FileBudget() { mg_server::set_request_file_budget(before); }
        int64_t const before;
    };
    struct Row {
        char const* name;
        int64_t file_budget;
        int addresses;
        int per_address;
        char const* drip;
    } const rows[] = {
        {"5 MB bodies at 1 byte/s", int64_t{1} << 30, 4, 3, "h"},
        {"the files' budget full of stalled 5 MB bodies", int64_t{12} << 20, 2, 1, ""},
    };
    std::string const upload = mg_slow_pattern(3000000);
    std::string const expected = "uri=/sum body=3000000 sum=" + std::to_string(mg_slow_sum(upload));
    quarlo_test::ScratchDir dir("mg_slow_upload");
    std::ofstream(dir.path("up.bin"), std::ios::binary) << upload;
    for (Row const& row : rows) {
        FileBudget const budget(row.file_budget);
        int const port = mgtest::free_port();
        int const tls_port = mgtest::free_port();
        mgtest::Server server(mg_slow_callback, nullptr,
                              {"listening_ports",
                               "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(tls_port) + "s",
                               "ssl_certificate", mgtest::test_certificates().rsa, "num_threads", "2"});
        ASSERT_NE(server.ctx, nullptr) << row.name;
        loadtest::SlowClients const holders(
            port, row.addresses, row.per_address,
            "POST /slow HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + std::string(200000, 'h'), row.drip, 0, 1000, 2);
        ASSERT_EQ(holders.count(), static_cast<size_t>(row.addresses * row.per_address)) << row.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past a second: stalled
        for (char const* from : {"127.0.0.1", "127.0.0.2"}) {
            MgSlowAnswer const a =
                mg_slow_fetch(port, from, "POST /sum HTTP/1.1\r\nConnection: close\r\nContent-Length: 3000000\r\n\r\n" +
                                              upload);
            EXPECT_NE(a.reply.find(expected), std::string::npos) << row.name << " from " << from << ": "
                                                                 << a.reply.substr(0, 200);
            // 3 MB through the server costs as a large reply does under a
            // sanitizer (2.2 s once under ThreadSanitizer on a loaded
            // machine); an upload queued behind a worker waits 15 s.
            EXPECT_LT(a.took, kMgSlowBigReplyBound) << row.name << " from " << from;
            EXPECT_LT(mg_slow_timed_request(port, from), std::chrono::milliseconds(2000)) << row.name << " from " << from;
        }
        auto const start = std::chrono::steady_clock::now();
        mgtest::Run const tls = mgtest::run_args({"curl", "-sSk", "--max-time", "20", "--data-binary",
                                                  "@" + dir.path("up.bin"),
                                                  "https://127.0.0.1:" + std::to_string(tls_port) + "/sum"});
        auto const took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(tls.out.find(expected), std::string::npos) << row.name << ": " << tls.out.substr(0, 300);
        // A curl started for it, and 3 MB through TLS: on two loaded cores
        // under a sanitizer that took 2.9 s, so it is held to the bound of
        // the large replies.
        EXPECT_LT(took, kMgSlowBigReplyBound) << row.name << " over HTTPS";
    }
}

// Twelve addresses, twenty connections each, whose requests would make a
// worker wait on them: bodies past the request buffer at one byte a second
// (spooled without a worker), and readers of a 5 MB reply that do not read
// (sent by the listening thread, not a worker). Fresh clients, plain and
// HTTPS, from a new address and from an attacking one, with a small
// request, with an upload past the buffer (an ordinary 32,700-byte body on a
// 32 KB buffer) and for the 5 MB reply (from a file for a non-reading
// address), are answered whole within 2 s.
TEST(MgSlowClientsTest, FreshRequestsAndUploadsAnsweredWhileSlowClientsWait) {
    int const port = mgtest::free_port();
    int const tls_port = mgtest::free_port();
    std::string const listen = "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(tls_port) + "s";
    loadtest::SlowWay const cases[] = {
        {"bodies past the buffer at 1 byte/s",
         "POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(33000, 'b'), "b", 0},
        {"readers of a 5 MB reply that do not read", "GET /big HTTP/1.1\r\n\r\n", "", 4096},
    };
    for (loadtest::SlowWay const& c : cases) {
        mgtest::Server server(mg_slow_callback, nullptr, {"listening_ports", listen, "ssl_certificate",
                                                          mgtest::test_certificates().rsa, "max_request_size", "32768"});
        ASSERT_NE(server.ctx, nullptr) << c.name;
        loadtest::SlowClients slow(port, 12, 20, c.start, c.drip, c.rcvbuf);
        ASSERT_EQ(slow.count(), 240u) << c.name;
        // The attack is held: the workers have taken what they may, and the
        // readers have stopped taking their replies.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::vector<long long> waits;  // small requests and uploads
        std::vector<long long> big_waits;
        for (int round = 0; round < 3; ++round) {
            for (char const* from : {"127.0.0.1", "127.0.0.2"}) {
                auto const small = mg_slow_timed_request(port, from);
                auto const upload = mg_slow_timed_upload(port, from, 32700);
                // An address whose replies were cut again and again for not
                // being read may have a large reply written from memory cut
                // when the reply budgets are full (it has shown no sign of
                // reading); how soon it is so marked depends on the machine's
                // load. Its reply from a file is never cut that way.
                bool const marked_maybe = c.rcvbuf > 0 && std::string(from) != "127.0.0.1";
                auto const big = mg_slow_timed_big(port, from, marked_maybe ? "/bigfile" : "/big");
                waits.insert(waits.end(), {small.count(), upload.count()});
                big_waits.push_back(big.count());
                EXPECT_LT(small, std::chrono::milliseconds(2000)) << c.name << " from " << from;
                EXPECT_LT(upload, std::chrono::milliseconds(2000)) << c.name << " upload from " << from;
                EXPECT_LT(big, kMgSlowBigReplyBound) << c.name << " 5 MB reply from " << from;
            }
        }
        mgtest::ParallelRun const tls =
            mgtest::curl_parallel("https://127.0.0.1:" + std::to_string(tls_port) + "/fresh[1-5]", 5);
        mgtest::ParallelRun const tls_big =
            mgtest::curl_parallel("https://127.0.0.1:" + std::to_string(tls_port) + "/big?[1-3]", 3);
        std::sort(waits.begin(), waits.end());
        std::sort(big_waits.begin(), big_waits.end());
        printf("%s: plain requests and uploads worst %lld ms, median %lld ms; 5 MB replies worst %lld ms, median "
               "%lld ms; HTTPS %d of 5, worst %.2f s; HTTPS 5 MB replies %d of 3, worst %.2f s, median %.2f s\n",
               c.name, waits.back(), waits[waits.size() / 2], big_waits.back(), big_waits[big_waits.size() / 2],
               tls.ok, tls.worst, tls_big.ok, tls_big.worst, tls_big.median);
        EXPECT_EQ(tls.ok, 5) << c.name << "\n" << tls.failures;
        EXPECT_LT(tls.worst, 2.0) << c.name;
        EXPECT_EQ(tls_big.ok, 3) << c.name << "\n" << tls_big.failures;
        EXPECT_EQ(tls_big.status, 0) << c.name << ": a 5 MB reply over HTTPS was cut";
        EXPECT_LT(tls_big.worst, std::chrono::duration<double>(kMgSlowBigReplyBound).count()) << c.name;
    }
}

// The listening thread sends what a client did not take while its handler
// ran: a client that reads late gets the whole 5 MB reply and then the answer
// to the request it pipelined behind it, plain and over TLS (one connection
// for both); a client that never reads has its reply cut once it has taken
// nothing for the socket time-out.
TEST(MgSlowClientsTest, ListenerSendsWhatTheClientTakesLateAndCutsWhatItNeverTakes) {
    // A time-out that a reading client's pauses stay well within on a loaded
    // two-core machine under ThreadSanitizer (800 ms did not).
    MgSlowShortTimeout const rig(2500, {});
    ASSERT_NE(rig.server->ctx, nullptr);
    int const port = rig.port;
    int const tls_port = rig.tls_port;

    int const late = loadtest::connect_from("127.0.0.2", port, 4096);
    ASSERT_GE(late, 0);
    mgtest::send_all(late, "GET /big HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the handler is done by now
    std::string const both = mgtest::read_all(late, 5000);
    close(late);
    size_t const body = both.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    ASSERT_GE(both.size(), body + 4 + (size_t{5} << 20)) << both.substr(0, 100);
    EXPECT_EQ(both.find_first_not_of('B', body + 4), body + 4 + (size_t{5} << 20));
    std::string const second = both.substr(body + 4 + (size_t{5} << 20));
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second.substr(0, 100);
    EXPECT_NE(second.find("uri=/other body=0"), std::string::npos) << second.substr(0, 100);

    auto const tls = mgtest::run_args({"curl", "-sk", "--max-time", "20", "-o", "/dev/null", "-o", "/dev/null", "-w",
                                       "%{http_code} %{size_download} %{num_connects}\\n",
                                       "https://127.0.0.1:" + std::to_string(tls_port) + "/big",
                                       "https://127.0.0.1:" + std::to_string(tls_port) + "/other"});
    EXPECT_EQ(tls.status, 0) << tls.out;
    EXPECT_EQ(tls.out, "200 5242880 1\n200 17 0\n");

    int const never = loadtest::connect_from("127.0.0.3", port, 4096);
    ASSERT_GE(never, 0);
    mgtest::send_all(never, "GET /big HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // well past the time-out
    std::string const cut = mgtest::read_all(never, 3000);
    close(never);
    EXPECT_GT(cut.size(), 0u);
    EXPECT_LT(cut.size(), size_t{5} << 20);
    EXPECT_LT(mg_slow_timed_request(port), std::chrono::milliseconds(1000));
}
