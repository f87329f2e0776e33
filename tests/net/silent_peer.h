// A peer that accepts every connection on 127.0.0.1, reads whatever it is
// sent and never answers: the stand-in for a server that hangs mid-request.
// Given a reply, it answers each connection that has sent something with
// that reply one byte at a time, one byte every every_ms: a server slower
// than any sane peer that still never falls silent.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class SilentPeer {
public:
    explicit SilentPeer(std::string trickle = "", int every_ms = 0) : trickle_(std::move(trickle)), every_ms_(every_ms) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(wake_) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        if (thread_.joinable()) {
            char const stop = 's';
            (void)!write(wake_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : {listen_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    SilentPeer(SilentPeer const&) = delete;
    SilentPeer& operator=(SilentPeer const&) = delete;

    bool ready() const { return port_ != 0; }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far, and the bytes they sent.
    int accepted() const { return accepted_.load(); }
    long long received() const { return received_.load(); }

private:
    struct Connection {
        int fd;
        bool asked;   // it has sent something
        size_t sent;  // bytes of the trickled reply sent to it
    };

    void run() {
        std::vector<Connection> open;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (auto const& c : open) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), trickle_.empty() ? -1 : every_ms_) < 0) continue;
            if (fds[0].revents != 0) break;
            if (fds[1].revents & POLLIN) {
                int const c = accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    open.push_back({c, false, 0});
                    ++accepted_;
                }
            }
            std::vector<int> closed;
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[65536];
                ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    received_ += n;
                    open[i - 2].asked = true;
                    continue;
                }
                closed.push_back(fds[i].fd);
            }
            if (!trickle_.empty() && std::chrono::steady_clock::now() >= next) {
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(every_ms_);
                for (auto& c : open) {
                    if (c.asked && c.sent < trickle_.size() && send(c.fd, &trickle_[c.sent], 1, MSG_NOSIGNAL) == 1) {
                        ++c.sent;
                    }
                }
            }
            for (int fd : closed) {
                close(fd);
                std::erase_if(open, [fd](Connection const& c) { return c.fd == fd; });
            }
        }
        for (auto const& c : open) close(c.fd);
    }

    std::string const trickle_;
    int const every_ms_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<long long> received_{0};
    std::thread thread_;
};

}  // namespace nettest
