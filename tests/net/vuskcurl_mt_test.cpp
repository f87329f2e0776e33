#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/monoclock.h"
#include "http_mock_server.h"
#include "media/sysinfo.h"
#include "net/silent_peer.h"
#include "net/vuskcurl.h"
#include "support/test_support.h"

// Handles made and used on several threads at once: the first use of the
// registry runs the process-wide set-up once, and the requests share the DNS
// cache and the table of last good addresses.
TEST(VuskCurlThreadsTest, HandlesOnManyThreadsShareTheProcessWideState) {
    LibVuskInit(nullptr);
    quarlo_test::LogCapture quiet;  // failed requests log their exchange
    nettest::ProxyEnvironment direct;
    nettest::MockServer mock;
    ASSERT_TRUE(mock.ready());
    std::string const by_name = "http://localhost:" + std::to_string(mock.port());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            VuskCurl curl("VuskCurlThreadsTest");
            for (int i = 0; i < 5; ++i) {
                std::string const url = (i % 2 ? by_name : mock.url("")) + "/echo/" + std::to_string(t);
                bool const echoed = curl->Get(url.c_str(), 10000) == 200 &&
                                    curl->response().find("/echo/" + std::to_string(t)) != std::string::npos;
                if (echoed) {
                    ++good;
                }
            }
            if (curl->Get(mock.url("/status/500").c_str(), 10000) == 500) ++good;  // renews the handle
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 6 * 6);
}

// A peer that takes the request and never answers holds a request only until
// its caller says the work is over: every kind of request then returns -1
// at once instead of at its time-out, a handle whose check already says so
// does not even connect, and the handle serves later requests normally.
TEST(VuskCurlThreadsTest, AbortCheckEndsARequestThatNeverGetsAnAnswer) {
    LibVuskInit(nullptr);
    quarlo_test::LogCapture capture(1);
    nettest::ProxyEnvironment direct;
    nettest::MockServer mock;
    ASSERT_TRUE(mock.ready());
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    nettest::write_file(dir.file("part.bin"), std::string(200000, 'f'));
    std::string const body(200000, 'b');
    std::string const file = dir.file("part.bin");
    struct Case {
        char const* name;
        std::function<int(VuskCurl&, std::string const&)> request;
    } const cases[] = {
        {"GET", [](VuskCurl& c, std::string const& u) { return c->Get(u.c_str(), 20000); }},
        {"POST", [&](VuskCurl& c, std::string const& u) { return c->Post(u.c_str(), body.data(), body.size(), 20000); }},
        {"PUT", [&](VuskCurl& c, std::string const& u) {
             return c->Put(u.c_str(), body.data(), body.size(), nullptr, 20000, -1);
         }},
        {"PUT file", [&](VuskCurl& c, std::string const& u) {
             return c->Put(u.c_str(), nullptr, 0, file.c_str(), 20000, -1);
         }},
        {"DELETE", [](VuskCurl& c, std::string const& u) { return c->Delete(u.c_str()); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        nettest::SilentPeer silent;
        ASSERT_TRUE(silent.ready());
        VuskCurl curl("VuskCurlThreadsTest");
        std::atomic<bool> over{false};
        curl->set_abort_check([&over] { return over.load(); });
        std::atomic<long long> endedAt{0};
        std::thread ender([&] {
            long long const giveUp = MonotonicTime() + 10000000;
            while (silent.accepted() == 0 && MonotonicTime() < giveUp) Sleep(5);
            Sleep(100);  // the request is under way, its body sent or being sent
            endedAt = MonotonicTime();
            over = true;
        });
        int const status = c.request(curl, silent.base_url() + "/hangs");
        long long const returned = MonotonicTime();
        ender.join();
        EXPECT_EQ(status, -1);
        EXPECT_EQ(silent.accepted(), 1);
        EXPECT_LT((returned - endedAt.load()) / 1000, 500) << "ms from the end of the work to the return";
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Aborted: the caller's work has ended"));

        // Still over: nothing is sent.
        EXPECT_EQ(c.request(curl, silent.base_url() + "/again"), -1);
        EXPECT_EQ(silent.accepted(), 1);
        // Without the check the same handle works again.
        curl->set_abort_check({});
        EXPECT_EQ(curl->Get(mock.url("/echo/after").c_str(), 5000), 200);
    }
}

// The stall rule measures on the monotonic clock: the engine clock set back
// while a request waits (a service reply's clock correction, the system
// clock stepped) does not put the stall off.
TEST(VuskCurlThreadsTest, StallRuleHoldsWhenTheEngineClockIsSetBack) {
    LibVuskInit(nullptr);
    quarlo_test::LogCapture capture(1);
    nettest::ProxyEnvironment direct;
    nettest::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    long long const adjust = quarlo::logstate::clock_adjust();
    std::string const body(65536, 'b');
    VuskCurl curl("VuskCurlThreadsTest");
    curl->set_stall_timeout(500);
    std::atomic<bool> sent{false};
    curl->set_upload_progress_handler([&sent](long long done, long long total) { sent = done == total; });
    // Asked between the transfer's steps, on the requesting thread: once
    // the body is out (the stall is timed from then), the clock goes a day back.
    bool setBack = false;
    curl->set_abort_check([&] {
        if (sent && !setBack) {
            setBack = true;
            quarlo::logstate::set_clock_adjust(adjust - 86400LL * 1000000);
        }
        return false;
    });
    curl->AddHeader("Expect", nullptr);  // the body goes out at once
    long long const t0 = MonotonicTime();
    int const status = curl->Put((silent.base_url() + "/hangs").c_str(), body.data(), body.size(), nullptr, 20000, -1);
    long long const took = MonotonicTime() - t0;
    quarlo::logstate::set_clock_adjust(adjust);
    EXPECT_TRUE(setBack);
    EXPECT_EQ(status, -1);
    EXPECT_LT(took, 10000000) << "left by the stall rule, long before the 20 s limit";
    EXPECT_TRUE(quarlo::ends_with(curl->debug_out(), "Stall timeout\n")) << curl->debug_out();
}
