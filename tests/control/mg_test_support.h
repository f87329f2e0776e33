// Helpers for the embedded HTTP server tests: a server on a free local port,
// raw request bytes through a socket, and outside tools (curl, openssl) run
// with their output and exit status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "control/mg_server.h"
#include "support/free_port.h"
#include "support/run_program.h"

namespace mgtest {

// The servers of these tests notice a stop within 20 ms instead of 200: most
// tests start and stop several.
inline long const kAcceptPollBefore = mg_server::set_accept_poll_ms(20);

// A port that was free a moment ago on the address (INADDR_ANY: on every
// address).
inline int free_port(uint32_t address = INADDR_LOOPBACK) { return testsupport::unused_port(address); }

// rcvbuf > 0 keeps the receive window that small from the start.
inline int connect_to(int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline void send_all(int s, std::string const& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes or stays silent for timeout_ms.
inline std::string read_all(int s, int timeout_ms = 3000) {
    std::string out;
    char buf[4096];
    while (true) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends the bytes on a new connection and returns what comes back before the close.
inline std::string exchange(int port, std::string const& bytes, int timeout_ms = 3000) {
    int s = connect_to(port);
    if (s < 0) return "<no connection>";
    send_all(s, bytes);
    std::string out = read_all(s, timeout_ms);
    close(s);
    return out;
}

struct Run {
    int status = -1;  // exit status of the command
    std::string out;  // standard output and error
};

inline Run run(std::string const& command) {
    Run r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int const st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs a program found on PATH with these arguments (args[0] is its name),
// without a shell: its standard output and error, and its exit status.
inline Run run_args(std::vector<std::string> args) {
    quarlo_test::ProgramRun p = quarlo_test::run_program(std::move(args));
    Run r;
    r.status = p.status == -2 ? -1 : p.status;
    r.out = std::move(p.output);
    return r;
}

// Several transfers made by one curl process (one after the other, as
// --next separates them), each with its own arguments, no shell between.
// Every transfer runs with -s; its Run holds what it alone would print
// (its output, the head first under -i or -I, then its -w text) unless it
// names its own -o, and curl's exit code for it.
inline std::vector<Run> curl_each(std::vector<std::vector<std::string>> const& transfers) {
    char dir_template[] = "/tmp/curl_each_XXXXXX";
    std::string const dir = mkdtemp(dir_template) != nullptr ? dir_template : "/tmp";
    std::vector<std::string> args{"curl"};
    std::vector<std::string> outputs;
    for (size_t i = 0; i < transfers.size(); ++i) {
        if (i > 0) args.push_back("--next");
        args.push_back("-s");
        std::string write_out;
        bool own_output = false;
        for (size_t k = 0; k < transfers[i].size(); ++k) {
            std::string const& a = transfers[i][k];
            if (a == "-w" && k + 1 < transfers[i].size()) {
                write_out = transfers[i][++k];
                continue;
            }
            own_output |= a == "-o";
            args.push_back(a);
        }
        outputs.push_back(own_output ? "" : dir + "/" + std::to_string(i));
        if (!own_output) {
            args.push_back("-o");
            args.push_back(outputs.back());
        }
        // Each transfer's -w text ends with a record separator and its exit code.
        args.push_back("-w");
        args.push_back(write_out + "\x1e%{exitcode}\x1f");
    }
    Run const all = run_args(args);
    std::vector<Run> runs(transfers.size());
    size_t at = 0;
    for (size_t i = 0; i < transfers.size(); ++i) {
        if (!outputs[i].empty()) {
            std::ifstream in(outputs[i], std::ios::binary);
            runs[i].out.assign(std::istreambuf_iterator<char>(in), {});
        }
        size_t const rs = all.out.find('\x1e', at);
        size_t const us = rs == std::string::npos ? rs : all.out.find('\x1f', rs);
        if (us == std::string::npos) break;
        runs[i].out += all.out.substr(at, rs - at);
        runs[i].status = std::atoi(all.out.c_str() + rs + 1);
        at = us + 1;
    }
    std::error_code ec;
    if (dir != "/tmp") std::filesystem::remove_all(dir, ec);
    return runs;
}

// The transfers of one curl run with parallel transfers (curl's URL glob
// "[1-N]" in the URL), at most `at_once` at a time: how many got a reply
// (a status other than "000"), how many of those a 200, what the others
// printed (curl's errors among them, bounded), curl's exit status, the
// seconds it took, and the worst and median time of one answered transfer.
struct ParallelRun {
    int answered = 0;
    int ok = 0;
    std::string failures;
    int status = -1;
    double seconds = 0;
    double worst = 0;
    double median = 0;
};

// `extra` goes before the URL (curl's "--interface 127.0.0.2", say).
inline ParallelRun curl_parallel(std::string const& url_glob, int at_once, std::vector<std::string> const& extra = {}) {
    auto const begin = std::chrono::steady_clock::now();
    std::vector<std::string> args{"curl", "-sSk", "--no-progress-meter", "--parallel", "--parallel-max",
                                  std::to_string(at_once), "--max-time", "30", "-o", "/dev/null", "-w",
                                  "%{http_code} %{time_total}\\n"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url_glob);
    Run const r = run_args(args);
    ParallelRun out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    out.status = r.status;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<double> times;
    while (std::getline(lines, line)) {
        bool const status_line = line.size() > 4 && line[3] == ' ' && isdigit(static_cast<unsigned char>(line[0]));
        bool const answered = status_line && line.compare(0, 3, "000") != 0;
        out.answered += answered ? 1 : 0;
        out.ok += answered && line.compare(0, 3, "200") == 0 ? 1 : 0;
        if (answered) times.push_back(std::atof(line.c_str() + 4));
        if (!answered && out.failures.size() < 2000) out.failures += line + "\n";
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        out.worst = times.back();
        out.median = times[times.size() / 2];
    }
    return out;
}

// Self-signed certificates made by the openssl tool once per process, each
// with its key in one PEM file: RSA for "CN=vusk-rsa-test", EC (P-256) for
// "CN=vusk-ec-test".
struct TestCertificates {
    std::string rsa;
    std::string ec;
};

inline TestCertificates const& test_certificates() {
    static TestCertificates const made = [] {
        std::string const dir = ::testing::TempDir() + "/control_certs_" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        auto make = [&dir](std::string const& name, std::vector<std::string> key_options) {
            std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey"};
            args.insert(args.end(), key_options.begin(), key_options.end());
            args.insert(args.end(), {"-nodes", "-days", "2", "-subj", "/CN=vusk-" + name + "-test", "-keyout",
                                     dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt"});
            Run const r = run_args(args);
            EXPECT_EQ(r.status, 0) << r.out;
            std::ofstream pem(dir + "/" + name + ".pem", std::ios::binary);
            for (char const* part : {".crt", ".key"}) pem << std::ifstream(dir + "/" + name + part, std::ios::binary).rdbuf();
            return dir + "/" + name + ".pem";
        };
        return TestCertificates{make("rsa", {"rsa:2048"}), make("ec", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"})};
    }();
    return made;
}

// A server that stops when the object ends.
class Server {
public:
    Server(mg_callback_t cb, void* user, std::vector<std::string> options) {
        port = free_port();
        bool has_ports = false;
        for (size_t i = 0; i < options.size(); i += 2) has_ports |= options[i] == "listening_ports";
        if (!has_ports) {
            options.push_back("listening_ports");
            options.push_back("127.0.0.1:" + std::to_string(port));
        }
        texts_ = std::move(options);
        std::vector<char const*> list;
        for (auto const& t : texts_) list.push_back(t.c_str());
        list.push_back(nullptr);
        ctx = mg_start(cb, user, list.data());
    }
    ~Server() { mg_stop(ctx); }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    mg_context* ctx = nullptr;
    int port = 0;

private:
    std::vector<std::string> texts_;
};

inline std::string status_line(std::string const& reply) { return reply.substr(0, reply.find("\r\n")); }

}  // namespace mgtest
