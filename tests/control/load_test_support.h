// Helpers of the server load tests: connections from chosen loopback
// addresses (all of 127/8 is this machine), clients that hold a server's
// connections the slow way, and the processor time of the server's
// listening thread read from /proc.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mg_test_support.h"

namespace loadtest {

// A connection to 127.0.0.1:port from the address `from`; -1 when it failed.
// rcvbuf > 0 keeps the receive window small (a reader that takes its time).
inline int connect_from(char const* from, int port, int rcvbuf = 0) {
    int const s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// "127.0.0.<n + 2>": the attackers' addresses, never the fresh client's 127.0.0.1.
inline std::string address(int n) { return "127.0.0." + std::to_string(n + 2); }

// One way of holding a server's connections, for SlowClients: what each
// connection sends at once, what it then sends a byte a second, and its
// receive buffer (0: the system's).
struct SlowWay {
    char const* name;
    std::string start;
    std::string drip;
    int rcvbuf;
};

// Clients that hold connections: each opens its connection(s), sends `start`
// at once, then one byte of `drip` (cycled) per connection every `drip_ms`
// until stopped. An empty drip sends nothing more and never reads. The
// addresses are address(first_address) on. With `reconnect`, a connection
// the server closes is opened again `reconnect_ms` later (at once by
// default), from the same address, and sends `start` again: a flood that
// never lets go of its places.
class SlowClients {
public:
    SlowClients(int port, int addresses, int per_address, std::string start, std::string drip = "",
                int rcvbuf = 0, int drip_ms = 1000, int first_address = 0, bool reconnect = false,
                int reconnect_ms = 0)
        : port_(port), start_(std::move(start)), drip_(std::move(drip)), rcvbuf_(rcvbuf), drip_ms_(drip_ms),
          reconnect_(reconnect), reconnect_ms_(reconnect_ms) {
        for (int a = first_address; a < first_address + addresses; ++a) {
            for (int i = 0; i < per_address; ++i) {
                // A pause after every few, so that a burst never outruns the
                // server's accept queue (a connection that finds it full is
                // retried only after a second).
                if (socks_.size() % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                int const s = connect_from(address(a).c_str(), port, rcvbuf);
                if (s < 0) continue;
                mgtest::send_all(s, start_);
                socks_.push_back(s);
                from_.push_back(address(a));
            }
        }
        if (!drip_.empty() || reconnect_) dripper_ = std::thread([this] { run(); });
    }
    ~SlowClients() {
        stop_ = true;
        if (dripper_.joinable()) dripper_.join();
        for (int s : socks_) {
            if (s >= 0) close(s);
        }
    }
    SlowClients(SlowClients const&) = delete;
    SlowClients& operator=(SlowClients const&) = delete;

    size_t count() const { return socks_.size(); }
    // Connections opened again after the server closed them.
    long reconnects() const { return reconnects_; }

private:
    void run() {
        size_t at = 0;
        auto next_drip = std::chrono::steady_clock::now();
        std::vector<pollfd> fds(socks_.size());
        // When each connection closed is opened again (none: it is open).
        std::vector<std::chrono::steady_clock::time_point> due(socks_.size());
        while (!stop_) {
            if (!drip_.empty() && std::chrono::steady_clock::now() >= next_drip) {
                for (int s : socks_) send(s, drip_.data() + at % drip_.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++at;
                next_drip += std::chrono::milliseconds(drip_ms_);
            }
            if (!reconnect_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (size_t i = 0; i < socks_.size(); ++i) fds[i] = pollfd{socks_[i], POLLRDHUP, 0};
            if (poll(fds.data(), fds.size(), 10) < 0) continue;
            auto const now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < socks_.size() && !stop_; ++i) {
                if (fds[i].revents == 0 && socks_[i] >= 0) continue;
                if (socks_[i] >= 0) {
                    close(socks_[i]);
                    socks_[i] = -1;
                    due[i] = now + std::chrono::milliseconds(reconnect_ms_);
                }
                if (now < due[i]) continue;
                socks_[i] = connect_from(from_[i].c_str(), port_, rcvbuf_);
                if (socks_[i] >= 0) send(socks_[i], start_.data(), start_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                reconnects_++;
            }
        }
    }

    int port_;
    std::string start_;
    std::vector<int> socks_;
    std::vector<std::string> from_;
    std::string drip_;
    int rcvbuf_;
    int drip_ms_;
    bool reconnect_;
    int reconnect_ms_;
    std::atomic<long> reconnects_{0};
    std::atomic<bool> stop_{false};
    std::thread dripper_;
};

// The thread of this process named `name` (waiting up to 5 s for a thread
// just started to take its name), -1 when there is none.
inline int thread_named(char const* name) {
    for (int waited = 0; waited < 5000; waited += 10) {
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) return -1;
        int found = -1;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string text;
            std::getline(comm, text);
            if (text == name) found = std::atoi(e->d_name);
        }
        closedir(dir);
        if (found > 0) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A thread's processor time, read from its /proc entry through a descriptor
// opened once (so that it can still be read when the process has none left).
class ThreadClock {
public:
    explicit ThreadClock(int tid)
        : fd_(tid > 0 ? open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)
                      : -1) {}
    ~ThreadClock() {
        if (fd_ >= 0) close(fd_);
    }
    ThreadClock(ThreadClock const&) = delete;
    ThreadClock& operator=(ThreadClock const&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Processor seconds (user and system) the thread has used so far.
    double seconds() const {
        char text[1024];
        ssize_t const n = fd_ >= 0 ? pread(fd_, text, sizeof(text) - 1, 0) : -1;
        if (n <= 0) return 0;
        text[n] = '\0';
        // No streams: they need the sanitizers' checks, which need descriptors.
        char const* p = strrchr(text, ')');
        if (p == nullptr) return 0;
        long long utime = 0, stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int field = 3; field <= 15 && p != nullptr; ++field) {
            p = strchr(p + 1, ' ');
            if (p != nullptr && field == 14) utime = std::atoll(p + 1);
            if (p != nullptr && field == 15) stime = std::atoll(p + 1);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    int fd_;
};

// The share of one core the thread used while f ran.
template <class F>
double cpu_share_during(ThreadClock const& clock, F&& f) {
    double const cpu0 = clock.seconds();
    auto const t0 = std::chrono::steady_clock::now();
    f();
    double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return wall > 0 ? (clock.seconds() - cpu0) / wall : 0;
}

}  // namespace loadtest
