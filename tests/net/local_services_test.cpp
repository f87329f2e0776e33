/*
 * Checks two transports that answer API calls from built-in replies: DRModeApi, and the test
 * double MockApi, which can also follow a script and records calls. Both take a method name and
 * parameters and write the answer into a reply argument; without a script, a method they do not
 * know gets null and a log line. The client test puts DRModeApi beneath QuarloAPI and goes through
 * login and begin with its fixed replies.
 */
#include "net/local_services.h"


#include "core/monoclock.h"
#include "net/quarloapi.h"
#include "json_text.h"

namespace {

using nettest::parse_json;

using quarlo::DRModeApi;
using quarlo::mock::MockApi;

// The reply without its clock members, which every fixed reply carries.
Json::Value without_clock(Json::Value reply, int64_t start_ms) {
    // Null, the reply to an unanswered call, has no clock members and is compared as it is.
    if (!reply.isObject()) return reply;
    // A missing call_end would read as 0 and fail here. Both members are then taken out because
    // they differ from run to run.
    EXPECT_GE(reply["call_end"].asInt64(), start_ms);
    EXPECT_LE(reply["call_end"].asInt64(), Now() / 1000);
    EXPECT_GE(reply["call_dur"].asInt64(), 0);
    reply.removeMember("call_end");
    reply.removeMember("call_dur");
    return reply;
}

class LocalServicesTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(LocalServicesTest, FixedReplies) {
    Json::Value const params = parse_json(R"({"mode":"rtmp","url":"rtmp://x/y","profile":{"rays":[1]}})");
    DRModeApi failover(params);
    MockApi mock(params, Json::Value());
    EXPECT_EQ(failover.params(), params);
    EXPECT_EQ(mock.params(), params);
    std::string const dns = std::string(32, '0') + ".encoders.dralox.net";
    std::string const token = "7c51cefbdbe563751710459b17c56b8808940d3e";
    struct Case {
        char const* method;
        std::string failover;  // expected replies, without the clock members
        std::string mock;
    };
    std::string const login = R"({"auth_token":")" + token + R"(","error":0,"use_brokers":1})";
    Case const cases[] = {
        {"dralox/draloxlogin", login, login},
        {"misc/draloxlogin", login, login},
        {"dralox/checkin", R"({"commands":null,"error":0,"schedule":null})",
         R"({"commands":null,"error":0,"schedule":null})"},
        {"dralox/setupssl", R"({"dralox_ssl_cert":"","error":0,"quarlo_dns":")" + dns + R"("})",
         R"({"dralox_ssl_cert":"","error":0,"quarlo_dns":")" + dns + R"("})"},
        {"dralox/begin", R"({"error":0,"profile":"{}","vuskID":"00000000000000000000000000000000"})",
         R"({"error":0,"profile":{"rays":[1]},"slicingKey":"3a91c7e05b2d84f6a1c3e9d7052b8f4e","vuskID":"00000000000000000000000000000000"})"},
        {"dralox/getbrokers", "null",
         R"({"brokers":[{"hostname":"127.0.0.1","id":"11111111111111111111111111111111","port":2001,"zone":"mock"}],"error":0,"max_active_slices":16,"max_failures":10})"},
        {"clocksync", "null", "null"},
        {"dralox/config", "null", "null"},
    };
    size_t recorded = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.method);
        clear();
        int64_t const start = Now() / 1000;
        // Starts as 5, so that a null reply has to be written by the call and is not just left
        // over.
        Json::Value reply(5);
        failover.call(c.method, Json::Value("ignored"), reply, 10);
        EXPECT_EQ(without_clock(reply, start), parse_json(c.failover));
        reply = Json::Value(5);
        mock.call(c.method, parse_json(R"({"a":1})"), reply, 10);
        EXPECT_EQ(without_clock(reply, start), parse_json(c.mock));
        // Counts the double's answers: six of the eight methods, all but clocksync and
        // dralox/config.
        if (!reply.isNull()) ++recorded;
        // The log is cleared before both calls, so one line from the failover side is enough;
        // dralox/getbrokers is logged although the double answers it.
        EXPECT_EQ(logged(std::string("Un-mocked api call ") + c.method), c.failover == "null");
    }
    // Only answered calls are recorded, with what was asked and answered.
    Json::Value const calls = mock.get_calls();
    ASSERT_EQ(calls.size(), recorded);
    EXPECT_EQ(calls[0]["method"].asString(), "dralox/draloxlogin");
    EXPECT_EQ(calls[0]["params"], parse_json(R"({"a":1})"));
    EXPECT_EQ(calls[0]["timeout"].asInt(), 10);
    EXPECT_EQ(calls[0]["response"]["auth_token"].asString(), token);

    // Without a profile in its parameters the test double's vusk start has a null profile.
    MockApi bare{Json::Value(), Json::Value()};
    Json::Value reply;
    bare.call("dralox/begin", Json::Value(), reply, 0);
    // Indexing a missing member gives null too, so isMember is needed to tell the two apart.
    EXPECT_TRUE(reply.isMember("profile"));
    EXPECT_TRUE(reply["profile"].isNull());
}

TEST_F(LocalServicesTest, ClientLogsInThroughTheFailoverTransport) {
    auto api = QuarloAPI::create(std::make_shared<DRModeApi>(parse_json(R"({"mode":"off"})")));
    EXPECT_TRUE(api->AuthenticateWithApiKey("u", "k", "a"));
    EXPECT_EQ(api->UseBrokers(), 1);
    EXPECT_EQ(api->AuthToken(), "7c51cefbdbe563751710459b17c56b8808940d3e");
    // By now the client has also called clocksync, which this transport answers with null; login
    // succeeds all the same.
    EXPECT_TRUE(logged("Un-mocked api call clocksync"));
    Json::Value const begin = api->DraloxBegin("live")->Call(8000);
    EXPECT_EQ(begin["vuskID"].asString(), std::string(32, '0'));
    EXPECT_EQ(begin["profile"].asString(), "{}");
}

TEST_F(LocalServicesTest, ScriptedReplies) {
    // A script is handed out one reply per call whatever the method is, and without clock members.
    // Once it is used up the answer is null, even for dralox/checkin, which has a fixed reply when
    // there is no script. Scripted calls are recorded with their null answers, unlike the fixed
    // ones.
    MockApi once(Json::Value(), parse_json(R"([{"error":0}])"));
    Json::Value reply;
    once.call("anything/at/all", Json::Value(), reply, 1);
    EXPECT_EQ(reply, parse_json(R"({"error":0})"));
    once.call("dralox/checkin", Json::Value(), reply, 2);
    EXPECT_TRUE(reply.isNull());
    EXPECT_EQ(once.get_calls(), parse_json(R"([{"method":"anything/at/all","params":null,"response":{"error":0},"timeout":1},
                                          {"method":"dralox/checkin","params":null,"response":null,"timeout":2}])"));

    // A script that is not an array answers null, and nothing is recorded before the first call.
    MockApi odd(Json::Value(), parse_json(R"({"error":0})"));
    EXPECT_TRUE(odd.get_calls().isNull());
    odd.call("x", Json::Value(), reply, 0);
    EXPECT_TRUE(reply.isNull());
    EXPECT_EQ(odd.get_calls().size(), 1u);
}
