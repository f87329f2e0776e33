// A host cancels a file job whose broker is dead or takes requests and never
// answers, while another of its threads waits for the job: the wait returns
// promptly with the result of a cancelled job, the job reads as done, and
// the slices no broker acknowledged are named in the log. A cancel also ends
// a job that is still analysing or slicing, and a live job whose slices
// reach no broker.
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/file_job_test_support.h"
#include "api/quarlo_login.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "net/http_mock_server.h"
#include "net/silent_peer.h"
#include "slicing/dralox2.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace {

using namespace quarlo::capi;

// The service configuration that offers one broker on 127.0.0.1:port.
Json::Value cancel_service_config(int port) {
    Json::Value broker(Json::objectValue);
    broker["id"] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    broker["hostname"] = "127.0.0.1";
    broker["broker_path"] = "127.0.0.1:" + std::to_string(port);
    broker["port"] = port;
    broker["zone"] = "test";
    Json::Value c(Json::objectValue);
    c["brokers"].append(broker);
    c["slicingKey"] = "3a91c7e05b2d84f6a1c3e9d7052b8f4e";
    c["encrypt"] = "";
    c["profile"] = apitest::kSmallRayProfile;
    return c;
}

double cancel_job_seconds(long long fromUs, long long toUs) { return (toUs - fromUs) / 1e6; }

// Logs in at the mock service and starts a file job on clip: the login in
// handle (the caller closes it), the job in job (null when it did not start).
void cancel_start_job(cmstest::CmsMock& cms, char const* client, std::string const& clip, _QuarloHandle*& handle,
                      _QuarloJob*& job) {
    std::string error;
    handle = apitest::open_at_service(cms.base_url(), client, error);
    ASSERT_NE(handle, nullptr) << error;
    _QuarloJob* made = QZNewJob(handle);
    ASSERT_NE(made, nullptr);
    if (QZSetSourceFile(made, clip.c_str()) != 0 || QZUpload(made) != 0) {
        ADD_FAILURE() << "the job did not start: " << QZGetErrorMessage(made);
        QZCloseJob(made);
        return;
    }
    job = made;
}

}  // namespace

TEST(FileJobCancelTest, CancelEndsTheWaitForAJobWhoseBrokerIsDeadOrSilent) {
    std::string const& clip = apitest::ten_second_clip();
    ASSERT_FALSE(clip.empty()) << "ffmpeg with libx264 is needed";
    struct Case {
        bool silent;         // the broker takes requests and never answers; else nothing listens
        bool waitForEncode;  // the host waits with QZWaitForEncode instead of QZWaitForUpload
    } const cases[] = {{false, false}, {true, false}, {true, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.silent ? "silent broker" : "dead broker") +
                     (c.waitForEncode ? ", QZWaitForEncode" : ", QZWaitForUpload"));
        quarlo_test::LogCapture capture(1);
        nettest::SilentPeer silent;
        cmstest::CmsMock cms(cmstest::kReusedPeer);
        ASSERT_TRUE(silent.ready() && cms.ready());
        ASSERT_TRUE(cms.configure(cancel_service_config(c.silent ? silent.port() : nettest::closed_port())));

        _QuarloHandle* handle = nullptr;
        _QuarloJob* job = nullptr;
        cancel_start_job(cms, "cancel-job-test", clip, handle, job);
        QZCloseHandle guard(handle);
        if (job == nullptr) return;

        // The file graph runs and its delivery is stuck with the broker, its
        // first slice in hand (on a loaded machine the broker may be reached
        // before the first slice is made; a cancel then loses none).
        long long const deadline = MonotonicTime() + 60 * 1000000LL;
        auto stuck = [&] {
            if (QZGetJobState(job) != kJobSlicing && QZGetJobState(job) != kJobEncoding) return false;
            if (!quarlo_test::LogCapture::logged("::Consume: sliceIndex:   0,")) return false;
            return c.silent ? silent.accepted() >= 1
                            : quarlo_test::LogCapture::logged("Failed to send status to broker");
        };
        while (!stuck() && MonotonicTime() < deadline) Sleep(10);
        ASSERT_TRUE(stuck()) << "state " << QZGetJobState(job);

        std::atomic<int> result{-1};
        std::atomic<long long> returnedAt{0};
        std::thread host([&] {
            result = c.waitForEncode ? QZWaitForEncode(job) : QZWaitForUpload(job);
            returnedAt = MonotonicTime();
        });
        Sleep(200);  // the host thread now waits for the graph
        EXPECT_EQ(returnedAt.load(), 0) << "the wait ended before the cancel";
        long long const cancelAt = MonotonicTime();
        QZCancelJob(job);
        long long const cancelled = MonotonicTime();
        host.join();

        // Below the 4 s a call to the silent broker lasts and the 5 s its
        // upload may stall, which a cancel that only waited would take; a
        // second was too tight for ThreadSanitizer on a busy machine (1.2 s).
        EXPECT_LT(cancel_job_seconds(cancelAt, cancelled), 3.0) << "QZCancelJob";
        EXPECT_LT(cancel_job_seconds(cancelAt, returnedAt.load()), 3.0) << "the host's wait";
        // A cancelled job has no graph: it reads as done, without an error.
        EXPECT_EQ(result.load(), kOk);
        EXPECT_EQ(QZGetJobState(job), kJobDone);
        EXPECT_EQ(QZGetError(job), kOk);
        EXPECT_EQ(QZWaitForUpload(job), kOk);
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Job ended before a broker acknowledged slices 0"));
        QZCloseJob(job);
    }
}

