// Load on the embedded HTTP server over 127.0.0.1: concurrent clients, each
// opening a connection per request (the engine keeps keep-alive off) or
// keeping one connection for all its requests (keep-alive on), plain and
// TLS, against a trivial callback. Reports requests per second and the
// 99th-percentile latency, next to the same clients against a bare accept-
// and-answer loop (the reference: what the sockets alone cost here).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/mg_server.h"

namespace {

// The clients judge a reply by its length alone, so this text is both what is sent and what is
// expected. The sizeof - 1 at each use leaves out the terminating zero. Connection: close matters
// because the one-request client reads until the server closes.
char const kMgBenchReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
// Without a Connection header an HTTP/1.1 connection stays open, so Content-Length is what marks
// the end of the reply.
char const kMgBenchKeptReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Other events get a null return. For a request, the non-null value tells the server that the
// callback has answered it.
void* mg_bench_callback(mg_event event, mg_connection* conn, mg_request_info const*) {
    if (event != request_event) return nullptr;
    mg_write(conn, kMgBenchReply, sizeof(kMgBenchReply) - 1);
    return reinterpret_cast<void*>(1);
}

void* mg_bench_kept_callback(mg_event event, mg_connection* conn, mg_request_info const*) {
    if (event != request_event) return nullptr;
    mg_write(conn, kMgBenchKeptReply, sizeof(kMgBenchKeptReply) - 1);
    return reinterpret_cast<void*>(1);
}

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed so that the caller can bind the same number, returned in host byte order.
int mg_bench_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool mg_bench_connect(int s, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// One request on a new connection; false when it failed.
bool mg_bench_request(int port, SSL_CTX* tls) {
    // Connecting, the TLS handshake if there is one, the exchange and the close all fall inside
    // the latency the caller measures.
    int const s = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = mg_bench_connect(s, port);
    static char const request[] = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    char buf[512];
    size_t got = 0;
    if (ok && tls != nullptr) {
        SSL* ssl = SSL_new(tls);
        SSL_set_fd(ssl, s);
        ok = SSL_connect(ssl) == 1 && SSL_write(ssl, request, sizeof(request) - 1) > 0;
        // Reads until the peer closes or an error occurs. Only the byte count is kept, so each
        // read may overwrite the buffer.
        int n;
        while (ok && (n = SSL_read(ssl, buf, sizeof(buf))) > 0) got += static_cast<size_t>(n);
        SSL_free(ssl);
    } else if (ok) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole benchmark.
        ok = send(s, request, sizeof(request) - 1, MSG_NOSIGNAL) > 0;
        ssize_t n;
        while (ok && (n = recv(s, buf, sizeof(buf), 0)) > 0) got += static_cast<size_t>(n);
    }
    close(s);
    // A reply that is too short or too long counts as failed, which also covers a connection
    // dropped halfway.
    return ok && got == sizeof(kMgBenchReply) - 1;
}

// Requests on one kept connection until `end`, each latency recorded; false
// when a request failed (the connection then ends early).
bool mg_bench_kept_requests(int port, SSL_CTX* tls, std::chrono::steady_clock::time_point end,
                            std::vector<double>* latencies) {
    int const s = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = mg_bench_connect(s, port);
    SSL* ssl = nullptr;
    // The handshake happens once per connection and before the first t0, so it is not part of any
    // recorded latency, unlike in mg_bench_request.
    if (ok && tls != nullptr) {
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, s);
        ok = SSL_connect(ssl) == 1;
    }
    static char const request[] = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    // Reading has to stop at this length: the server keeps the connection open, so a loop waiting
    // for its end would block after a complete reply.
    size_t const want = sizeof(kMgBenchKeptReply) - 1;
    while (ok && std::chrono::steady_clock::now() < end) {
        auto const t0 = std::chrono::steady_clock::now();
        char buf[512];
        size_t got = 0;
        if (ssl != nullptr) {
            ok = SSL_write(ssl, request, sizeof(request) - 1) > 0;
            int n;
            while (ok && got < want && (n = SSL_read(ssl, buf, sizeof(buf))) > 0) got += static_cast<size_t>(n);
        } else {
            ok = send(s, request, sizeof(request) - 1, MSG_NOSIGNAL) > 0;
            ssize_t n;
            while (ok && got < want && (n = recv(s, buf, sizeof(buf), 0)) > 0) got += static_cast<size_t>(n);
        }
        // A short or overlong reply clears ok, which ends the loop after this last latency is
        // recorded.
        ok = ok && got == want;
        latencies->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (ssl != nullptr) SSL_free(ssl);
    close(s);
    return ok;
}

// A bare loop that accepts, reads one head and answers: the reference.
void mg_bench_bare_server(int listener, std::atomic<bool>* stop) {
    // One connection is served at a time, on one thread. The flag is looked at only between
    // connections, so a thread waiting in accept has to be woken before it can notice the stop.
    // The 28-byte request fits easily into the 512-byte buffer.
    while (!*stop) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        char buf[512];
        recv(c, buf, sizeof(buf), 0);
        send(c, kMgBenchReply, sizeof(kMgBenchReply) - 1, MSG_NOSIGNAL);
        close(c);
    }
}

struct MgBenchResult {
    double rps = 0;
    double p99_ms = 0;
    long failures = 0;
    size_t least_served = 0;  // requests of the client that got the fewest answers
};

