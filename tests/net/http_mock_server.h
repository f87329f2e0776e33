// Test support of the HTTP tests: the local HTTP(S) peer (tests/net/http_mock.py),
// started on a free port of 127.0.0.1 and stopped by each test that uses it,
// and a clean proxy environment.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/utils.h"

extern char** environ;

namespace nettest {

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vuskcurl-test-XXXXXX";
        char* made = mkdtemp(tmpl);
        if (made != nullptr) path_ = made;
    }
    ~TempDir() {
        if (!path_.empty()) NukeDir(path_.c_str());
    }
    std::string file(char const* name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// The local HTTP(S) peer (tests/net/http_mock.py) on a free port of
// 127.0.0.1, started and stopped by each test that uses it.
class MockServer {
public:
    explicit MockServer(bool tls = false) : scheme_(tls ? "https" : "http") {
        std::vector<std::string> args = {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../net/http_mock.py"};
        if (tls) {
            if (!certs_.ok()) return;
            std::string const key = certs_.file("key.pem");
            std::string const cert = certs_.file("cert.pem");
            std::string out;
            bool const made =
                quarlo::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                     "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                    &out);
            if (!made) return;
            args.insert(args.end(), {"--cert", cert, "--key", key});
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Ready once it prints the port it listens on.
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            char buf[64];
            ssize_t const n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (quarlo::starts_with(line, "PORT ")) port_ = std::atoi(line.c_str() + 5);
    }
    ~MockServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    MockServer(MockServer const&) = delete;
    MockServer& operator=(MockServer const&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(std::string const& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }

private:
    TempDir certs_;
    std::string scheme_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Clears the proxy settings of the environment for the test and puts the
// earlier values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (char const* name : kNames) {
            char const* v = std::getenv(name);
            saved_.push_back(v != nullptr ? std::make_unique<std::string>(v) : nullptr);
        }
        clear();
    }
    ~ProxyEnvironment() {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) {
                setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }

    // Unsets every proxy variable.
    static void clear() {
        for (char const* name : kNames) unsetenv(name);
    }

private:
    static constexpr char const* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::unique_ptr<std::string>> saved_;
};

}  // namespace nettest
