// Making, cancelling and closing jobs, and the setters of the record itself.
#include <cstring>
#include <stdexcept>

#include "api/api_test_support.h"

namespace {

class QZNewJobTest : public quarlo_test::LogCaptureTest {};

TEST_F(QZNewJobTest, NeedsALoginWithAServiceClient) {
    EXPECT_EQ(QZNewJob(nullptr), nullptr);
    // A record made directly, without logging in, has no service client, and no job can be made
    // from it.
    _QuarloHandle without_client;
    EXPECT_EQ(QZNewJob(&without_client), nullptr);
}

TEST_F(QZNewJobTest, TakesTheSliceDurationTheServiceSent) {
    struct Case {
        int slicedur;  // -1: the login reply has none
        int expected;
    };
    // A reply without a slice duration ends up the same as one that sends 0.
    for (Case const c : {Case{6, 6}, Case{-1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.slicedur);
        _QuarloHandle* handle = apitest::logged_in_handle(c.slicedur);
        // Closes the login when the round ends, also if the ASSERT below leaves the test early.
        // The job is closed inside the round, so none is open by then.
        QZCloseHandle guard(handle);
        _QuarloJob* job = QZNewJob(handle);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->handle, handle);
        EXPECT_EQ(job->slice_dur, c.expected);
        QZCloseJob(job);
    }
}

TEST_F(QZNewJobTest, StartsWithTheRecordsInitialValues) {
    _QuarloHandle* handle = apitest::logged_in_handle();
    QZCloseHandle guard(handle);
    _QuarloJob* job = QZNewJob(handle);
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->nielsen_distributor.get(), nullptr);
    EXPECT_EQ(std::strlen(job->nielsen_distributor.get()), 48u);
    // The text is 48 characters long, and from index 14 to its end there are only blanks, 34 of
    // them.
    EXPECT_EQ(std::string(job->nielsen_distributor.get()).find_first_not_of(' ', 14), std::string::npos);
    EXPECT_EQ(job->trim_dur, -1);
    EXPECT_EQ(job->video_track, -1);
    EXPECT_EQ(job->drm_mode, -1);
    EXPECT_EQ(job->max_bitrate, -1);
    EXPECT_EQ(job->sample_rate, 48000);
    EXPECT_EQ(job->deinterlace_field_order, -1);
    EXPECT_EQ(job->nielsen_breakout_code, -1);
    EXPECT_EQ(job->poster_ms, -1);
    EXPECT_TRUE(job->trim_timeline_adjust);
    EXPECT_EQ(job->tracks, 0);
    EXPECT_EQ(job->state.load(), 0);
    EXPECT_EQ(job->graph.load(), nullptr);
    EXPECT_TRUE(job->misc_params.isNull());
    EXPECT_EQ(QZGetSourcePath(job), nullptr);
    EXPECT_TRUE(job->queued_breaks.empty());
    // What the job holds goes with it (AddressSanitizer reports leaks).
    job->queued_breaks.Append(new TimedBreakInfo(48000, BT_POD_START, -1, Json::Value("meta")));
    // Nothing here releases the break, the description or the language code; closing the job has
    // to free all three.
    QZSetDescription(job, "held");
    QZSetLanguageCode(job, "eng");
    QZCloseJob(job);
    QZCloseJob(nullptr);
}

