
#include "core/monoclock.h"
#include "media/sysinfo.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "json_text.h"
#include "support/join_at_end.h"

namespace {

using nettest::parse_json;

using quarlo::mock::MockApi;

class ServicesApiThreadsTest : public quarlo_test::LogCaptureTest {
protected:
    static void SetUpTestSuite() { LibVuskInit(nullptr); }

    // Waits up to 5 s for a log line holding part.
    static bool wait_logged(std::string const& part) {
        for (int64_t end = MonotonicTime() + 5000000; MonotonicTime() < end;) {
            if (logged(part)) return true;
            std::this_thread::yield();
        }
        return false;
    }
};

}  // namespace

TEST_F(ServicesApiThreadsTest, CallsAreServedOneAtATimeEachWithItsReply) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    constexpr int kThreads = 3;
    for (int i = 0; i < kThreads; ++i) {
        Json::Value scripted(Json::objectValue);
        scripted["delay_ms"] = 200;
        scripted["body"]["who"] = i;
        ASSERT_TRUE(cms.script("m" + std::to_string(i), scripted));
    }
    Json::Value replies[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Json::Value request(Json::objectValue);
            request["who"] = i;
            api.call(("m" + std::to_string(i)).c_str(), request, replies[i], 4000);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(replies[i]["who"].asInt(), i);
    // Each request reached the service only after the one before had been answered.
    Json::Value const requests = cms.requests();
    ASSERT_EQ(requests.size(), static_cast<unsigned>(kThreads));
    for (unsigned i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i]["t0"].asDouble(), requests[i - 1]["t1"].asDouble());
    }
}

TEST_F(ServicesApiThreadsTest, TooManyRequestsHoldsEveryCallForFiveSeconds) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    quarlo::ServicesApi api(cms.base_url());
    EXPECT_EQ(api.busy_pause_ms, 5000);
    // The same hold, shortened for the test.
    int64_t const pause = 1000000;
    api.busy_pause_ms = static_cast<int>(pause / 1000);
    ASSERT_TRUE(cms.script("busy", parse_json(R"({"status":429,"body":{"error":0}})")));
    int64_t const start = MonotonicTime();
    int64_t busy_done = 0;
    Json::Value busy(1);
    std::thread first([&] {
        api.call("busy", Json::Value(), busy, 4000);
        busy_done = MonotonicTime();
    });
    quarlo_test::JoinAtEnd firstJoin(first);
    // Once the service has answered 429, a second call waits out the pause.
    ASSERT_TRUE(wait_logged("Services 429 response"));
    Json::Value next;
    api.call("clocksync", Json::Value(), next, 4000);
    int64_t const next_done = MonotonicTime();
    first.join();
    EXPECT_TRUE(busy.isNull());
    EXPECT_EQ(next, parse_json(R"({"error":0})"));
    EXPECT_GE(busy_done - start, pause);
    EXPECT_LT(busy_done - start, pause + 2000000);
    // The second call was served only after the pause (the two threads note
    // their own end times in no fixed order, so compare each with the start).
    EXPECT_GE(next_done - start, pause);
}

TEST_F(ServicesApiThreadsTest, AsyncCallsRetryWhileUnanswered) {
    // Two unanswered attempts, then an answer: three attempts, the reply logged.
    {
        auto mock = std::make_shared<MockApi>(Json::Value(), parse_json(R"([null,null,{"error":0,"done":1}])"));
        auto api = QuarloAPI::create(mock);
        api->APICall("dralox/replacecontent")->AsyncCall(3, 4000);
        ASSERT_TRUE(wait_logged("Response: "));
        EXPECT_EQ(mock->get_calls().size(), 3u);
        EXPECT_TRUE(logged("error calling API, 3 retries left"));
        EXPECT_TRUE(logged("error calling API, 2 retries left"));
        EXPECT_FALSE(logged("Giving up on API call"));
    }
    // No retries and no answer: one attempt, a pause of 500 ms, then it gives up.
    clear();
    {
        auto mock = std::make_shared<MockApi>(Json::Value(), Json::Value(Json::arrayValue));
        auto api = QuarloAPI::create(mock);
        int64_t const start = MonotonicTime();
        api->APICall("dralox/replacecontent")->AsyncCall(0, 4000);
        ASSERT_TRUE(wait_logged("Giving up on API call"));
        EXPECT_GE(MonotonicTime() - start, 500000);
        EXPECT_EQ(mock->get_calls().size(), 1u);
        std::vector<std::string> order;
        for (auto const& line : lines()) {
            for (char const* part : {"Calling dralox/replacecontent", "error calling API, 0 retries left",
                                     "Giving up on API call"}) {
                if (line.find(part) != std::string::npos) order.push_back(part);
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"Calling dralox/replacecontent",
                                                    "error calling API, 0 retries left", "Giving up on API call"}));
    }
    // A call that would delete itself after one attempt is kept by its job.
    clear();
    {
        auto mock = std::make_shared<MockApi>(Json::Value(), parse_json(R"([null,{"error":0}])"));
        auto api = QuarloAPI::create(mock);
        api->DraloxBegin("d")->AsyncCall(1, 4000);
        ASSERT_TRUE(wait_logged("Response: "));
        EXPECT_EQ(mock->get_calls().size(), 2u);
    }
}

TEST_F(ServicesApiThreadsTest, TestDoubleRecordsCallsFromManyThreads) {
    MockApi mock{Json::Value(), Json::Value()};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 25; ++n) {
                Json::Value reply;
                mock.call("dralox/checkin", Json::Value(), reply, 0);
                EXPECT_EQ(reply["error"].asInt(), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mock.get_calls().size(), 100u);
}
