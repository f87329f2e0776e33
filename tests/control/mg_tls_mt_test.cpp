// TLS ports of the embedded HTTP server against openssl s_client and curl:
// the certificate from a file and from PEM text (RSA and EC keys), TLS 1.1
// refused, plain HTTP on a TLS port closed without a reply, and a session
// handed over and used by its taker.
#include <chrono>
#include <thread>

#include "control/mg_server.h"
#include "mg_test_support.h"
#include "support/join_at_end.h"

namespace {

// Self-signed RSA and EC certificates, each with its key in one PEM file.
mgtest::TestCertificates const& mg_tls_keys() { return mgtest::test_certificates(); }

std::string mg_tls_read_file(std::string const& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct MgTlsProbe {
    std::mutex mutex;
    int handover = 0;
    ssl_wrapper* taken_ssl = nullptr;
    int taken_sock = -1;
    bool saw_init = false;
    int pause_after_reply_ms = 0;  // a handler that goes on working once its reply is out
    bool says_close = true;        // the handler's reply carries its own "Connection: close"
};

void* mg_tls_callback(mg_event event, mg_connection* conn, mg_request_info const* ri) {
    auto* probe = static_cast<MgTlsProbe*>(ri->user_data);
    if (event == ssl_init_event) {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->saw_init = conn != nullptr;
        return nullptr;
    }
    if (event != request_event) return nullptr;
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        if (probe->handover > 0) {
            probe->handover--;
            probe->taken_ssl = mg_getsslw(conn);
            probe->taken_sock = mg_getsocket(conn);
            return reinterpret_cast<void*>(MG_HANDOVER);
        }
    }
    std::string const body = std::string("tls=") + (ri->is_ssl ? "1" : "0") + " port=" + ri->port_spec;
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n%s\r\n%s", body.size(),
              probe->says_close ? "Connection: close\r\n" : "", body.c_str());
    // The client may have read the reply and gone by the time the session says goodbye.
    if (probe->pause_after_reply_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(probe->pause_after_reply_ms));
    return reinterpret_cast<void*>(1);
}

}  // namespace

TEST(MgTlsTest, CertificateFromFileOrTextWithRsaOrEcKeys) {
    mgtest::TestCertificates const& keys = mg_tls_keys();
    struct Case {
        char const* name;
        std::vector<std::string> options;
        char const* subject;
    } const cases[] = {
        {"RSA file", {"ssl_certificate", keys.rsa, "ssl_chain_file", keys.rsa}, "vusk-rsa-test"},
        {"EC file", {"ssl_certificate", keys.ec}, "vusk-ec-test"},
        {"RSA text", {"ssl_certificate_str", mg_tls_read_file(keys.rsa)}, "vusk-rsa-test"},
        {"EC text", {"ssl_certificate_str", mg_tls_read_file(keys.ec)}, "vusk-ec-test"},
        {"file wins over text", {"ssl_certificate", keys.ec, "ssl_certificate_str", mg_tls_read_file(keys.rsa)},
         "vusk-ec-test"},
    };
    for (auto const& c : cases) {
        MgTlsProbe probe;
        int const port = mgtest::free_port();
        std::vector<std::string> options = c.options;
        options.push_back("listening_ports");
        options.push_back("127.0.0.1:" + std::to_string(port) + "s");
        mgtest::Server server(mg_tls_callback, &probe, options);
        ASSERT_NE(server.ctx, nullptr) << c.name;
        std::string const target = "127.0.0.1:" + std::to_string(port);
        // The subject of the certificate the server showed, as s_client prints it.
        auto shown = mgtest::run_args({"openssl", "s_client", "-connect", target});
        size_t const subject = shown.out.find("\nsubject=");
        ASSERT_NE(subject, std::string::npos) << c.name << ": " << shown.out;
        std::string const subject_line = shown.out.substr(subject + 1, shown.out.find('\n', subject + 1) - subject - 1);
        EXPECT_NE(subject_line.find(std::string("CN = ") + c.subject), std::string::npos) << c.name << ": " << subject_line;
        auto curl = mgtest::run_args({"curl", "-sk", "https://" + target + "/x"});
        EXPECT_EQ(curl.out, "tls=1 port=" + target + "s") << c.name;
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_TRUE(probe.saw_init) << c.name;
    }
}