TEST_F(QZNewJobTest, AFailureWhileMakingTheJobGivesNullAndALogLine) {
    _QuarloHandle* handle = apitest::logged_in_handle();
    QZCloseHandle guard(handle);
    struct Case {
        void (*raise)();
        char const* line;
    };
    // One row for each way of failing: an Error thrown as a pointer with a formatted text, a
    // standard exception whose own text is logged, and a thrown int, which has no text to log.
    Case const cases[] = {
        {[] { throw new Error("no room for %d jobs", 3); }, "QZNewJob failed: no room for 3 jobs"},
        {[] { throw std::runtime_error("bad state"); }, "QZNewJob failed: bad state"},
        {[] { throw 7; }, "QZNewJob failed with unexpected exception"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        clear();
        // The hook runs inside QZNewJob and throws there. The previous one is put back before the
        // log is checked, so later calls make their jobs undisturbed.
        auto previous = quarlo::capi::set_job_made_hook(c.raise);
        EXPECT_EQ(QZNewJob(handle), nullptr);
        quarlo::capi::set_job_made_hook(previous);
        EXPECT_TRUE(logged(c.line));
    }
    // The failed jobs left nothing open on the login: it closes at once.
}

TEST(QZCancelJobTest, AbortsARunningGraphAndTheJobIsDone) {
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    // Without a graph nothing happens.
    job.state = quarlo::capi::kJobSlicing;
    QZCancelJob(&job);
    EXPECT_EQ(job.state.load(), quarlo::capi::kJobSlicing);
    QZCancelJob(nullptr);

    apitest::ScriptedGraph scripted;
    // Started before the job gets the graph, so that the cancel below meets a graph that is really
    // running.
    scripted.graph->Run();
    job.graph = scripted.graph;
    EXPECT_EQ(QZGetJobState(&job), quarlo::capi::kJobSlicing);  // running
    QZCancelJob(&job);
    // The cancel takes the graph off the job but does not delete it yet, which is why the test can
    // still wait on it through its own pointer.
    EXPECT_EQ(job.graph.load(), nullptr);
    EXPECT_TRUE(scripted.graph->Wait(-1));  // its runner has ended
    // An abort does not count as an error, so the job ends as done with error code 0.
    EXPECT_FALSE(scripted.graph->has_errors());
    EXPECT_EQ(QZGetJobState(&job), quarlo::capi::kJobDone);
    EXPECT_EQ(QZGetError(&job), 0);
    // The detached graph is deleted with the job (AddressSanitizer checks).
}

class QZSetDraloxIDTest : public quarlo_test::LogCaptureTest {};

TEST_F(QZSetDraloxIDTest, StoresEveryIdAndWarnsAboutCharactersUnfitForPaths) {
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    struct Case {
        char const* id;
        bool warned;
    };
    // Unfit characters, an empty id and a null one bring a warning but no refusal: the call still
    // answers 0 and stores what it was given. Letters, digits, "-" and "_" pass without one.
    Case const cases[] = {{"abc123XYZ", false}, {"a.b", true},  {"a/b", true},  {"a b", true},
                          {"a*", true},         {"~a", true},   {"a\\b", true}, {"", true},
                          {nullptr, true},      {"id-2_x", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
        clear();
        EXPECT_EQ(QZSetDraloxID(&job, c.id), 0);
        // Compared in both directions, so a warning about a good id fails just as a missing one
        // does.
        EXPECT_EQ(logged("contains an invalid character, and will be disallowed in a future release"), c.warned);
        if (c.id != nullptr) {
            EXPECT_STREQ(job.dralox_id.get(), c.id);
        } else {
            // A null id replaces the one stored by the row before.
            EXPECT_EQ(job.dralox_id.get(), nullptr);
        }
    }
    clear();
    EXPECT_EQ(QZSetDraloxID(&job, nullptr), 0);
    EXPECT_TRUE(logged("DraloxID: ((null)) contains"));
    EXPECT_EQ(QZSetDraloxID(nullptr, "x"), 4);
}

TEST(QZJobRecordTest, SmallSettersAndIgnoredCalls) {
    // The job has no login at all; the setters below work on the record alone.
    _QuarloJob job(nullptr);
    EXPECT_EQ(QZEnablePreview(&job), 0);
    EXPECT_EQ(QZEnableStaticServer(&job), 0);
    EXPECT_TRUE(job.preview);
    EXPECT_TRUE(job.static_server);
    // The call is accepted and ignored: it answers 0, yet the field stays 0.
    EXPECT_EQ(QZSetMinNVComputeCapability(&job, 7, 5), 0);
    EXPECT_EQ(job.min_compute_capability, 0);
    EXPECT_EQ(QZEnablePreview(nullptr), 4);
    EXPECT_EQ(QZEnableStaticServer(nullptr), 4);
}

class QZCloseOrderTest : public quarlo_test::LogCaptureTest {};

TEST_F(QZCloseOrderTest, ALoginClosedBeforeItsJobsLastsUntilTheLastJobCloses) {
    _QuarloHandle* handle = apitest::logged_in_handle();
    _QuarloJob* first = QZNewJob(handle);
    _QuarloJob* second = QZNewJob(handle);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Read back after the login is closed, to show that its memory and text are still there for
    // the jobs.
    handle->last_error.set("still readable");
    QZClose(handle);
    EXPECT_TRUE(logged("QZClose: 2 job(s) of this login are still open"));
    // The jobs still reach their login's text.
    EXPECT_STREQ(QZGetErrorMessage(first), "still readable");
    // Closing one of two jobs must not delete the login, as the second still reads its text from
    // it.
    QZCloseJob(first);
    EXPECT_STREQ(QZGetErrorMessage(second), "still readable");
    QZCloseJob(second);  // deletes the login (AddressSanitizer reports a leak otherwise)
}

}  // namespace
