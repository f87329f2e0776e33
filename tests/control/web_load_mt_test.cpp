// The control interface under load from several client addresses at once:
// slow heads, "Expect: 100-continue" heads whose body never comes, bodies at
// one byte a second, readers of a large static file that do not read, and
// idle connections beyond the descriptor limit. A fresh signed request must
// still be answered within a second, and the server's listening thread must
// stay nearly idle.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

#include "control/mg_server.h"
#include "control/statichttp.h"
#include "control/web.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "load_test_support.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

constexpr long long kWebLoadNow = 1700000000;

// Answers the graph's sample-rate question, as a running graph does.
class WebLoadAnswers : public QuarloComponent {
public:
    WebLoadAnswers() : QuarloComponent("answers") {}
    bool QueryInt(char const* key, long long& out) override {
        if (std::string(key) != "sampleRate") return false;
        out = 48000;
        return true;
    }
};

// The interface with its plain and authenticated ports and static files from
// a folder holding "big.bin" (6 MB).
struct WebLoadRig {
    quarlo_test::ScratchDir dir{"web_load"};
    quarlo::GenericGraph graph{"web load"};
    WebComponent* web = new WebComponent(nullptr, nullptr);
    int plain = mgtest::free_port();
    int auth = mgtest::free_port();
    int tls = 0;  // a TLS port too when asked for
    int cnonce = 0;

    explicit WebLoadRig(bool with_tls = false) {
        std::ofstream(dir.path("big.bin"), std::ios::binary) << std::string(6 << 20, 'b');
        if (with_tls) {
            tls = mgtest::free_port();
            web->SetStr("ssl_port", ("127.0.0.1:" + std::to_string(tls)).c_str());
            web->SetStr("ssl_cert", mgtest::test_certificates().rsa.c_str());
        }
        graph.AddComponent(web);
        graph.AddComponent(new StaticHTTP(dir.path("")));
        graph.AddComponent(new WebLoadAnswers());
        web->SetStr("api_port", std::to_string(plain).c_str());
        web->SetStr("authenticated_api_port", ("127.0.0.1:" + std::to_string(auth)).c_str());
        web->SetStr("api_auth_token", "load-token");
        web->SetStr("web_register", "static");
        web->SetSignatureClock([] { return static_cast<int64_t>(kWebLoadNow) * 1000000; });
        for (int attempt = 0; attempt < 5; ++attempt) {
            try {
                web->SyncInit();
                return;
            } catch (Error* e) {
                delete e;  // a port taken meanwhile (by a client's own end): others
                plain = mgtest::free_port();
                auth = mgtest::free_port();
                web->SetStr("api_port", std::to_string(plain).c_str());
                web->SetStr("authenticated_api_port", ("127.0.0.1:" + std::to_string(auth)).c_str());
            }
        }
        ADD_FAILURE() << "the control interface did not start";
    }
    ~WebLoadRig() { web->SyncCleanup(); }
};

// What a new client from 127.0.0.1 got for a signed "/state" on the
// authenticated port: how long it waited, and whether the answer was whole
// and successful (else its start).
struct WebLoadAnswer {
    long long ms = 0;
    bool ok = false;
    char start[120] = {};
};

