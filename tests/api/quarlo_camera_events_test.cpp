// The camera-event calls against the local stand-in of the service: the
// paths and parameters they post, the replies they hand on, and the Error a
// caller catches when the service does not answer or an argument is unusable.
#include <arpa/inet.h>
#include <json/value.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "api/api_test_support.h"
#include "core/monoclock.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/free_port.h"

namespace {

// Reports a typing error in a test's JSON with the text itself. Otherwise a null would be
// scripted, and the failure would show up later as a wrong reply.
Json::Value camera_event_json(char const* text) {
    Json::Value out = cmstest::parse_json_text(text);
    EXPECT_FALSE(out.isNull()) << text;
    return out;
}

// A port of 127.0.0.1 on which nothing listens.
int camera_event_closed_port() { return testsupport::unused_port(); }

class QZCameraEventsTest : public quarlo_test::LogCaptureTest {
protected:
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    // Starts as null because TearDown runs even when SetUp stops early, and it would otherwise
    // pass an uninitialised pointer to QZClose.
    _QuarloHandle* handle = nullptr;

    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(cms.ready());
        std::string error;
        handle = apitest::open_at_service(cms.base_url(), "CameraDralox2", error);
        ASSERT_NE(handle, nullptr) << error;
        // The login posts requests of its own. Dropping them lets the tests count and index just
        // the ones they cause.
        ASSERT_TRUE(cms.clear_requests());
    }
    void TearDown() override {
        QZClose(handle);
        LogCaptureTest::TearDown();
    }
};

TEST_F(QZCameraEventsTest, ListsAndOptionsAreTheServicesReplies) {
    // The three calls share one signature, so a plain function pointer is enough. The last reply
    // carries error 7 and the call must still return 0: the service's own error code is handed on,
    // not interpreted.
    struct {
        char const* path;
        int (*call)(_QuarloHandle*, Json::Value&);
        char const* reply;
    } const cases[] = {
        {"camdralox/events/", &QZGetCameraDraloxEvents,
         R"({"error": 0, "events": [{"id": "E", "title": "Morning show", "start": "2026-12-14T08:00:00Z"},
                                    {"id": "F", "title": "Late news"}]})"},
        {"dralox/camcapinfo/", &QZGetCameraCaptureOptions, R"({"error": 0, "maxW": 1280, "fps": [25, 30]})"},
        {"camdralox/stuff/", &QZGetCameraCaptureStuff, R"({"error": 7, "msg": "handed on as it came"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(cms.clear_requests());
        Json::Value const scripted = camera_event_json(c.reply);
        ASSERT_TRUE(cms.script(c.path, scripted));
        // Starts with a value no reply contains, so a call that returned 0 without filling in the
        // reply would be noticed.
        Json::Value reply("stale");
        EXPECT_EQ(c.call(handle, reply), 0);
        EXPECT_EQ(reply, scripted);
        Json::Value const requests = cms.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"].asString(), c.path);
        EXPECT_EQ(requests[0]["form"], Json::Value(Json::objectValue));  // no parameters
        EXPECT_FALSE(requests[0]["cookie"].asString().empty());          // on the login's session
    }
}

TEST_F(QZCameraEventsTest, StartAndEndPostTheEventsPaths) {
    ASSERT_TRUE(cms.script("camdralox/E/start", camera_event_json(R"({"error": 0, "correlator": "c-42"})")));
    Json::Value reply;
    EXPECT_EQ(QZCallCameraDraloxEventStart(handle, "d1", "E", reply), 0);
    EXPECT_EQ(reply["correlator"].asString(), "c-42");
    EXPECT_EQ(QZCallCameraDraloxEventEnd(handle, "E", reply), 0);
    EXPECT_EQ(reply, camera_event_json(R"({"error": 0})"));  // the stand-in's plain answer

    // An event id that holds path characters stays one segment of the path.
    EXPECT_EQ(QZCallCameraDraloxEventStart(handle, "d 2", "x/../../dralox/config?a=1#f", reply), 0);
    Json::Value const requests = cms.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"].asString(), "camdralox/E/start");
    EXPECT_EQ(requests[0]["form"], camera_event_json(R"({"dralox_id": "d1"})"));
    EXPECT_EQ(requests[1]["path"].asString(), "camdralox/E/end");
    EXPECT_EQ(requests[1]["form"], Json::Value(Json::objectValue));
    // The slashes, the question mark, the equals sign and the hash are percent-encoded, while dots
    // stay as they are. Encoding alone would therefore not change an id of "..", which is why the
    // next test expects it to be refused.
    EXPECT_EQ(requests[2]["path"].asString(), "camdralox/x%2F..%2F..%2Fdralox%2Fconfig%3Fa%3D1%23f/start");
    EXPECT_EQ(requests[2]["form"]["dralox_id"].asString(), "d 2");
}