namespace {

// The threads of this process.
int cancel_thread_count() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

std::string cancel_thread_names() {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path().string() + "/comm");
        std::string name;
        std::getline(comm, name);
        out += name + "; ";
    }
    return out;
}

}  // namespace

// QZCancelJob ends a file job within a second whichever stage it is in:
// while its analysis runs (one that runs until it is stopped) and while the
// engine's own file graph slices a clip. The host's wait returns as soon,
// the job reads as done without an error, no file graph follows a cancelled
// analysis, and no thread of the job is left once it is closed.
TEST(FileJobCancelTest, CancelEndsTheJobInAnyStageWithinASecond) {
    std::string const& clip = apitest::ten_second_clip();
    ASSERT_FALSE(clip.empty()) << "ffmpeg with libx264 is needed";
    quarlo_test::ScratchDir dir("vusk_cancel_stage");
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    options.out_dir = dir.path("slices");
    brokertest::FakeBroker broker(options);
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(apitest::serve_small_ray(broker, cms));
    // ThreadSanitizer starts a thread of its own with the first thread a
    // process makes, and keeps it: one made and ended here keeps that thread
    // out of the counts below when this test is the first of its process.
    std::thread([] {}).join();

    for (bool const analysing : {true, false}) {
        SCOPED_TRACE(analysing ? "analysing" : "slicing");
        std::unique_ptr<filejobtest::ScriptedFileJob> scripted;
        if (analysing) {
            filejobtest::FileJobScript script;
            script.analysisEndless = true;
            script.analyses.push_back(Json::Value(Json::objectValue));
            script.analyses[0]["analyzePercent"] = 40;
            scripted = std::make_unique<filejobtest::ScriptedFileJob>(script);
        }
        int const threadsBefore = cancel_thread_count();
        _QuarloHandle* handle = nullptr;
        _QuarloJob* job = nullptr;
        cancel_start_job(cms, "cancel-stage-test", clip, handle, job);
        std::unique_ptr<QZCloseHandle> guard(new QZCloseHandle(handle));
        if (job == nullptr) return;

        long long const deadline = MonotonicTime() + 60 * 1000000LL;
        auto reached = [&] {
            return analysing ? QZGetAnalyzePercent(job) == 40 : QZGetJobState(job) == kJobSlicing;
        };
        while (!reached() && MonotonicTime() < deadline) Sleep(5);
        ASSERT_TRUE(reached()) << "state " << QZGetJobState(job);

        long long const cancelAt = MonotonicTime();
        QZCancelJob(job);
        EXPECT_EQ(QZGetJobState(job), kJobDone);
        EXPECT_EQ(QZWaitForUpload(job), kOk) << QZGetErrorMessage(job);
        EXPECT_LT(cancel_job_seconds(cancelAt, MonotonicTime()), 1.0);
        EXPECT_EQ(QZGetJobState(job), kJobDone);
        if (analysing) {
            EXPECT_EQ(scripted->file_graph(), nullptr);
        }
        QZCloseJob(job);
        guard.reset();
        // Every thread of the job and its login ends (workers of a pool
        // end on their own, soon after).
        long long const settle = MonotonicTime() + 5 * 1000000LL;
        while (cancel_thread_count() > threadsBefore && MonotonicTime() < settle) Sleep(10);
        EXPECT_LE(cancel_thread_count(), threadsBefore) << cancel_thread_names();
    }
}

namespace {

// Finished slices waiting for the delivery when the job is cancelled.
constexpr long long kLiveCancelBacklog = 40;

}  // namespace

