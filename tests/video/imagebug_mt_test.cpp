// Image overlays while pictures pass: live bugs added, removed and listed
// from other threads, and file bugs set before the run.
#include "video/imagebug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "video/image_test_support.h"
#include "support/join_at_end.h"

// Sends 60 pictures through an overlay and a reader in a running graph while a second thread keeps
// adding, listing and removing live bugs on the same overlay. The done flag is what stops that
// thread, and it is joined before the results are read. Passing means that every picture arrived
// and the graph reported no error.
TEST(ImageBugMt, BugsChangeFromOtherThreadsWhilePicturesPass) {
    quarlo::GenericGraph g("overlay");
    auto* bug = new ImageBug();
    auto* reader = new vusk_ray_test::Reader("reader");
    g.AddComponent(bug, 10);
    g.AddComponent(reader, 10);
    std::string const data =
        vusk_image_test::base64_of_file(std::string(VUSK_TEST_DATA_DIR) + "/video/images/logo_64x36.png");
    g.Run();
    std::atomic<bool> done{false};
    std::thread control([&] {
        int i = 0;
        while (!done.load()) {
            // The add uses i before the increment and the removal uses it after: the first turn
            // adds live0 and removes live1, and live0 goes on the third turn.
            std::string const id = "live" + std::to_string(i++ % 3);
            bug->AddImageBug(id.c_str(), quarlo::Time(0, 48000), quarlo::Time(0, 1000), data.c_str());
            Json::Value list;
            bug->QueryJSON("listbugs", list);
            g.SetStr("removebug", ("live" + std::to_string(i % 3)).c_str());
        }
    });
    // A failed ASSERT returns early, and destroying a std::thread that is still joinable would end
    // the process.
    quarlo_test::JoinAtEnd controlJoin(control, [&] { done = true; });
    for (int i = 0; i < 60; ++i) {
        int const w = i < 30 ? 64 : 128;  // the size changes half way
        g.head()->inQ->Put(vusk_image_test::flat_picture(AV_PIX_FMT_YUV420P, w, w * 9 / 16, i * 1600, 100, 110, 140),
                           0);
    }
    g.Shutdown();
    ASSERT_TRUE(g.Wait(20000));
    done = true;
    control.join();
    EXPECT_FALSE(g.has_errors());
    EXPECT_EQ(60u, reader->pictures().size());
}
