// RTMPServerComponent against receivers that stop reading: the component's
// thread gives up at the deadline and its setters never wait on the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/monoclock.h"
#include "rtmp_test_support.h"
#include "streams/rtmpserver.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

struct RtmpStallOut {
    explicit RtmpStallOut(std::string const& url) : c("dr_rtmp_output", true), h(&c) {
        h.graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        h.graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        c.SetInt("cms_primary_track", 0);
        c.Init();
        c.set_network_limits(500, 100, 400);
        c.SetStr("dr_rtmp_output_url", url.c_str());
        c.SetInt("dr_rtmp_output_enable", 1);
    }
    size_t failures() const { return h.graph.history("rtmp_output_failed").size(); }

    RTMPServerComponent c;
    harnesstest::ComponentHarness h;
};

// A key frame carrying a large filler unit: fills socket buffers quickly.
GraphMessage* rtmp_stall_big_frame(size_t i) {
    GraphMessage* m = rtmptest::video_message(i * 25, 48000);
    std::vector<uint8_t> bytes(m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size());
    uint8_t const filler[5] = {0, 0, 0, 1, 12};
    bytes.insert(bytes.end(), filler, filler + 5);
    bytes.insert(bytes.end(), 1024 * 1024, 0xFF);
    bytes.push_back(0x80);
    m->frame->data = APData(bytes.data(), bytes.size());
    return m;
}

}  // namespace

TEST(RTMPServerComponentStall, HandshakeStallEndsAtTheDeadlineAndSettersDoNotWait) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);
    rtmptest::SilentListener listener;
    ASSERT_TRUE(listener.ready());
    std::string const url = listener.url("stall");
    RtmpStallOut out(url);

    std::atomic<bool> done{false};
    int64_t took = 0;
    std::thread component([&] {
        int64_t const t0 = MonotonicTime();
        out.h.deliver(rtmptest::video_message(0, 48000));
        out.h.deliver(rtmptest::audio_message(0, rtmptest::AudioFormat{}));
        took = MonotonicTime() - t0;
        done = true;
    });
    int64_t slowest = 0;
    int calls = 0;
    while (!done) {
        int64_t const t0 = MonotonicTime();
        out.c.SetStr("dr_rtmp_output_url", url.c_str());
        out.c.SetInt("dr_rtmp_output_enable", 1);
        slowest = std::max(slowest, MonotonicTime() - t0);
        ++calls;
        Sleep(1);
    }
    component.join();
    EXPECT_GE(took, 450000);
    EXPECT_LT(took, 1500000);
    EXPECT_GT(calls, 10);
    EXPECT_LT(slowest, 100000);
    EXPECT_EQ(out.failures(), 1u);
}

TEST(RTMPServerComponentStall, ReceiverThatStopsReadingFailsAtTheDeadline) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);
    rtmptest::Ingest ingest;
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    RtmpStallOut out(ingest.url("stalled"));
    rtmptest::AudioFormat const pcm{};
    for (size_t i = 0; i < 4; ++i) {
        out.h.deliver(rtmptest::video_message(i, 48000));
        out.h.deliver(rtmptest::audio_message(2 * i, pcm));
        out.h.deliver(rtmptest::audio_message(2 * i + 1, pcm));
    }
    ASSERT_EQ(out.failures(), 0u);
    ingest.pause(true);
    int64_t slowest = 0;
    int64_t const t0 = MonotonicTime();
    for (size_t i = 1; i < 400 && out.failures() == 0; ++i) {
        int64_t const s = MonotonicTime();
        out.h.deliver(rtmp_stall_big_frame(i));
        out.h.deliver(rtmptest::audio_message(100 * i, pcm));
        slowest = std::max(slowest, MonotonicTime() - s);
    }
    int64_t const total = MonotonicTime() - t0;
    ingest.pause(false);
    EXPECT_EQ(out.failures(), 1u);
    // Each blocked write gives up at the 500 ms deadline, and the broken
    // connection is dropped without waiting again. (ThreadSanitizer on two
    // loaded cores has taken 1.38 s for the one wait: its bound is wider.)
#if defined(VUSK_SANITIZE_THREAD)
    EXPECT_LT(slowest, 2000000);
#else
    EXPECT_LT(slowest, 1200000);
#endif
    EXPECT_LT(total, 6000000);
}

// A cancelled job aborts its graph: an output blocked on a receiver that
// accepted and never answers gives up at once instead of at the network
// deadline, also in the final drain of the halting message.
TEST(RTMPServerComponentStall, AbortEndsABlockedOutputWithoutWaitingForTheDeadline) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);
    rtmptest::SilentListener listener;
    ASSERT_TRUE(listener.ready());
    for (bool withAudio : {true, false}) {
        RtmpStallOut out(listener.url("abort"));
        out.c.set_network_limits(5000, 100, 400);  // the normal deadline
        std::atomic<bool> done{false};
        int64_t endedAt = 0;
        std::thread component([&] {
            // With both tracks the connection starts here; with video only
            // it starts in the halting message's final drain.
            out.h.deliver(rtmptest::video_message(0, 48000));
            if (withAudio) out.h.deliver(rtmptest::audio_message(0, rtmptest::AudioFormat{}));
            out.h.deliver(ShutdownMessage());
            endedAt = MonotonicTime();
            done = true;
        });
        Sleep(300);  // the component is (or soon will be) waiting for the peer
        int64_t const abortedAt = MonotonicTime();
        out.h.graph.Abort();
        component.join();
        EXPECT_TRUE(done);
        EXPECT_LT(endedAt - abortedAt, 2000000) << (withAudio ? "consume" : "cleanup");
    }
}
