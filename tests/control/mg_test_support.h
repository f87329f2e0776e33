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

#include <string>
#include <vector>

#include "control/mg_server.h"

namespace mgtest {

// A port that was free a moment ago.
inline int free_port() {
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

inline int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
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
