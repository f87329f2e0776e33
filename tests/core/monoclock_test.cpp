#include "core/monoclock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(SleepTest, ShortWaits) {
    int64_t t0 = MonotonicTime();
    Sleep(20);
    int64_t t1 = MonotonicTime();
    Sleep(0);
    int64_t t2 = MonotonicTime();
    EXPECT_GE(t1 - t0, 20000);
    EXPECT_LT(t2 - t1, 5000) << "no wait below 1 ms";
}

TEST(SleepTest, SleepsLongerThan71MinutesDoNotWrap) {
    // 4294968 ms is 2^32 + 704 microseconds: counted in 32 bits it would end
    // after 0.7 ms. A child process sleeps; it must still be asleep later.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Sleep(4294968);
        _exit(0);
    }
    int status = 0;
    pid_t done = 0;
    int64_t until = MonotonicTime() + 300000;
    while (done == 0 && MonotonicTime() < until) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    EXPECT_EQ(done, 0) << "the long sleep ended early";
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
}
