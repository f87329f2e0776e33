// A host's whole file job through the C interface against the service mock
// and the Node fake broker on 127.0.0.1: a real clip analysed, sliced,
// delivered and acknowledged while the host polls.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/quarlo_login.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "support/fake_broker.h"
#include "support/scratch_dir.h"

namespace {

using namespace quarlo::capi;

struct FileJobRunDir : quarlo_test::ScratchDir {
    FileJobRunDir() : quarlo_test::ScratchDir("vusk_file_job") {}
};

// The service mock handing out broker with the small ray profile, a handle
// logged in there (the caller closes it) and a job of it slicing clip.
void file_job_run_start(brokertest::FakeBroker const& broker, cmstest::CmsMock& cms, std::string const& clip,
                        _QuarloHandle*& handle, _QuarloJob*& job) {
    ASSERT_TRUE(apitest::serve_small_ray(broker, cms));
    std::string error;
    handle = apitest::open_at_service(cms.base_url(), "file-job-test", error);
    ASSERT_NE(handle, nullptr) << error;
    job = QZNewJob(handle);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(QZSetSourceFile(job, clip.c_str()), 0);
}

// A host's whole file job through the C interface: login to the service
// mock, a 10 s clip analysed, sliced and delivered to the fake broker, the
// state polled meanwhile, the wait for the last acknowledged slice.
TEST(FileJobRunTest, TenSecondClipSlicedDeliveredAndAcknowledged) {
    FileJobRunDir dir;
    std::string const& clip = apitest::ten_second_clip();
    ASSERT_FALSE(clip.empty()) << "ffmpeg with libx264 is needed";
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    options.out_dir = dir.path("slices");
    brokertest::FakeBroker broker(options);
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    _QuarloHandle* handle = nullptr;
    QZCloseHandle guard(handle);
    _QuarloJob* job = nullptr;
    ASSERT_NO_FATAL_FAILURE(file_job_run_start(broker, cms, clip, handle, job));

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
    Json::Value const uploads = broker.record_list("uploads");
    EXPECT_GE(uploads.size(), 2u);
    // The slices arrived under the asset's own folder.
    EXPECT_TRUE(std::filesystem::is_directory(options.out_dir + "/" + id));
    QZCloseJob(job);
}

// A broker dead for good: the file job does not wait for it until cancelled
// but fails on its own (code 7) once its delivery made no progress for the
// job's limit, naming the slices no broker acknowledged.
TEST(FileJobRunTest, DeadBrokerFailsTheJobWithinItsProgressLimit) {
    std::string const& clip = apitest::ten_second_clip();
    ASSERT_FALSE(clip.empty()) << "ffmpeg with libx264 is needed";
    brokertest::FakeBroker broker;
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    _QuarloHandle* handle = nullptr;
    QZCloseHandle guard(handle);
    _QuarloJob* job = nullptr;
    ASSERT_NO_FATAL_FAILURE(file_job_run_start(broker, cms, clip, handle, job));
    broker.stop();
    ASSERT_EQ(QZSetJobInt(job, "delivery_progress_timeout", 2), 0);
    long long const t0 = MonotonicTime();
    ASSERT_EQ(QZUpload(job), 0);
    EXPECT_EQ(QZWaitForUpload(job), 7);
    EXPECT_LT(MonotonicTime() - t0, 90 * 1000000LL);
    std::string const message = QZGetErrorMessage(job);
    EXPECT_EQ(message.rfind("Delivery made no progress for 2 s: slices 0", 0), 0u) << message;
    EXPECT_NE(message.find("were not acknowledged by a broker"), std::string::npos) << message;
    QZCloseJob(job);
}

}  // namespace
