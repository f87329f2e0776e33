// The bookkeeping's intel thread: update documents go to the provider's
// broker as they are recorded, wait while no broker is there, and the thread
// starts and stops once.
#include <atomic>
#include <memory>
#include <string>

#include "core/monoclock.h"
#include "delivery/encrypt.h"
#include "delivery/vuskinfo.h"
#include "delivery/ws_script.h"
#include "delivery/wsbroker.h"
#include "support/cms_mock_server.h"

namespace {

// Runs the real intel thread against a provider that can hold back its broker, while a scripted
// connection records the frames. The thread calls EnsureBroker as the test switches `available`
// and reads `asked`, so both are atomic; `broker` is set before the thread starts and then left
// alone. The test records an update, polls until its frame turns up, and decrypts that frame to
// compare the document.
struct IntelThreadProvider : BrokerProvider {
    quarlo::AutoRefPtr<WSBroker> broker;
    std::atomic<bool> available{false};
    std::atomic<int> asked{0};
    quarlo::AutoRefPtr<WSBroker> EnsureBroker(std::string& uri, long long& expiry) override {
        ++asked;
        if (!available) return quarlo::AutoRefPtr<WSBroker>();
        uri = "/dralox/upload/v/-1";
        expiry = Now() / 1000 + 5000;
        return broker;
    }
};

// Takes the frame by value because it is decrypted in place. DecryptData returns the length of the
// plain text, which cuts off the padding, or UINT64_MAX on failure, which becomes a null value
// here.
Json::Value intel_thread_event(std::string frame, KeyBin const& key) {
    auto const iv = quarlo::broker_iv();
    uint64_t const n = DecryptData(reinterpret_cast<unsigned char*>(frame.data()), frame.size(), key.bytes, iv.data());
    return n == UINT64_MAX ? Json::Value() : cmstest::parse_json_text(frame.substr(0, n));
}

// Looks at the condition before the clock, so one that already holds succeeds at once. A condition
// that never holds ends in false instead of hanging the run.
bool intel_thread_wait(std::function<bool()> const& done) {
    long long const end = MonotonicTime() + 10000000;
    while (!done()) {
        if (MonotonicTime() > end) return false;
        Sleep(5);
    }
    return true;
}

}  // namespace

TEST(VuskIntelThread, SendsEachUpdateToTheCurrentBrokerOnceOneIsThere) {
    quarlo_test::LogCapture capture(1);
    VuskIntel intel;
    intel.set_vusk_id("v");
    intel.noBrokerRetryMs = 5;
    auto script = std::make_shared<deliverytest::WSScript>();
    IntelThreadProvider provider;
    provider.broker = WSBroker::Create("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "127.0.0.1", 80, "z",
                                       "3a91c7e05b2d84f6a1c3e9d7052b8f4e", &intel, nullptr, script->connector());
    KeyBin const& key = provider.broker->key;
    EXPECT_EQ(intel.sent_through(), -1);
    intel.StartIntelThread(&provider);
    EXPECT_EQ(quarlo_test::error_text([&] { intel.StartIntelThread(&provider); }), "Intel thread already started");

    // Without a broker the update waits.
    intel.SliceDelivered(1);
    // Three requests show that the thread keeps asking and does not give up after the first
    // refusal.
    ASSERT_TRUE(intel_thread_wait([&] { return provider.asked >= 3; }));
    EXPECT_TRUE(script->sent().empty());
    EXPECT_TRUE(capture.logged("WebSocket: No broker available, will ask for more soon"));
    provider.available = true;
    ASSERT_TRUE(intel_thread_wait([&] { return script->sent().size() == 1; }));
    Json::Value const first = intel_thread_event(script->sent()[0], key);
    EXPECT_EQ(first["event"].asString(), "vusk_update");
    EXPECT_EQ(first["data"], cmstest::parse_json_text(R"({"ss_delivered":1,"vusk_version":1})"));
    // Updates count from 0 and versions from 1, so the document with version 1 has gone out
    // through update 0.
    EXPECT_EQ(intel.sent_through(), 0);

    // Unacknowledged content goes again with the next document.
    intel.AckSlice(0);
    ASSERT_TRUE(intel_thread_wait([&] { return script->sent().size() == 2; }));
    Json::Value const second = intel_thread_event(script->sent()[1], key)["data"];
    EXPECT_EQ(second["range_complete"].asInt(), 0);
    EXPECT_EQ(second["ss_delivered"].asInt(), 1);
    EXPECT_EQ(second["vusk_version"].asInt(), 2);
    intel.AckVuskUpdate(intel.sent_through());
    // Asks for a document with nothing pending: it is sent all the same and holds just the next
    // version.
    intel.SendUpdate(0);
    ASSERT_TRUE(intel_thread_wait([&] { return script->sent().size() == 3; }));
    EXPECT_EQ(intel_thread_event(script->sent()[2], key)["data"], cmstest::parse_json_text(R"({"vusk_version":3})"));

    // The thread uses `provider`, which is destroyed before `intel` at the end of the test, so it
    // has to be stopped here.
    intel.StopIntelThread();
    EXPECT_EQ(quarlo_test::error_text([&] { intel.StopIntelThread(); }), "Intel thread not running");
    intel.SliceDelivered(2);
    // Four times the retry interval, which leaves a thread still running time to send.
    Sleep(20);
    EXPECT_EQ(script->sent().size(), 3u) << "nothing is sent after the stop";
}
