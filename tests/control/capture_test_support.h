// Helpers of the UDP capture tests: a private folder removed with its
// contents, whole-file reads, condition waits.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/monoclock.h"

namespace capturetest {

// Polls condition until it holds (true) or ms have passed (false).
inline bool wait_for(std::function<bool()> const& condition, int ms = 5000) {
    int64_t const deadline = MonotonicTime() + static_cast<int64_t>(ms) * 1000;
    while (!condition()) {
        if (MonotonicTime() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> list_dir(std::string const& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Sends datagrams to a multicast group from this machine only (TTL 0).
class Sender {
public:
    Sender(std::string const& group, int port) : socket_(socket(AF_INET, SOCK_DGRAM, 0)) {
        int ttl = 0;
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group.c_str(), &to_.sin_addr);
    }
    ~Sender() { close(socket_); }
    Sender(Sender const&) = delete;
    Sender& operator=(Sender const&) = delete;
    void send(std::string const& bytes) {
        sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof(to_));
    }

private:
    int socket_;
    sockaddr_in to_{};
};

// Whether a datagram sent to the group comes back to a member on this machine.
inline bool multicast_loops(std::string const& group, int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group.c_str(), &local.sin_addr);
    ip_mreq m{};
    m.imr_multiaddr = local.sin_addr;
    timeval timeout{1, 0};
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
              setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
    if (ok) {
        Sender(group, port).send("probe");
        char buffer[16];
        ok = recv(s, buffer, sizeof(buffer), 0) == 5;
    }
    close(s);
    return ok;
}

// A private folder under /tmp, removed with what is left in it (also when a
// test stops early).
class Dir {
public:
    Dir() {
        char tmpl[] = "/tmp/capture_test_XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~Dir() {
        for (auto const& name : list_dir(path_)) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    Dir(Dir const&) = delete;
    Dir& operator=(Dir const&) = delete;
    std::string const& path() const { return path_; }
    std::string file(char const* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace capturetest
