// A GUI host's whole file job through the convenience calls, against the
// service mock and the Node fake broker on 127.0.0.1: login box, job box,
// start, status polls until done, the vusk id, release.
#include <atomic>
#include <string>
#include <thread>

#include "api/api_test_support.h"
#include "api/quarlo_gui_calls.h"
#include "api/quarlo_login.h"
#include "core/monoclock.h"
#include "support/fake_broker.h"

namespace {

using namespace quarlo::capi;

TEST(GuiCallsRunTest, FileJobRunsToDoneThroughTheBoxes) {
    std::string const& clip = apitest::ten_second_clip();
    ASSERT_FALSE(clip.empty()) << "ffmpeg with libx264 is needed";
    brokertest::FakeBrokerOptions options;
    options.reuse = true;
    brokertest::FakeBroker broker(options);
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(apitest::serve_small_ray(broker, cms));

    std::string const previous = set_service_base_url(cms.base_url());
    _QuarloHandle** handle = GetQuarloHandleForGUI("u", "k", "gui-test");
    set_service_base_url(previous);
    ASSERT_NE(handle, nullptr);
    _QuarloJob** job = CreateQuarloJobForGUI(handle, clip.c_str(), "gui run", 0, 3);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(ProcessQuarloJobForGUI(job), 1);

    // Poll as a GUI does; percentages stay within 0..100.
    long long const deadline = MonotonicTime() + 120 * 1000000LL;
    int state = kJobMade;
    int percent = -1;
    uint8_t failed = 0;
    char message[64] = {};
    for (;;) {
        state = GetQuarloJobStatusForGUI(job, &percent, &failed, message, sizeof message);
        EXPECT_GE(percent, 0);
        EXPECT_LE(percent, 100);
        if (state == kJobDone || state == kJobFailed || failed != 0 || MonotonicTime() > deadline) break;
        Sleep(10);
    }
    WaitForQuarloJob(job);
    state = GetQuarloJobStatusForGUI(job, &percent, &failed, message, sizeof message);
    EXPECT_EQ(state, kJobDone) << message;
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(failed, 0) << message;

    char id[33] = {};
    EXPECT_EQ(GetQuarloJobVuskID(job, id, sizeof id), 1);
    EXPECT_EQ(std::string(id).size(), 32u) << id;
    // Cancelling a finished job changes nothing.
    CancelQuarloJob(job);
    EXPECT_EQ(GetQuarloJobStatusForGUI(job, &percent, &failed, nullptr, 0), kJobDone);
    DisposeQuarloJob(job);
    DisposeQuarloHandle(handle);
    SetLogLevel(3);
}

// A GUI that polls a box on its timer thread while another thread disposes
// of it: each poll reads the job whole or finds the box empty, and the job
// is closed once, after the poll in progress.
TEST(GuiCallsRunTest, PollsWhileTheBoxIsDisposed) {
    _QuarloHandle** handle = make_gui_box(apitest::logged_in_handle());
    _QuarloJob** job = CreateQuarloJobForGUI(handle, "/media/in.mp4", "polled", 1, 3);
    ASSERT_NE(job, nullptr);
    std::atomic<bool> sawEmpty{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        long long const deadline = MonotonicTime() + 60 * 1000000LL;
        while (!sawEmpty && MonotonicTime() < deadline) {
            int percent = -1;
            uint8_t flag = 0;
            char message[32] = {};
            int const state = GetQuarloJobStatusForGUI(job, &percent, &flag, message, sizeof message);
            ++polls;
            if (state == kJobFailed && std::string(message) == "no job given") sawEmpty = true;
            CancelQuarloJob(job);
        }
    });
    while (polls < 10) Sleep(1);
    DisposeQuarloJob(job);
    poller.join();
    EXPECT_TRUE(sawEmpty);
    DisposeQuarloHandle(handle);
    SetLogLevel(3);
}

}  // namespace