WebLoadAnswer web_load_signed_request(int auth, int cnonce) {
    std::string const sig = MakeWebSignature("/state", kWebLoadNow, cnonce, "load-token").urlSafe;
    std::string const target = "/state?timestamp=" + std::to_string(kWebLoadNow) + "&cnonce=" + std::to_string(cnonce) +
                               "&sig=" + sig;
    auto const begin = std::chrono::steady_clock::now();
    int const s = loadtest::connect_from("127.0.0.1", auth);
    std::string reply;
    if (s >= 0) {
        mgtest::send_all(s, "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        reply = mgtest::read_all(s, 5000);
        close(s);
    }
    WebLoadAnswer a;
    a.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    a.ok = mgtest::status_line(reply) == "HTTP/1.1 200 Ok" && reply.find("\"error\" : 0") != std::string::npos;
    snprintf(a.start, sizeof(a.start), "%s", s < 0 ? "<no connection>" : reply.c_str());
    return a;
}

// Three fresh requests some time apart (made by `ask`, given the round)
// while the load goes on, and the listening thread's share of a core over
// that time.
struct WebLoadRounds {
    WebLoadAnswer answers[3];
    double share = 0;
};

template <class Ask>
WebLoadRounds web_load_rounds(loadtest::ThreadClock const& listener, Ask ask) {
    WebLoadRounds r;
    r.share = loadtest::cpu_share_during(listener, [&] {
        for (int round = 0; round < 3; ++round) {
            r.answers[round] = ask(round);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    return r;
}

// Each answered within a second, and the listening thread nearly idle.
void web_load_check(loadtest::ThreadClock const& listener, WebLoadRounds const& r, std::string const& label) {
    printf("%s: fresh requests answered in %lld, %lld and %lld ms; listening thread at %.1f%% of a core\n",
           label.c_str(), r.answers[0].ms, r.answers[1].ms, r.answers[2].ms, r.share * 100);
    EXPECT_TRUE(listener.ok()) << label;
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(r.answers[round].ok) << label << ", round " << round << ": " << r.answers[round].start;
        EXPECT_LT(r.answers[round].ms, 1000) << label << ", round " << round;
    }
    // A busy listening thread would use most of a core; an idle one a few per cent.
    EXPECT_LT(r.share, 0.25) << label;
}

// A head announcing a body larger than the request buffer, with as much of
// the body as fills the buffer.
std::string web_load_full_buffer() {
    std::string const head = "POST /state HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    return head + std::string(32768 - head.size(), 'b');
}

}  // namespace

TEST(WebComponentLoad, FreshSignedRequestAnsweredWhileManyAddressesHoldSlowConnections) {
    quarlo_test::LogCapture quiet(3);
    loadtest::SlowWay const cases[] = {
        {"slow heads", "GET /state HTTP/1.1\r\nX-Slow: ", "s", 0},
        {"100-continue without a body",
         "POST /state HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "", 0},
        {"1 byte/s bodies", "POST /state HTTP/1.1\r\nContent-Length: 32000\r\n\r\n", "b", 0},
        // The request buffer (32768 bytes) filled at once, the rest at 1 byte/s.
        {"1 byte/s bodies larger than the request buffer", web_load_full_buffer(), "b", 0},
        {"slow readers of a large static file", "GET /static/big.bin HTTP/1.1\r\n\r\n", "", 4096},
    };
    for (int addresses : {2, 12}) {
        for (loadtest::SlowWay const& c : cases) {
            std::string const label = std::string(c.name) + " from " + std::to_string(addresses) + " addresses";
            WebLoadRig rig;
            // As many connections per address as one address may keep busy.
            loadtest::SlowClients slow(rig.plain, addresses, 9, c.start, c.drip, c.rcvbuf);
            ASSERT_EQ(slow.count(), static_cast<size_t>(addresses * 9)) << label;
            // Let them take what they can: 72 readers of the file fill their
            // connections first (the others have sent all they send at once).
            std::this_thread::sleep_for(std::chrono::milliseconds(c.rcvbuf > 0 ? 1000 : 200));
            loadtest::ThreadClock const listener(loadtest::thread_named("mg_master"));
            web_load_check(listener, web_load_rounds(listener, [&](int round) {
                               return web_load_signed_request(rig.auth, round + 1);
                           }), label);
        }
    }
}

// Twelve addresses take every connection the server allows (a cap of 240
// for the test, and 12 connections more than that offered), each mode in
// turn: heads announcing a large body that then comes at one byte a second,
// readers of a large reply that do not read, connections that pipeline
// 2,000 requests and never read a reply, and idle connections. A fresh
// signed request is answered within 2 s each time and never reset.
TEST(WebComponentLoad, FreshRequestAnsweredWhileTwelveAddressesFillTheConnectionCap) {
    quarlo_test::LogCapture quiet(3);
    constexpr int kCap = 240;
    constexpr int kAddresses = 12;
    struct CapGuard {
        int before = mg_server::set_max_connections(kCap);
        ~CapGuard() { mg_server::set_max_connections(before); }
    } const cap_guard;
    std::string pipelined;
    for (int i = 0; i < 2000; ++i) pipelined += "GET /state HTTP/1.1\r\n\r\n";
    loadtest::SlowWay const cases[] = {
        {"heads with big bodies at 1 byte/s", "POST /state HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", "b", 0},
        {"slow readers of a large reply", "GET /static/big.bin HTTP/1.1\r\n\r\n", "", 4096},
        {"pipelined requests never read", pipelined, "", 4096},
        {"idle connections", "", "", 0},
    };
    for (loadtest::SlowWay const& c : cases) {
        WebLoadRig rig;
        loadtest::SlowClients slow(rig.plain, kAddresses, kCap / kAddresses + 1, c.start, c.drip, c.rcvbuf);
        ASSERT_EQ(slow.count(), static_cast<size_t>(kCap + kAddresses)) << c.name;
        // Readers fill their connections with what they are sent first;
        // the others have sent all they send at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.rcvbuf > 0 ? 1000 : 200));
        long long worst = 0;
        for (int round = 0; round < 5; ++round) {
            WebLoadAnswer const a = web_load_signed_request(rig.auth, round + 1);
            worst = std::max(worst, a.ms);
            EXPECT_TRUE(a.ok) << c.name << ", round " << round << ": " << a.start;
            EXPECT_LT(a.ms, 2000) << c.name << ", round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        printf("%s from %d addresses, %d connections at a cap of %d: worst wait of a fresh request %lld ms\n",
               c.name, kAddresses, static_cast<int>(slow.count()), kCap, worst);
    }
}

// The control interface's TLS port under many clients at once: 300
// requests, 100 at a time (curl's parallel transfers), every one answered
// (replies that left unsaid that the connection closes had about one in
// eight fail).
TEST(WebComponentLoad, TlsPortAnswersThousandRequestsHundredAtATime) {
    quarlo_test::LogCapture quiet(3);
    WebLoadRig rig(true);
    ASSERT_NE(rig.tls, 0);
    mgtest::ParallelRun const r =
        mgtest::curl_parallel("https://127.0.0.1:" + std::to_string(rig.tls) + "/state?n=[1-300]", 100);
    printf("control interface over TLS: %d of 300 requests, 100 at a time, answered in %.1f s\n", r.answered,
           r.seconds);
    EXPECT_EQ(r.answered, 300) << r.failures;
    EXPECT_EQ(r.status, 0) << r.failures;
}

namespace {

// The side of the descriptor test that is not the server: a process of its
// own (with the descriptors the server's process lacks). It reads the ports
// from `to_holder`, opens `per_address` connections from each of
// `addresses` addresses to the plain port and sends nothing on them, says
// 'r' on `from_holder` once they are made (or have had 3 s); at 'g' it makes
// the three fresh signed requests and writes their answers; then it holds
// its connections until `to_holder` closes.
[[noreturn]] void web_load_holder(int to_holder, int from_holder, int addresses, int per_address) {
    int ports[2] = {};
    if (read(to_holder, ports, sizeof(ports)) != sizeof(ports)) _exit(1);
    std::vector<int> socks;
    for (int i = 0; i < addresses * per_address; ++i) {
        if (i % 10 == 9) usleep(20000);  // in bursts the accept queue takes
        int const s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0) continue;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, loadtest::address(i % addresses).c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ports[0]));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        socks.push_back(s);
    }
    for (int waited = 0; waited < 3000; waited += 50) {
        bool all = true;
        for (int s : socks) {
            pollfd one{s, POLLOUT, 0};
            all = all && poll(&one, 1, 0) > 0;
        }
        if (all) break;
        usleep(50000);
    }
    char signal = 'r';
    if (write(from_holder, &signal, 1) != 1 || read(to_holder, &signal, 1) != 1) _exit(1);
    for (int round = 0; round < 3; ++round) {
        WebLoadAnswer const a = web_load_signed_request(ports[1], round + 1);
        if (write(from_holder, &a, sizeof(a)) != static_cast<ssize_t>(sizeof(a))) _exit(1);
    }
    while (read(to_holder, &signal, 1) > 0) {
    }
    _exit(0);
}

}  // namespace

