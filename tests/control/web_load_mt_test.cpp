// The control interface under load from several client addresses at once:
// slow heads, "Expect: 100-continue" heads whose body never comes, bodies at
// one byte a second, readers of a large static file that do not read, and
// idle connections up to the descriptor limit. A fresh signed request must
// still be answered within a second, and the server's listening thread must
// stay nearly idle.
#include <fstream>

#include "control/statichttp.h"
#include "control/web.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "load_test_support.h"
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
    int cnonce = 0;

    WebLoadRig() {
        std::ofstream(dir.path("big.bin"), std::ios::binary) << std::string(6 << 20, 'b');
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

    // Milliseconds a new client from 127.0.0.1 waits for the answer to a
    // signed "/state" on the authenticated port; the answer must be whole
    // and successful.
    long long fresh_signed_request() {
        int const nonce = ++cnonce;
        std::string const sig = MakeWebSignature("/state", kWebLoadNow, nonce, "load-token").urlSafe;
        std::string const target = "/state?timestamp=" + std::to_string(kWebLoadNow) +
                                   "&cnonce=" + std::to_string(nonce) + "&sig=" + sig;
        auto const start = std::chrono::steady_clock::now();
        int const s = loadtest::connect_from("127.0.0.1", auth);
        EXPECT_GE(s, 0);
        mgtest::send_all(s, "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string const reply = mgtest::read_all(s, 5000);
        if (s >= 0) close(s);
        long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 200 Ok") << reply.substr(0, 300);
        EXPECT_NE(reply.find("\"error\" : 0"), std::string::npos) << reply.substr(0, 300);
        return ms;
    }
};

// Three fresh requests some time apart while the load goes on: each within a
// second, and the listening thread's share of a core over that time.
double web_load_rounds(WebLoadRig& rig, std::string const& label) {
    int const listener = loadtest::thread_named("mg_master");
    EXPECT_GT(listener, 0) << label;
    return loadtest::cpu_share_during(listener, [&] {
        for (int round = 0; round < 3; ++round) {
            EXPECT_LT(rig.fresh_signed_request(), 1000) << label << ", round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
}

// A head announcing a body larger than the request buffer, with as much of
// the body as fills the buffer.
std::string web_load_full_buffer() {
    std::string const head = "POST /state HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    return head + std::string(32768 - head.size(), 'b');
}

// A busy listening thread would use most of a core; an idle one a few per cent.
constexpr double kWebLoadListenerShare = 0.25;

}  // namespace

TEST(WebComponentLoad, FreshSignedRequestAnsweredWhileManyAddressesHoldSlowConnections) {
    quarlo_test::LogCapture quiet(3);
    struct Case {
        char const* name;
        std::string start;  // sent on each connection at once
        std::string drip;   // then one byte a second, or nothing
        int rcvbuf;         // a small receive buffer: a reader that does not read
    };
    Case const cases[] = {
        {"slow heads", "GET /state HTTP/1.1\r\nX-Slow: ", "s", 0},
        {"100-continue without a body",
         "POST /state HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "", 0},
        {"1 byte/s bodies", "POST /state HTTP/1.1\r\nContent-Length: 32000\r\n\r\n", "b", 0},
        // The request buffer (32768 bytes) filled at once, the rest at 1 byte/s.
        {"1 byte/s bodies larger than the request buffer", web_load_full_buffer(), "b", 0},
        {"slow readers of a large static file", "GET /static/big.bin HTTP/1.1\r\n\r\n", "", 4096},
    };
    for (int addresses : {2, 8}) {
        for (Case const& c : cases) {
            std::string const label = std::string(c.name) + " from " + std::to_string(addresses) + " addresses";
            WebLoadRig rig;
            // As many connections per address as one address may keep busy.
            loadtest::SlowClients slow(rig.plain, addresses, 9, c.start, c.drip, c.rcvbuf);
            ASSERT_EQ(slow.count(), static_cast<size_t>(addresses * 9)) << label;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them take what they can
            EXPECT_LT(web_load_rounds(rig, label), kWebLoadListenerShare) << label;
        }
    }
}
