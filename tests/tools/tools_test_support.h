// Runs the built tool programs from the tools tests: where they are, and one
// run with a chosen environment, its exit code and its merged output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"

extern "C" const char* vusk_test_library_path();
extern char** environ;

namespace toolstest {

// The build folder: two levels above the engine library.
inline std::string build_dir() {
    std::string p = vusk_test_library_path();
    for (int i = 0; i < 2; ++i) p = p.substr(0, p.rfind('/'));
    return p;
}
inline std::string demo_path() { return build_dir() + "/tools/vusk-demo/vusk-demo"; }
inline std::string slice_check_path() { return build_dir() + "/tests/tools/vusk-slice-check"; }

struct RunResult {
    int code = -1;  // exit status; -1 not run, -2 killed after the time limit
    std::string output;
    double seconds = 0;
};

// The environment of this process without the variables named in drop, plus set.
inline std::vector<std::string> environment_with(std::vector<std::string> const& set,
                                                 std::vector<std::string> const& drop) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string const entry = *e;
        std::string const name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (auto const& d : drop) dropped = dropped || d == name;
        if (!dropped) out.push_back(entry);
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

// Runs args (args[0] a path) with env; stdout and stderr merged. A run past
// limitSeconds is killed.
inline RunResult run_program(std::vector<std::string> args, std::vector<std::string> env, double limitSeconds = 60) {
    quarlo_test::ProgramRun p = quarlo_test::run_program(std::move(args), &env, limitSeconds);
    return RunResult{p.status, std::move(p.output), p.seconds};
}

}  // namespace toolstest
