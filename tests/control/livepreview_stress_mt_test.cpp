// Live previews owned by more threads than there are cores, all at once:
// pictures and sound fed on the owner's thread while viewers join and leave
// and reconfigurations arrive on the server's threads, then the graph's end
// and the preview's deletion, each within a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/livepreview.h"
#include "livepreview_test_support.h"
#include "stress_test_support.h"
#include "support/component_harness.h"
#include "ws_test_support.h"

namespace {

// One owner's preview on its own server; the server stops before the
// preview it calls goes.
struct LivePreviewStressRig {
    LivePreviewStressRig() : harness(&preview), http([this](WebRequest& r) { return preview.HandleRequest(r); }) {
        lptest::describe(*vi, *ai, 320, 180);
    }
    ~LivePreviewStressRig() { harness.forwarded(); }

    GraphMessage* video(int64_t pts) { return lptest::video(vi, ai, pts); }
    GraphMessage* audio(int64_t pts) { return lptest::audio(ai, pts, 8000); }

    std::shared_ptr<APVideoCodecInfo> vi = std::make_shared<APVideoCodecInfo>();
    std::shared_ptr<APAudioCodecInfo> ai = std::make_shared<APAudioCodecInfo>();
    LivePreview preview;
    harnesstest::ComponentHarness harness;
    wstest::RequestServer http;
};

}  // namespace

TEST(LivePreviewStress, PreviewsFedWatchedReconfiguredAndEndedAtOnce) {
    quarlo_test::LogCapture quiet(3);
    std::atomic<int> pictures{0};
    stresstest::on_owners(2, 2000, [&](int owner, int round) {
        auto rig = std::make_unique<LivePreviewStressRig>();
        ASSERT_TRUE(rig->http.ok());
        int const port = rig->http.port();
        int64_t pts = 0;
        rig->harness.deliver(rig->video(pts));
        std::atomic<bool> done{false};
        std::thread viewers([&] {
            for (int i = 0; !done.load() && i < 4; ++i) {
                wstest::RawClient viewer(port, "/livepreview");
                if (!viewer.ok()) continue;  // turned away while resetting
                for (int k = 0; k < 3; ++k) {
                    auto const f = viewer.next(200);
                    if (f.opcode < 0 || f.opcode == 8) break;
                    if (f.opcode == 2 && f.payload.size() > 34) ++pictures;
                }
                viewer.send(wstest::client_frame(WebSocketOpCode::kText, "ping?"));
            }
        });
        std::thread operators([&] {
            for (int i = 0; !done.load() && i < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                mgtest::exchange(port, "GET /livepreview/reconfigure?fps=15&width=320&height=180 HTTP/1.1\r\n\r\n");
            }
        });
        for (int i = 0; i < 20 + 5 * ((owner + round) % 3); ++i) {
            pts += 48000 / 15;
            rig->harness.deliver(rig->video(pts));
            rig->harness.deliver(rig->audio(pts));
            rig->harness.forwarded();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The graph ends while viewers and operators are still at it (the
        // control interface outlives the components ahead of it).
        EXPECT_LT(stresstest::elapsed_ms([&] { rig->preview.Cleanup(); }), stresstest::kStopBoundMs);
        done = true;
        viewers.join();
        operators.join();
        EXPECT_LT(stresstest::elapsed_ms([&] { rig.reset(); }), stresstest::kStopBoundMs);
    });
    EXPECT_GT(pictures.load(), 0);
}
