// The deinterlacing component inside a running graph: settings and the
// "fps" question through the graph, other tracks passing ahead of the
// held-back picture, and the last pictures drained when the graph halts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

#include "avfiltergraph_test_support.h"
#include "graph/avfiltergraph.h"
#include "graph/graph.h"
#include "graph_test_support.h"

using namespace avftest;

TEST(DeinterlacerInAGraph, FieldsLeaveOnTheSampleClockAndTheLastOnesAtShutdown) {
#if defined(VUSK_SANITIZE_THREAD)
    // FFmpeg's own worker threads hand their results over through atomics
    // that ThreadSanitizer cannot see in the uninstrumented library; with
    // one core the filters run on the component's thread.
    av_cpu_force_count(1);
#endif
    quarlo::GenericGraph g("deinterlace");
    auto* d = new AVFilterGraphComponent("AVFilterGraphComponent");
    auto* sink = new graphtest::Scripted("sink");
    g.AddComponent(d, 4);
    g.AddComponent(sink, 4);
    g.SetInt("deinterlaceFieldOrder", -1);
    g.SetInt("deinterlace", 3);
    g.SetDouble("fps", 25);
    EXPECT_DOUBLE_EQ(g.QueryDouble("fps"), 50);

    Stream const s = stream(40, 30);
    g.Run();
    graphtest::feed(g.head()->inQ, video_message(s, 0, true, 1));
    graphtest::feed(g.head()->inQ, graphtest::frame_message(100, kAudio));
    graphtest::feed(g.head()->inQ, video_message(s, 1920, true, 2));
    graphtest::feed(g.head()->inQ, video_message(s, 3840, true, 3));
    g.Shutdown();
    ASSERT_TRUE(g.Wait(10000));
    EXPECT_FALSE(g.has_errors());
    EXPECT_EQ(sink->pts_seen(), (std::vector<int64_t>{100, 0, 960, 1920, 2880, 3840, 4800}));
    EXPECT_EQ(sink->locations_seen(), std::vector<std::string>(6, "sink"));
}
