// A host polling a file job from another thread while the job thread
// analyses, builds and starts the file graph.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/file_job_test_support.h"
#include "core/mem.h"
#include "support/join_at_end.h"

namespace {

using namespace quarlo::capi;

TEST(FileJobMtTest, PollingStateAndProgressDuringTheJob) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        _QuarloHandle handle;
        _QuarloJob job(&handle);
        ASSERT_EQ(QZSetSourceFile(&job, "clip.mp4"), 0);
        job.trim_start = 1000;  // two analysis passes: the analysis graph is replaced while polled

        filejobtest::FileJobScript script;
        Json::Value analysis(Json::objectValue);
        analysis["smallest_pts"] = 96000;
        analysis["audio_samples"] = 10;
        analysis["video_samples"] = 10;
        analysis["resample"] = 0;
        analysis["trackEnds"] = Json::Value(Json::objectValue);
        analysis["analyzePercent"] = 40;
        script.analyses = {analysis};
        script.fileAnswers["uploadPercent"] = 30;
        script.fileAnswers["encodingPercent"] = 20;
        script.fileAnswers["encodingDone"] = 1;
        script.fileEndsAtOnce = false;
        filejobtest::ScriptedFileJob scripted(script);

        std::atomic<bool> stop{false};
        std::vector<int> seen;
        // At least one poll, however late a loaded machine runs the poller.
        std::thread poller([&] {
            do {
                int const state = QZGetJobState(&job);
                if (seen.empty() || seen.back() != state) seen.push_back(state);
                int const analysed = QZGetAnalyzePercent(&job);
                EXPECT_TRUE(analysed == 0 || analysed == 40 || analysed == 100) << analysed;
                QZGetSlicePercent(&job);
                QZGetEncodePercent(&job);
                QZGetError(&job);
                std::this_thread::yield();
            } while (!stop.load());
        });
        quarlo_test::JoinAtEnd pollerJoin(poller, [&] { stop = true; });
        ASSERT_EQ(QZUpload(&job), 0);
        // The job thread ends with the file graph running; the host ends it.
        job.join_thread();
        ASSERT_NE(job.graph.load(), nullptr);
        EXPECT_EQ(job.state.load(), kJobSlicing);
        job.graph.load()->Shutdown();
        EXPECT_EQ(QZWaitForUpload(&job), 0);
        EXPECT_EQ(QZGetJobState(&job), kJobDone);
        stop = true;
        poller.join();
        ASSERT_FALSE(seen.empty());
        for (int state : seen) EXPECT_TRUE(state == kJobMade || state == kJobAnalysing || state == kJobSlicing || state == kJobDone) << state;
        EXPECT_EQ(scripted.analyzers().size(), 2u);
    }
}

// The job thread stores the gains the analysis measured while the host polls
// them: from just before the file graph gets its settings (the gains among
// them) until the job ends, each poll sees an entry before or after.
TEST(FileJobMtTest, PollingTheGainsWhileTheJobStoresTheMeasuredOnes) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        _QuarloHandle handle;
        _QuarloJob job(&handle);
        ASSERT_EQ(QZSetSourceFile(&job, "clip.mp4"), 0);
        filejobtest::FileJobScript script;
        Json::Value analysis(Json::objectValue);
        analysis["resample"] = 0;
        analysis["video_samples"] = 10;
        analysis["trackEnds"] = Json::Value(Json::objectValue);
        analysis["gain_0"] = -3.5;
        script.analyses = {analysis};
        filejobtest::ScriptedFileJob scripted(script);

        std::atomic<bool> graphMade{false}, stop{false};
        std::atomic<long> polls{0};
        FileJobGraphs const scriptedMakers = set_file_job_graphs({});
        FileJobGraphs makers = scriptedMakers;
        makers.file = [&](std::shared_ptr<QuarloAPI> client, char const* source, quarlo::AudioGain& gain,
                          bool resample, std::map<int, quarlo::AMix> const& mixes) {
            FileGraph* const graph = scriptedMakers.file(std::move(client), source, gain, resample, mixes);
            graphMade = true;
            while (polls.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
            return graph;
        };
        set_file_job_graphs(makers);
        std::thread poller([&] {
            while (!graphMade.load() && !stop.load()) std::this_thread::yield();
            do {
                double const gain = QZGetGainForTrackAndSubtrack(&job, 0, 0);
                EXPECT_TRUE(gain == 0.0 || gain == -3.5) << gain;
                polls.fetch_add(1, std::memory_order_relaxed);
            } while (!stop.load());
        });
        EXPECT_EQ(QZUpload(&job), 0);
        EXPECT_EQ(QZWaitForUpload(&job), 0);
        stop = true;
        poller.join();
        set_file_job_graphs(scriptedMakers);
        EXPECT_TRUE(graphMade.load());
        char* const table = QZGetGain(&job);
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(std::string(table).starts_with("[[-3.5,0],")) << table;
        QuarloFree(table);
    }
}

// One analysis that finds video, and a file graph that runs until it is
// ended.
filejobtest::FileJobScript running_file_script() {
    filejobtest::FileJobScript script;
    Json::Value analysis(Json::objectValue);
    analysis["resample"] = 0;
    analysis["video_samples"] = 10;
    analysis["trackEnds"] = Json::Value(Json::objectValue);
    script.analyses = {analysis};
    script.fileEndsAtOnce = false;
    return script;
}

TEST(FileJobMtTest, ClosingTheJobAtOnceWaitsForItsThreadAndEndsTheGraph) {
    _QuarloHandle handle;
    // The file graph is still running when the job is closed.
    filejobtest::ScriptedFileJob scripted(running_file_script());
    for (int round = 0; round < 3; ++round) {
        auto* job = new _QuarloJob(&handle);
        ASSERT_EQ(QZSetSourceFile(job, "clip.mp4"), 0);
        ASSERT_EQ(QZUpload(job), 0);
        QZCloseJob(job);  // the thread may be anywhere between analysis and run
    }
    EXPECT_EQ(scripted.analyzers().size(), 3u);
}

// A cancel right after QZUpload, before the job thread has begun, ends the
// job: it stays cancelled (5) and never counts as analysing again, so a
// host polling for the end sees it.
TEST(FileJobMtTest, CancelBeforeTheThreadBeginsLeavesTheJobDone) {
    _QuarloHandle handle;
    filejobtest::ScriptedFileJob scripted(running_file_script());
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        _QuarloJob job(&handle);
        ASSERT_EQ(QZSetSourceFile(&job, "clip.mp4"), 0);
        ASSERT_EQ(QZUpload(&job), 0);
        QZCancelJob(&job);
        EXPECT_EQ(QZWaitForUpload(&job), 0);
        EXPECT_EQ(QZGetJobState(&job), kJobDone);
    }
}

}  // namespace