TEST(MgTlsTest, OldProtocolsAndPlainHttpAreRefused) {
    mgtest::TestCertificates const& keys = mg_tls_keys();
    MgTlsProbe probe;
    int const tls_port = mgtest::free_port();
    int const plain_port = mgtest::free_port();
    mgtest::Server server(mg_tls_callback, &probe,
                          {"ssl_certificate", keys.rsa, "listening_ports",
                           "127.0.0.1:" + std::to_string(plain_port) + ",127.0.0.1:" + std::to_string(tls_port) + "s"});
    ASSERT_NE(server.ctx, nullptr);
    std::string const target = "127.0.0.1:" + std::to_string(tls_port);
    auto old = mgtest::run_args({"openssl", "s_client", "-tls1_1", "-connect", target});
    EXPECT_NE(old.status, 0) << old.out;
    auto modern = mgtest::run_args({"openssl", "s_client", "-tls1_2", "-connect", target});
    EXPECT_EQ(modern.status, 0) << modern.out;
    EXPECT_EQ(mgtest::exchange(tls_port, "GET / HTTP/1.1\r\n\r\n"), "");
    // The plain port of the same server still speaks HTTP, and says which entry it came through.
    std::string const plain = mgtest::exchange(plain_port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(plain.find("tls=0 port=127.0.0.1:" + std::to_string(plain_port) + ",127.0.0.1:"), std::string::npos)
        << plain;
}

TEST(MgTlsTest, BadCertificateTextFailsTheStart) {
    std::string log;
    auto cb = [](mg_event event, mg_connection*, mg_request_info const* ri) -> void* {
        if (event == log_event) *static_cast<std::string*>(ri->user_data) = ri->log_message;
        return nullptr;
    };
    mgtest::Server server(cb, &log, {"ssl_certificate_str", "-----BEGIN CERTIFICATE-----\nnot base64\n"});
    EXPECT_EQ(server.ctx, nullptr);
    EXPECT_EQ(log.rfind("set_ssl_option: cannot open: ", 0), 0u) << log;
}

TEST(MgTlsTest, HandedOverSessionServesTheTakerAndTheWorkerGoesPlain) {
    mgtest::TestCertificates const& keys = mg_tls_keys();
    MgTlsProbe probe;
    probe.handover = 1;
    int const tls_port = mgtest::free_port();
    int const plain_port = mgtest::free_port();
    mgtest::Server server(mg_tls_callback, &probe,
                          {"ssl_certificate", keys.rsa, "num_threads", "1", "listening_ports",
                           "127.0.0.1:" + std::to_string(tls_port) + "s,127.0.0.1:" + std::to_string(plain_port)});
    ASSERT_NE(server.ctx, nullptr);
    // curl over TLS; the taker answers from another thread through the wrapper.
    std::thread client([&] {
        auto r = mgtest::run_args({"curl", "-sk", "--max-time", "5", "https://127.0.0.1:" + std::to_string(tls_port) + "/ws"});
        EXPECT_EQ(r.out, "taken");
    });
    quarlo_test::JoinAtEnd clientJoin(client);
    ssl_wrapper* w = nullptr;
    int sock = -1;
    for (int i = 0; i < 500 && w == nullptr; ++i) {
        {
            std::lock_guard<std::mutex> lock(probe.mutex);
            w = probe.taken_ssl;
            sock = probe.taken_sock;
        }
        if (w == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(w, nullptr);
    // The only worker is free again and serves a plain connection from its own socket.
    std::string const plain = mgtest::exchange(plain_port, "GET /p HTTP/1.1\r\n\r\n");
    EXPECT_NE(plain.find("tls=0"), std::string::npos) << plain;
    std::string const reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ntaken";
    {
        GrabSSL grab(w);
        ASSERT_NE(grab.ssl, nullptr);
        EXPECT_EQ(mg_SSL_write(grab.ssl, reply.data(), static_cast<int>(reply.size())), static_cast<int>(reply.size()));
    }
    w->wipeout();
    delete w;
    close(sock);
    client.join();
}

// Many TLS clients at once: 1,000 requests, 100 at a time (curl's parallel
// transfers, each on a connection of its own), all answered. Sessions move
// between the listening thread and the workers mid-handshake, and a
// goodbye to a client that has gone fails, so a failure left queued by one
// connection must never be read as another's. The same with a handler that
// writes a plain HTTP/1.1 reply without a Connection header on a server
// with keep-alive off: the server says it closes, so that no client sends
// its next request on a connection being closed. 300 requests show that:
// a server that left it unsaid failed about one in eight of them.
TEST(MgTlsTest, ThousandRequestsHundredAtATimeAllSucceed) {
    struct Case {
        char const* name;
        bool says_close;
        int pause_after_reply_ms;
        char const* threads;
        int requests;
    } const cases[] = {
        {"handler says close and works on", true, 20, "4", 1000},
        {"plain HTTP/1.1 handler", false, 0, "10", 300},
    };
    for (Case const& c : cases) {
        MgTlsProbe probe;
        probe.says_close = c.says_close;
        probe.pause_after_reply_ms = c.pause_after_reply_ms;
        int const tls_port = mgtest::free_port();
        mgtest::Server server(mg_tls_callback, &probe,
                              {"ssl_certificate", mg_tls_keys().rsa, "num_threads", c.threads, "listening_ports",
                               "127.0.0.1:" + std::to_string(tls_port) + "s"});
        ASSERT_NE(server.ctx, nullptr) << c.name;
        mgtest::ParallelRun const r = mgtest::curl_parallel(
            "https://127.0.0.1:" + std::to_string(tls_port) + "/n[1-" + std::to_string(c.requests) + "]", 100);
        printf("%s: %d TLS requests, 100 at a time: %d answered in %.1f s\n", c.name, c.requests, r.ok, r.seconds);
        EXPECT_EQ(r.ok, c.requests) << c.name << "\n" << r.failures;
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.failures;
    }
}
