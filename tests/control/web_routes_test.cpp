// The control routes called as the control interface calls them, on a
// control component inside a recording graph: what each queues in the break
// scheduler (by pts or by timecode), what it sets on the graph, and the error
// number and text of every refusal, with nothing queued after one.
#include <json/reader.h>

#include <cstring>

#include "control/web.h"
#include "control/web_routes.h"
#include "core/base64.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "slicing/timedbreakinfo.h"
#include "support/component_harness.h"

namespace {

// The control component with its break lists in view.
class WebRoutesComponent : public WebComponent {
public:
    WebRoutesComponent() : WebComponent(nullptr, nullptr) {
        FillRoutes();
        sampleRate.store(48000);
        authPort = "65010";
    }

    // One request as the control interface serves it: the table, then the
    // built-in routes; a raised failure is a 400 with "error" 1.
    // port: the one the request came through (the authenticated one unless said).
    int call(std::string const& path, Json::Value const& params, Json::Value& result,
             std::string const& port = "65010") {
        WebRequest r;
        r.path = path;
        r.port = port;
        r.params = params;
        r.result = Json::objectValue;
        r.result["error"] = 1;
        int status = 404;
        try {
            auto const it = routes.find(path);
            if (it != routes.end()) {
                status = (this->*(it->second))(r.params, r.result);
            } else if (!HandleBuiltinRoute(r, status)) {
                status = 404;
            }
        } catch (Error* e) {
            r.result["error"] = 1;
            r.result["msg"] = e->what();
            delete e;
            status = 400;
        } catch (std::exception const& e) {
            r.result["error"] = 1;
            r.result["msg"] = e.what();
            status = 400;
        }
        result = r.result;
        return status;
    }

    // The breaks queued by pts, in order.
    std::vector<TimedBreakInfo const*> queued() const {
        std::vector<TimedBreakInfo const*> out;
        for (TimedBreakInfo const* r = breaks.head; r != nullptr; r = r->next) out.push_back(r);
        return out;
    }
    size_t scheduled() const { return futureBreaks.size(); }
    void clear_breaks() { breaks.Clear(); }
    int32_t capture_seconds() const { return captureSeconds; }
    bool ignoring() const { return ignoreSchedule.load(); }
};

// A host converter: timecodes before "until" convert to their frame count
// times 1000; later ones are in the future.
class WebRoutesConverter : public TimecodeConverter {
public:
    long long ToPts(long long tc) override { return (tc & 0xff) == 99 ? -5 : (tc & 0xff) * 1000 + (tc >> 8 & 0xff) * 100000; }
    bool CanConvert(long long tc) override { return (tc >> 24) < 20; }
};

Json::Value web_routes_json(char const* text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    EXPECT_TRUE(r->parse(text, text + std::strlen(text), &v, &errors)) << text << errors;
    return v;
}

class WebRoutesTest : public ::testing::Test {
protected:
    WebRoutesTest() : web(new WebRoutesComponent()) { graph.AddComponent(web); }
    ~WebRoutesTest() override { SetTimecodeConvertCallback(nullptr); }

    Json::Value ok(std::string const& path, char const* params) {
        Json::Value result;
        EXPECT_EQ(web->call(path, web_routes_json(params), result), 200) << path << " " << params << "\n" << result;
        EXPECT_EQ(result["error"].asInt(), 0) << path << " " << params << "\n" << result;
        return result;
    }

