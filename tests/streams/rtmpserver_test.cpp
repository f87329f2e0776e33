// RTMPServerComponent publishing to a local nginx RTMP ingest: what is
// recorded (ffprobe), which audio is left out, the enable switch, failures
// reported to the graph, reconnection after the receiver comes back, and a
// stream key that never reaches the log.
#include <gtest/gtest.h>

#include "core/monoclock.h"
#include "media/sysinfo.h"
#include "rtmp_test_support.h"
#include "streams/rtmpserver.h"
#include "support/component_harness.h"
#include "support/test_support.h"

namespace {

using rtmptest::AudioFormat;

// A component on a harness graph whose track 0 is audio media index 1 (and
// index 2 a second audio track).
struct RtmpOut {
    RtmpOut(char const* name, bool keepEnabled, std::string const& url) : c(name, keepEnabled), h(&c) {
        h.graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        h.graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        h.graph.tracks_.note(2, MediaIndexProvider::E_AUDIO_TRACK);
        c.SetInt("cms_primary_track", 0);
        c.Init();
        c.set_network_limits(2000, 100, 400);
        c.SetStr((std::string(name) + "_url").c_str(), url.c_str());
    }
    void enable(bool on) { c.SetInt((c.name + "_enable").c_str(), on ? 1 : 0); }
    size_t failures() const { return h.graph.history("rtmp_output_failed").size(); }
    void shutdown() { h.deliver(ShutdownMessage()); }
    // Video frames 0.. and PCM frames 0.., one of each per step.
    void send_pairs(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            h.deliver(rtmptest::video_message(i, 48000));
            h.deliver(rtmptest::audio_message(i, AudioFormat{}));
        }
    }

    RTMPServerComponent c;
    harnesstest::ComponentHarness h;
};

// The recording once nginx has closed it (the publisher has gone).
std::string rtmp_probe(std::string const& path) {
    std::string probe;
    for (int i = 0; i < 20; ++i) {
        probe = rtmptest::probe_all({path})[0];
        if (probe.find("h264") != std::string::npos) break;
        Sleep(100);
    }
    return probe;
}

}  // namespace

TEST(RTMPServerComponentPublish, RecordsH264AndPrimaryPcmAtAnAcceptedRate) {
    ASSERT_TRUE(tstest::media().ok);
    auto& ingest = rtmptest::Ingest::shared();
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    struct Case {
        AudioFormat in;
        char const* expect;
    } const cases[] = {
        {{48000, 2, AV_SAMPLE_FMT_S16}, "h264\npcm_s16le,44100,2"},
        {{48000, 6, AV_SAMPLE_FMT_S16}, "h264\npcm_s16le,44100,2"},
        {{32000, 2, AV_SAMPLE_FMT_S16}, "h264\npcm_s16le,44100,2"},
    };
    std::vector<std::string> recordings;
    for (auto const& c : cases) {
        std::string const stream = rtmptest::stream_name("publish" + std::to_string(&c - cases) + "_");
        recordings.push_back(ingest.recording(stream));
        unlink(recordings.back().c_str());
        RtmpOut out("dr_rtmp_output", true, ingest.url(stream));
        out.enable(true);
        size_t n = 0;
        rtmptest::feed(
            [&](GraphMessage* m) {
                bool const audio = m->IsAudio();
                out.h.deliver(m);
                if (!audio) return;
                // Audio that must never be sent, around each sent frame.
                AudioFormat aac = c.in, second = c.in;
                aac.codecID = AV_CODEC_ID_AAC;
                second.mediaIndex = 2;
                out.h.deliver(rtmptest::audio_message(n, aac));
                out.h.deliver(rtmptest::audio_message(n, second));
                GraphMessage* sub = rtmptest::audio_message(n, c.in);
                sub->frame->mediaSubIndex = 1;
                out.h.deliver(sub);
                GraphMessage* dolby = rtmptest::audio_message(n, c.in);
                dolby->frame->flags |= AP_FRAME_DOLBY;
                out.h.deliver(dolby);
                GraphMessage* empty = rtmptest::audio_message(n, c.in);
                empty->frame->data = APData();
                out.h.deliver(empty);
                if (++n == 10) {
                    // Only "off" closes the output.
                    GraphMessage* control = ControlMessage();
                    control->meta["dr_mode"] = "pelx";
                    out.h.deliver(control);
                }
            },
            1.0, c.in);
        out.shutdown();
        EXPECT_EQ(out.failures(), 0u);
    }
    for (size_t i = 0; i < recordings.size(); ++i) {
        std::string const probe = rtmp_probe(recordings[i]);
        EXPECT_EQ(rtmptest::probe_streams(probe), cases[i].expect) << probe;
        // One connection carried all of it, and nothing but the primary track.
        EXPECT_NEAR(rtmptest::probe_audio_seconds(probe), 1.0, 0.06) << cases[i].in.rate;
        std::string const flags = rtmptest::probe_video_flags(probe);
        EXPECT_EQ(flags.size(), 25u) << flags;
        EXPECT_EQ(flags.rfind("K", 0), 0u) << flags;
        unlink(recordings[i].c_str());
    }
}

