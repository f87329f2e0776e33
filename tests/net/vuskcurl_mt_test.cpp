#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http_mock_server.h"
#include "media/sysinfo.h"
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
