// A slow link for tests: a TCP proxy on 127.0.0.1 that passes what clients
// send on to a target port at a set rate in bytes per second, shared by all
// its connections (replies pass at once). It takes bytes from a client only
// as the rate allows and keeps its receive window small, so that what the
// client wrote waits in the client's own connection, as on a real slow link.
// A rate of 0 takes nothing more: a link that stopped. A buffering proxy
// instead takes whatever a client sends at once and carries it on at the
// rate, as a proxy that buffers whole requests does in front of a slow link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarlo_test {

class ThrottleProxy {
public:
    ThrottleProxy(int target_port, long long bytes_per_second, bool buffering = false)
        : target_(target_port), rate_(bytes_per_second), buffering_(buffering) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before listening, so that accepted connections announce a small window.
        int const small = 4096;
        if (!buffering_) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_, 64) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(wake_) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ThrottleProxy() {
        stop_ = true;
        if (thread_.joinable()) {
            (void)!write(wake_[1], "s", 1);
            thread_.join();
        }
        for (int fd : {listen_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    ThrottleProxy(ThrottleProxy const&) = delete;
    ThrottleProxy& operator=(ThrottleProxy const&) = delete;

    bool ready() const { return port_ != 0; }
    int port() const { return port_; }
    void set_rate(long long bytes_per_second) { rate_ = bytes_per_second; }
    // Bytes passed on from clients to the target so far.
    long long forwarded() const { return forwarded_.load(); }

private:
    struct Link {
        int client;
        int target;
        std::string held;       // taken from the client by a buffering proxy, not yet passed on
        std::string to_target;  // passed on, not yet written to the target
        std::string to_client;
        bool client_done = false;
        bool target_done = false;
        bool target_shut = false;
    };

    int connect_target() const {
        int const s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
        if (s >= 0) close(s);
        return -1;
    }

    static void flush(int fd, std::string& pending) {
        while (!pending.empty()) {
            ssize_t const n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            pending.erase(0, static_cast<size_t>(n));
        }
    }

    void run() {
        std::vector<Link> links;
        double tokens = 0;
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            auto const now = std::chrono::steady_clock::now();
            double const rate = static_cast<double>(rate_.load());
            // At most a tenth of a second's worth at once: the link is even.
            tokens = std::min(tokens + rate * std::chrono::duration<double>(now - last).count(),
                              std::max(rate / 10, 1.0));
            last = now;
            std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            for (Link const& l : links) {
                bool const may_read =
                    buffering_ ? !l.client_done : tokens >= 1 && l.to_target.empty() && !l.client_done;
                fds.push_back({l.client, static_cast<short>((may_read ? POLLIN : 0) | (l.to_client.empty() ? 0 : POLLOUT)), 0});
                fds.push_back({l.target, static_cast<short>((l.target_done ? 0 : POLLIN) | (l.to_target.empty() ? 0 : POLLOUT)), 0});
            }
            if (poll(fds.data(), fds.size(), 10) < 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                int const c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                int const t = c >= 0 ? connect_target() : -1;
                if (t >= 0) {
                    links.push_back(Link{c, t, {}, {}, {}});
                } else if (c >= 0) {
                    close(c);
                }
            }
            char buf[65536];
            // The connections with bytes to send share the link evenly, as flows on a real one do.
            int sending = 0;
            for (size_t i = 0; i < links.size() && 2 + 2 * i < fds.size(); ++i) {
                sending += (buffering_ ? !links[i].held.empty() : (fds[2 + 2 * i].revents & POLLIN) != 0) ? 1 : 0;
            }
            double const share = sending > 0 ? std::max(tokens / sending, 1.0) : tokens;
            for (size_t i = 0; i < links.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
                Link& l = links[i];
                short const from_client = fds[2 + 2 * i].revents;
                short const from_target = fds[2 + 2 * i + 1].revents;
                if (buffering_ && (from_client & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ssize_t const n = recv(l.client, buf, sizeof(buf), MSG_DONTWAIT);
                    if (n > 0) {
                        l.held.append(buf, static_cast<size_t>(n));
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        l.client_done = true;
                    }
                }
                if (buffering_ && !l.held.empty() && tokens >= 1) {
                    size_t const n = std::min(l.held.size(), static_cast<size_t>(std::min(share, tokens)));
                    tokens -= static_cast<double>(n);
                    forwarded_ += static_cast<long long>(n);
                    l.to_target.append(l.held, 0, n);
                    l.held.erase(0, n);
                }
                if (!buffering_ && (from_client & (POLLIN | POLLHUP | POLLERR)) != 0 && tokens >= 1) {
                    size_t const want = std::min(sizeof(buf), static_cast<size_t>(std::min(share, tokens)));
                    ssize_t const n = recv(l.client, buf, want, MSG_DONTWAIT);
                    if (n > 0) {
                        tokens -= static_cast<double>(n);
                        forwarded_ += n;
                        l.to_target.append(buf, static_cast<size_t>(n));
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        l.client_done = true;
                    }
                }
                if ((from_target & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ssize_t const n = recv(l.target, buf, sizeof(buf), MSG_DONTWAIT);
                    if (n > 0) {
                        l.to_client.append(buf, static_cast<size_t>(n));
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        l.target_done = true;
                    }
                }
                flush(l.target, l.to_target);
                flush(l.client, l.to_client);
            }
            // A client that ended its side has it ended at the target too;
            // the link ends once the target's side has ended and passed.
            for (auto it = links.begin(); it != links.end();) {
                if (it->client_done && it->held.empty() && it->to_target.empty() && !it->target_shut) {
                    shutdown(it->target, SHUT_WR);
                    it->target_shut = true;
                }
                bool const over = it->target_done && (it->to_client.empty() || it->client_done);
                if (!over) {
                    ++it;
                    continue;
                }
                close(it->client);
                close(it->target);
                it = links.erase(it);
            }
        }
        for (Link const& l : links) {
            close(l.client);
            close(l.target);
        }
    }

    int target_;
    std::atomic<long long> rate_;
    bool buffering_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> forwarded_{0};
    std::thread thread_;
};

}  // namespace quarlo_test
