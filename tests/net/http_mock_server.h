// Test support of the HTTP tests: the local HTTP(S) peer (tests/net/http_mock.py),
// started on a free port of 127.0.0.1 and stopped by each test that uses it,
// and a clean proxy environment.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/utils.h"
#include "support/cms_mock_server.h"
#include "support/free_port.h"
#include "support/peer_process.h"

namespace nettest {

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(std::string const& path, std::string const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A port of 127.0.0.1 that nothing listens on.
inline int closed_port() { return testsupport::unused_port(); }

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
// 127.0.0.1. It keeps no state between requests, so the process of an
// earlier test is used again where one is free (the port then stays open
// after the object goes); the TLS one has a self-signed certificate made
// once per process.
class MockServer {
public:
    explicit MockServer(bool tls = false) : scheme_(tls ? "https" : "http") {
        args_ = {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../net/http_mock.py"};
        if (tls) {
            TempDir const* certs = certificates();
            if (certs == nullptr) return;
            args_.insert(args_.end(), {"--cert", certs->file("cert.pem"), "--key", certs->file("key.pem")});
        }
        peer_ = cmstest::PeerPool::take("/usr/bin/python3", args_);
        port_ = peer_->port();
    }
    ~MockServer() { cmstest::PeerPool::give(std::move(args_), std::move(peer_)); }
    MockServer(MockServer const&) = delete;
    MockServer& operator=(MockServer const&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(std::string const& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // The folder with cert.pem and key.pem for 127.0.0.1, or null when openssl failed.
    static TempDir const* certificates() {
        static std::unique_ptr<TempDir> const made = [] {
            auto certs = std::make_unique<TempDir>();
            std::string out;
            bool const ok =
                certs->ok() &&
                quarlo::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", certs->file("key.pem"),
                                     "-out", certs->file("cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                                     "-addext", "subjectAltName=IP:127.0.0.1"},
                                    &out);
            return ok ? std::move(certs) : nullptr;
        }();
        return made.get();
    }

    std::string scheme_;
    std::vector<std::string> args_;
    std::unique_ptr<peertest::PeerProcess> peer_;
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
