// Ray summaries published from several threads at once through the graph
// while the component runs: every member arrives, the text is written once
// the graph ends.
#include "video/ray_summary_component.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

// Four threads publish 50 members each into a running graph whose one component collects for ray
// 1. Shutdown and Wait follow the joins, so no value is still being published when the graph is
// told to end. The record sits outside the graph's block because the component writes into it by
// reference and its text is read after the graph is destroyed.
TEST(RaySummaryComponentMt, PublishersOnSeveralThreadsAllArrive) {
    auto cmd = std::make_unique<TranscodeCommand>();
    std::memset(cmd.get(), 0, sizeof(TranscodeCommand));
    {
        quarlo::GenericGraph g("summaries");
        g.AddComponent(new RaySummaryComponent("ray_b_summary", *cmd, 1), 10);
        g.Run();
        std::vector<std::thread> publishers;
        for (int t = 0; t < 4; ++t) {
            publishers.emplace_back([&g, t] {
                for (int i = 0; i < 50; ++i) {
                    Json::Value v;
                    // Threads 0 and 2 publish for ray 1, threads 1 and 3 for ray 0, so t1 must be
                    // missing from the text.
                    v["ray_index"] = t % 2 == 0 ? 1 : 0;
                    v["ray_summary"]["t" + std::to_string(t)]["n" + std::to_string(i)] = i;
                    g.SetJSON("profile_ray_summary", v);
                }
            });
        }
        for (auto& p : publishers) p.join();
        g.Shutdown();
        ASSERT_TRUE(g.Wait(10000));
        EXPECT_FALSE(g.has_errors());
    }
    ASSERT_NE(nullptr, cmd->summaries[1]);
    std::string const text = cmd->summaries[1];
    // Keys are written in string order, so n1 follows n0 however the threads interleaved; n10
    // comes next, not n2.
    EXPECT_NE(std::string::npos, text.find("\"t0\":{\"n0\":0,\"n1\":1"));
    EXPECT_NE(std::string::npos, text.find("\"n49\":49"));
    EXPECT_NE(std::string::npos, text.find("\"t2\""));
    EXPECT_EQ(std::string::npos, text.find("\"t1\""));
    transcode_command_cleanup(cmd.get());
}
