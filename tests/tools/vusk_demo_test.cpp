// vusk-demo refuses bad input with a clear text and the C interface's code,
// and never hangs: bad arguments, a missing source, an unreachable service
// and a refused login.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/monoclock.h"
#include "net/http_mock_server.h"
#include "progress.h"
#include "slice_check.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/scratch_dir.h"
#include "tools_test_support.h"

namespace {

// Variables that would send the demo's service calls elsewhere.
std::vector<std::string> const kDemoTestNetworkVars = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    "QUARLO_DEV", "QUARLO_SITE", "QUARLO_ZONE", "VUSK_USER", "VUSK_API_KEY"};

// Every service call goes to the proxy at port on this machine, whatever the
// developer host is: the mock service answers proxied requests as its own.
std::vector<std::string> demo_test_env(int servicePort, std::string const& user, std::string const& key) {
    std::vector<std::string> set = {"QUARLO_DEV=1", "http_proxy=http://127.0.0.1:" + std::to_string(servicePort),
                                    "https_proxy=http://127.0.0.1:" + std::to_string(servicePort)};
    if (!user.empty()) set.push_back("VUSK_USER=" + user);
    if (!key.empty()) set.push_back("VUSK_API_KEY=" + key);
    return toolstest::environment_with(set, kDemoTestNetworkVars);
}

struct DemoTestCase {
    char const* name;
    std::vector<std::string> args;
    int port;  // where the service calls go
    char const* user;
    char const* key;
    int code;
    char const* text;
};

// Runs each case; every one ends quickly with its code and text, and none
// shows the API key.
void run_demo_cases(std::vector<DemoTestCase> const& cases) {
    for (DemoTestCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {toolstest::demo_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        toolstest::RunResult const r = toolstest::run_program(args, demo_test_env(c.port, c.user, c.key), 30);
        EXPECT_EQ(c.code, r.code) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.text)) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("wrong-key")) << "the API key was shown: " << r.output;
        EXPECT_LT(r.seconds, 20.0);
    }
}

// Any readable file will do for the cases that fail before the job.
std::string demo_test_source() { return std::string(VUSK_TEST_DATA_DIR) + "/../tools/CMakeLists.txt"; }

// The cases are split over three tests so that the shards share them: each
// run loads the engine library.
TEST(VuskDemo, BadArgumentsGiveTheUsageAndCode4) {
    int const closed = nettest::closed_port();
    run_demo_cases({
        {"no arguments", {}, closed, "demo", "k", 4, "usage: vusk-demo file SRC"},
        {"unknown option", {"file", demo_test_source(), "--fast", "1"}, closed, "demo", "k", 4, "usage:"},
        {"no account", {"file", demo_test_source()}, closed, "", "", 4, "set VUSK_USER and VUSK_API_KEY"},
    });
}

TEST(VuskDemo, FilesThatCannotBeOpenedGiveCode3) {
    int const closed = nettest::closed_port();
    run_demo_cases({
        {"missing source", {"file", "/nonexistent/clip.mp4"}, closed, "demo", "k", 3,
         "cannot open the source file /nonexistent/clip.mp4: No such file or directory"},
        {"unwritable log", {"file", demo_test_source(), "--log", "/nonexistent/dir/x.log"}, closed, "demo", "k", 3,
         "cannot open the log file /nonexistent/dir/x.log"},
    });
}

TEST(VuskDemo, AnUnreachableServiceAndARefusedLoginGiveTheLoginCode) {
    cmstest::CmsMock cms({"demo:right-key"});
    ASSERT_TRUE(cms.ready());
    run_demo_cases({
        {"service unreachable", {"file", demo_test_source()}, nettest::closed_port(), "demo", "k", 2,
         "login failed (code 2)"},
        {"login refused", {"file", demo_test_source()}, cms.port(), "demo", "wrong-key", 1,
         "login failed (code 1): Invalid username or apikey"},
    });
    // The refused login reached the mock through the proxy setting: nothing
    // left this machine.
    EXPECT_EQ(1u, cms.forms("dralox/draloxlogin").size());
}

