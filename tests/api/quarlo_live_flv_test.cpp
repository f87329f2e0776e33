// The live FLV push without a session: the chain its graph builds for each
// kind of broker login, and the push calls' answers on jobs without a push.
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "pipelines/live_flv_graph.h"

namespace {

// A service client logged in with the given "use_brokers".
std::shared_ptr<QuarloAPI> live_flv_client(int useBrokers) {
    Json::Value login(Json::objectValue);
    login["error"] = 0;
    login["use_brokers"] = useBrokers;
    Json::Value replies(Json::arrayValue);
    replies.append(Json::Value(Json::objectValue));  // clocksync
    replies.append(login);
    auto api = QuarloAPI::create(std::make_shared<quarlo::mock::MockApi>(Json::Value(), replies));
    api->AuthenticateWithApiKey("user", "key", "app");
    return api;
}

TEST(LiveFLVGraph, ChainEndsInTheDeliveryTheLoginAsksFor) {
    for (int useBrokers : {1, 2}) {
        SCOPED_TRACE(useBrokers);
        LiveFLVGraph graph(live_flv_client(useBrokers));
        graph.BuildGraph();
        std::vector<std::string> names;
        for (QuarloComponent* c = graph.head(); c != nullptr; c = c->next) names.push_back(c->name);
        ASSERT_EQ(9u, names.size()) << ::testing::PrintToString(names);
        EXPECT_EQ("Demux", names[0]);
        EXPECT_EQ("Sync", names[1]);
        EXPECT_EQ("AudioValidator", names[2]);
        EXPECT_EQ("VideoDecoder", names[3]);
        EXPECT_EQ("Breaks", names[4]);
        EXPECT_EQ("VideoEncoder", names[6]);
        if (useBrokers == 1) {
            EXPECT_NE(nullptr, dynamic_cast<LegitBrokerDeliver*>(graph.tail()));
        } else {
            EXPECT_NE(nullptr, dynamic_cast<LegitWSBrokerDeliver*>(graph.tail()));
        }
        EXPECT_EQ("Graph", graph.name_);
    }
}

TEST(LiveFLVGraph, PushCallsWithoutAPushAnswer4) {
    quarlo_test::LogCapture logs(3);
    uint8_t bytes[4] = {};
    EXPECT_EQ(4, LiveFLVSendData(nullptr, bytes, 4));
    _QuarloJob* none = nullptr;
    EXPECT_EQ(4, LiveFLVSendData(&none, bytes, 4));
    EXPECT_EQ(4, LiveFLVClose(nullptr));
    EXPECT_EQ(4, LiveFLVOpen(nullptr, "c", "u", "k"));
    // A job of another kind holds no push.
    _QuarloHandle* handle = apitest::logged_in_handle();
    _QuarloJob* job = QZNewJob(handle);
    EXPECT_EQ(4, LiveFLVSendData(&job, bytes, 4));
    EXPECT_STREQ("LiveFLVSendData: the job has no live FLV graph", QZGetErrorMessage(job));
    QZCloseJob(job);
    QZClose(handle);
    EXPECT_TRUE(logs.logged("LiveFLVSendData: no job given"));
}

}  // namespace
