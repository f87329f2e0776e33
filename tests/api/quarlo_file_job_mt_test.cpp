// A host polling a file job from another thread while the job thread
// analyses, builds and starts the file graph.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/file_job_test_support.h"
#include "api/quarlo_login.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "support/fake_broker.h"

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
        std::thread poller([&] {
            while (!stop.load()) {
                int const state = QZGetJobState(&job);
                if (seen.empty() || seen.back() != state) seen.push_back(state);
                int const analysed = QZGetAnalyzePercent(&job);
                EXPECT_TRUE(analysed == 0 || analysed == 40 || analysed == 100) << analysed;
                QZGetSlicePercent(&job);
                QZGetEncodePercent(&job);
                QZGetError(&job);
                std::this_thread::yield();
            }
        });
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

// A folder of its own for one test, removed afterwards.
class FileJobRunDir {
public:
    FileJobRunDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vusk_file_job_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
    }
    ~FileJobRunDir() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    FileJobRunDir(FileJobRunDir const&) = delete;
    FileJobRunDir& operator=(FileJobRunDir const&) = delete;
    std::string path(std::string const& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// A host's whole file job through the C interface: login to the service
// mock, a 10 s clip analysed, sliced and delivered to the fake broker, the
// state polled meanwhile, the wait for the last acknowledged slice.
TEST(FileJobRunMtTest, TenSecondClipSlicedDeliveredAndAcknowledged) {
    FileJobRunDir dir;
    std::string const clip = dir.path("clip.mp4");
    ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=320x180:rate=30:duration=10", "-f", "lavfi", "-i",
                          "sine=sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "90",
                          "-c:a", "aac", clip}),
              0);
    brokertest::FakeBrokerOptions options;
    options.out_dir = dir.path("slices");
    brokertest::FakeBroker broker(options);
    cmstest::CmsMock cms;
    ASSERT_TRUE(broker.ready() && cms.ready());
    Json::Value config = broker.service_config();
    config["profile"] =
        R"({"id":"oneray","rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"vKbps":400,"aKbps":64,"fps":30}]})";
    ASSERT_TRUE(cms.configure(config));

    std::string const previous = set_service_base_url(cms.base_url());
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    int const opened = QZOpenWithHash("u", "k", 2, "file-job-test", &handle, &error);
    set_service_base_url(previous);
    ASSERT_EQ(opened, 0) << (error != nullptr ? error : "");
    QZCloseHandle guard(handle);
    _QuarloJob* job = QZNewJob(handle);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(QZSetSourceFile(job, clip.c_str()), 0);

    ASSERT_EQ(QZUpload(job), 0);
    std::vector<int> states;
    long long const deadline = MonotonicTime() + 120 * 1000000LL;
    int state = QZGetJobState(job);
    for (;;) {
        if (states.empty() || states.back() != state) states.push_back(state);
        if (state == kJobDone || state == kJobFailed || MonotonicTime() > deadline) break;
        QZGetAnalyzePercent(job);
        QZGetSlicePercent(job);
        QZGetEncodePercent(job);
        Sleep(5);
        state = QZGetJobState(job);
    }
    EXPECT_EQ(QZWaitForUpload(job), 0) << QZGetErrorMessage(job);
    EXPECT_EQ(QZGetJobState(job), kJobDone);
    // 1 -> 2 -> (3) -> 5, each seen in order.
    ASSERT_GE(states.size(), 3u) << ::testing::PrintToString(states);
    EXPECT_EQ(states.front(), kJobAnalysing);
    EXPECT_EQ(states[1], kJobSlicing);
    EXPECT_EQ(states.back(), kJobDone);
    EXPECT_LE(states.size(), 4u) << ::testing::PrintToString(states);
    if (states.size() == 4) {
        EXPECT_EQ(states[2], kJobEncoding);
    }

    char id[33] = {};
    ASSERT_TRUE(QZGetAssetID(job, id, sizeof id));
    EXPECT_STREQ(id, "00000000000000000000000000000000");  // the mock's first vusk
    EXPECT_EQ(QZGetSlicePercent(job), 100);
    Json::Value const uploads = broker.records()["uploads"];
    EXPECT_GE(uploads.size(), 2u);
    // The slices arrived under the asset's own folder.
    EXPECT_TRUE(std::filesystem::is_directory(options.out_dir + "/" + id));
    QZCloseJob(job);
}

}  // namespace
