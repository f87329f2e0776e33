// Self-upgrade downloads from servers that accept the request and then send
// nothing, or a byte now and then: the download fails instead of waiting
// forever.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "control/dralox_upgrade.h"
#include "net/silent_peer.h"
#include "net/storage_peers.h"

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
