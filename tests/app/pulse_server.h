// A PulseAudio server of the test's own: a private folder and socket, no
// cookie, no autospawn, null sinks whose monitors serve as microphones.
// PULSE_SERVER points at it while it lives (restored afterwards), so the
// capture platform, libavdevice and pactl all reach this server and no
// other. Without the pulseaudio program, available() is false and error()
// says why.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace apptest {

class PulseServer {
public:
    PulseServer() {
        char const* old = std::getenv("PULSE_SERVER");
        if (old != nullptr) previous_ = old;
        if (!found("pulseaudio") || !found("pactl")) {
            error_ = "pulseaudio and pactl are not installed (scripts/install-deps.sh installs them)";
            return;
        }
        char pattern[] = "/tmp/vusk_pulse_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        dir_ = pattern;
        socket_ = dir_ + "/native";
        start();
    }
    ~PulseServer() {
        kill();
        if (previous_) {
            setenv("PULSE_SERVER", previous_->c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    PulseServer(PulseServer const&) = delete;
    PulseServer& operator=(PulseServer const&) = delete;

    bool available() const { return pid_ > 0; }
    std::string const& error() const { return error_; }

    // A null sink whose monitor is a source described "Monitor of
    // <description>"; the module's index, or -1.
    int addNullSink(std::string const& name, std::string const& description) {
        std::string out;
        if (!pactl({"load-module", "module-null-sink", "sink_name=" + name,
                    "sink_properties=device.description=" + description},
                   &out)) {
            return -1;
        }
        return std::atoi(out.c_str());
    }
    bool removeModule(int index) { return pactl({"unload-module", std::to_string(index)}, nullptr); }
    // How many of a kind the server has ("sink-inputs", "sources", ...);
    // -1 when it does not answer.
    int count(std::string const& kind) {
        std::string out;
        if (!pactl({"list", "short", kind}, &out)) return -1;
        return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }

    // Ends the server at once, as a crash does.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        unlink(socket_.c_str());
    }
    // A new server on the same socket.
    bool start() {
        kill();
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::create_directories(dir_ + "/config");
        chmod((dir_ + "/run").c_str(), 0700);
        // Without clients for 20 s it ends by itself, so a test process that
        // dies leaves no server behind for long (the tests keep a client).
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=20",
                                         "--disable-shm=yes", "--use-pid-file=no", "--system=no",
                                         "--log-target=file:" + dir_ + "/server.log",
                                         "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
        std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "XDG_CONFIG_HOME=" + dir_ + "/config", "PATH=/usr/bin:/bin"};
        pid_t pid = -1;
        if (!spawn(args, env, &pid)) {
            error_ = "pulseaudio could not be started";
            return false;
        }
        pid_ = pid;
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(socket_) && pactl({"info"}, nullptr)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ = "pulseaudio did not answer within 30 s";
        kill();
        return false;
    }

private:
    static bool found(char const* program) {
        for (char const* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
            if (access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
        }
        return false;
    }
    static bool spawn(std::vector<std::string> const& args, std::vector<std::string> const* env, pid_t* pid,
                      std::string const& output = {}) {
        std::vector<char*> argv, envp;
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (env != nullptr) {
            for (auto const& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int const rc =
            posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), env != nullptr ? envp.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    static bool spawn(std::vector<std::string> const& args, std::vector<std::string> const& env, pid_t* pid) {
        return spawn(args, &env, pid);
    }
    // pactl against this server; its standard output into out.
    bool pactl(std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), {"pactl", "--server=unix:" + socket_});
        std::string const file = dir_ + "/pactl.out";
        pid_t pid = -1;
        if (!spawn(args, nullptr, &pid, file)) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        if (out != nullptr) {
            out->clear();
            if (FILE* f = std::fopen(file.c_str(), "r")) {
                char buffer[256];
                size_t n = 0;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
                std::fclose(f);
            }
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string dir_, socket_, error_;
    std::optional<std::string> previous_;
    pid_t pid_ = -1;
};

}  // namespace apptest
