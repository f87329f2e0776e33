// A live host's threads: audio and video sent from two threads under one
// lock of the host's, while another thread polls the job, end with every
// accepted frame at the graph.
#include <atomic>
#include <memory>
#include <string>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/monoclock.h"
#include "../net/http_mock_server.h"
#include "live_broker_test_support.h"
#include "live_job_test_support.h"
#include "net/local_services.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "control/web.h"
#include "slicing/timedbreakinfo.h"

namespace {

TEST(QuarloLiveJobThreads, AudioAndVideoFromTwoThreadsUnderOneLock) {
    livejobtest::LiveJobFixture f;
    int const video = QZSetVideoInfo(f.job, 32, 18, 15, 1, 1);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);

    std::mutex host_lock;
    std::atomic<int> accepted{0};
    std::atomic<int> unexpected{0};
    auto count = [&](int rc) {
        if (rc == 0) ++accepted;
        if (rc != 0 && rc != 8) ++unexpected;
    };
    std::atomic<bool> sending{true};
    std::thread audio_thread([&] {
        for (int i = 0; i < 300; ++i) {
            auto* block = static_cast<uint8_t*>(QZMalloc(4096));
            std::memset(block, 0, 4096);
            std::lock_guard<std::mutex> g(host_lock);
            count(QZSendFrame(f.job, audio, block, 4096, false, 1024LL * i));
        }
    });
    std::thread video_thread([&] {
        std::vector<uint8_t> picture(32 * 18 * 2, 128);
        for (int i = 0; i < 200; ++i) {
            std::lock_guard<std::mutex> g(host_lock);
            if (i % 50 == 0) f.job->next_frame_meta["note"] = i;
            count(QZSendFrame(f.job, video, picture.data(), static_cast<int>(picture.size()), true, 1600LL * i));
        }
    });
    std::thread poller([&] {
        while (sending) {
            EXPECT_EQ(0, QZGetJobState(f.job));
            EXPECT_EQ(0, QZGetError(f.job));
            Sleep(1);
        }
    });
    audio_thread.join();
    video_thread.join();
    sending = false;
    poller.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
    EXPECT_EQ(static_cast<size_t>(accepted.load()), f.graph()->component->metas().size());
}

// Starts the fixture's live job (one audio track declared) with QZUpload
// while another thread makes call over and over: a few times before the
// start, a few after it; then ends the job.
template <class Call>
void start_while_calling(livejobtest::LiveJobFixture& f, Call&& call) {
    std::atomic<bool> calling{true};
    std::atomic<int> calls{0};
    std::thread other([&] {
        while (calling) {
            call();
            ++calls;
        }
    });
    while (calls.load() < 20) Sleep(1);
    EXPECT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    int const after = calls.load();
    while (calls.load() < after + 20) Sleep(1);
    calling = false;
    other.join();
}