TEST_F(QZCameraEventsTest, UnusableArgumentsRaiseAndSendNothing) {
    Json::Value reply("kept");
    // These lambdas capture the fixture and the reply, so they need std::function instead of a
    // plain pointer. The id goes into the middle of the path, as in camdralox/E/end: an empty one
    // would leave an empty segment, and ".." would name the level above.
    struct {
        char const* text;
        std::function<void()> call;
    } const cases[] = {
        {"QZGetCameraDraloxEvents: no login handle given", [&] { QZGetCameraDraloxEvents(nullptr, reply); }},
        {"QZCallCameraDraloxEventStart: a dralox id is required",
         [&] { QZCallCameraDraloxEventStart(handle, nullptr, "E", reply); }},
        {"QZCallCameraDraloxEventStart: an event id is required",
         [&] { QZCallCameraDraloxEventStart(handle, "d1", nullptr, reply); }},
        {"QZCallCameraDraloxEventEnd: the event id \"..\" is not usable in a service path",
         [&] { QZCallCameraDraloxEventEnd(handle, "..", reply); }},
        {"QZCallCameraDraloxEventEnd: the event id \"\" is not usable in a service path",
         [&] { QZCallCameraDraloxEventEnd(handle, "", reply); }},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo_test::error_text(c.call), c.text);
        EXPECT_TRUE(logged(c.text)) << c.text;
    }
    _QuarloHandle loggedOut;  // no service client
    EXPECT_EQ(quarlo_test::error_text([&] { QZCallCameraDraloxEventEnd(&loggedOut, "E", reply); }),
              "QZCallCameraDraloxEventEnd: the login has no service client");
    // Checked after all the failed calls: none of them may touch the caller's reply, and the count
    // below shows that each was stopped before anything was posted.
    EXPECT_EQ(reply, Json::Value("kept"));
    EXPECT_EQ(cms.requests().size(), 0u);
}

TEST_F(QZCameraEventsTest, AServiceThatDoesNotAnswerRaisesToTheCaller) {
    char const* const noAnswer =
        "Unable to connect to server.  Please check your internet connectivity, firewall, and proxy settings.";
    // An answer that is no reply says what it was, not that nothing came.
    struct {
        char const* answer;
        char const* text;
    } const unusable[] = {
        {R"({"status": 500, "body": "boom"})", "The service answered HTTP 500"},
        {R"({"status": 200, "body": "<html>not json</html>"})",
         "The service's reply to camdralox/events/ is not a JSON object"},
        {R"({"status": 200, "body": "[1, 2]"})", "The service's reply to camdralox/events/ is not a JSON object"},
    };
    Json::Value reply("kept");
    for (auto const& c : unusable) {
        ASSERT_TRUE(cms.script("camdralox/events/", camera_event_json(c.answer)));
        EXPECT_EQ(quarlo_test::error_text([&] { QZGetCameraDraloxEvents(handle, reply); }), c.text) << c.answer;
        // The log line carries the name of the call in front, while the text the caller catches
        // does not.
        EXPECT_TRUE(logged(std::string("QZGetCameraDraloxEvents: ") + c.text)) << c.answer;
    }

    // Nothing listens where the login's client posts.
    int const port = camera_event_closed_port();
    ASSERT_GT(port, 0);
    // A handle built by hand, without a login, whose client posts to the closed port. The working
    // login of the fixture stays as it is for TearDown.
    _QuarloHandle unreachable;
    unreachable.api = QuarloAPI::create(
        std::make_shared<quarlo::ServicesApi>("http://127.0.0.1:" + std::to_string(port) + "/services/"));
    long long const start = MonotonicTime();
    EXPECT_EQ(quarlo_test::error_text([&] { QZCallCameraDraloxEventStart(&unreachable, "d1", "E", reply); }),
              noAnswer);
    EXPECT_EQ(quarlo_test::error_text([&] { QZGetCameraCaptureOptions(&unreachable, reply); }), noAnswer);
    EXPECT_LT(MonotonicTime() - start, 30 * 1000000LL);  // refused at once; a load margin
    // Covers the three unusable answers and the two failed connections together: a call that
    // raises leaves the reply as the caller had it.
    EXPECT_EQ(reply, Json::Value("kept"));
}

}  // namespace
