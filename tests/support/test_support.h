// Helpers shared by every test binary: log capture and the text of a thrown Error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"

namespace quarlo_test {

// Whether this run must find every tool, package and peer the tests use:
// the test script installs them all and sets VUSK_REQUIRE_PEERS=1, so there
// a missing or failing one is a fault of the run, never a reason to skip.
inline bool peers_required() {
    char const* value = std::getenv("VUSK_REQUIRE_PEERS");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}
inline ::testing::TestPartResult::Type missing_peer_result() {
    return peers_required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}
inline char const* missing_peer_text() {
    return peers_required() ? "a peer the test script installs is missing (VUSK_REQUIRE_PEERS is set)" : "";
}

// Routes the process log to memory, and to no file, while it lives; the lines
// are collected under a lock, so components on other threads may log. When it
// ends the log goes to stderr at level 3 again. One capture at a time.
class LogCapture {
public:
    explicit LogCapture(int level = 1) { start(level); }
    ~LogCapture() { stop(); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // The lines logged so far, oldest first (a copy).
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(sink().mutex);
        return sink().lines;
    }
    // Whether some line logged so far contains part.
    static bool logged(std::string const& part) {
        std::lock_guard<std::mutex> g(sink().mutex);
        for (auto const& line : sink().lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    static void clear() {
        std::lock_guard<std::mutex> g(sink().mutex);
        sink().lines.clear();
    }

    static void start(int level) {
        clear();
        SetLogCallback(&collect);
        SetLogFile(nullptr);
        SetLogLevel(level);
    }
    static void stop() {
        SetLogCallback(nullptr);
        SetLogFile(stderr);
        SetLogLevel(3);
    }

private:
    struct Sink {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static Sink& sink() {
        static Sink s;
        return s;
    }
    static void collect(char const* text) {
        std::lock_guard<std::mutex> g(sink().mutex);
        sink().lines.emplace_back(text);
    }
};

// Fixture base: captures the log at the given level from SetUp to TearDown.
// A fixture that overrides SetUp or TearDown calls this one's as well.
class LogCaptureTest : public ::testing::Test {
protected:
    explicit LogCaptureTest(int level = 1) : level_(level) {}
    void SetUp() override { LogCapture::start(level_); }
    void TearDown() override { LogCapture::stop(); }

    static std::vector<std::string> lines() { return LogCapture::lines(); }
    static bool logged(std::string const& part) { return LogCapture::logged(part); }
    static void clear() { LogCapture::clear(); }

private:
    int level_;
};

// The what() of the Error* that f throws (the Error is deleted), or "" when f
// throws nothing. Other exceptions pass through.
template <class F>
std::string error_text(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (Error* e) {
        std::string text = e->what();
        delete e;
        return text;
    }
    return "";
}

// How late a timed call ends is judged on the best of a few attempts: a
// loaded machine can keep a thread off the processor for hundreds of
// milliseconds (a 40 ms wait took 405 ms at a load of 21 on two cores), but
// not on every attempt, while a call that ignores its limit, or blocks when
// it must not, is late every time. `measure` runs one attempt, checks what
// must hold on every attempt (never early, the right answer) itself, and
// returns its time in milliseconds.
template <class Measure>
void expect_best_time_below(int64_t bound_ms, Measure measure, int attempts = 5) {
    int64_t best = INT64_MAX;
    for (int i = 0; i < attempts && best >= bound_ms; ++i) best = std::min<int64_t>(best, measure());
    EXPECT_LT(best, bound_ms) << "the best of " << attempts << " attempts";
}

}  // namespace quarlo_test

// Ends the test because something outside the engine that it needs (a tool,
// a package, a peer, a feature of the machine) is missing; the streamed text
// names it and how to install it. A skip in a developer's own run, a failure
// in the test script's (VUSK_REQUIRE_PEERS). Like GTEST_SKIP, it returns from
// the function it is used in.
#define VUSK_MISSING_PEER() return GTEST_MESSAGE_(::quarlo_test::missing_peer_text(), ::quarlo_test::missing_peer_result())
