// Burned-in text while settings and questions arrive from another thread:
// every picture leaves, at the top ray's size, and nothing races.
#include "video/debugoverlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "video/image_test_support.h"
#include "support/join_at_end.h"

// Two threads work on one graph: the control thread keeps changing settings and asking a question
// while this thread feeds twelve pictures, shuts the graph down and waits for it to end. The
// reader behind the overlay then shows whether each picture came through.
TEST(DebugOverlayMt, SettingsFromAnotherThreadWhilePicturesPass) {
    quarlo::GenericGraph g("live");
    Json::Value options(Json::objectValue);
    options["font_size"] = 16;
    options["cpu"] = 1;
    options["uptime"] = 1;
    auto* overlay = new DebugOverlay(options, -1);
    auto* reader = new vusk_ray_test::Reader("reader");
    g.AddComponent(overlay, 10);
    g.AddComponent(reader, 10);
    g.SetStr("profileStr", R"({"rays":[{"preset":"fast","maxW":716,"maxH":404}]})");
    g.Run();
    std::atomic<bool> done{false};
    std::thread control([&] {
        int i = 0;
        while (!done.load()) {
            g.SetStr("overlaymessage", ("message " + std::to_string(i)).c_str());
            // Cycles through -1, 0 and 1, so the message time keeps switching between a negative,
            // a zero and a positive value.
            g.SetInt("overlaymessagetime", i % 3 - 1);
            g.SetStr("cms_dralox_id", std::to_string(i).c_str());
            g.SetInt("overlayenabled", i % 5 != 0 ? 1 : 0);
            g.QueryInt("debugOverlayShowRay", 0);
            ++i;
            std::this_thread::yield();
        }
    });
    // A failed ASSERT_TRUE below returns early. Setting done lets the control loop end, and a
    // std::thread destroyed while still joinable would terminate the process.
    quarlo_test::JoinAtEnd controlJoin(control, [&] { done = true; });
    for (int i = 0; i < 12; ++i) {
        g.head()->inQ->Put(vusk_image_test::flat_picture(AV_PIX_FMT_YUV420P, 716, 404, i * 1600, 50, 128, 128), 0);
    }
    g.Shutdown();
    ASSERT_TRUE(g.Wait(20000));
    done = true;
    control.join();
    EXPECT_FALSE(g.has_errors());
    auto const pictures = reader->pictures();
    ASSERT_EQ(12u, pictures.size());
    for (auto const& p : pictures) EXPECT_EQ(716, p.width);
}
