// Runs a program without a shell and collects what it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace quarlo_test {

struct ProgramRun {
    int status = -1;     // exit status; -1 not started or killed by a signal, -2 killed after the time limit
    std::string output;  // standard output and error, interleaved as written
    double seconds = 0;
};

// Starts args[0] (found on PATH unless it names a path) with args, standard
// input from /dev/null, standard output and error into one pipe whose
// reading end goes to out, in env (nullptr: this process's environment).
// The process id, or -1 when it did not start.
inline pid_t spawn_piped(std::vector<std::string> args, std::vector<std::string> const* env, int& out) {
    if (args.empty()) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env != nullptr ? *env : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int const spawned =
        posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    out = fds[0];
    return pid;
}

// Runs args[0] (found on PATH unless it names a path) with args, standard
// input from /dev/null, in env (nullptr: this process's environment). A run
// still going after limitSeconds (0: no limit) is killed.
inline ProgramRun run_program(std::vector<std::string> args, std::vector<std::string> const* env = nullptr,
                              double limitSeconds = 0) {
    ProgramRun r;
    auto const start = std::chrono::steady_clock::now();
    int fd = -1;
    pid_t const pid = spawn_piped(std::move(args), env, fd);
    if (pid < 0) return r;
    bool killed = false;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int timeoutMs = -1;
        if (limitSeconds > 0) {
            double const left =
                limitSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (left <= 0) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
            timeoutMs = static_cast<int>(left * 1000) + 1;
        }
        int const ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t const n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    int st = 0;
    bool const reaped = waitpid(pid, &st, 0) == pid;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (killed) {
        r.status = -2;
    } else if (reaped && WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    }
    return r;
}

}  // namespace quarlo_test