// Runs one thread per client until a common deadline, then merges their samples. Each thread
// appends only to its own vector, so the samples need no lock; the failure count is shared and
// therefore atomic. The vectors are read only after all threads have been joined.
MgBenchResult mg_bench_load(int port, int clients, double seconds, SSL_CTX* tls, bool keep_alive = false) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<long> failures{0};
    auto const end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // mg_bench_kept_requests normally returns when the time is up. After a failure this
            // loop opens a new connection, so a client goes on working until the deadline.
            while (keep_alive && std::chrono::steady_clock::now() < end) {
                if (!mg_bench_kept_requests(port, tls, end, &latencies[static_cast<size_t>(i)])) failures++;
            }
            while (!keep_alive && std::chrono::steady_clock::now() < end) {
                auto const t0 = std::chrono::steady_clock::now();
                if (!mg_bench_request(port, tls)) failures++;
                // Failed requests leave a sample as well, so rps and p99 should be read together
                // with the failure count.
                latencies[static_cast<size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto const& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    MgBenchResult r;
    // The total is an upper bound for any single client, which makes it a valid start for the
    // minimum.
    r.least_served = all.size();
    for (auto const& l : latencies) r.least_served = std::min(r.least_served, l.size());
    r.rps = static_cast<double>(all.size()) / seconds;
    // With 200 sorted samples the index is 198, and with one sample it is 0. The index stays below
    // the size for any non-empty list.
    r.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
    r.failures = failures;
    return r;
}

std::string mg_bench_certificate() {
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    std::string const dir = std::filesystem::temp_directory_path() / ("mg_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string const pem = dir + "/cert.pem";
    // Certificate and private key are joined into one PEM file, since the server is given a single
    // path for both.
    std::string const cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench -keyout " + dir +
                            "/k.pem -out " + dir + "/c.pem 2>/dev/null && cat " + dir + "/c.pem " + dir + "/k.pem > " + pem;
    if (std::system(cmd.c_str()) != 0) return "";
    return pem;
}

void BM_MgServerLoad(benchmark::State& state) {
    int const clients = static_cast<int>(state.range(0));
    bool const use_tls = state.range(1) != 0;
    bool const keep_alive = state.range(2) != 0;
    double const seconds = std::getenv("MG_BENCH_SECONDS") ? atof(std::getenv("MG_BENCH_SECONDS")) : 10.0;
    // Made once per process and outside the timed loop, so generating the RSA key does not affect
    // any figure.
    static std::string const cert = mg_bench_certificate();
    int const port = mg_bench_port();
    std::string const ports = "127.0.0.1:" + std::to_string(port) + (use_tls ? "s" : "");
    // The list alternates names and values and ends with a null pointer. It holds bare pointers
    // into ports and cert, so both strings must still exist when mg_start reads them.
    std::vector<char const*> options = {"listening_ports", ports.c_str(), "enable_keep_alive",
                                        keep_alive ? "yes" : "no"};
    if (use_tls) {
        options.push_back("ssl_certificate");
        options.push_back(cert.c_str());
    }
    options.push_back(nullptr);
    // The callback must match the client mode, because each client expects the exact length of its
    // own reply.
    mg_context* ctx = mg_start(keep_alive ? mg_bench_kept_callback : mg_bench_callback, nullptr, options.data());
    if (ctx == nullptr) {
        state.SkipWithError("server did not start");
        return;
    }
    // One client context serves all threads, each connection making its own SSL object from it. A
    // default OpenSSL client context does not verify the peer, so the self-signed certificate is
    // accepted.
    SSL_CTX* tls = use_tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    MgBenchResult server;
    for (auto _ : state) server = mg_bench_load(port, clients, seconds, tls, keep_alive);
    mg_stop(ctx);

    // The reference: the same clients against the bare loop (plain, one connection per request).
    if (!use_tls && !keep_alive) {
        // The reference runs after mg_stop, so the two servers do not compete for the processor.
        int const ref_port = mg_bench_port();
        int l = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(ref_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(l, 128);
        std::atomic<bool> stop{false};
        std::thread bare(mg_bench_bare_server, l, &stop);
        // Half the time is enough for the reference; rps is divided by the duration passed in, so
        // the ratio still compares like with like.
        MgBenchResult const ref = mg_bench_load(ref_port, clients, seconds / 2, nullptr);
        // The order matters. The flag is set first, so that a thread woken from accept sees it and
        // leaves the loop. The shutdown and the extra request are there to wake it, and the
        // request's result is ignored since the listener may already refuse it. The descriptor is
        // closed only after the join, when the thread no longer uses it.
        stop = true;
        shutdown(l, SHUT_RDWR);
        mg_bench_request(ref_port, nullptr);
        bare.join();
        close(l);
        state.counters["ref_rps"] = ref.rps;
        state.counters["ratio_to_ref"] = ref.rps > 0 ? server.rps / ref.rps : 0;
    }
    if (tls != nullptr) SSL_CTX_free(tls);
    state.counters["rps"] = server.rps;
    state.counters["p99_ms"] = server.p99_ms;
    state.counters["failures"] = static_cast<double>(server.failures);
    state.counters["least_served"] = static_cast<double>(server.least_served);
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

}  // namespace

// Arguments: clients, TLS, keep-alive.
BENCHMARK(BM_MgServerLoad)
    ->ArgsProduct({{10, 100}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime();
