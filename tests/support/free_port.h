// A port for a server that the code under test binds itself, some time
// after the test chose it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>

namespace testsupport {

// A port that is free on the address now (INADDR_ANY: on every address).
// Taken below the range the system hands out to outgoing connections and to
// a bind of port 0: there another test's connection could take it before
// the server binds it (seen with several test runs on one machine). Each
// call of a process moves on from a random start, so two calls of one test
// never give the same port, and test processes running at once seldom meet.
inline int unused_port(uint32_t address = INADDR_LOOPBACK) {
    auto const bindable = [address](int port) {
        int const s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        int found = -1;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            found = ntohs(a.sin_port);
        }
        close(s);
        return found;
    };
    static int const low = [] {
        int first = 32768, last = 60999;
        std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
        if (!(in >> first >> last)) first = 32768;
        return first;
    }();
    constexpr int kFloor = 10000;
    if (low - kFloor < 1000) return bindable(0);
    int const span = low - kFloor;
    static std::atomic<int> next{static_cast<int>(std::random_device{}() % static_cast<unsigned>(span))};
    for (int tries = 0; tries < span; ++tries) {
        int const port = kFloor + next.fetch_add(1) % span;
        if (bindable(port) == port) return port;
    }
    return bindable(0);
}

}  // namespace testsupport