// The fake broker and the service mock, which hands out the broker and a
// profile of one small ray; the demo reaches the service through the proxy
// at the mock (the second developer site, 127.0.0.2), the broker on
// 127.0.0.1 directly.
struct DemoTestPeers {
    explicit DemoTestPeers(brokertest::FakeBrokerOptions const& options) : broker(options), cms({"demo:right-key"}) {
        if (!broker.ready() || !cms.ready()) return;
        Json::Value config = broker.service_config();
        config["profile"] = cmstest::parse_json_text(
            R"({"id":"oneray","rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"vKbps":200,"aKbps":64,"fps":30,"threads":1}]})");
        configured = cms.configure(config);
    }
    bool ready() const { return configured; }
    std::vector<std::string> env() const {
        return toolstest::environment_with(
            {"QUARLO_DEV=1", "QUARLO_SITE=morvane", "http_proxy=http://127.0.0.1:" + std::to_string(cms.port()),
             "no_proxy=127.0.0.1", "VUSK_USER=demo", "VUSK_API_KEY=right-key"},
            kDemoTestNetworkVars);
    }

    brokertest::FakeBroker broker;
    cmstest::CmsMock cms;
    bool configured = false;
};

// Reads from fd into text until done(text) or the end of the output or the
// deadline (seconds from now); whether done.
bool demo_test_read_until(int fd, std::string& text, std::function<bool(std::string const&)> const& done,
                          double seconds) {
    long long const end = MonotonicTime() + static_cast<long long>(seconds * 1e6);
    while (!done(text)) {
        long long const left = (end - MonotonicTime()) / 1000;
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t const n = read(fd, buf, sizeof buf);
        if (n <= 0) return done(text);
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A job interrupted while it waits for the broker to acknowledge its end:
// every slice is up, and the demo says so and names the asset, although the
// cancelled job's graph no longer answers.
TEST(VuskDemo, AnInterruptedJobReportsItsAssetAndUploadedSeconds) {
    quarlo_test::ScratchDir dir("vusk_demo_cancel");
    std::string const clip = dir.path("clip.mp4");
    toolstest::RunResult const made = toolstest::run_program(
        {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi",
         "-i", "sine=frequency=440:sample_rate=48000", "-t", "9", "-c:v", "libx264", "-preset", "ultrafast",
         "-pix_fmt", "yuv420p", "-c:a", "aac", clip},
        toolstest::environment_with({}, {}), 60);
    ASSERT_EQ(made.code, 0) << made.output;
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    DemoTestPeers peers(options);
    ASSERT_TRUE(peers.ready());
    brokertest::FakeBroker& broker = peers.broker;
    // Every status reply withholds the end's acknowledgement.
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 3000; ++i) replies.append(cmstest::parse_json_text(R"({"merge":{"job_done_ack":0}})"));
    ASSERT_TRUE(broker.script("status", replies));

    std::vector<std::string> env = peers.env();
    int out = -1;
    pid_t const pid = quarlo_test::spawn_piped({toolstest::demo_path(), "file", clip}, &env, out);
    ASSERT_GT(pid, 0);
    std::string text;
    // Three slices (9 s of media): all acknowledged, the job waits for its end.
    bool const up = demo_test_read_until(
        out, text, [](std::string const& t) { return t.find("uploaded    9 s") != std::string::npos; }, 120);
    kill(pid, SIGINT);
    demo_test_read_until(out, text, [](std::string const&) { return false; }, 60);
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(up) << text;
    EXPECT_NE(text.find("asset:    00000000000000000000000000000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("uploaded: 9 s of media\n"), std::string::npos) << text;
    EXPECT_NE(text.find("interrupted, stopping the job"), std::string::npos) << text;
}

// Ctrl-C while a live job waits for its end (the broker never acknowledges
// it) cancels the job: the demo prints its summary and census and ends as
// interrupted instead of waiting for ever.
TEST(VuskDemo, AnInterruptedLiveJobCancelsWhileWaitingForTheUpload) {
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    DemoTestPeers peers(options);
    ASSERT_TRUE(peers.ready());
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 3000; ++i) replies.append(cmstest::parse_json_text(R"({"merge":{"job_done_ack":0}})"));
    ASSERT_TRUE(peers.broker.script("status", replies));
    std::vector<std::string> env = peers.env();
    int out = -1;
    pid_t const pid = quarlo_test::spawn_piped(
        {toolstest::demo_path(), "live", "--seconds", "3", "--size", "160x90", "--api-port", std::to_string(nettest::closed_port())}, &env,
        out);
    ASSERT_GT(pid, 0);
    std::string text;
    // The feed takes 3 s of real time; then the wait for the end begins.
    // The progress shows the last of the 3 s within a few blocks of the
    // feed's end; a second and a half more is well into the wait.
    bool const fed = demo_test_read_until(
        out, text, [](std::string const& t) { return t.find("sent    3.0 s") != std::string::npos; }, 60);
    demo_test_read_until(out, text, [](std::string const&) { return false; }, 1.5);
    kill(pid, SIGINT);
    demo_test_read_until(out, text, [](std::string const&) { return false; }, 60);
    close(out);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) Sleep(50);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(fed) << text;
    ASSERT_TRUE(ended) << "the interrupt did not end the wait: " << text;
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(130, WEXITSTATUS(status)) << text;
    EXPECT_NE(text.find("interrupted, cancelling the live job"), std::string::npos) << text;
    EXPECT_NE(text.find("uploaded: "), std::string::npos) << text;
    EXPECT_NE(text.find("census:   video "), std::string::npos) << text;
}

// The live form against the service mock and the fake broker: 20 s of the
// test pattern and tone in real time, with one ad pod, end with the job's 0
// and consecutive slices at the broker that pass the slice check (the pod's
// gap announced as a break), and the engine's log never shows the login's
// key. Without what the broker was told, the pod's gap is a hole. The
// pattern is the ray's own size, so nothing is scaled: its size plays no
// part here, and at the default 720p the sanitizer build spends a minute of
// CPU copying it.
TEST(VuskDemo, ALiveJobDeliversConsecutiveSlicesAndEndsWith0) {
    quarlo_test::ScratchDir dir("vusk_demo_live");
    brokertest::FakeBrokerOptions options;
    options.out_dir = dir.path("slices");
    DemoTestPeers peers(options);
    ASSERT_TRUE(peers.ready());
    std::vector<std::string> env = peers.env();
    std::string const log = dir.path("engine.log");
    toolstest::RunResult const r = toolstest::run_program(
        {toolstest::demo_path(), "live", "--seconds", "20", "--size", "160x90", "--api-port", std::to_string(nettest::closed_port()),
         "--log", log, "--broker-out", options.out_dir},
        env, 240);
    ASSERT_EQ(0, r.code) << r.output;
    // "slices:   N received (0 to N-1)": every slice from the first on.
    size_t const at = r.output.find("slices:   ");
    ASSERT_NE(std::string::npos, at) << r.output;
    long count = 0, first = -1, last = -1;
    ASSERT_EQ(3, std::sscanf(r.output.c_str() + at, "slices:   %ld received (%ld to %ld)", &count, &first, &last))
        << r.output;
    EXPECT_EQ(0, first);
    EXPECT_EQ(count - 1, last);
    EXPECT_GE(count, 4) << r.output;
    // Frames refused for backlog on a busy machine are counted, not failed.
    EXPECT_NE(std::string::npos, r.output.find("frames:   ")) << r.output;
    // The operator's pod: its length reaches the broker with its slice.
    EXPECT_NE(std::string::npos,
              r.output.find("ad:       a 6 s pod asked at 6 s (QZStartAd 0), ended at 13 s (QZStopAd 0)\n"))
        << r.output;
    bool announced = false;
    for (Json::Value const& status : peers.broker.record_list("status")) {
        for (Json::Value const& pair : status["request"]["break_durations"]) {
            if (pair.isArray() && pair[1].asInt64() == 6 * 48000) announced = true;
        }
    }
    EXPECT_TRUE(announced) << "no status request carried the pod's length";
    size_t const in = r.output.find(" in ", at);
    ASSERT_NE(std::string::npos, in) << r.output;
    std::string const asset = r.output.substr(in + 4, r.output.find('\n', in) - in - 4);
    toolstest::RunResult const checked =
        toolstest::run_program({toolstest::slice_check_path(), asset}, toolstest::environment_with({}, {}), 120);
    EXPECT_EQ(0, checked.code) << checked.output;
    EXPECT_NE(std::string::npos, checked.output.find(" slices read, 0 problems")) << checked.output;
    EXPECT_NE(std::string::npos, checked.output.find(" ticks announced with slice ")) << checked.output;
    // The figures are the live ones, and the seconds uploaded are those of
    // the windows the broker holds (the pod's span is not sliced).
    EXPECT_NE(std::string::npos, r.output.find("live       sent")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("analyse")) << r.output;
    double windowSeconds = 0;
    for (long n = 0; n < count; ++n) {
        slicecheck::SliceInfo const slice = slicecheck::read_slice_file(asset + "/" + std::to_string(n) + ".bin");
        windowSeconds += static_cast<double>(slice.end - slice.start) / 48000;
    }
    long long uploaded = -1, sliced = -1;
    ASSERT_EQ(1, std::sscanf(r.output.c_str() + r.output.find("uploaded: "), "uploaded: %lld s", &uploaded)) << r.output;
    EXPECT_NEAR(windowSeconds, static_cast<double>(uploaded), 1.0) << r.output;
    ASSERT_NE(std::string::npos, r.output.find("windows:  ")) << r.output;
    ASSERT_EQ(1, std::sscanf(r.output.c_str() + r.output.find("windows:  "), "windows:  %lld sliced", &sliced));
    EXPECT_EQ(count, sliced);
    ASSERT_EQ(0, std::remove((asset + "/vusk.json").c_str()));
    toolstest::RunResult const hole =
        toolstest::run_program({toolstest::slice_check_path(), asset}, toolstest::environment_with({}, {}), 120);
    EXPECT_EQ(1, hole.code) << hole.output;
    EXPECT_NE(std::string::npos, hole.output.find(": a hole of ")) << hole.output;
    std::string const logText = nettest::read_file(log);
    EXPECT_NE(std::string::npos, logText.find("Dralox Return Code 0")) << logText.substr(0, 2000);
    EXPECT_EQ(std::string::npos, logText.find("right-key"));
}

TEST(VuskDemoProgress, OneLineRewrittenOnATerminalPlainLinesOtherwise) {
    vuskdemo::LiveProgress live;
    live.secondsSent = 12.04;
    live.videoFrames = 361;
    live.audioBlocks = 565;
    live.refused = 2;
    live.windowsSliced = 2;
    live.secondsAcknowledged = 4;
    EXPECT_EQ("live       sent   12.0 s (361 frames, 565 audio blocks), 2 refused  windows sliced    2  acknowledged    4 s",
              vuskdemo::live_progress_text(live));
    vuskdemo::JobProgress a;
    a.state = 2;
    a.analyzePercent = 100;
    a.slicePercent = 40;
    a.encodePercent = 35;
    a.secondsWritten = 8;
    a.secondsUploaded = 4;
    EXPECT_EQ("slicing    analyse 100%  slice  40%  encode  35%  written    8 s  uploaded    4 s",
              vuskdemo::progress_text(a));
    EXPECT_EQ("state 9", vuskdemo::state_name(9));
    vuskdemo::JobProgress b = a;
    b.state = 5;
    b.secondsUploaded = 12;

    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace);
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        {
            vuskdemo::ProgressDisplay d(out, inPlace);
            d.update(a);
            d.update(a);  // unchanged: nothing written
            d.update(b);
        }  // the display ends its line
        fclose(out);
        std::string const got(text, size);
        free(text);
        std::string const la = vuskdemo::progress_text(a), lb = vuskdemo::progress_text(b);
        EXPECT_EQ(inPlace ? "\r" + la + "\033[K\r" + lb + "\033[K\n" : la + "\n" + lb + "\n", got);
    }
}

}  // namespace
