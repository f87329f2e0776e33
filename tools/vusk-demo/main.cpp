// vusk-demo: a host program of the engine's C interface. It logs in to the
// content-management service, slices one media file as a file job, shows the
// job's progress while it runs and exits with the job's result.
//
//   VUSK_USER=... VUSK_API_KEY=... vusk-demo file SRC [--log FILE] [--broker-out DIR]
//
// The API key comes from the environment so that it never shows in a
// process list. Exit codes: the C interface's result codes (0 done, 1 login
// refused, 2 login error, 3 source cannot be opened, 4 bad arguments, 7 the
// job failed), 130 when interrupted.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "progress.h"
#include "slice_command.h"
#include "vusk-dralox.h"

namespace {

constexpr int kBadArguments = 4;
constexpr int kSourceUnreadable = 3;
constexpr int kJobFailed = 7;
constexpr int kInterrupted = 130;
constexpr auto kPollInterval = std::chrono::milliseconds(250);

volatile sig_atomic_t g_interrupted = 0;

// Engine texts handed to the host live until the process ends: QZFree is not
// part of the C header yet, and a text kept in a global is not a leak.
char* g_login_error = nullptr;

struct DemoArgs {
    std::string source;
    std::string logFile;
    std::string brokerOut;
};

void usage() {
    fprintf(stderr,
            "usage: vusk-demo file SRC [--log FILE] [--broker-out DIR]\n"
            "       vusk-demo slice SRC OUTDIR [--profile JSON] [--log FILE]  (offline; see vusk-demo slice)\n"
            "  Slices SRC through the engine and uploads the slices.\n"
            "  VUSK_USER and VUSK_API_KEY name the service account.\n"
            "  --log FILE        append the engine's log to FILE (default: errors only, to stderr)\n"
            "  --broker-out DIR  the folder where the broker keeps received slices, to count them\n");
}

bool parse_args(int argc, char** argv, DemoArgs& out) {
    if (argc < 3 || strcmp(argv[1], "file") != 0) return false;
    out.source = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string const a = argv[i];
        if (i + 1 >= argc) return false;
        if (a == "--log") {
            out.logFile = argv[++i];
        } else if (a == "--broker-out") {
            out.brokerOut = argv[++i];
        } else {
            return false;
        }
    }
    return !out.source.empty();
}

// The first interrupt stops the job and waits for it; a second one quits.
void on_interrupt(int) {
    if (g_interrupted) _exit(kInterrupted);
    g_interrupted = 1;
}

// The slice numbers the broker holds for the asset: files "<n>.bin".
std::set<long> received_slices(std::string const& folder) {
    std::set<long> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        errno = 0;
        long const n = strtol(e->d_name, &end, 10);
        if (end != e->d_name && errno == 0 && n >= 0 && strcmp(end, ".bin") == 0) out.insert(n);
    }
    closedir(d);
    return out;
}

vuskdemo::JobProgress poll_job(_QuarloJob* job) {
    vuskdemo::JobProgress p;
    p.state = QZGetJobState(job);
    p.analyzePercent = QZGetAnalyzePercent(job);
    p.slicePercent = QZGetSlicePercent(job);
    p.encodePercent = QZGetEncodePercent(job);
    p.secondsWritten = QZGetSecondsWritten(job);
    p.secondsUploaded = QZGetSecondsUploaded(job);
    return p;
}

