#include "media/sysinfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The process-wide set-up runs once per start, however many hosts call it
// and from however many threads, and again after a cleanup.
TEST(LibraryStartTest, SetUpRunsOncePerStartAlsoFromManyThreads) {
    // From a stopped library, whatever started it earlier in this process
    // (this test's own earlier run leaves it started).
    EXPECT_EQ(LibVuskCleanup(), 0);
    int runs = quarlo::detail::library_start_count();
    std::vector<std::thread> hosts;
    for (int i = 0; i < 8; ++i) hosts.emplace_back([] { EXPECT_EQ(LibVuskInit(nullptr), 0); });
    for (auto& h : hosts) h.join();
    EXPECT_EQ(quarlo::detail::library_start_count(), runs + 1);
    EXPECT_EQ(av_log_get_level(), AV_LOG_FATAL);

    // A second start is a no-op: the level a host chose afterwards stays.
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(LibVuskInit(nullptr), 0);
    EXPECT_EQ(quarlo::detail::library_start_count(), runs + 1);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);

    EXPECT_EQ(LibVuskCleanup(), 0);
    EXPECT_EQ(LibVuskCleanup(), 0);
    EXPECT_EQ(LibVuskInit(nullptr), 0);
    EXPECT_EQ(quarlo::detail::library_start_count(), runs + 2);
    EXPECT_EQ(av_log_get_level(), AV_LOG_FATAL);
}

}  // namespace
