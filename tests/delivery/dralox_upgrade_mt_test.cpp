// Self-upgrade downloads from servers that accept the request and then send
// nothing, or a byte now and then: the download fails instead of waiting
// forever, and a cancelled job's vusk start does not wait for it.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "control/dralox_upgrade.h"
#include "core/monoclock.h"
#include "delivery/broker_road.h"
#include "delivery/legitbrokerdeliver.h"
#include "net/silent_peer.h"
#include "net/storage_peers.h"
#include "support/component_harness.h"

namespace {

// Any valid key: the downloads never get as far as the signature check.
constexpr char kUpgradeStallKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESmeebbzbCcAjDOEoJ4vp3z0QxCcI\n"
    "13yq+xdsF1DcApxpThGvpMxaww/nIiQr2ViCwypCT875FY1PL5gnAsqRxA==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

TEST(DraloxUpgradeStall, SilentOrTricklingServerFailsTheDownload) {
    EXPECT_EQ(quarlo::upgrade_low_speed_time(), 60);  // the default
    quarlo::set_upgrade_public_key(kUpgradeStallKey);
    quarlo::set_upgrade_low_speed_time(1);
    quarlo_test::LogCapture capture(3);
    struct Case {
        char const* name;
        std::string trickle;  // "" for a server that answers nothing
    } const cases[] = {
        {"silent", ""},
        {"trickling", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'x')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        auto peer = std::make_unique<nettest::SilentPeer>(c.trickle, 100);
        ASSERT_TRUE(peer->ready());
        nettest::RedirectScope redirect({"UpgradeDralox"}, peer->base_url());
        auto const start = std::chrono::steady_clock::now();
        auto upgrade = std::async(std::launch::async, [] {
            try {
                UpgradeDralox("https://updates.invalid/dralox/engine-2.tbz");
            } catch (Error* e) {
                std::string const text = e->what();
                delete e;
                return text;
            }
            return std::string();
        });
        // Ending the peer closes its connections, so a download that did not
        // give up by itself ends too.
        bool const ended = upgrade.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        peer.reset();
        EXPECT_TRUE(ended) << "the download waits on";
        EXPECT_EQ(upgrade.get(), "Unable to download upgrade package");
        EXPECT_TRUE(capture.logged("Transfer below 1024 bytes/s for 1 s")) << "the reason is logged";
        if (ended) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        }
    }
    quarlo::set_upgrade_low_speed_time(0);
    EXPECT_EQ(quarlo::upgrade_low_speed_time(), 60);
    quarlo::set_upgrade_public_key("");
}

// The service answers the vusk start with an upgrade whose server accepts
// the download and never sends: a cancel ends the download, so the graph's
// thread that starts the vusk is not held for the download's limit.
TEST(DraloxUpgradeStall, CancelEndsTheUpgradeOfAVuskStart) {
    deliverytest::BrokerRoad road("upgradecancel-0123456789");
    ASSERT_TRUE(road.ready());
    auto silent = std::make_unique<nettest::SilentPeer>();
    ASSERT_TRUE(silent->ready());
    nettest::RedirectScope redirect({"UpgradeDralox"}, silent->base_url());
    quarlo::set_upgrade_public_key(kUpgradeStallKey);
    quarlo_test::LogCapture capture(1);
    ASSERT_TRUE(road.cms.set_default("dralox/begin", cmstest::parse_json_text(
                                                         R"({"error":-1,"msg":"upgrade first",)"
                                                         R"("url":"https://updates.invalid/dralox/engine-2.tbz"})")));
    harnesstest::RecordingGraph graph;
    auto d = std::make_shared<LegitBrokerDeliver>(road.api, -1, "");
    d->graph = &graph;
    deliverytest::InitOnThread init(*d);
    ASSERT_TRUE(deliverytest::wait_until([&] { return silent->received() > 0; }, 20000)) << "the download started";
    long long const start = MonotonicTime();
    graph.add_error(new Error("Abort"));
    bool const gaveUp = deliverytest::wait_until([&] { return init.ended.load(); }, 10000);
    double const seconds = (MonotonicTime() - start) / 1e6;
    // Set free either way: ending the peer ends the download.
    silent.reset();
    init.join();
    EXPECT_TRUE(gaveUp) << "the vusk start still waits for the download after the cancel";
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(init.error, "Unable to start vusk, giving up");
    EXPECT_TRUE(capture.logged("Upgrade failed: Unable to download upgrade package"));
    d->Cleanup();
    road.cms.set_default("dralox/begin", Json::Value());
    quarlo::set_upgrade_public_key("");
}