    harnesstest::RecordingGraph graph;
    WebRoutesComponent* web;  // owned by the graph
};

TEST_F(WebRoutesTest, RefusalsCarryTheirNumberAndTextAndQueueNothing) {
    struct Case {
        char const* path;
        char const* params;
        int status;
        int error;
        char const* msg;  // null: no "msg"
    } const cases[] = {
        {"/replace_content", "{}", 400, 2, "replace_content requires a duration (in seconds). e.g., {\"duration\":300}"},
        {"/replace_content", R"({"duration":10})", 400, 3,
         "replace_content requires a list of replacement content. e.g., [{\"external_id\":\"1234\", \"duration\":150}, "
         "{\"external_id\":\"4321\", \"duration\":150}]"},
        {"/replace_content", R"({"duration":10,"replacements":[]})", 400, 3, nullptr},
        {"/replace_content", R"({"duration":10,"replacements":"[{\"external_id\":5}]"})", 400, 4,
         "replacement content needs external_id e.g., [{\"external_id\":\"1234\", \"duration\":150}, "
         "{\"external_id\":\"4321\", \"duration\":150}]"},
        {"/replace_pod", "{}", 400, 5, "replace_pod requires a duration (in seconds). e.g., {\"duration\":300}"},
        {"/replace_pod", R"({"duration":"long"})", 400, 5, nullptr},
        {"/replace_pod", R"({"duration":-3})", 400, 5, nullptr},
        {"/replace_pod", R"({"duration":1e300})", 400, 5, nullptr},
        {"/replace_pod", R"({"duration":50000})", 400, 5, nullptr},  // ticks past 32 bits
        {"/add_meta", "{}", 400, 6, "Add metadata requires an object with metadata. e.g., {\"meta\":{\"color\":\"red\"}}"},
        {"/add_meta", R"({"meta":5})", 400, 6, nullptr},
        {"/add_meta", R"({"meta":"[1]"})", 400, 9, "meta should be a JSON object, optionally encoded as a string"},
        {"/content_start", R"({"meta":"x"})", 400, 9, "meta should be a JSON object, optionally encoded as a string"},
        {"/content_start", R"({"meta":5})", 400, 10, "meta should be a JSON object, optionally encoded as a string"},
        {"/content_start", R"({"meta":null})", 400, 10, nullptr},
        {"/ignore_schedule", R"({"ignore":"yes"})", 400, 7, "ignore (bool) parameter required."},
        {"/timedmeta", "{}", 400, 8, "Need value"},
        {"/timedmeta", R"({"type":"PRIV","value":"AAAA"})", 400, 15, "PRIV tags require an \"owner\" parameter"},
        {"/timedmeta", R"({"type":"PRIV","owner":"o","value":"abc"})", 400, 16, "PRIV tags should use a base64 encoded value"},
        {"/timedmeta", R"({"type":"PRIV","owner":"o","value":"AA=A"})", 400, 16, nullptr},
        {"/timedmeta", R"({"type":"PRIV","owner":"o"})", 400, 8, "Need value"},
        {"/add_imagebug", "{}", 400, 3, "Need value <data>"},
        {"/add_imagebug", R"({"data":"AAAA"})", 400, 1, "Could no load image data"},
        {"/remove_imagebug", "{}", 400, 1, "Need value <id>"},
        {"/remove_break", "{}", 400, 17, "A numeric \"id\" is required"},
        {"/remove_break", R"({"id":"x"})", 400, 17, nullptr},
        {"/remove_break", R"({"id":12345})", 404, 18, "No break with the specified ID found"},
        {"/add_cc608", "{}", 400, 19, "add_cc608 requires a 'data' parameter containing a base64 encoded string."},
        {"/add_cc608", R"({"data":"abc"})", 400, 20, "data field should be base64 encoded"},
        {"/add_cc608", R"({"data":"ab$="})", 400, 20, nullptr},
        {"/query_int", "{}", 400, 1, nullptr},
        {"/query_int", R"({"name":"nobody_answers"})", 400, 1, "nobody_answers"},
        {"/overlaymessage", "{}", 400, 1, nullptr},
        {"/pod_start", R"({"offset_time_ms":1e300})", 400, 1, nullptr},
        {"/dr", R"({"mode":"bogus","url":"rtmp://x/y"})", 400, 21, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.params);
        Json::Value result;
        EXPECT_EQ(web->call(c.path, web_routes_json(c.params), result), c.status) << result;
        EXPECT_EQ(result["error"].asInt(), c.error) << result;
        if (c.msg != nullptr) {
            EXPECT_EQ(result["msg"].asString(), c.msg);
        }
        if (c.error == 21) {
            EXPECT_FALSE(result.isMember("msg"));
        }
        EXPECT_TRUE(web->queued().empty());
        EXPECT_EQ(web->scheduled(), 0u);
    }
    // A text nested deeper than the JSON reader goes is a text that does not parse.
    struct DeepCase {
        char const* path;
        char const* key;
        int error;
    } const deepCases[] = {{"/add_meta", "meta", 9}, {"/content_start", "meta", 9}, {"/replace_content", "replacements", 3}};
    for (auto const& c : deepCases) {
        SCOPED_TRACE(c.path);
        Json::Value params;
        params["duration"] = 10;
        params[c.key] = "{\"a\":" + std::string(100000, '[');
        Json::Value result;
        EXPECT_EQ(web->call(c.path, params, result), 400) << result["msg"];
        EXPECT_EQ(result["error"].asInt(), c.error);
        EXPECT_TRUE(web->queued().empty());
    }
    // The unknown mode only switched the failover output off.
    EXPECT_EQ(graph.last("dr_mode"), Json::Value("off"));
    EXPECT_TRUE(graph.history("dr_rtmp_output_enable").empty());
    EXPECT_TRUE(graph.history("timed_meta").empty());
}

TEST_F(WebRoutesTest, BreaksQueueByPtsWithTheirTicksAndMeta) {
    graph.answer("lastCapturePTS", 96000);
    ok("/replace_pod", R"({"duration":30,"meta":{"campaign":"x"}})");
    ok("/pod_start", "{}");
    ok("/pod_end", R"({"offset_time_ms":500})");
    ok("/replace_content", R"({"duration":2.5,"replacements":"[{\"external_id\":\"1234\",\"duration\":150}]"})");
    ok("/content_start", R"({"meta":"{\"a\":1}","external_id":"e1","title":"Film"})");
    ok("/blackout", R"({"offset_from_now_ms":1000})");
    ok("/restart_later", "{}");
    ok("/boundary", R"({"type":"program","expected_duration":60,"meta":{"m":1}})");
    ok("/add_meta", R"({"meta":"{\"color\":\"red\"}"})");
    ok("/add_cc608", R"({"data":" AAEC "})");

    struct Want {
        long long pts;
        BreakType type;
        long long duration;
        char const* meta;
    } const want[] = {
        {0, BT_NONE, -1, R"({"meta":{"color":"red"}})"},  // pts 0: the next message
        {500 * 48, BT_POD_END, -1, "null"},              // vusk start 0 + 500 ms
        {96000, BT_REPLACE_POD, 1440000, R"({"breakDuration":1440000,"ad_start":1,"ad_meta":{"campaign":"x"}})"},
        {96000, BT_POD_START, -1, R"({"ad_start":1})"},
        {96000, BT_REPLACE, 120000, R"({"replacements":[{"external_id":"1234","duration":150}]})"},
        {96000, BT_CONTENT_START, -1, R"({"meta":{"a":1},"external_id":"e1","desc":"Film"})"},
        {96000, BT_RESTART, -1, "null"},
        {96000, BT_BOUNDARY, 60 * 48000, R"({"boundary_type":"program","expected_duration":60,"ad_meta":{"m":1}})"},
        {96000, BT_CC, -1, R"({"data":" AAEC "})"},
        {96000 + 48000, BT_BLACKOUT, -1, "null"},
    };
    auto const got = web->queued();
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]->pts, want[i].pts);
        EXPECT_EQ(got[i]->type, want[i].type);
        EXPECT_EQ(got[i]->duration, want[i].duration);
        EXPECT_EQ(got[i]->meta, web_routes_json(want[i].meta));
    }

