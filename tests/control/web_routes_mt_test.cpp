// The control routes on the running control interface, driven with curl as
// operators and ad-insertion scripts call them: what reaches the break
// scheduler, the error numbers scripts test for, secrets kept out of
// answers, a real triggered UDP capture, and the test page's tokens.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "control/capture_test_support.h"
#include "control/preview.h"
#include "control/statichttp.h"
#include "control/web.h"
#include "core/monoclock.h"
#include "preview_http.h"
#include "slicing/timedbreakinfo.h"
#include "support/component_harness.h"

namespace {

class WebRoutesMtComponent : public WebComponent {
public:
    WebRoutesMtComponent() : WebComponent(nullptr, nullptr) {}
    // The first break queued by pts (type -1 when none), read under the
    // scheduler's lock since requests queue on server threads.
    struct Queued {
        int type = -1;
        long long duration = 0;
        Json::Value meta;
    };
    Queued first_queued() {
        ScopeLock g(breaksLock);
        Queued q;
        if (breaks.head != nullptr) q = {breaks.head->type, breaks.head->duration, breaks.head->meta};
        return q;
    }
    bool capturing() {
        ScopeLock g(captureLock);
        return capture != nullptr && capture->Running();
    }
    int32_t capture_seconds() {
        ScopeLock g(captureLock);
        return captureSeconds;
    }
};

Json::Value web_routes_mt_json(char const* text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class WebRoutesMtConverter : public TimecodeConverter {
public:
    long long ToPts(long long) override { return 1000; }
    bool CanConvert(long long) override { return false; }
};

// The component on its own server in a graph that knows the sample rate,
// working in a folder of its own (captures and the test page live there).
class WebRoutesServerTest : public ::testing::Test {
protected:
    WebRoutesServerTest() : web(std::make_unique<WebRoutesMtComponent>()), port(mgtest::free_port()) {
        char dir[] = "/tmp/web_routes_mt_XXXXXX";
        tmp = mkdtemp(dir) != nullptr ? dir : "/tmp";
        char here[PATH_MAX];
        if (getcwd(here, sizeof(here)) != nullptr) oldDir = here;
        EXPECT_EQ(chdir(tmp.c_str()), 0);
        web->graph = &graph;
        graph.answer("sampleRate", 48000);
        web->SetStr("api_port", std::to_string(port).c_str());
        web->SetStr("cms_dralox_id", "enc-42");
    }
    // Opens the server once the test's settings are in, as a graph start does.
    void start() { web->SyncInit(); }
    ~WebRoutesServerTest() override {
        SetTimecodeConvertCallback(nullptr);
        if (!oldDir.empty()) {
            EXPECT_EQ(chdir(oldDir.c_str()), 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

    previewtest::Reply get(std::string const& pathAndQuery) { return get_each({pathAndQuery}).at(0); }
    // Requests made one after the other by one curl process.
    std::vector<previewtest::Reply> get_each(std::vector<std::string> const& pathsAndQueries) {
        std::vector<std::vector<std::string>> transfers;
        for (auto const& p : pathsAndQueries) transfers.push_back({"http://127.0.0.1:" + std::to_string(port) + p});
        std::vector<previewtest::Reply> replies = previewtest::fetch_each(transfers, tmp + "/reply");
        EXPECT_EQ(replies.size(), transfers.size());
        replies.resize(transfers.size());
        return replies;
    }
    static Json::Value json(previewtest::Reply const& r) {
        Json::Value v;
        Json::Reader().parse(r.body, v);
        return v;
    }

    harnesstest::RecordingGraph graph;
    WebRoutesMtConverter converter;  // outlives the server's threads
    // Ends (and stops its server) before the graph whose answers it reads.
    std::unique_ptr<WebRoutesMtComponent> web;
    int port;
    std::string tmp, oldDir;
};

TEST_F(WebRoutesServerTest, RequestsByCurl) {
    SetTimecodeConvertCallback(&converter);
    web->SetInt("allowFutureTimecodes", 1);
    int const authPort = mgtest::free_port();
    web->SetStr("authenticated_api_port", ("127.0.0.1:" + std::to_string(authPort)).c_str());
    web->SetStr("api_auth_token", "route-token");
    web->SetSignatureClock([] { return int64_t{1700000000} * 1000000; });
    start();
    {
        Json::Value info(Json::objectValue);
        info["slicingKey"] = "00112233445566778899aabbccddeeff";
        info["encrypt"] = true;
        info["vusk_id"] = "v-1";
        graph.answer("vuskInfo", info);
    }

    struct Case {
        char const* request;
        int status;
        int error;
        char const* msg;  // null: not checked
    } const cases[] = {
        {"/replace_pod", 400, 5, "replace_pod requires a duration (in seconds). e.g., {\"duration\":300}"},
        {"/timedmeta?type=PRIV&value=AAAA", 400, 15, "PRIV tags require an \"owner\" parameter"},
        {"/dr?mode=bogus&url=rtmp://x/y", 403, 1, nullptr},  // not on the plain port
        {"/pod_start?start_timecode=12:xx", 400, 1, "Unable to convert timecode. Use hh:mm:ss:ff formatted string"},
        {"/remove_break?id=77", 404, 18, "No break with the specified ID found"},
        {"/nowhere", 404, 2, "Unknown end point"},
    };
    // Signed, on the authenticated port, the failover route answers.
    WebSignature const sig = MakeWebSignature("/dr", 1700000000, 7, "route-token");
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) transfers.push_back({"http://127.0.0.1:" + std::to_string(port) + c.request});
    transfers.push_back({"http://127.0.0.1:" + std::to_string(authPort) +
                         "/dr?mode=bogus&url=rtmp://x/y&timestamp=1700000000&cnonce=7&sig=" + sig.urlSafe});
    std::vector<previewtest::Reply> const replies = previewtest::fetch_each(transfers, tmp + "/reply");
    ASSERT_EQ(replies.size(), transfers.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        previewtest::Reply const& r = replies[i];
        SCOPED_TRACE(c.request);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(json(r)["error"].asInt(), c.error) << r.body;
        if (c.msg != nullptr) {
            EXPECT_EQ(json(r)["msg"].asString(), c.msg);
        }
    }
    EXPECT_EQ(web->first_queued().type, -1);

    previewtest::Reply const& dr = replies.back();
    EXPECT_EQ(dr.status, 400) << dr.body;
    EXPECT_EQ(json(dr), web_routes_mt_json(R"({"error":21})"));

    previewtest::Reply r = get("/replace_pod?duration=30");
    ASSERT_EQ(r.status, 200) << r.body;
    auto const pod = web->first_queued();
    EXPECT_EQ(pod.type, BT_REPLACE_POD);
    EXPECT_EQ(pod.duration, 1440000);
    EXPECT_EQ(pod.meta["breakDuration"].asInt(), 1440000);
    EXPECT_EQ(pod.meta["ad_start"].asInt(), 1);

    // Scheduled by a timecode the host cannot convert yet; removed once.
    r = get("/pod_start?start_timecode=23:00:00:00");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string const id = std::to_string(json(r)["id"].asInt64());
    std::vector<previewtest::Reply> const later =
        get_each({"/remove_break?id=" + id, "/remove_break?id=" + id, "/query_obj?name=vuskInfo"});
    EXPECT_EQ(later[0].status, 200);
    r = later[1];
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json(r)["error"].asInt(), 18);

    r = later[2];
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("slicingKey"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("encrypt"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("00112233"), std::string::npos) << r.body;
    EXPECT_EQ(json(r)["vuskInfo"]["vusk_id"].asString(), "v-1");
}

TEST_F(WebRoutesServerTest, CapturesTriggeredAndTrailing) {
    // A capture joins its group, which a machine without a multicast route
    // refuses: no capture could start there.
    int const udpPort = mgtest::free_port();
    if (!capturetest::multicast_loops("239.255.42.42", udpPort)) {
        VUSK_MISSING_PEER() << "multicast does not loop back on this machine (no multicast route)";
    }
    web->SetStr("udp_ip", "239.255.42.42");
    web->SetInt("udp_port", udpPort);
    start();
    previewtest::Reply r = get("/capture?seconds=100000");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(web->capturing());
    EXPECT_EQ(web->capture_seconds(), 7200);
    std::vector<previewtest::Reply> replies = get_each({"/capture", "/end_trailing", "/capture?cancel=1"});
    r = replies[0];
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json(r)["error"].asInt(), 2);
    EXPECT_EQ(json(r)["msg"].asString(), "Triggered capture already running");
    r = replies[1];
    EXPECT_EQ(json(r)["msg"].asString(), "Cannot explicitly end a Triggered Capture (wait for it to finish itself)");
    EXPECT_EQ(replies[2].status, 200);
    EXPECT_FALSE(web->capturing());

    // A trailing capture started without "persist" ends with its first write.
    ASSERT_EQ(get("/start_trailing?seconds=30").status, 200);
    EXPECT_TRUE(web->capturing());
    EXPECT_EQ(web->capture_seconds(), 30);
    replies = get_each({"/start_trailing", "/capture"});
    EXPECT_EQ(json(replies[0])["msg"].asString(), "A capture is already running");
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_FALSE(web->capturing());
    // With "persist" it stays until ended.
    replies = get_each({"/end_trailing", "/start_trailing?persist=1", "/capture"});
    EXPECT_EQ(json(replies[0])["msg"].asString(), "No capture running");
    ASSERT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[2].status, 200);
    EXPECT_TRUE(web->capturing());
    EXPECT_EQ(get("/end_trailing").status, 200);
    EXPECT_FALSE(web->capturing());
}

TEST_F(WebRoutesServerTest, TestPageTokensKeepThePageLength) {
    int const authPort = mgtest::free_port();
    web->SetStr("authenticated_api_port", ("127.0.0.1:" + std::to_string(authPort)).c_str());
    web->SetStr("api_auth_token", "token");
    start();
    std::string const page =
        "<p>MAGIC_________________DRALOX_ID_________________MAGIC</p><div class=\"CONN_STYLE\">CONN_TYPE</div>";
    std::ofstream(tmp + "/testpage.html") << page;
    std::vector<previewtest::Reply> const replies = previewtest::fetch_each(
        {{"http://127.0.0.1:" + std::to_string(port) + "/testpage"},
         {"http://127.0.0.1:" + std::to_string(authPort) + "/testpage"}},
        tmp + "/reply");
    ASSERT_EQ(replies.size(), 2u);
    previewtest::Reply const& r = replies[0];
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "text/html");
    ASSERT_EQ(r.body.size(), page.size());
    EXPECT_EQ(r.body, "<p>enc-42" + std::string(53 - 6, ' ') + "</p><div class=\"Connect-Pa\">API Port </div>");

    // Unsigned on the authenticated port: served all the same, marked so.
    previewtest::Reply const& onAuth = replies[1];
    ASSERT_EQ(onAuth.status, 200) << onAuth.body;
    EXPECT_NE(onAuth.body.find(">Auth Port</div>"), std::string::npos) << onAuth.body;

    std::remove((tmp + "/testpage.html").c_str());
    previewtest::Reply const missing = get("/testpage");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json(missing)["msg"].asString(), "Not found");