// Runs the file job of a logged-in session; the job's result code.
int run_job(_QuarloHandle* handle, DemoArgs const& args) {
    _QuarloJob* job = QZNewJob(handle);
    if (job == nullptr) {
        fprintf(stderr, "vusk-demo: the engine could not make a job\n");
        return kJobFailed;
    }
    auto const started = std::chrono::steady_clock::now();
    int rc = QZSetSourceFile(job, args.source.c_str());
    if (rc == 0) rc = QZUpload(job);
    if (rc != 0) {
        fprintf(stderr, "vusk-demo: the job did not start (code %d): %s\n", rc, QZGetErrorMessage(job));
        QZCloseJob(job);
        return rc;
    }

    bool cancelled = false;
    // What the job reported while it ran: once cancelled, its graph is gone
    // and the calls answer "none" and 0 even when every slice went up.
    char asset[128] = "";
    bool haveAsset = false;
    long long uploaded = 0;
    auto const remember = [&](vuskdemo::JobProgress const& p) {
        char now[128] = "";
        if (QZGetAssetID(job, now, sizeof now)) {
            std::memcpy(asset, now, sizeof asset);
            haveAsset = true;
        }
        uploaded = std::max(uploaded, static_cast<long long>(p.secondsUploaded));
    };
    {
        vuskdemo::ProgressDisplay display(stdout, isatty(STDOUT_FILENO) != 0);
        for (;;) {
            vuskdemo::JobProgress const p = poll_job(job);
            remember(p);
            display.update(p);
            // 3 and 5 come only once the graph has ended, 6 once it failed:
            // the wait below then returns at once.
            if (p.state == 3 || p.state == 5 || p.state == 6) break;
            if (g_interrupted) {
                if (!cancelled) {
                    display.finish();
                    fprintf(stderr, "vusk-demo: interrupted, stopping the job (interrupt again to quit at once)\n");
                    cancelled = true;
                }
                // Ends the job in any stage, the analysis included (state 5).
                QZCancelJob(job);
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        rc = QZWaitForUpload(job);
        vuskdemo::JobProgress const last = poll_job(job);
        remember(last);
        if (!cancelled) display.update(last);
    }
    double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    printf("asset:    %s\n", haveAsset ? asset : "(none)");
    if (!args.brokerOut.empty() && haveAsset) {
        std::string const folder = args.brokerOut + "/" + asset;
        std::set<long> const slices = received_slices(folder);
        printf("slices:   %zu received", slices.size());
        if (!slices.empty()) printf(" (%ld to %ld) in %s", *slices.begin(), *slices.rbegin(), folder.c_str());
        printf("\n");
    }
    printf("uploaded: %lld s of media\n", uploaded);
    printf("wall:     %.1f s\n", wall);
    fflush(stdout);

    if (cancelled) {
        rc = kInterrupted;
    } else if (rc != 0) {
        fprintf(stderr, "vusk-demo: the job failed (code %d): %s\n", rc, QZGetErrorMessage(job));
    }
    QZCloseJob(job);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "slice") == 0) return run_slice_command(argc, argv);
    DemoArgs args;
    if (!parse_args(argc, argv, args)) {
        usage();
        return kBadArguments;
    }
    char const* user = getenv("VUSK_USER");
    char const* key = getenv("VUSK_API_KEY");
    if (user == nullptr || *user == '\0' || key == nullptr || *key == '\0') {
        fprintf(stderr, "vusk-demo: set VUSK_USER and VUSK_API_KEY to the service account\n");
        return kBadArguments;
    }
    // The engine finds out about a missing file only inside the job's
    // thread; saying so before logging in is clearer.
    int const fd = open(args.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vusk-demo: cannot open the source file %s: %s\n", args.source.c_str(), strerror(errno));
        return kSourceUnreadable;
    }
    close(fd);

    if (!args.logFile.empty()) {
        if (QZSetLogFile(args.logFile.c_str()) != 0) {
            fprintf(stderr, "vusk-demo: cannot open the log file %s\n", args.logFile.c_str());
            return kSourceUnreadable;
        }
        QZSetLogLevel(2);
    } else {
        QZSetLogLevel(3);
    }

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    _QuarloHandle* handle = nullptr;
    int const login = QZOpenWithHash(user, key, 2, "vusk-demo", &handle, &g_login_error);
    if (login != 0) {
        fprintf(stderr, "vusk-demo: login failed (code %d): %s\n", login,
                g_login_error != nullptr ? g_login_error : "no reason given");
        return login;
    }
    int const rc = run_job(handle, args);
    QZClose(handle);
    return rc;
}
