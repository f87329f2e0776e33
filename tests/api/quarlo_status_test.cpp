// The status queries: what each answers from the job's graph, and what it
// answers when nothing does.
#include <cstring>

#include "api/api_test_support.h"
#include "core/mem.h"

namespace {

using namespace quarlo::capi;

// Only the analysing and slicing states are checked against the graph; the other states in the
// table are answered as stored, even over a failed graph. While slicing, an error comes first,
// then a live runner, then "encodingDone".
TEST(QZGetJobStateTest, StoresOrReportsWhatTheGraphShows) {
    // Failed is an ended graph that also has an error recorded; None leaves the job without a
    // graph.
    enum GraphIs { None, Running, Ended, Failed };
    struct Case {
        char const* what;
        int state;         // stored before the call
        GraphIs graph;
        int encoding_done;  // -1: nobody answers "encodingDone"
        int answered;
        // Differs from the answer in one case: encoding is answered but never stored. The job
        // stays in slicing, so a later call asks the graph again, whereas done and failed are
        // written back.
        int stored;  // afterwards
    };
    Case const cases[] = {
        {"live job, failed graph", kJobMade, Failed, -1, kJobMade, kJobMade},
        {"file job, analysis recorded an error", kJobAnalysing, Failed, -1, kJobFailed, kJobFailed},
        {"slicing, graph failed", kJobSlicing, Failed, 1, kJobFailed, kJobFailed},
        {"slicing, runner alive", kJobSlicing, Running, 1, kJobSlicing, kJobSlicing},
        {"slicing, runner ended, encoding not done", kJobSlicing, Ended, 0, kJobEncoding, kJobSlicing},
        {"slicing, runner ended, nobody answers", kJobSlicing, Ended, -1, kJobEncoding, kJobSlicing},
        {"slicing, runner ended, encoding done", kJobSlicing, Ended, 1, kJobDone, kJobDone},
        {"analysing, graph never run", kJobAnalysing, None, 1, kJobAnalysing, kJobAnalysing},
        {"export job", kJobExporting, Ended, 1, kJobExporting, kJobExporting},
        {"done", kJobDone, Failed, -1, kJobDone, kJobDone},
        {"failed", kJobFailed, Ended, 1, kJobFailed, kJobFailed},
        {"a state outside the table", 42, Ended, 1, 42, 42},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        _QuarloHandle handle;
        _QuarloJob job(&handle);
        job.state = c.state;
        if (c.graph != None) {
            apitest::ScriptedGraph scripted;
            // Leaving the key out for -1 makes the query go unanswered, which is a different case
            // from an answer of 0.
            if (c.encoding_done >= 0) scripted.answers->SetInt("encodingDone", c.encoding_done);
            if (c.graph == Running) {
                scripted.graph->Run();
            } else {
                EXPECT_TRUE(scripted.run_to_end()) << "the graph did not end";
            }
            // Added after the run has ended, so the state has to come from the recorded error and
            // not from the way the runner stopped.
            if (c.graph == Failed) scripted.graph->add_error(new Error("decoder failed"));
            // The job holds the graph from here on; the scripted helper goes out of scope while
            // the graph is still in use below.
            job.graph = scripted.graph;
        }
        EXPECT_EQ(QZGetJobState(&job), c.answered);
        EXPECT_EQ(job.state.load(), c.stored);
        if (c.graph == Failed) {
            // The error query reports 7 for each failed graph, also in the rows where the state
            // stays made or done.
            EXPECT_EQ(QZGetError(&job), 7);
        }
        if (c.graph == Running) {
            // This runner is still alive, so it is told to stop and waited for before the job goes
            // away at the end of the round.
            job.graph.load()->Shutdown();
            EXPECT_TRUE(job.graph.load()->Wait(30000)) << "the graph did not end";
        }
    }
    // Without a job the answer is failed, so a host polling for an end does not wait for ever.
    EXPECT_EQ(QZGetJobState(nullptr), kJobFailed);
}

TEST(QZGetJobStateTest, ARunnerEndedWithEncodingDoneLaterAnswersDone) {
    _QuarloJob job(nullptr);
    job.state = kJobSlicing;
    apitest::ScriptedGraph scripted;
    scripted.answers->SetInt("encodingDone", 0);
    EXPECT_TRUE(scripted.run_to_end()) << "the graph did not end";
    job.graph = scripted.graph;
    EXPECT_EQ(QZGetJobState(&job), kJobEncoding);
    // Asked twice on purpose: had the first call stored its answer, the job would have left
    // slicing and the graph would no longer be consulted.
    EXPECT_EQ(QZGetJobState(&job), kJobEncoding);
    scripted.answers->SetInt("encodingDone", 1);
    EXPECT_EQ(QZGetJobState(&job), kJobDone);
    EXPECT_EQ(job.state.load(), kJobDone);
}

// A missing analyzer and a silent one mean opposite things: none gives 0, not begun, and one that
// no longer answers gives 100, finished. For slicing and encoding both cases give 0.
TEST(QZGetPercentTest, AnalysisSlicingAndEncodingProgress) {
    _QuarloJob job(nullptr);
    // Before the analysis and without a graph: 0.
    EXPECT_EQ(QZGetAnalyzePercent(&job), 0);
    EXPECT_EQ(QZGetSlicePercent(&job), 0);
    EXPECT_EQ(QZGetEncodePercent(&job), 0);
    EXPECT_EQ(QZGetAnalyzePercent(nullptr), 0);
    EXPECT_EQ(QZGetSlicePercent(nullptr), 0);

    apitest::ScriptedGraph analysis;
    analysis.answers->SetInt("analyzePercent", 42);
    job.analyzer = analysis.graph;
    EXPECT_EQ(QZGetAnalyzePercent(&job), 42);
    // Nobody answers any more: the analysis is over.
    apitest::ScriptedGraph silent;
    job.analyzer = silent.graph;
    EXPECT_EQ(QZGetAnalyzePercent(&job), 100);
    // The job now points at the silent graph, so nothing else would release this one. Deleting it
    // before the swap would leave the job with a dangling pointer.
    delete analysis.graph;

    // Nobody answers: 0; answers keep their low 32 bits.
    apitest::ScriptedGraph slicing;
    job.graph = slicing.graph;
    EXPECT_EQ(QZGetSlicePercent(&job), 0);
    EXPECT_EQ(QZGetEncodePercent(&job), 0);
    slicing.answers->SetInt("uploadPercent", 37);
    slicing.answers->SetInt("encodingPercent", (1LL << 32) + 9);
    EXPECT_EQ(QZGetSlicePercent(&job), 37);
    EXPECT_EQ(QZGetEncodePercent(&job), 9);
    // All 32 low bits set read as a signed int are -1, so a host can see a negative percentage.
    slicing.answers->SetInt("encodingPercent", 0xFFFFFFFFLL);
    EXPECT_EQ(QZGetEncodePercent(&job), -1);
}

TEST(QZGetExportProgressTest, WritesWhatTheGraphAnswersThroughThePointers) {
    _QuarloJob job(nullptr);
    // The value -5 is one no answer here produces, so an output that was left alone can be
    // recognised.
    int64_t acquired = -5, count = -5;
    int progress = -5;
    EXPECT_EQ(QZGetExportProgress(&job, &acquired, &count, &progress), 0);
    EXPECT_EQ(QZGetExportProgress(nullptr, &acquired, &count, &progress), 0);
    EXPECT_EQ(acquired, -5);

    apitest::ScriptedGraph exporting;
    job.graph = exporting.graph;
    // The key has to keep this spelling, as the query asks for it letter by letter.
    exporting.answers->SetInt("slices_aquired", 12);
    // "slice_count" unanswered: 0, what was written before it stays.
    EXPECT_EQ(QZGetExportProgress(&job, &acquired, &count, &progress), 0);
    // The outputs are written one after the other, so a result of 0 does not mean that nothing was
    // written: the first value is already in place when the second goes unanswered.
    EXPECT_EQ(acquired, 12);
    EXPECT_EQ(count, -5);
    EXPECT_EQ(progress, -5);
    // "upload_progress" unanswered counts as 0.
    exporting.answers->SetInt("slice_count", 1LL << 40);
    EXPECT_EQ(QZGetExportProgress(&job, &acquired, &count, &progress), 1);
    EXPECT_EQ(count, 1LL << 40);
    EXPECT_EQ(progress, 0);
    exporting.answers->SetDouble("upload_progress", 57.9);
    EXPECT_EQ(QZGetExportProgress(&job, &acquired, &count, &progress), 1);
    // The fraction is dropped, not rounded: 57.9 gives 57.
    EXPECT_EQ(progress, 57);
    // Null pointers are skipped.
    EXPECT_EQ(QZGetExportProgress(&job, nullptr, nullptr, nullptr), 1);
}

TEST(QZGetSecondsTest, ZeroUntilTheGraphAnswers) {
    _QuarloJob job(nullptr);
    // The three queries share one signature, so a single loop covers their null and unstarted
    // cases.
    for (auto query : {&QZGetSecondsCaptured, &QZGetSecondsUploaded, &QZGetSecondsWritten}) {
        EXPECT_EQ(query(nullptr), 0);
        EXPECT_EQ(query(&job), 0);  // never started
    }
    apitest::ScriptedGraph live;
    job.graph = live.graph;
    EXPECT_EQ(QZGetSecondsUploaded(&job), 0);  // nobody answers
    // Above the 32-bit range, so a result narrowed on the way would not match. The captured
    // seconds are read from "duration", while the other two have keys named after themselves.
    live.answers->SetInt("duration", 5000000000LL);
    live.answers->SetInt("secondsUploaded", 16);
    live.answers->SetInt("secondsWritten", 20);
    EXPECT_EQ(QZGetSecondsCaptured(&job), 5000000000LL);
    EXPECT_EQ(QZGetSecondsUploaded(&job), 16);
    EXPECT_EQ(QZGetSecondsWritten(&job), 20);
}

class QZGetAssetIDTest : public quarlo_test::LogCaptureTest {};

TEST_F(QZGetAssetIDTest, CopiesTheIdCutToTheBufferAndAlwaysEndsWithNul) {
    // With its NUL the id needs 33 bytes, which puts the boundary between the rows of size 33 and
    // 32.
    std::string const id = "0123456789abcdef0123456789ABCDEF";  // 32 characters
    _QuarloJob job(nullptr);
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(QZGetAssetID(&job, buffer, 33));  // no graph
    apitest::ScriptedGraph live;
    job.graph = live.graph;
    EXPECT_FALSE(QZGetAssetID(&job, buffer, 33));  // nobody answers
    EXPECT_EQ(buffer[0], 'x');
    live.answers->SetStr("vuskID", id.c_str());

    struct Case {
        int size;
        bool answer;
        char const* copied;  // null: buffer untouched
        // True where the id does not fit. The failed assertion is logged, but the call still
        // copies what fits and answers true, so the return value alone does not reveal a cut id.
        bool asserted;
    };
    Case const cases[] = {
        {40, true, "0123456789abcdef0123456789ABCDEF", false},
        {33, true, "0123456789abcdef0123456789ABCDEF", false},
        {32, true, "0123456789abcdef0123456789ABCDE", true},
        {1, true, "", true},
        {0, false, nullptr, false},
        {-1, false, nullptr, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        // Drops the log of the previous row; otherwise the assertion from size 32 would still be
        // found in the rows after it.
        clear();
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(QZGetAssetID(&job, buffer, c.size), c.answer);
        EXPECT_EQ(logged("vusk_id.size() < maxSize"), c.asserted);
        if (c.copied == nullptr) {
            // A size of 0 or less leaves no room even for the NUL, so nothing may be written.
            EXPECT_EQ(buffer[0], 'x');
            continue;
        }
        EXPECT_STREQ(buffer, c.copied);
        // NUL bytes up to size, nothing written past it.
        for (int i = static_cast<int>(std::strlen(c.copied)); i < c.size; ++i) EXPECT_EQ(buffer[i], '\0') << i;
        // At size 40 the whole buffer is in use and there is no byte behind it to look at.
        if (c.size < static_cast<int>(sizeof buffer)) {
            EXPECT_EQ(buffer[c.size], 'x');
        }
    }
    EXPECT_FALSE(QZGetAssetID(&job, nullptr, 33));
    EXPECT_FALSE(QZGetAssetID(nullptr, buffer, 33));
}

// The table has 31 tracks, 0 to 30, with two subtracks each. An index outside it answers -1.0, the
// same number as a real gain of -1, so that result alone does not prove a bad index.
TEST(QZGetGainTest, TheGainTableAndSingleEntries) {
    _QuarloJob job(nullptr);
    job.gains.setGain(-6.5, 1, 1);
    char* text = QZGetGain(&job);
    ASSERT_NE(text, nullptr);
    // Only the start is compared: the second pair is track 1, and its second entry is the gain
    // just set.
    EXPECT_EQ(std::string(text).rfind("[[0,0],[0,-6.5],[0,0]", 0), 0u) << text;
    // The text belongs to the caller and goes back through QuarloFree.
    QuarloFree(text);
    EXPECT_EQ(QZGetGain(nullptr), nullptr);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 1, 1), -6.5);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 30, 0), 0.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 31, 0), -1.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 0, 2), -1.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(nullptr, 0, 0), -1.0);
}

}  // namespace
