// Joining a test's own threads when the test ends early.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace quarlo_test {

// Joins a thread the test started when the test stops before its own join
// (a failed assertion returns from it): a std::thread destroyed unjoined ends
// the whole test process. stop, when given, first tells the thread to end (a
// flag its loop reads, a socket it waits on). Declared right after the
// thread, it goes before it; a thread the test joined itself is left alone.
class JoinAtEnd {
public:
    explicit JoinAtEnd(std::thread& t, std::function<void()> stop = {}) : thread_(t), stop_(std::move(stop)) {}
    ~JoinAtEnd() {
        if (!thread_.joinable()) return;
        if (stop_) stop_();
        thread_.join();
    }
    JoinAtEnd(JoinAtEnd const&) = delete;
    JoinAtEnd& operator=(JoinAtEnd const&) = delete;

private:
    std::thread& thread_;
    std::function<void()> stop_;
};

}  // namespace quarlo_test