    // A FIFO at its name is no page, and nobody waits for its writer.
    ASSERT_EQ(mkfifo((tmp + "/testpage.html").c_str(), 0600), 0);
    long long const t0 = MonotonicTime();
    EXPECT_EQ(get("/testpage").status, 404);
    EXPECT_LT(MonotonicTime() - t0, 3000000);
}

// The preview and the static files register with the interface when the
// graph starts them and answer their paths themselves (no JSON added), also
// before the graph knows its sample rate.
TEST(WebRoutesHandlers, PreviewAndStaticFilesThroughTheInterface) {
    char dir[] = "/tmp/web_routes_static_XXXXXX";
    std::string const root = mkdtemp(dir) != nullptr ? dir : "/tmp";
    std::ofstream(root + "/app.js") << "var x = 1;\n";
    ASSERT_EQ(mkfifo((root + "/pipe.js").c_str(), 0600), 0);  // would hold a worker until someone wrote to it
    int const port = mgtest::free_port();
    {
        quarlo::GenericGraph graph("routes handlers");
        auto* web = new WebComponent(nullptr, nullptr);
        auto* preview = new Preview();
        auto* files = new StaticHTTP(root);
        graph.AddComponent(web);  // first: its server stops before the handlers go
        graph.AddComponent(preview);
        graph.AddComponent(files);
        web->SetStr("api_port", std::to_string(port).c_str());
        preview->Init();
        files->Init();
        web->SyncInit();
        std::string const base = "http://127.0.0.1:" + std::to_string(port);
        std::string const out = root + "/reply";

        std::vector<char const*> const outside = {"/static/../etc/passwd", "/static//etc/passwd"};
        std::vector<std::vector<std::string>> transfers = {
            {base + "/preview/mediolet"}, {base + "/preview/genthumb"}, {base + "/static/app.js"},
            {base + "/static/pipe.js"}};
        for (char const* path : outside) transfers.push_back({"--path-as-is", base + path});
        std::vector<previewtest::Reply> const replies = previewtest::fetch_each(transfers, out);
        ASSERT_EQ(replies.size(), transfers.size());
        previewtest::Reply r = replies[0];
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/html");
        EXPECT_EQ(r.body.find("\"error\""), std::string::npos);
        r = replies[1];
        EXPECT_EQ(r.status, 404);
        EXPECT_NE(r.body.find("Not found"), std::string::npos);
        r = replies[2];
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/javascript");
        EXPECT_EQ(r.body, "var x = 1;\n");
        EXPECT_EQ(replies[3].status, 404) << "a FIFO";
        for (size_t i = 0; i < outside.size(); ++i) {
            char const* path = outside[i];
            r = replies[4 + i];
            EXPECT_EQ(r.status, 404) << path;
            EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