    // An ignore flag from a boolean or a number.
    ok("/ignore_schedule", R"({"ignore":true})");
    EXPECT_TRUE(web->ignoring());
    ok("/ignore_schedule", R"({"ignore":0})");
    EXPECT_FALSE(web->ignoring());
}

TEST_F(WebRoutesTest, TimecodesScheduleResolveOrFail) {
    WebRoutesConverter converter;
    SetTimecodeConvertCallback(&converter);
    web->SetInt("allowFutureTimecodes", 1);

    // Convertible now: queued at the converter's pts; a negative answer means now.
    ok("/pod_end", R"({"start_timecode":"01:00:05:07"})");
    graph.answer("lastCapturePTS", 777);
    ok("/blackout", R"({"start_timecode":"01:00:05:99"})");
    auto got = web->queued();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->pts, 777);
    EXPECT_EQ(got[1]->pts, 507000);

    // In the future: scheduled by timecode, listed, removable once.
    Json::Value pod = ok("/replace_pod", R"({"duration":30,"start_timecode":"21:00:00;05"})");
    Json::Value start = ok("/pod_start", R"({"start_timecode":"22:10:00:00"})");
    Json::Value meta = ok("/timedmeta", R"({"key":"TIT2","value":"Song","start_timecode":"23:00:00:00"})");
    // Boundaries never wait for a timecode.
    ok("/boundary", R"({"start_timecode":"21:30:00:00"})");
    ASSERT_TRUE(pod.isMember("id") && start.isMember("id") && meta.isMember("id"));
    EXPECT_EQ(web->scheduled(), 3u);
    got = web->queued();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->pts, -1);
    EXPECT_EQ(got[0]->type, BT_BOUNDARY);

    Json::Value list = ok("/list_breaks", "{}")["breaks"];
    ASSERT_EQ(list.size(), 3u);
    Json::Value first = list[0];
    EXPECT_EQ(first["id"], pod["id"]);
    EXPECT_EQ(first["timecode"].asString(), "21:00:00;05");
    EXPECT_EQ(first["type"].asInt(), 0);
    EXPECT_EQ(first["type_str"].asString(), "ad");
    EXPECT_EQ(first["duration"].asInt64(), 30000);  // milliseconds when scheduled
    EXPECT_EQ(first["meta"], web_routes_json(R"({"breakDuration":1440000,"ad_start":1})"));
    EXPECT_EQ(list[1]["type_str"].asString(), "ad (duration unspecified)");
    EXPECT_FALSE(list[1].isMember("duration"));
    EXPECT_EQ(list[2]["type_str"].asString(), "timed metadata");
    EXPECT_EQ(list[2]["meta"], web_routes_json(R"({"type":1414091826,"value":"Song"})"));

    Json::Value result;
    Json::Value remove(Json::objectValue);
    remove["id"] = start["id"].asDouble();  // as a query string gives it
    EXPECT_EQ(web->call("/remove_break", remove, result), 200) << result;
    EXPECT_EQ(web->call("/remove_break", remove, result), 404);
    EXPECT_EQ(result["error"].asInt(), 18);
    EXPECT_EQ(web->scheduled(), 2u);

    // A timecode that does not parse is refused before anything is queued.
    EXPECT_EQ(web->call("/replace_content",
                        web_routes_json(R"({"start_timecode":"soon","duration":5,"replacements":[{"external_id":"1"}]})"),
                        result),
              400);
    EXPECT_EQ(result["msg"].asString(), "Unable to convert timecode. Use hh:mm:ss:ff formatted string");
    EXPECT_EQ(web->scheduled(), 2u);
    EXPECT_EQ(web->queued().size(), 3u);
}

