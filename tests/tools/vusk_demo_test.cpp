// vusk-demo refuses bad input with a clear text and the C interface's code,
// and never hangs: bad arguments, a missing source, an unreachable service
// and a refused login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_mock_server.h"
#include "progress.h"
#include "support/cms_mock_server.h"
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

TEST(VuskDemoProgress, OneLineRewrittenOnATerminalPlainLinesOtherwise) {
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
