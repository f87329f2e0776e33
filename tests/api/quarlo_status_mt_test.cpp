// Status queries polled from another thread while the job's graph starts,
// fails, is cancelled and ends.
#include <atomic>
#include <cstring>
#include <thread>

#include "api/api_test_support.h"
#include "core/mem.h"

namespace {

// Asks every query of the C interface once.
void status_poll_once(_QuarloJob* job) {
    char id[16];
    int64_t acquired = 0, count = 0;
    int progress = 0;
    int const state = QZGetJobState(job);
    EXPECT_TRUE(state >= 0 && state <= 6) << state;
    int const error = QZGetError(job);
    EXPECT_TRUE(error == 0 || error == 7) << error;
    // Read whole: the text must stay valid while the graph is aborted.
    // (Empty while the job has nothing to report.)
    char const* message = QZGetErrorMessage(job);
    ASSERT_NE(message, nullptr);
    EXPECT_LT(std::strlen(message), 100000u);
    QZGetAnalyzePercent(job);
    QZGetSlicePercent(job);
    QZGetEncodePercent(job);
    QZGetExportProgress(job, &acquired, &count, &progress);
    QZGetSecondsCaptured(job);
    QZGetSecondsUploaded(job);
    QZGetSecondsWritten(job);
    QZGetAssetID(job, id, sizeof id);
    QuarloFree(QZGetGain(job));
    QZGetGainForTrackAndSubtrack(job, 0, 0);
}

// A graph whose answers are all set before any poll can see it.
quarlo::GenericGraph* status_answering_graph() {
    apitest::ScriptedGraph scripted;
    scripted.answers->SetInt("encodingDone", 1);
    scripted.answers->SetInt("uploadPercent", 50);
    scripted.answers->SetInt("slices_aquired", 3);
    scripted.answers->SetInt("slice_count", 9);
    scripted.answers->SetInt("duration", 12);
    scripted.answers->SetStr("vuskID", "vusk-0123456789abcdef");
    return scripted.graph;
}

TEST(QZStatusPollTest, PollingWhileTheGraphStartsFailsIsCancelledAndEnds) {
    quarlo_test::LogCapture quiet(3);
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    std::atomic<bool> stop{false};
    std::atomic<long> polls{0};
    std::thread poller([&] {
        while (!stop.load()) {
            status_poll_once(&job);
            ++polls;
        }
    });
    auto let_it_poll = [&] {
        long const seen = polls.load();
        while (polls.load() < seen + 3) std::this_thread::yield();
    };

    // Analysis, then a graph that runs and fails.
    {
        ScopeLock guard(job.analyzer_lock);
        job.analyzer = status_answering_graph();
    }
    job.state = quarlo::capi::kJobAnalysing;
    let_it_poll();
    auto* failing = status_answering_graph();
    failing->Run();
    job.graph = failing;
    job.state = quarlo::capi::kJobSlicing;
    let_it_poll();
    failing->add_error(new Error("encoder failed"));
    let_it_poll();
    // Cancelled: the poll may still hold the detached graph.
    QZCancelJob(&job);
    let_it_poll();
    // A second graph that runs to its end.
    auto* ending = status_answering_graph();
    ending->Run();
    job.state = quarlo::capi::kJobSlicing;
    job.graph = ending;
    let_it_poll();
    ending->Shutdown();
    EXPECT_TRUE(ending->Wait(30000)) << "the graph did not end";
    let_it_poll();
    {
        ScopeLock guard(job.analyzer_lock);
        delete job.analyzer;
        job.analyzer = nullptr;
    }
    let_it_poll();
    stop = true;
    poller.join();
    EXPECT_EQ(QZGetJobState(&job), quarlo::capi::kJobDone);
    EXPECT_EQ(QZGetSlicePercent(&job), 50);
    EXPECT_EQ(QZGetAnalyzePercent(&job), 0);
}

}  // namespace
