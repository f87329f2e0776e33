// Checks that need a process of their own: some process-wide state cannot be
// reset by a test (a census whose timesheets only grow, a running file
// number, a folder made once per process), so a check that expects it as a
// new process has it fails when an earlier test, or an earlier run of the
// same test (--gtest_repeat), left it otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace quarlo_test {

// The exit code of a child that ran a test's checks: 1 when one failed. The
// child reports no results of its own, so its failures go to its standard
// error here.
inline int fresh_process_exit_code() {
    ::testing::TestResult const* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        ::testing::TestPartResult const& part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                         part.line_number(), part.message());
        }
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Runs body in this binary started again for the running test only (the
// death-test machinery's "threadsafe" style), so that it finds the process
// new. A failure of body's checks fails the test, showing their messages.
// The death-test style is restored afterwards.
inline void in_fresh_process(std::function<void()> const& body) {
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((body(), std::exit(fresh_process_exit_code())), ::testing::ExitedWithCode(0), "")
        << "checks made in a process of their own failed";
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace quarlo_test
