// Test support for every area that talks to the content-management service:
// starts the local stand-in (tests/support/cms_mock.py) on a free port of
// 127.0.0.1, scripts its replies, reads what it received, and stops it.
//
//   cmstest::CmsMock cms;                       // account "u" with key "k"
//   ASSERT_TRUE(cms.ready());
//   auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
//   api->AuthenticateWithApiKey("u", "k", "app");
//   cms.script("dralox/checkin", reply);         // next reply of that path
//   cms.paths();                                 // {"clocksync", "dralox/draloxlogin", ...}
//
//   cmstest::CmsMock cms(cmstest::kReusedPeer);  // a running mock of an earlier test, reset
#pragma once

#include <arpa/inet.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_process.h"

namespace cmstest {

// One plain HTTP/1.0 exchange with a local peer's control paths: the status,
// or -1. The reply body goes to *reply when given.
inline int local_exchange(int port, char const* verb, char const* path, std::string const& body,
                          std::string* reply = nullptr) {
    if (port <= 0) return -1;
    int const s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = std::string(verb) + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string response;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{s, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 5000) > 0) {
            ssize_t const n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            response.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    if (response.rfind("HTTP/", 0) != 0) return -1;
    size_t const split = response.find("\r\n\r\n");
    if (reply != nullptr && split != std::string::npos) *reply = response.substr(split + 4);
    return std::atoi(response.c_str() + response.find(' ') + 1);
}

// Parses a JSON text; null when it is not JSON.
inline Json::Value parse_json_text(std::string const& text) {
    Json::Value out;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return Json::Value();
    return out;
}

// Peer processes kept running between the tests of one process: a test
// that is done with a peer resets it and leaves it here, and the next test
// that starts a peer with the same command line takes it instead of paying
// for a new process (an interpreter start and its imports). The peers left
// here end with the process.
class PeerPool {
public:
    using Peer = std::unique_ptr<peertest::PeerProcess>;

    // A peer left with exactly these arguments, or a new one.
    static Peer take(char const* program, std::vector<std::string> const& args) {
        {
            std::lock_guard<std::mutex> g(mutex());
            auto& idle = peers();
            for (auto it = idle.begin(); it != idle.end(); ++it) {
                if (it->first != args) continue;
                Peer p = std::move(it->second);
                idle.erase(it);
                return p;
            }
        }
        auto p = std::make_unique<peertest::PeerProcess>();
        p->start(program, args);
        return p;
    }
    // Keeps a running peer whose state the caller has reset.
    static void give(std::vector<std::string> args, Peer p) {
        if (!p || !p->ready()) return;
        std::lock_guard<std::mutex> g(mutex());
        peers().emplace_back(std::move(args), std::move(p));
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::vector<std::string>, Peer>>& peers() {
        static std::vector<std::pair<std::vector<std::string>, Peer>> idle;
        return idle;
    }
};

// Asks for a peer of an earlier test of the process (reset) where one is free.
struct ReusedPeer {};
inline constexpr ReusedPeer kReusedPeer{};

class CmsMock {
public:
    // accounts: "user:key" texts. With a certificate and key (PEM files) it
    // speaks TLS, and base_url() is an https URL.
    explicit CmsMock(std::vector<std::string> const& accounts = {"u:k"}, std::string const& cert = "",
                     std::string const& key = "")
        : scheme_(cert.empty() ? "http" : "https"), args_(arguments(accounts, cert, key)) {
        peer_ = std::make_unique<peertest::PeerProcess>();
        peer_->start("/usr/bin/python3", args_);
        port_ = peer_->port();
    }
    // A mock in the state of a fresh start, possibly the process of an
    // earlier test (its port then stays open after this object goes).
    explicit CmsMock(ReusedPeer, std::vector<std::string> const& accounts = {"u:k"})
        : scheme_("http"), args_(arguments(accounts, "", "")), reuse_(true) {
        peer_ = PeerPool::take("/usr/bin/python3", args_);
        port_ = peer_->port();
    }
    ~CmsMock() {
        if (reuse_ && control("POST", "/_mock/reset", "") == 200) PeerPool::give(std::move(args_), std::move(peer_));
    }
    CmsMock(CmsMock const&) = delete;
    CmsMock& operator=(CmsMock const&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    // Ends the process at once (SIGTERM), as a service that goes away for
    // good; a mock of the pool is not handed back then.
    void stop() {
        if (peer_) peer_->stop();
        reuse_ = false;
    }
    // The base URL to give the service transport.
    std::string base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/services/"; }

    // The calls below use plain HTTP: they work with a mock without TLS.

    // Appends replies for a service path; each is the JSON body of a 200
    // answer, or {"status": n, "body": value or raw text, "delay_ms": ms}.
    bool script(std::string const& path, Json::Value const& reply) {
        Json::Value replies(Json::arrayValue);
        replies.append(reply);
        return script_all(path, replies);
    }
    bool script_all(std::string const& path, Json::Value const& replies) {
        Json::Value request(Json::objectValue);
        request["path"] = path;
        request["replies"] = replies;
        return control("POST", "/_mock/script", Json::writeString(Json::StreamWriterBuilder(), request)) == 200;
    }
    // Answers every call of path with reply (same form as a scripted one)
    // while no scripted reply is queued; a null reply removes the default.
    bool set_default(std::string const& path, Json::Value const& reply) {
        Json::Value request(Json::objectValue);
        request["path"] = path;
        request["reply"] = reply;
        return control("POST", "/_mock/default", Json::writeString(Json::StreamWriterBuilder(), request)) == 200;
    }
    // Replaces members of the canned dralox replies ("brokers", "slicingKey",
    // "encrypt", "profile", "max_failures", "max_active_slices").
    bool configure(Json::Value const& config) {
        return control("POST", "/_mock/config", Json::writeString(Json::StreamWriterBuilder(), config)) == 200;
    }
    // The decoded form members of the requests of one path, oldest first.
    std::vector<Json::Value> forms(std::string const& path) const {
        std::vector<Json::Value> out;
        for (auto const& r : requests()) {
            if (r["path"].asString() == path) out.push_back(r["form"]);
        }
        return out;
    }
    // Forgets every session: the next call of a logged-in client gets "Invalid session".
    bool expire_sessions() { return control("POST", "/_mock/expire", "") == 200; }
    bool clear_requests() { return control("POST", "/_mock/clear", "") == 200; }

    // The service requests received so far (see cms_mock.py), oldest first.
    Json::Value requests() const {
        std::string body;
        if (control("GET", "/_mock/requests", "", &body) != 200) return Json::Value();
        return parse_json_text(body);
    }
    // The paths of the requests received so far, oldest first.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (auto const& r : requests()) out.push_back(r["path"].asString());
        return out;
    }

private:
    static std::vector<std::string> arguments(std::vector<std::string> const& accounts, std::string const& cert,
                                              std::string const& key) {
        std::vector<std::string> args = {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../support/cms_mock.py"};
        for (auto const& a : accounts) args.insert(args.end(), {"--account", a});
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
        return args;
    }
    int control(char const* verb, char const* path, std::string const& body, std::string* reply = nullptr) const {
        return local_exchange(port_, verb, path, body, reply);
    }

    std::string scheme_;
    std::vector<std::string> args_;
    bool reuse_ = false;
    std::unique_ptr<peertest::PeerProcess> peer_;
    int port_ = 0;
};

}  // namespace cmstest