// A host cancels a live job whose slices cannot reach a broker (nothing
// listens at the broker's port, or it takes requests and never answers)
// while finished slices queue up in front of the delivery: QZCancelJob
// returns within seconds instead of giving the backlog up slice by slice,
// the slices no broker acknowledged are named in the log as lost, and no
// thread of the job is left once it is closed. Without a cancel a live job
// would wait for its end handshake.
TEST(LiveJobCancelTest, CancelEndsALiveJobWhoseBrokerIsDeadOrSilent) {
    // The slicer's window length is the process's: the engine's own is
    // back once the test ends.
    struct KeepWindows {
        int seconds = __sliceDurApprox__.load();
        ~KeepWindows() { __sliceDurApprox__ = seconds; }
    } keep;
    for (bool const silentBroker : {false, true}) {
        SCOPED_TRACE(silentBroker ? "silent broker" : "dead broker");
        quarlo_test::LogCapture capture(1);
        nettest::SilentPeer silent;
        cmstest::CmsMock cms(cmstest::kReusedPeer);
        ASSERT_TRUE(silent.ready() && cms.ready());
        ASSERT_TRUE(cms.configure(cancel_service_config(silentBroker ? silent.port() : nettest::closed_port())));
        int const threadsBefore = cancel_thread_count();

        std::string error;
        _QuarloHandle* handle = apitest::open_at_service(cms.base_url(), "live-cancel-test", error);
        ASSERT_NE(handle, nullptr) << error;
        _QuarloJob* job = QZNewJob(handle);
        ASSERT_NE(nullptr, job);
        ASSERT_EQ(0, QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str()));
        int const video = QZSetVideoInfo(job, 32, 18, 15, 1, 1);
        int const audio = QZAddAudioTrackInfo(job, 48000, 2, 3);
        ASSERT_GE(video, 0);
        ASSERT_GE(audio, 0);
        std::vector<uint8_t> picture(32 * 18 * 2, 128);
        // The command receiver would take the log over from the capture.
        ASSERT_EQ(0, QZSetJobInt(job, "disableCommands", 1));
        // Windows of a second: the backlog is counted in slices, and a
        // slice of a second is as much a slice as one of four, made of a
        // quarter of the frames the test feeds and the job encodes.
        ASSERT_EQ(0, QZSetSliceDur(job, 1));
        ASSERT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);

        // Frames, faster than real time, until finished slices pile up in
        // front of the delivery, which holds slices no broker took.
        Graph* graph = job->graph.load();
        ASSERT_NE(nullptr, graph);
        auto waitingSlices = [&] { return graph->QueryInt("uploading", 0); };
        long long const deadline = MonotonicTime() + 60 * 1000000LL;
        long long videoFrames = 0;
        for (int i = 0; waitingSlices() < kLiveCancelBacklog && MonotonicTime() < deadline; ++i) {
            auto* block = static_cast<uint8_t*>(QZMalloc(4096));
            std::memset(block, 0, 4096);
            QZSendFrame(job, audio, block, 4096, false, 1024LL * i);
            if (i * 1024LL >= 1600LL * videoFrames) {
                QZSendFrame(job, video, picture.data(), static_cast<int>(picture.size()), true,
                            1600LL * videoFrames);
                ++videoFrames;
            }
            if (i % 10 == 0) Sleep(5);
        }
        ASSERT_GE(waitingSlices(), kLiveCancelBacklog);
        EXPECT_TRUE(quarlo_test::LogCapture::logged("BrokerDeliver::Consume: sliceIndex:   0"));
        if (silentBroker) {
            EXPECT_GE(silent.accepted(), 1) << "the broker took no call";
        }

        // The cancel runs on a thread of its own so that a hang fails the
        // test instead of holding it.
        auto cancelledAt = std::make_shared<std::atomic<long long>>(0);
        long long const cancelAt = MonotonicTime();
        std::thread host([job, cancelledAt] {
            QZCancelJob(job);
            *cancelledAt = MonotonicTime();
        });
        long long const bound = cancelAt + 60 * 1000000LL;
        while (cancelledAt->load() == 0 && MonotonicTime() < bound) Sleep(10);
        if (cancelledAt->load() == 0) {
            // The job stays open: the hung cancel still uses it.
            host.detach();
            FAIL() << "QZCancelJob did not return within 60 s";
        }
        host.join();
        // Given up slice by slice, the backlog took 100 ms or more each, and
        // a live job that reported it hung for over 50 s; so did one whose
        // queued frames were all still encoded before the end (52 s under
        // AddressSanitizer on two busy cores). Dropped at once, the cancel
        // takes about a second there. The drops themselves are proved by the
        // log lines below and by the graph's own test of an abort.
        EXPECT_LT((cancelledAt->load() - cancelAt) / 1e6, 30.0) << "QZCancelJob";
        // The slice with the uploaders and those behind it are named as lost,
        // and the job fails saying what they held.
        EXPECT_TRUE(quarlo_test::LogCapture::logged("Job ended before a broker acknowledged slices 0"));
        EXPECT_TRUE(quarlo_test::LogCapture::logged("could be uploaded: it is lost"));
        EXPECT_EQ(QZGetJobState(job), quarlo::capi::kJobFailed);
        EXPECT_EQ(quarlo::capi::kFailed, QZWaitForUpload(job));
        EXPECT_NE(std::string(QZGetErrorMessage(job)).find("pictures were in windows no broker took"),
                  std::string::npos)
            << QZGetErrorMessage(job);
        QZCloseJob(job);
        QZClose(handle);

        // The job's threads (graph, delivery, uploaders) are gone.
        long long const settle = MonotonicTime() + 20 * 1000000LL;
        while (cancel_thread_count() > threadsBefore && MonotonicTime() < settle) Sleep(10);
        EXPECT_LE(cancel_thread_count(), threadsBefore);
    }
}
