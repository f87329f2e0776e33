// vusk-demo: a host program of the engine's C interface. It logs in to the
// content-management service, slices one media file as a file job, or feeds
// a live job with a generated test pattern and tone in real time (with one
// ad pod from an operator thread), shows the job's progress while it runs
// and exits with the job's result.
//
//   VUSK_USER=... VUSK_API_KEY=... vusk-demo file SRC [--log FILE] [--broker-out DIR]
//   VUSK_USER=... VUSK_API_KEY=... vusk-demo live [--seconds N] [--size WxH] [--fps N]
//                                             [--api-port PORT] [--log FILE] [--broker-out DIR]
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "progress.h"
#include "slice_command.h"
#include "vusk-dralox.h"

namespace {

constexpr int kBadArguments = 4;
constexpr int kSourceUnreadable = 3;
constexpr int kJobFailed = 7;
constexpr int kInterrupted = 130;
constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr auto kEndCheckInterval = std::chrono::milliseconds(20);

volatile sig_atomic_t g_interrupted = 0;

struct DemoArgs {
    bool live = false;
    std::string source;
    std::string logFile;
    std::string brokerOut;
    // Live form.
    int seconds = 20;
    int width = 1280;
    int height = 720;
    int fps = 30;
    std::string apiPort;
};

void usage() {
    fprintf(stderr,
            "usage: vusk-demo file SRC [--log FILE] [--broker-out DIR]\n"
            "       vusk-demo live [--seconds N] [--size WxH] [--fps N] [--api-port PORT] [--log FILE]\n"
            "                      [--broker-out DIR]\n"
            "       vusk-demo slice SRC OUTDIR [--profile JSON] [--log FILE]  (offline; see vusk-demo slice)\n"
            "  file: slices SRC through the engine and uploads the slices.\n"
            "  live: sends N seconds (default 20) of a test pattern (default 1280x720 at 30 fps,\n"
            "        UYVY) and a 48 kHz stereo tone to a live job in real time, with one ad pod\n"
            "        (QZStartAd a third in, QZStopAd two thirds in), then ends it.\n"
            "  VUSK_USER and VUSK_API_KEY name the service account.\n"
            "  --api-port PORT   the live job's local control port (default 65009)\n"
            "  --log FILE        append the engine's log to FILE (default: errors only, to stderr)\n"
            "  --broker-out DIR  the folder where the broker keeps received slices, to count them\n");
}

// A whole number from low to high.
bool parse_number(char const* text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    long const v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_args(int argc, char** argv, DemoArgs& out) {
    if (argc < 2) return false;
    int first = 0;
    if (strcmp(argv[1], "file") == 0) {
        if (argc < 3) return false;
        out.source = argv[2];
        first = 3;
    } else if (strcmp(argv[1], "live") == 0) {
        out.live = true;
        first = 2;
    } else {
        return false;
    }
    for (int i = first; i < argc; ++i) {
        std::string const a = argv[i];
        if (i + 1 >= argc) return false;
        char const* value = argv[++i];
        if (a == "--log") {
            out.logFile = value;
        } else if (a == "--broker-out") {
            out.brokerOut = value;
        } else if (out.live && a == "--seconds") {
            if (!parse_number(value, 1, 86400, out.seconds)) return false;
        } else if (out.live && a == "--fps") {
            if (!parse_number(value, 1, 120, out.fps)) return false;
        } else if (out.live && a == "--api-port") {
            int port = 0;
            if (!parse_number(value, 1, 65535, port)) return false;
            out.apiPort = value;
        } else if (out.live && a == "--size") {
            std::string const size = value;
            size_t const x = size.find('x');
            // UYVY pairs pixels: an even width.
            if (x == std::string::npos || !parse_number(size.substr(0, x).c_str(), 16, 7680, out.width) ||
                !parse_number(size.substr(x + 1).c_str(), 16, 4320, out.height) || out.width % 2 != 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return out.live || !out.source.empty();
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

// The job's census from its status: what it read, left out and delivered per
// track, and what it lost.
void print_census(_QuarloJob* job) {
    char* text = QZGetStatus(job);
    if (text == nullptr) return;
    Json::Value status;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    bool const parsed = reader->parse(text, text + std::strlen(text), &status, &errors);
    QZFree(text);
    if (!parsed || !status.isObject() || !status["census"].isObject()) return;
    Json::Value const& census = status["census"];
    printf("census:   %s\n", census["summary"].asString().c_str());
    std::string const shortfall = census["shortfall"].asString();
    long long const missing = census["pictures_missing"].asInt64();
    if (missing == 0) {
        printf("lost:     %s\n", shortfall.empty() ? "nothing" : shortfall.c_str());
    } else {
        printf("lost:     %s (%lld %s missing)\n", shortfall.empty() ? "nothing" : shortfall.c_str(), missing,
               missing == 1 ? "picture" : "pictures");
    }
}

// The end of a run: the asset, the slices the broker holds, the media
// uploaded and the wall time since started.
void print_summary(DemoArgs const& args, char const* asset, long long uploaded,
                   std::chrono::steady_clock::time_point started) {
    double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("asset:    %s\n", asset != nullptr ? asset : "(none)");
    if (!args.brokerOut.empty() && asset != nullptr) {
        std::string const folder = args.brokerOut + "/" + asset;
        std::set<long> const slices = received_slices(folder);
        printf("slices:   %zu received", slices.size());
        if (!slices.empty()) printf(" (%ld to %ld) in %s", *slices.begin(), *slices.rbegin(), folder.c_str());
        printf("\n");
    }
    printf("uploaded: %lld s of media\n", uploaded);
    printf("wall:     %.1f s\n", wall);
    fflush(stdout);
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

// Whether a file job's graph has ended: 3 and 5 come only once the graph has
// ended, 6 once it failed.
bool job_ended(int state) { return state == 3 || state == 5 || state == 6; }

// Sleeps until the display's next refresh, but returns as soon as the job
// ends or an interrupt arrives, so that the end of a job is not held up by
// up to a whole poll interval.
void wait_next_poll(_QuarloJob* job) {
    auto const until = std::chrono::steady_clock::now() + kPollInterval;
    while (!g_interrupted && !job_ended(QZGetJobState(job)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kEndCheckInterval);
    }
}

// A job of the session; null, said on stderr, when the engine cannot make one.
_QuarloJob* new_demo_job(_QuarloHandle* handle) {
    _QuarloJob* job = QZNewJob(handle);
    if (job == nullptr) fprintf(stderr, "vusk-demo: the engine could not make a job\n");
    return job;
}

// Runs the file job of a logged-in session; the job's result code.
int run_job(_QuarloHandle* handle, DemoArgs const& args) {
    _QuarloJob* job = new_demo_job(handle);
    if (job == nullptr) return kJobFailed;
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
            // The wait below then returns at once.
            if (job_ended(p.state)) break;
            if (g_interrupted) {
                if (!cancelled) {
                    display.finish();
                    fprintf(stderr, "vusk-demo: interrupted, stopping the job (interrupt again to quit at once)\n");
                    cancelled = true;
                }
                // Ends the job in any stage, the analysis included (state 5).
                QZCancelJob(job);
            }
            wait_next_poll(job);
        }
        rc = QZWaitForUpload(job);
        vuskdemo::JobProgress const last = poll_job(job);
        remember(last);
        if (!cancelled) display.update(last);
    }
    print_summary(args, haveAsset ? asset : nullptr, uploaded, started);
    print_census(job);

    if (cancelled) {
        rc = kInterrupted;
    } else if (rc != 0) {
        fprintf(stderr, "vusk-demo: the job failed (code %d): %s\n", rc, QZGetErrorMessage(job));
    }
    QZCloseJob(job);
    return rc;
}

// ---- The live form ----------------------------------------------------------

// UYVY colour bars (75 %, limited range) with a white bar that moves a step
// each frame, so that consecutive pictures differ.
class TestPattern {
public:
    TestPattern(int width, int height) : width_(width), picture_(static_cast<size_t>(width) * height * 2) {
        static uint8_t const kBars[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                            {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
        for (int y = 0; y < height; ++y) {
            uint8_t* row = &picture_[static_cast<size_t>(y) * width * 2];
            for (int x = 0; x < width; x += 2) {
                uint8_t const* bar = kBars[x * 8 / width];
                uint8_t* p = row + x * 2;
                p[0] = bar[1];
                p[1] = bar[0];
                p[2] = bar[2];
                p[3] = bar[0];
            }
        }
        base_ = picture_;
    }

    // The picture of frame n; valid until the next call.
    std::vector<uint8_t> const& frame(long long n) {
        int const bar = 16;
        int const span = width_ - bar;
        int const previous = static_cast<int>(((n - 1) * 8) % span) & ~1;
        int const at = static_cast<int>((n * 8) % span) & ~1;
        size_t const rowBytes = static_cast<size_t>(width_) * 2;
        size_t const rows = picture_.size() / rowBytes;
        for (size_t y = 0; y < rows; ++y) {
            uint8_t* row = &picture_[y * rowBytes];
            if (n > 0) std::memcpy(row + previous * 2, &base_[y * rowBytes + previous * 2], bar * 2);
            for (int x = at; x < at + bar; x += 2) {
                uint8_t* p = row + x * 2;
                p[0] = 128;
                p[1] = 235;
                p[2] = 128;
                p[3] = 235;
            }
        }
        return picture_;
    }

private:
    int width_;
    std::vector<uint8_t> picture_;
    std::vector<uint8_t> base_;
};

constexpr int kLiveRate = 48000;
constexpr int kLiveBlockSamples = 1024;
constexpr int kLiveChannels = 2;
constexpr int kUyvy422 = 15;  // FFmpeg's AV_PIX_FMT_UYVY422

// One 1024-sample block of a 440 Hz stereo tone starting at sample first, in
// a QZMalloc block that the engine adopts; null when out of memory.
uint8_t* tone_block(long long first) {
    size_t const bytes = kLiveBlockSamples * kLiveChannels * sizeof(int16_t);
    auto* block = static_cast<int16_t*>(QZMalloc(bytes));
    if (block == nullptr) return nullptr;
    for (int i = 0; i < kLiveBlockSamples; ++i) {
        double const t = static_cast<double>((first + i) % kLiveRate) / kLiveRate;
        auto const v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t));
        block[i * 2] = v;
        block[i * 2 + 1] = v;
    }
    return reinterpret_cast<uint8_t*>(block);
}

struct LiveCounts {
    long long video = 0;
    long long audio = 0;
    long long refused = 0;  // answered 8: dropped by the engine
    int failure = 0;        // the first result other than 0 and 8

    // Seconds of media sent, by the audio.
    double seconds() const { return static_cast<double>(audio) * kLiveBlockSamples / kLiveRate; }
};

// The engine counts the media it wrote in whole windows of the nominal slice
// length (this demo keeps the default of 4 s): its figure over that length is
// the number of windows sliced.
constexpr int kNominalWindowSeconds = 4;

// Counts one frame call's result; false once the job can take no more.
bool count_frame(LiveCounts& counts, int rc, long long& sent) {
    if (rc == 0) {
        ++sent;
    } else if (rc == 8) {
        ++counts.refused;
    } else if (counts.failure == 0) {
        counts.failure = rc;
    }
    return counts.failure == 0;
}

// Feeds a started live job in real time: the pattern at the frame rate and
// the tone in 1024-sample blocks up to each picture's time. Stops early when
// interrupted or when the job fails.
LiveCounts feed_live_job(_QuarloJob* job, DemoArgs const& args, int video, int audio,
                         std::function<void(LiveCounts const&)> const& poll) {
    TestPattern pattern(args.width, args.height);
    LiveCounts counts;
    long long const frames = static_cast<long long>(args.seconds) * args.fps;
    long long audioPts = 0;
    auto const start = std::chrono::steady_clock::now();
    auto nextPoll = start;
    for (long long i = 0; i < frames && !g_interrupted; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / args.fps));
        long long const videoPts = i * kLiveRate / args.fps;
        bool going = true;
        while (going && audioPts <= videoPts) {
            uint8_t* block = tone_block(audioPts);
            int const rc = block != nullptr ? QZSendFrame(job, audio, block, kLiveBlockSamples * kLiveChannels * 2,
                                                          false, audioPts)
                                            : 5;
            // The engine owns an adopted block on every result but 4.
            if (rc == 4) QZFree(block);
            going = count_frame(counts, rc, counts.audio);
            audioPts += kLiveBlockSamples;
        }
        if (!going) break;
        std::vector<uint8_t> const& picture = pattern.frame(i);
        int const rc = QZSendFrame(job, video, const_cast<uint8_t*>(picture.data()),
                                   static_cast<int>(picture.size()), true, videoPts);
        if (!count_frame(counts, rc, counts.video)) break;
        if (std::chrono::steady_clock::now() >= nextPoll) {
            poll(counts);
            nextPoll = std::chrono::steady_clock::now() + kPollInterval;
        }
    }
    return counts;
}

// The operator's one ad pod, from a thread of its own as a host's operator
// queue would send it while the capture threads send frames: QZStartAd a
// third into the run, announcing a pod of a third of the run, and QZStopAd
// two thirds in. The engine hands each to the next frame.
class AdOperator {
public:
    AdOperator(_QuarloJob* job, int runSeconds)
        : job_(job), runSeconds_(runSeconds), podSeconds_(std::max(1, runSeconds / 3)), thread_([this] { run(); }) {}
    ~AdOperator() { finish(); }
    AdOperator(AdOperator const&) = delete;
    AdOperator& operator=(AdOperator const&) = delete;

    // Ends the operator early (the feed stopped) and waits for it.
    void finish() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // After finish: the summary line.
    void print() const {
        if (startRc == -1) {
            printf("ad:       none (the run ended before the pod)\n");
        } else {
            printf("ad:       a %d s pod asked at %d s (QZStartAd %d), ended at %d s (QZStopAd %d)\n", podSeconds_,
                   runSeconds_ / 3, startRc, 2 * runSeconds_ / 3, stopRc);
        }
    }

private:
    void run() {
        auto const start = std::chrono::steady_clock::now();
        auto const at = [&](int thirds) { return start + std::chrono::milliseconds(runSeconds_ * 1000LL * thirds / 3); };
        if (!wait_until(at(1))) return;
        startRc = QZStartAd(job_, podSeconds_);
        if (startRc != 0) fprintf(stderr, "vusk-demo: QZStartAd refused (code %d): %s\n", startRc, QZGetErrorMessage(job_));
        if (!wait_until(at(2))) return;
        stopRc = QZStopAd(job_);
        if (stopRc != 0) fprintf(stderr, "vusk-demo: QZStopAd refused (code %d): %s\n", stopRc, QZGetErrorMessage(job_));
    }
    // False when finished first.
    bool wait_until(std::chrono::steady_clock::time_point when) {
        std::unique_lock<std::mutex> g(mutex_);
        return !wake_.wait_until(g, when, [this] { return done_; });
    }

    _QuarloJob* job_;
    int runSeconds_;
    int podSeconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;  // guarded by mutex_
    int startRc = -1;    // written by the thread, read after finish
    int stopRc = -1;
    std::thread thread_;
};

// Runs the live job of a logged-in session; the job's result code.
int run_live_job(_QuarloHandle* handle, DemoArgs const& args) {
    _QuarloJob* job = new_demo_job(handle);
    if (job == nullptr) return kJobFailed;
    auto const started = std::chrono::steady_clock::now();
    int rc = args.apiPort.empty() ? 0 : QZSetAPIPort(job, args.apiPort.c_str());
    int const video = rc == 0 ? QZSetVideoInfo(job, args.width, args.height, kUyvy422, 1, 1) : -1;
    int const audio = video >= 0 ? QZAddAudioTrackInfo(job, kLiveRate, kLiveChannels, 3) : -1;
    if (rc == 0 && (video < 0 || audio < 0)) rc = kJobFailed;
    if (rc == 0) rc = QZUpload(job);
    if (rc != 0) {
        fprintf(stderr, "vusk-demo: the live job did not start (code %d): %s\n", rc, QZGetErrorMessage(job));
        QZCloseJob(job);
        return rc;
    }

    char asset[128] = "";
    bool haveAsset = false;
    long long uploaded = 0;
    long long sliced = 0;
    bool cancelled = false;
    LiveCounts counts;
    double drain = 0;  // seconds from the end of data to the wait's return
    AdOperator ad(job, args.seconds);
    {
        vuskdemo::ProgressDisplay display(stdout, isatty(STDOUT_FILENO) != 0);
        // A live job stays "starting" while it runs and has no analysis:
        // its line shows what was sent, refused, sliced and acknowledged.
        auto const poll = [&](LiveCounts const& sent) {
            char now[128] = "";
            if (QZGetAssetID(job, now, sizeof now)) {
                std::memcpy(asset, now, sizeof asset);
                haveAsset = true;
            }
            uploaded = std::max(uploaded, static_cast<long long>(QZGetSecondsUploaded(job)));
            sliced = std::max(sliced, static_cast<long long>(QZGetSecondsWritten(job)) / kNominalWindowSeconds);
            vuskdemo::LiveProgress p;
            p.secondsSent = sent.seconds();
            p.videoFrames = sent.video;
            p.audioBlocks = sent.audio;
            p.refused = sent.refused;
            p.windowsSliced = sliced;
            p.secondsAcknowledged = uploaded;
            display.update(p);
        };
        counts = feed_live_job(job, args, video, audio, poll);
        ad.finish();
        // An interrupt cancels the job in any stage: while it is fed, and
        // while it waits for the brokers (which may never come back).
        auto const cancel = [&] {
            if (cancelled) return;
            cancelled = true;
            display.finish();
            fprintf(stderr, "vusk-demo: interrupted, cancelling the live job (interrupt again to quit at once)\n");
            QZCancelJob(job);
        };
        auto const endOfData = std::chrono::steady_clock::now();
        if (g_interrupted) {
            cancel();
        } else {
            int const ended = QZEndOfData(job);
            if (ended != 0) fprintf(stderr, "vusk-demo: end of data refused (code %d)\n", ended);
        }
        // Waits on a thread of its own so that the progress still shows.
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            rc = QZWaitForUpload(job);
            done = true;
        });
        while (!done) {
            if (g_interrupted) cancel();
            if (!cancelled) poll(counts);
            std::this_thread::sleep_for(kPollInterval);
        }
        waiter.join();
        // The cancel's verdict (what no broker took) is the job's result.
        if (cancelled) rc = QZGetError(job);
        drain = std::chrono::duration<double>(std::chrono::steady_clock::now() - endOfData).count();
        if (!cancelled) poll(counts);
        uploaded = std::max(uploaded, static_cast<long long>(QZGetSecondsUploaded(job)));
    }
    print_summary(args, haveAsset ? asset : nullptr, uploaded, started);
    print_census(job);
    printf("frames:   %lld video, %lld audio blocks sent (%.1f s of media), %lld refused\n", counts.video, counts.audio,
           counts.seconds(), counts.refused);
    printf("windows:  %lld sliced (the ad pod is not sliced)\n", sliced);
    printf("end:      %.1f s from the end of data to the last acknowledgement\n", drain);
    ad.print();
    fflush(stdout);
    if (counts.failure != 0 && rc == 0) rc = counts.failure;
    if (rc != 0) fprintf(stderr, "vusk-demo: the live job failed (code %d): %s\n", rc, QZGetErrorMessage(job));
    QZCloseJob(job);
    return cancelled ? kInterrupted : rc;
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
    if (!args.live) {
        // Without waiting: a named pipe opens only once a writer comes (the
        // engine refuses such a source, saying why).
        int const fd = open(args.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            fprintf(stderr, "vusk-demo: cannot open the source file %s: %s\n", args.source.c_str(), strerror(errno));
            return kSourceUnreadable;
        }
        close(fd);
    }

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
    char* loginError = nullptr;  // an engine block, released with QZFree
    int const login = QZOpenWithHash(user, key, 2, "vusk-demo", &handle, &loginError);
    if (login != 0) {
        fprintf(stderr, "vusk-demo: login failed (code %d): %s\n", login,
                loginError != nullptr ? loginError : "no reason given");
        QZFree(loginError);
        return login;
    }
    QZFree(loginError);
    int const rc = args.live ? run_live_job(handle, args) : run_job(handle, args);
    QZClose(handle);
    return rc;
}