TEST(RTMPServerComponentFailure, ClosedPortReportsOnceThenBacksOffAndKeepsTheKeySecret) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);
    // Nothing listens on port 1.
    std::string const url = "rtmp://127.0.0.1:1/dralox/SeCrEtKeY?auth=PaSs";
    for (bool keep : {true, false}) {
        char const* name = keep ? "dr_rtmp_output" : "pelx_rtmp_output";
        RtmpOut out(name, keep, url);
        // Disabled: nothing is sent, nothing fails.
        for (size_t i = 0; i < 4; ++i) out.h.deliver(rtmptest::video_message(i, 48000));
        EXPECT_EQ(out.failures(), 0u) << name;

        out.enable(true);
        out.h.deliver(rtmptest::video_message(0, 48000));
        out.h.deliver(rtmptest::audio_message(0, AudioFormat{}));
        ASSERT_EQ(out.failures(), 1u) << name;
        EXPECT_EQ(out.h.graph.last("rtmp_output_failed").asString(), name);
        // Within the back-off no new connection is tried.
        for (size_t i = 1; i < 6; ++i) {
            out.h.deliver(rtmptest::video_message(i, 48000));
            out.h.deliver(rtmptest::audio_message(i, AudioFormat{}));
        }
        EXPECT_EQ(out.failures(), 1u) << name;

        // After it, "dr_rtmp_output" tries again by itself; "pelx_rtmp_output"
        // waits to be enabled again.
        // (A key frame: a new output waits for parameter sets.)
        Sleep(150);
        out.h.deliver(rtmptest::video_message(25, 48000));
        out.h.deliver(rtmptest::audio_message(25, AudioFormat{}));
        EXPECT_EQ(out.failures(), keep ? 2u : 1u) << name;
        if (!keep) {
            out.enable(true);
            out.h.deliver(rtmptest::video_message(50, 48000));
            out.h.deliver(rtmptest::audio_message(50, AudioFormat{}));
            EXPECT_EQ(out.failures(), 2u) << name;
        }
        out.shutdown();
    }
    EXPECT_TRUE(quarlo_test::LogCapture::logged("muxer rtmp://127.0.0.1:1/dralox/***?*** failed, error: "));
    for (auto const& line : quarlo_test::LogCapture::lines()) {
        EXPECT_EQ(line.find("SeCrEtKeY"), std::string::npos) << line;
        EXPECT_EQ(line.find("PaSs"), std::string::npos) << line;
    }
}

// The address comes from the control interface: it may only name an RTMP
// receiver, never a local file to (over)write.
TEST(RTMPServerComponentFailure, AddressThatIsNoRtmpReceiverWritesNothing) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);
    std::string const path = tstest::temp_path("rtmp_not_a_file.flv");
    for (std::string const& url : {path, "file:" + path}) {
        unlink(path.c_str());
        RtmpOut out("dr_rtmp_output", true, url);
        out.enable(true);
        out.send_pairs(3);
        out.shutdown();
        EXPECT_NE(access(path.c_str(), F_OK), 0) << url;
        EXPECT_EQ(out.failures(), 1u) << url;
    }
    EXPECT_TRUE(quarlo_test::LogCapture::logged("failed, error: "));
    unlink(path.c_str());
}