// A host polls its live job (queue fill, seconds, status, external id) on
// another thread while QZUpload builds and starts the graph: the polls
// answer as before the start until the graph runs, and never read the
// chain while it is being put together (ThreadSanitizer).
TEST(QuarloLiveJobThreads, PollingWhileTheStartBuildsTheGraph) {
    livejobtest::LiveJobFixture f(true);
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    start_while_calling(f, [&] {
        char id[64];
        QZQueueUtilization(f.job);
        QZGetSecondsCaptured(f.job);
        QZGetSecondsUploaded(f.job);
        QZGetEncodePercent(f.job);
        QZFree(QZGetStatus(f.job));
        QZGetExternalID(f.job, id, sizeof id);
    });
    char id[64] = {};
    EXPECT_TRUE(QZGetExternalID(f.job, id, sizeof id)) << "the running graph answers";
    EXPECT_STREQ("ext-123456", id);
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// An operator thread's timed break calls while QZUpload builds and starts
// the graph: "Stream is not active" (4) until the graph runs, then taken by
// the scheduler; the scheduler is never read while the chain is put
// together (ThreadSanitizer).
TEST(QuarloLiveJobThreads, TimedBreaksWhileTheStartBuildsTheGraph) {
    livejobtest::LiveJobFixture f(true);
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    quarlo_test::LogCapture quiet(3);
    std::atomic<int> unexpected{0};
    int64_t pts = 0;
    start_while_calling(f, [&] {
        int const rc = QZPodEnd(f.job, pts += 48000);
        if (rc != 0 && rc != 4) ++unexpected;
    });
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(0, QZPodEnd(f.job, 1)) << "the running graph's scheduler takes it";
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

}  // namespace

namespace {

// The test double's service, whose login hands out a token of its own.
class LiveTokenService : public quarlo::ServicesApiInterface {
public:
    void call(char const* method, Json::Value const& request, Json::Value& reply, int timeout_ms) override {
        inner_.call(method, request, reply, timeout_ms);
        if (std::strcmp(method, "dralox/draloxlogin") == 0) reply["auth_token"] = "tok-5ecret-live-77";
    }

private:
    quarlo::mock::MockApi inner_{[] {
                                     Json::Value params(Json::objectValue);
                                     params["profile"] = apitest::kSmallRayProfile;
                                     return params;
                                 }(),
                                 Json::Value()};
};

// The token the control interface signs with reaches the real chain as a
// setting; no component writes a setting's value to the log, even at the
// debug level.
TEST(QuarloLiveJobThreads, TheAuthTokenReachesTheChainButNeverTheLog) {
    quarlo_test::LogCapture capture(1);
    auto* handle = new _QuarloHandle();
    handle->api = QuarloAPI::create(std::make_shared<LiveTokenService>());
    handle->api->AuthenticateWithApiKey("user", "key", "app");
    ASSERT_EQ("tok-5ecret-live-77", handle->api->AuthToken());
    _QuarloJob* job = QZNewJob(handle);
    ASSERT_NE(nullptr, job);
    ASSERT_EQ(0, QZSetAPIPort(job, std::to_string(nettest::closed_port()).c_str()));
    ASSERT_EQ(0, QZSetJobStr(job, "authPort", std::to_string(nettest::closed_port()).c_str()));
    ASSERT_GE(QZAddAudioTrackInfo(job, 48000, 2, 3), 0);
    EXPECT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);
    EXPECT_EQ(0, QZEndOfData(job));
    // A live job waits for the broker's acknowledgement of its end without
    // a limit, and there is no broker here.
    QZCancelJob(job);
    QZCloseJob(job);
    QZClose(handle);
    EXPECT_FALSE(capture.lines().empty());
    for (std::string const& line : capture.lines()) {
        EXPECT_EQ(std::string::npos, line.find("tok-5ecret-live-77")) << line;
    }
}

// Break requests queued before a frame reach the real chain's break
// scheduler at that frame's time: the scheduler enters the ad break once
// the frames reach it. After the end the job still tells the seconds uploaded.
TEST(QuarloLiveJobThreads, QueuedBreaksTakeTheNextFramesTime) {
    quarlo_test::LogCapture quiet(3);
    livejobtest::LiveBrokerSession session;
    ASSERT_TRUE(session.open());
    _QuarloJob* const job = session.job;
    int const audio = QZAddAudioTrackInfo(job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);
    auto* graph = dynamic_cast<FrameBufferGraph*>(job->graph.load());
    ASSERT_NE(nullptr, graph);
    ASSERT_NE(nullptr, graph->breaks());
    int accepted = 0;
    for (int i = 0; i < 150; ++i) {
        // Queued long before its frame: the request's own time is not used.
        if (i == 20) job->queued_breaks.Append(new TimedBreakInfo(99999999, BT_POD_START, -1, Json::Value()));
        if (livejobtest::send_silence_keeping_all(job, audio, 1024LL * i) == 0) ++accepted;
        if (i % 50 == 0) Sleep(20);
    }
    EXPECT_TRUE(job->queued_breaks.empty());
    long long const until = MonotonicTime() + 30000000;
    while (graph->breaks()->State() != BS_AD_BREAK && MonotonicTime() < until) Sleep(10);
    EXPECT_EQ(BS_AD_BREAK, graph->breaks()->State()) << accepted << " frames accepted";
    EXPECT_EQ(0, QZEndOfData(job));
    EXPECT_EQ(0, QZWaitForUpload(job)) << QZGetErrorMessage(job);
    // The host reads the final figure after the end, not nothing.
    EXPECT_GT(QZGetSecondsUploaded(job), 0);
}

}  // namespace