TEST_F(WebRoutesTest, FudgedTimecodesBecomeOffsetsFromNow) {
    // Without a host converter a timecode is read as a UTC time of day: an
    // hour from now gives an offset of an hour of ticks.
    web->SetInt("fudgeTimecodes", 1);
    graph.answer("lastCapturePTS", 1000);
    long long const inHour = (Now() / 1000000 + 3600) % 86400;
    char tc[16];
    std::snprintf(tc, sizeof(tc), "%02lld:%02lld:%02lld:00", inHour / 3600, inHour / 60 % 60, inHour % 60);
    Json::Value params(Json::objectValue);
    params["start_timecode"] = tc;
    Json::Value result;
    ASSERT_EQ(web->call("/blackout", params, result), 200) << result;
    auto const got = web->queued();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(static_cast<double>(got[0]->pts), 1000.0 + 3600.0 * 48000, 2 * 48000.0);

    params["start_timecode"] = "in an hour";
    EXPECT_EQ(web->call("/blackout", params, result), 400);
    EXPECT_EQ(result["msg"].asString(), "Unable to convert timecode. Use hh:mm:ss:ff formatted string");
    EXPECT_EQ(web->queued().size(), 1u);
}

TEST_F(WebRoutesTest, TimedMetadataFrames) {
    graph.answer("lastCapturePTS", 4800);
    struct Case {
        char const* params;
        char const* meta;  // what the slice writer receives
    } const cases[] = {
        {R"({"value":"hello"})", R"({"type":1415075928,"value":"hello","ts":4800})"},
        {R"({"key":"TIT2","value":"Song"})", R"({"type":1414091826,"value":"Song","ts":4800})"},
        {R"({"key":"custom","value":"v"})", R"({"type":1415075928,"key":"custom","value":"v","ts":4800})"},
        {R"({"type":"PRIV","owner":"com.example","value":" AAEC "})",
         R"({"type":1347570006,"key":"com.example","value":" AAEC ","ts":4800})"},
        // AMF0: "IMDP", version 1, ECMA array of 2, "a" -> string "b",
        // "n" -> double 1.5, object end.
        {R"({"key":"TAMF","value":{"a":"b","n":1.5}})", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.params);
        ok("/timedmeta", c.params);
        Json::Value const m = graph.last("timed_meta");
        if (c.meta != nullptr) {
            EXPECT_EQ(m, web_routes_json(c.meta));
            continue;
        }
        EXPECT_EQ(m["type"].asUInt(), 0x54414D46u);
        std::string const b64 = m["value"].asString();
        int n = 0;
        unsigned char* bytes = unbase64(b64.c_str(), static_cast<int>(b64.size()), &n);
        std::string const got(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
        QuarloFree(bytes);
        static unsigned char const want[] = {'I', 'M', 'D', 'P', 1,    8,    0, 0,    0,    2,    0,    1,    'a',
                                             2,   0,   1,   'b', 0,    1,    'n', 0, 0x3F, 0xF8, 0,    0,    0,
                                             0,   0,   0,   0,   0,    9};
        EXPECT_EQ(got, std::string(reinterpret_cast<char const*>(want), sizeof(want)));
    }
    // A value whose AMF form passes the block is refused, nothing is sent.
    size_t const before = graph.history("timed_meta").size();
    Json::Value big(Json::objectValue);
    big["key"] = "TAMF";
    big["value"] = std::string(1200, 'x');
    Json::Value result;
    EXPECT_EQ(web->call("/timedmeta", big, result), 400);
    EXPECT_EQ(result["error"].asInt(), 1);
    EXPECT_EQ(result["msg"].asString(), "AMF value does not fit in 1000 bytes");
    EXPECT_EQ(graph.history("timed_meta").size(), before);
}

TEST_F(WebRoutesTest, GraphSettingsAndQuestions) {
    graph.answer("video_kbps", 3000);
    graph.answer("unified_status", web_routes_json(
        R"({"state":1,"vuskInfo":{"slicingKey":"k1","encrypt":true,"vusk":"v"},"api_auth_token":"t","list":[{"privateKey":"p","x":1}]})"));
    graph.answer("vuskInfo", web_routes_json(R"({"slicingKey":"k1","encrypt":true,"vusk":"v","keyId":"abc"})"));
    graph.answer("frames", 25);

    // Secrets never leave, whatever the question.
    Json::Value const status = ok("/status", "{}")["status"];
    EXPECT_EQ(status, web_routes_json(R"({"state":1,"vuskInfo":{"vusk":"v"},"list":[{"x":1}]})"));
    EXPECT_EQ(ok("/query_obj", R"({"name":"vuskInfo"})")["vuskInfo"], web_routes_json(R"({"vusk":"v"})"));
    EXPECT_EQ(ok("/query_int", R"({"name":"frames"})")["frames"].asInt(), 25);
    Json::Value result;
    EXPECT_EQ(web->call("/query_str", web_routes_json(R"({"name":"slicingKey"})"), result), 400);
    EXPECT_FALSE(result.isMember("slicingKey"));

    Json::Value const quality = ok("/quality", R"({"kbps":2500})");
    EXPECT_EQ(graph.last("video_kbps").asInt(), 2500);
    EXPECT_EQ(quality["current_video_kbps"].asInt(), 3000);
    EXPECT_EQ(quality["original_video_kbps"].asInt(), -1);
    EXPECT_EQ(quality["effective_total_kbps"].asInt(), -1);

    ok("/overlaymessage", R"({"message":"hi","time":-1})");
    EXPECT_EQ(graph.last("overlaymessage").asString(), "hi");
    EXPECT_EQ(graph.last("overlaymessagetime").asInt(), -1);
    ok("/disableoverlay", "{}");
    EXPECT_EQ(graph.last("overlayenabled").asInt(), 0);
    ok("/remove_imagebug", R"({"id":"abc"})");
    EXPECT_EQ(graph.last("removebug").asString(), "abc");
    EXPECT_TRUE(ok("/list_imagebug", "{}")["bugs"].isNull());
    ok("/benchmark_latency", "{}");
    EXPECT_EQ(graph.last("benchmark_latency").asInt(), 10);

    Json::Value const state = ok("/state", "{}");
    EXPECT_EQ(state["state"].asInt(), 0);
    EXPECT_EQ(state["state_name"].asString(), "Capture");

    Json::Value const queues = ok("/queues", "{}");
    EXPECT_EQ(queues["names"], web_routes_json(R"(["Input","HTTP"])"));
    EXPECT_EQ(queues["limits"][0].asInt(), -1);

    Json::Value const time = ok("/server_time", "{}");
    EXPECT_NEAR(time["corrected"].asDouble(), static_cast<double>(Now() / 1000), 5000);
    EXPECT_EQ(ok("/mem_traceback", R"({"p":1234})")["traceback"], web_routes_json(R"(["Memory debugging is not enabled"])"));

    Json::Value unknown;
    EXPECT_EQ(web->call("/no_such_route", Json::Value(), unknown), 404);
}

TEST_F(WebRoutesTest, FailoverSwitchesEndAndStartVusks) {
    // Only on a port where requests are signed.
    Json::Value refused;
    EXPECT_EQ(web->call("/dr", web_routes_json(R"({"url":"rtmp://a/b"})"), refused, "65009"), 403);
    EXPECT_EQ(refused["error"].asInt(), 1);
    EXPECT_TRUE(graph.history("dr_mode").empty());
    EXPECT_EQ(web->inQ->Count(), 0);

    struct Case {
        char const* params;
        char const* mode;
        int enable;
        char const* urlKey;  // null: no url set
        bool endVusk;
    } const cases[] = {
        {R"({"url":"rtmp://a/b"})", "rtmp", 1, "dr_rtmp_output_url", true},
        {R"({"mode":"pelx","url":"rtmp://p/q"})", "pelx", 0, "pelx_rtmp_output_url", true},
        {R"({"mode":"rtmp"})", "off", 0, nullptr, false},  // no url: off
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.params);
        ok("/dr", c.params);
        EXPECT_EQ(graph.last("dr_mode").asString(), c.mode);
        EXPECT_EQ(graph.last("dr_rtmp_output_enable").asInt(), c.enable);
        if (c.urlKey != nullptr) {
            EXPECT_EQ(graph.last(c.urlKey), web_routes_json(c.params)["url"]);
        }
        ASSERT_EQ(web->inQ->Count(), 1);
        auto* m = static_cast<GraphMessage*>(web->inQ->Get(-1));
        EXPECT_TRUE(m->control);
        EXPECT_EQ(m->discont, 1);
        EXPECT_EQ(m->endVusk != 0, c.endVusk);
        EXPECT_EQ(m->startVusk != 0, !c.endVusk);
        EXPECT_EQ(m->GetMeta()["dr_mode"].asString(), c.mode);
        m->Decref();
    }
}

TEST_F(WebRoutesTest, CaptureSecondsAreCappedAndNeedAnInput) {
    struct Case {
        char const* path;
        char const* params;
        int32_t seconds;
        char const* msg;
    } const cases[] = {
        {"/capture", R"({"seconds":100000})", 7200, "Capture not supported in this mode."},
        {"/capture", "{}", 180, "Capture not supported in this mode."},
        {"/capture", R"({"seconds":-5})", 1, "Capture not supported in this mode."},
        {"/capture", R"({"cancel":1})", 180, "Failed to cancel capture."},
        {"/end_trailing", "{}", 180, "No capture running"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.params);
        Json::Value result;
        EXPECT_EQ(web->call(c.path, web_routes_json(c.params), result), 500);
        EXPECT_EQ(result["error"].asInt(), 2);
        EXPECT_EQ(result["msg"].asString(), c.msg);
        if (std::string(c.path) == "/capture" && !web_routes_json(c.params).isMember("cancel")) {
            EXPECT_EQ(web->capture_seconds(), c.seconds);
        }
    }
    // With the host's capture, the host is asked; it may set the capture
    // settings from within (they take the capture lock).
    int asked = 0;
    web->captureCallback = [&] {
        ++asked;
        web->SetInt("capture_seconds", 42);
    };
    ok("/capture", "{}");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(web->capture_seconds(), 42);
    Json::Value result;
    EXPECT_EQ(web->call("/start_trailing", Json::Value(), result), 500);
    EXPECT_EQ(result["msg"].asString(), "kestrun is always trailing when enabled. use /capture to trigger a capture.");
    web->captureCallback = nullptr;
}

// Every route against parameters of every odd type and size: a reply with a
// known status and "error" set, never a crash, and no break queued by a
// refused request.
TEST_F(WebRoutesTest, EveryRouteSurvivesOddParameters) {
    quarlo_test::LogCapture quiet(3);
    char const* const paths[] = {
        "/replace_content", "/replace_pod", "/pod_start", "/pod_end", "/content_start", "/blackout",
        "/restart_later", "/boundary", "/add_meta", "/ignore_schedule", "/status", "/state", "/timedmeta",
        "/add_imagebug", "/list_imagebug", "/remove_imagebug", "/dr", "/benchmark_latency", "/query_int",
        "/query_double", "/query_str", "/query_obj", "/overlaymessage", "/enableoverlay", "/disableoverlay",
        "/queues", "/server_time", "/quality", "/capture", "/start_trailing", "/end_trailing", "/mem_mark",
        "/mem_report", "/mem_traceback", "/remove_break", "/list_breaks", "/add_cc608"};
    char const* const keys[] = {"duration", "replacements", "meta", "start_timecode", "offset_time_ms",
                                "offset_from_now_ms", "type", "key", "value", "owner", "data", "id", "name",
                                "ignore", "mode", "url", "seconds", "kbps", "message", "time",
                                "expected_duration", "external_id", "title", "cancel", "generation", "p"};
    Json::Value values(Json::arrayValue);
    for (char const* v : {"null", "true", "-1", "1e308", "-1e308", "9223372036854775807", "\"x\"", "\"\"", "[]",
                          "{}", "\"99:99:99:99\"", "[{\"external_id\":{}}]", "\"PRIV\"", "\"TAMF\""}) {
        values.append(web_routes_json(v));
    }
    SetTimecodeConvertCallback(nullptr);
    for (char const* path : paths) {
        for (Json::Value const& value : values) {
            // One key at a time, then every key at once.
            std::vector<Json::Value> shapes;
            for (char const* key : keys) {
                Json::Value one(Json::objectValue);
                one[key] = value;
                shapes.push_back(one);
            }
            Json::Value all(Json::objectValue);
            for (char const* key : keys) all[key] = value;
            shapes.push_back(all);
            for (Json::Value const& params : shapes) {
                web->clear_breaks();
                Json::Value result;
                int const status = web->call(path, params, result);
                ASSERT_TRUE(status == 200 || status == 400 || status == 404 || status == 500)
                    << path << " " << params << " -> " << status << " " << result;
                ASSERT_TRUE(result["error"].isIntegral()) << path << " " << params << " -> " << result;
                if (status != 200) {
                    ASSERT_TRUE(web->queued().empty()) << path << " " << params;
                }
            }
        }
    }
}

// Every secret named by the shared rule, and every URL password, stays out
// of each answer that shows graph values: grep the whole answer text.
TEST_F(WebRoutesTest, SecretsOfEveryShapeStayOutOfStatusAndQueries) {
    Json::Value const secrets = web_routes_json(R"({"pass":"S1","pw":"S2","credentials":{"u":"S3"},"auth":"S4",
        "sig":"S5","qzAuth":"S6","url_sig":"S7","Password":"S8",
        "ingest":"rtmp://u:S9@127.0.0.1/app/S13","list":[{"db_pw":"S10"},"ftp://me:S11@h/dir"],
        "passphrase":"S14","cookie":"S15","session_id":"S16","sessionId":"S17","bearer":"S18",
        "srt":"srt://127.0.0.1:9000/S19?streamid=S20",
        "signal":"open1","author":"open2","video_kbps":3,"session":"open3"})");
    graph.answer("unified_status", secrets);
    graph.answer("vuskInfo", secrets);
    graph.answer("ingest_url", std::string("https://user:S12@127.0.0.1:8443/path?q=1&token=S21"));
    graph.answer("dr_rtmp_output_url", std::string("rtmp://a.rtmp.example/live2/S22"));
    graph.answer("storage_info", std::string(R"({"push_method":"s3","push_info":"bucket,logs","push_key":"S23",)"
                                             R"("push_secret":"S24","ftp_url":"ftp://u:S25@h/"})"));
    graph.answer("tls_identity", std::string("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                                             "-----BEGIN PRIVATE KEY-----\nS26x\nS26y\n-----END PRIVATE KEY-----\n"));
    std::string answers;
    Json::Value const status = ok("/status", "{}");
    answers += status.toStyledString();
    answers += ok("/query_obj", R"({"name":"vuskInfo"})").toStyledString();
    Json::Value const url = ok("/query_str", R"({"name":"ingest_url"})");
    answers += url.toStyledString();
    Json::Value const output = ok("/query_str", R"({"name":"dr_rtmp_output_url"})");
    answers += output.toStyledString();
    Json::Value const storage = ok("/query_str", R"({"name":"storage_info"})");
    answers += storage.toStyledString();
    Json::Value const identity = ok("/query_str", R"({"name":"tls_identity"})");
    answers += identity.toStyledString();
    EXPECT_NE(identity.toStyledString().find("BEGIN PRIVATE KEY"), std::string::npos) << identity.toStyledString();
    for (char const* refused : {"pw", "auth", "sig", "credentials", "pass"}) {
        Json::Value result;
        EXPECT_EQ(web->call("/query_str", web_routes_json((std::string(R"({"name":")") + refused + "\"}").c_str()), result), 400)
            << refused;
        answers += result.toStyledString();
    }
    for (int i = 1; i <= 26; ++i) {
        EXPECT_EQ(answers.find("S" + std::to_string(i)), std::string::npos) << "S" << i << " in " << answers;
    }
    // What is no secret stays, and the URLs stay usable to read.
    EXPECT_EQ(status["status"]["signal"].asString(), "open1");
    EXPECT_EQ(status["status"]["author"].asString(), "open2");
    EXPECT_EQ(status["status"]["session"].asString(), "open3");
    EXPECT_EQ(status["status"]["ingest"].asString(), "rtmp://u:***@127.0.0.1/app/***");
    EXPECT_EQ(status["status"]["srt"].asString(), "srt://127.0.0.1:9000/***?***");
    EXPECT_EQ(status["status"]["list"][1].asString(), "ftp://me:***@h/dir");
    EXPECT_EQ(url["ingest_url"].asString(), "https://user:***@127.0.0.1:8443/path?q=1&token=***");
    EXPECT_EQ(output["dr_rtmp_output_url"].asString(), "rtmp://a.rtmp.example/live2/***");
    EXPECT_EQ(storage["storage_info"].asString(), R"({"ftp_url":"ftp://u:***@h/","push_info":"bucket,logs","push_method":"s3"})");
}

TEST(WebRoutesHelpers, Base64AndSecretNames) {
    for (char const* good : {"", "AAAA", " QUJD\n", "QQ==", "QUI=", "ab+/"}) EXPECT_TRUE(IsBase64Text(good)) << good;
    for (char const* bad : {"abc", "A===", "QQ=A", "ab$c", "QUJD QUJD"}) EXPECT_FALSE(IsBase64Text(bad)) << bad;
    for (char const* secret : {"slicingKey", "encrypt", "api_auth_token", "KeyId", "client_secret", "password"}) {
        EXPECT_TRUE(IsSecretName(secret)) << secret;
    }
    for (char const* open : {"vusk", "state", "video_kbps", "sampleRate"}) EXPECT_FALSE(IsSecretName(open)) << open;
    for (char const* secret : {"pass", "pw", "credentials", "auth", "sig", "QzAuth", "url_sig", "db-pw", "Authorization",
                               "passphrase", "srt_passphrase", "cookie", "Set-Cookie", "session_id", "sessionId",
                               "PHPSESSID", "bearer", "bearer_value"}) {
        EXPECT_TRUE(IsSecretName(secret)) << secret;
    }
    for (char const* open : {"signal", "author", "design", "passes_total", "compass", "session", "sessions_open"}) {
        EXPECT_FALSE(IsSecretName(open)) << open;
    }
}

}  // namespace