TEST(RTMPServerComponentFailure, ReconnectsOnceTheReceiverIsBack) {
    ASSERT_TRUE(tstest::media().ok);
    rtmptest::Ingest ingest;
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    // Both kinds side by side, each to its own stream.
    RtmpOut dr("dr_rtmp_output", true, ingest.url("dr"));
    RtmpOut pelx("pelx_rtmp_output", false, ingest.url("pelx"));
    dr.enable(true);
    pelx.enable(true);
    AudioFormat const pcm{};
    size_t v = 0, a = 0;
    auto step = [&] {
        for (RtmpOut* out : {&dr, &pelx}) {
            out->h.deliver(rtmptest::video_message(v, 48000));
            out->h.deliver(rtmptest::audio_message(a, pcm));
            out->h.deliver(rtmptest::audio_message(a + 1, pcm));
        }
        v += 1;
        a += 2;
    };
    for (int i = 0; i < 10; ++i) step();
    ingest.stop();
    int64_t const deadline = MonotonicTime() + 5000000;
    while ((dr.failures() == 0 || pelx.failures() == 0) && MonotonicTime() < deadline) step();
    ASSERT_EQ(dr.failures(), 1u);
    ASSERT_EQ(pelx.failures(), 1u);

    ingest.start(ingest.port());
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    for (char const* stream : {"dr", "pelx"}) unlink(ingest.recording(stream).c_str());
    pelx.enable(true);
    // From a key frame: a new connection starts where a decoder can.
    v = (v / 25 + 1) * 25;
    a = v * 1920 / 1024;
    int64_t const back = MonotonicTime() + 5000000;
    while ((tstest::read_file(ingest.recording("dr")).size() < 20000 ||
            tstest::read_file(ingest.recording("pelx")).size() < 20000) &&
           MonotonicTime() < back)
        step();
    dr.shutdown();
    pelx.shutdown();
    Sleep(100);  // nginx closes the recordings when the publishers have gone
    auto const probes = rtmptest::probe_all({ingest.recording("dr"), ingest.recording("pelx")});
    for (auto const& probe : probes) EXPECT_EQ(rtmptest::probe_streams(probe), "h264\npcm_s16le,44100,2") << probe;
    EXPECT_EQ(dr.failures(), 1u);
    EXPECT_EQ(pelx.failures(), 1u);
}

TEST(RTMPServerComponentPublish, UrlChangeWaitsForTheNextConnectionWhichOffOrDisablingEnds) {
    ASSERT_TRUE(tstest::media().ok);
    auto& ingest = rtmptest::Ingest::shared();
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    std::string const streams[] = {rtmptest::stream_name("urlA"), rtmptest::stream_name("urlB"),
                                   rtmptest::stream_name("urlC")};
    for (auto const& s : streams) unlink(ingest.recording(s).c_str());
    RtmpOut out("dr_rtmp_output", true, ingest.url(streams[0]));
    out.enable(true);
    AudioFormat const pcm{};
    auto steps = [&](size_t first, size_t count) {
        for (size_t v = first; v < first + count; ++v) {
            out.h.deliver(rtmptest::video_message(v, 48000));
            out.h.deliver(rtmptest::audio_message(2 * v, pcm));
            out.h.deliver(rtmptest::audio_message(2 * v + 1, pcm));
        }
    };
    steps(0, 10);
    out.c.SetStr("dr_rtmp_output_url", ingest.url(streams[1]).c_str());
    steps(10, 5);  // still the first connection
    GraphMessage* off = ControlMessage();
    off->meta["dr_mode"] = "off";
    out.h.deliver(off);
    steps(25, 10);  // a new connection, to the new URL
    out.c.SetStr("dr_rtmp_output_url", ingest.url(streams[2]).c_str());
    out.enable(false);
    steps(35, 3);  // ends the second connection; nothing sent
    out.enable(true);
    steps(50, 5);
    out.shutdown();
    EXPECT_EQ(out.failures(), 0u);
    Sleep(100);  // nginx closes the recordings when the publishers have gone
    std::vector<std::string> paths;
    for (auto const& s : streams) paths.push_back(ingest.recording(s));
    auto const probes = rtmptest::probe_all(paths);
    size_t const frames[] = {15, 10, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rtmptest::probe_video_flags(probes[i]).size(), frames[i]) << streams[i] << probes[i];
        unlink(paths[i].c_str());
    }
}

// FFmpeg's own lines, down to its debug level, pass through the engine log:
// its RTMP client names the path, the application and the stream name, here
// a key followed by a slash. Grep every line.
TEST(RTMPServerComponentPublish, FFmpegDebugLinesKeepTheStreamKeySecret) {
    ASSERT_TRUE(tstest::media().ok);
    auto& ingest = rtmptest::Ingest::shared();
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    _FFMPEGInit();  // FFmpeg's lines go to the engine log
    quarlo_test::LogCapture capture(-1);
    std::string const url = ingest.url("SeCrEtKeY") + "/";
    {
        RtmpOut out("dr_rtmp_output", true, url);
        out.enable(true);
        out.send_pairs(3);
        out.shutdown();
    }
    quarlo_test::LogCapture::stop();
    EXPECT_TRUE(quarlo_test::LogCapture::logged("Proto = rtmp, path = ***")) << "no RTMP line from FFmpeg";
    for (auto const& line : quarlo_test::LogCapture::lines()) {
        EXPECT_EQ(line.find("SeCrEtKeY"), std::string::npos) << line;
    }
}