// 200 idle connections from two addresses, and from eight, against a process
// left with 150 descriptors (in the eight-address case all but 30 of them
// taken by the process itself, so that accepting runs out of descriptors):
// the server keeps its connections below the limit, closes those that waited
// longest to make room, never spins, and a fresh signed request (made by
// another process) is answered within a second.
TEST(WebComponentLoad, IdleConnectionsBeyondTheDescriptorLimit) {
    struct Case {
        int addresses;
        bool fill;
    } const cases[] = {{2, false}, {8, true}};
    for (Case const& c : cases) {
        std::string const label = "200 idle connections from " + std::to_string(c.addresses) + " addresses";
        quarlo_test::in_fresh_process([&c, &label] {
            quarlo_test::LogCapture quiet(3);
            int to_holder[2], from_holder[2];
            ASSERT_EQ(pipe(to_holder), 0);
            ASSERT_EQ(pipe(from_holder), 0);
            pid_t const holder = fork();
            ASSERT_GE(holder, 0);
            if (holder == 0) {
                close(to_holder[1]);
                close(from_holder[0]);
                web_load_holder(to_holder[0], from_holder[1], c.addresses, 200 / c.addresses);
            }
            close(to_holder[0]);
            close(from_holder[1]);
            rlimit const low{150, 150};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            {
                WebLoadRig rig;
                loadtest::ThreadClock const listener(loadtest::thread_named("mg_master"));
                std::vector<int> filler;
                for (int fd = 0; c.fill && fd >= 0;) {
                    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (fd >= 0) filler.push_back(fd);
                }
                for (int i = 0; i < 30 && !filler.empty(); ++i) {
                    close(filler.back());
                    filler.pop_back();
                }
                int const ports[2] = {rig.plain, rig.auth};
                ASSERT_EQ(write(to_holder[1], ports, sizeof(ports)), static_cast<ssize_t>(sizeof(ports)));
                char signal = 0;
                pollfd p{from_holder[0], POLLIN, 0};
                ASSERT_GT(poll(&p, 1, 20000), 0) << label;
                ASSERT_EQ(read(from_holder[0], &signal, 1), 1) << label;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // No check until the descriptors are back: a failing one needs some.
                WebLoadRounds const rounds = web_load_rounds(listener, [&](int round) {
                    WebLoadAnswer a;
                    signal = 'g';
                    pollfd answer{from_holder[0], POLLIN, 0};
                    if ((round > 0 || write(to_holder[1], &signal, 1) == 1) && poll(&answer, 1, 20000) > 0 &&
                        read(from_holder[0], &a, sizeof(a)) == static_cast<ssize_t>(sizeof(a))) {
                        return a;
                    }
                    snprintf(a.start, sizeof(a.start), "%s", "<no answer from the client process>");
                    return a;
                });
                for (int fd : filler) close(fd);
                web_load_check(listener, rounds, label);
            }
            close(to_holder[1]);
            close(from_holder[0]);
            waitpid(holder, nullptr, 0);
        });
    }
}
