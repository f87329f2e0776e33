// The analysis pass over a file made by ffmpeg: the answers a file job reads
// from it, checked against ffprobe.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "ffdemux_test_support.h"
#include "pipelines/file_analyzer_graph.h"
#include "support/test_support.h"

TEST(FileAnalyzerGraphRun, AnswersMatchTheSource) {
    // MP4 keeps exact picture times (Matroska rounds them to milliseconds).
    std::string const path = ffdemux_test::media(
        "analyzer_run.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -f lavfi -i sine=sample_rate=48000:duration=2 "
        "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=2 -map 0 -map 1 -map 2 -c:v libx264 "
        "-preset ultrafast -c:a aac");
    std::map<int, int> const probed = ffdemux_test::probe_counts(path);
    quarlo_test::LogCapture quiet(4);
    FileAnalyzerGraph g(path.c_str(), {});
    ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
    ASSERT_EQ(quarlo_test::error_text([&] { g.Run(); }), "");
    ASSERT_TRUE(g.Wait(30000));
    std::string errors;
    for (auto const& e : g.get_errors()) errors += e->what();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(g.QueryInt("video_samples"), probed.at(0));
    EXPECT_EQ(g.QueryInt("audio_samples"), probed.at(1));  // the default: first audio stream only
    EXPECT_EQ(g.QueryInt("width"), 160);
    EXPECT_EQ(g.QueryInt("height"), 120);
    EXPECT_NEAR(g.QueryDouble("fps"), 30.0, 0.01);
    EXPECT_EQ(g.QueryInt("foundCaptions"), 0);
    auto first_pts = [&](char const* stream) {
        std::string const args = std::string("-select_streams ") + stream + " -read_intervals %+#1 -show_entries packet=pts_time";
        return std::stod(ffdemux_test::probe(path, args).at(0).at(0));
    };
    double const firstVideo = first_pts("v:0");
    double const firstAudio = first_pts("a:0");
    EXPECT_NEAR(static_cast<double>(g.QueryInt("smallest_pts")), std::min(firstVideo, firstAudio) * 48000, 1.0);
}
