/*
 * Runs thread functions that throw a standard exception, an Error pointer and an int in death-test
 * children, and checks that each ends the whole process with its own exit code and stderr text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/exception.h"
#include "core/threadbase.h"

namespace {

void run_thread(void* (*fn)(void*)) {
    Thread t(fn, nullptr);
    t.Start();
    t.Join(0);
}

void* throw_std(void*) { throw std::runtime_error("x"); }
void* throw_error(void*) { throw new Error("y %d", 2); }
void* throw_int(void*) { throw 5; }

}  // namespace

TEST(ThreadExitDeathTest, EscapingExceptionsEndTheProcessWithTheirCode) {
    // This style runs the test binary anew for each child instead of only forking, which suits
    // statements that start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_thread(&throw_std), ::testing::ExitedWithCode(111),
                "^Unhandled thread exception\nexception \\(std\\): x\n$");
    EXPECT_EXIT(run_thread(&throw_error), ::testing::ExitedWithCode(112),
                "^Unhandled thread exception\nexception \\(err\\): y 2\n$");
    EXPECT_EXIT(run_thread(&throw_int), ::testing::ExitedWithCode(113), "^Unhandled thread exception\n$");
}
