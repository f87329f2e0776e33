// A peer on 127.0.0.1 that answers every request with status 200 and a body
// of a chosen length, or an endless one: the stand-in for a server (or a
// lying broker) that floods the client with bytes nobody asked for.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class FloodPeer {
public:
    // body_bytes < 0: endless. announce: send the length as Content-Length.
    explicit FloodPeer(long long body_bytes = -1, bool announce = false) : body_(body_bytes), announce_(announce) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    FloodPeer(FloodPeer const&) = delete;
    FloodPeer& operator=(FloodPeer const&) = delete;

    bool ready() const { return port_ != 0; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    long long sent() const { return sent_.load(); }

private:
    bool wait(int fd, short events) {
        pollfd p{fd, events, 0};
        while (!stop_) {
            int const n = poll(&p, 1, 50);
            if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
        }
        return false;
    }
    void serve(int c) {
        // The request head, and whatever body follows, are read and dropped.
        std::string head;
        char buffer[65536];
        while (head.find("\r\n\r\n") == std::string::npos && wait(c, POLLIN)) {
            ssize_t const n = read(c, buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
        if (announce_ && body_ >= 0) reply += "Content-Length: " + std::to_string(body_) + "\r\n";
        reply += "\r\n";
        if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        std::memset(buffer, 'f', sizeof buffer);
        long long left = body_;
        while (!stop_ && (body_ < 0 || left > 0)) {
            pollfd p{c, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (p.revents & POLLIN) {
                char drop[65536];
                if (read(c, drop, sizeof drop) <= 0) return;  // the client went away
            }
            if (!(p.revents & POLLOUT)) continue;
            size_t const want = body_ < 0 ? sizeof buffer : static_cast<size_t>(std::min<long long>(left, sizeof buffer));
            ssize_t const n = send(c, buffer, want, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent_ += n;
            left -= n;
        }
    }
    void run() {
        while (!stop_) {
            if (!wait(listen_, POLLIN)) continue;
            int const c = accept(listen_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }

    long long body_;
    bool announce_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// The resident memory of this process in bytes (0 when unknown).
inline long long resident_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long long pages = 0, resident = 0;
    int const got = fscanf(f, "%lld %lld", &pages, &resident);
    fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

// Samples resident memory every few milliseconds while it lives; peak()
// tells the highest value seen.
class ResidentSampler {
public:
    ResidentSampler() : peak_(resident_bytes()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                long long const now = resident_bytes();
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ResidentSampler() {
        stop_ = true;
        thread_.join();
    }
    long long peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> peak_;
    std::thread thread_;
};

}  // namespace nettest
