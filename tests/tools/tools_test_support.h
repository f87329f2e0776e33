// Runs the built tool programs from the tools tests: where they are, and one
// run with a chosen environment, its exit code and its merged output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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
    RunResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return r;
    }
    bool killed = false;
    pollfd p{fds[0], POLLIN, 0};
    for (;;) {
        double const left = limitSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[4096];
        ssize_t const n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.code = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace toolstest
