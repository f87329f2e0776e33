// The live job through the C interface: the track calls, the start's keys in
// their order, and the frame calls' codes and ownership, on a live graph
// whose chain is one component that records what it receives.
#include <json/value.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "live_job_test_support.h"
#include "slicing/timedbreakinfo.h"

namespace {

using livejobtest::LiveJobFixture;
using livejobtest::LiveRecordingComponent;

TEST(QuarloLiveJob, CallsOnJobsThatAreNotLiveAnswer4WithTheirText) {
    LiveJobFixture f;
    uint8_t bytes[4] = {};
    EXPECT_EQ(4, QZSendFrame(f.job, 0, bytes, 4, true, 0));
    EXPECT_STREQ("Can only be used with live", QZGetErrorMessage(f.job));
    // A block refused with 4 stays the host's: freed here, once.
    auto* block = static_cast<uint8_t*>(QZMalloc(16));
    EXPECT_EQ(4, QZSendFrameWithDolbyMetadata(f.job, 0, block, 16, 0, nullptr, 0, nullptr, false, 0));
    QZFree(block);
    EXPECT_EQ(4, QZSendAVFrame(f.job, 0, nullptr, 0, 0));
    EXPECT_EQ(4, QZEndOfData(f.job));
    EXPECT_EQ(4, QZUpload(f.job));
    EXPECT_STREQ("No source path specified", QZGetErrorMessage(f.job));
    EXPECT_EQ(nullptr, f.job->graph.load());
    EXPECT_EQ(4, QZSendFrame(nullptr, 0, bytes, 4, true, 0));
    EXPECT_EQ(-1, QZSetVideoInfo(nullptr, 16, 16, 15, 1, 1));
}

TEST(QuarloLiveJob, TrackCallsMakeTheGraphAndRefuseA32ndAudioTrackAndASecondVideo) {
    {
        LiveJobFixture f;
        for (int i = 0; i < 31; ++i) ASSERT_EQ(0, QZSelectAudioTrack(f.job, i));
        EXPECT_EQ(-1, QZAddAudioTrackInfo(f.job, 48000, 2, 3));
        EXPECT_EQ(nullptr, f.job->graph.load()) << "a refused 32nd track makes no graph";
        EXPECT_FALSE(f.job->live);
    }
    LiveJobFixture f;
    int const video = QZSetVideoInfo(f.job, 64, 36, 15, 1, 1);
    EXPECT_GE(video, 0);
    EXPECT_TRUE(f.job->live);
    EXPECT_EQ(-1, QZSetVideoInfo(f.job, 64, 36, 15, 1, 1));
    EXPECT_TRUE(f.job->video_declared);
    int w = 0, h = 0, pf = 0, an = 0, ad = 0;
    EXPECT_EQ(video, QZGetVideoInfo(f.job, &w, &h, &pf, &an, &ad));
    EXPECT_EQ(64, w);
    EXPECT_EQ(15, pf);
    std::vector<int> indices = {video};
    for (int i = 0; i < 2; ++i) indices.push_back(QZAddAudioTrackInfo(f.job, 44100, 2, 3));
    for (int kind : {0, 2, 5}) indices.push_back(QZAddCaptionTrack(f.job, kind));
    EXPECT_EQ(2, f.job->tracks);
    EXPECT_EQ(44100, f.job->sample_rate);
    EXPECT_EQ(1, f.job->track_index[1]);
    std::vector<int> sorted = indices;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "media indices differ";
    EXPECT_EQ(sorted.end(), std::find(sorted.begin(), sorted.end(), -1));
    // The job holds its live graph; a job with a file graph refuses.
    f.job->live = false;
    EXPECT_EQ(-1, QZAddCaptionTrack(f.job, 0));
    EXPECT_STREQ("Graph already in use", f.job->handle->last_error.get());
    f.job->live = true;
    // A live job that was never started returns from its wait at once.
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// Declarations the chain cannot take (a 16-bit picture size, a pixel
// format it converts; a rate the loudness analysis measures, a channel
// count with a standard layout) are refused with -1 and a text naming the
// value, and declare nothing: they used to be wrapped into other values,
// to fail every frame later, or (2,000,000,000 Hz) to take gigabytes of
// memory in the analysis and never end the job.
TEST(QuarloLiveJob, TrackDeclarationsOutsideWhatTheRecordsCarryAreRefused) {
    LiveJobFixture f;
    struct VideoCase {
        int width, height, format;
    };
    // cuda names hardware surfaces; nv16 the scaler cannot read.
    for (VideoCase c : {VideoCase{70000, 36, 15}, VideoCase{0, 36, 15}, VideoCase{64, -2, 15},
                        VideoCase{64, 36, 9999}, VideoCase{64, 36, -1}, VideoCase{64, 36, AV_PIX_FMT_CUDA},
                        VideoCase{64, 36, AV_PIX_FMT_NV16}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.format));
        f.job->handle->last_error.clear();
        EXPECT_EQ(-1, QZSetVideoInfo(f.job, c.width, c.height, c.format, 1, 1));
        EXPECT_FALSE(f.job->video_declared);
        EXPECT_NE(nullptr, f.job->handle->last_error.get());
    }
    struct AudioCase {
        int rate, channels;
    };
    for (AudioCase c : {AudioCase{48000, 0}, AudioCase{48000, 256}, AudioCase{48000, 9}, AudioCase{48000, 64},
                        AudioCase{0, 2}, AudioCase{-48000, 2}, AudioCase{2000000000, 2}, AudioCase{96000, 2},
                        AudioCase{4000, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        f.job->handle->last_error.clear();
        EXPECT_EQ(-1, QZAddAudioTrackInfo(f.job, c.rate, c.channels, 3));
        EXPECT_EQ(0, f.job->tracks);
        EXPECT_EQ(48000, f.job->sample_rate);
        char const* text = f.job->handle->last_error.get();
        ASSERT_NE(nullptr, text);
        bool const rateRefused = c.rate != 48000;
        EXPECT_NE(std::string::npos, std::string(text).find(std::to_string(rateRefused ? c.rate : c.channels))) << text;
    }
    // 65535x65535 fits the records but no picture of it fits FFmpeg's image
    // functions or 256 MiB; the largest along either edge that do are
    // declared as given (an even width: UYVY holds pixel pairs).
    EXPECT_EQ(-1, QZSetVideoInfo(f.job, 65535, 65535, 15, 1, 1));
    EXPECT_EQ(-1, QZSetVideoInfo(f.job, 65534, 2049, 15, 1, 1)) << "one row more than 256 MiB";
    for (int const along : {0, 1}) {
        LiveJobFixture g;
        int const width = along == 0 ? 65534 : 2048;
        int const height = along == 0 ? 2048 : 65535;
        int const video = QZSetVideoInfo(g.job, width, height, 15, 1, 1);
        ASSERT_GE(video, 0) << QZGetErrorMessage(g.job);
        int w = 0, h = 0;
        EXPECT_EQ(video, QZGetVideoInfo(g.job, &w, &h, nullptr, nullptr, nullptr));
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
    }
    EXPECT_GE(QZAddAudioTrackInfo(f.job, 8000, 1, 2), 0);
    EXPECT_GE(QZAddAudioTrackInfo(f.job, 44100, 24, 3), 0);
}

TEST(QuarloLiveJob, StartSendsTheTrackKeysInOrderThenRunsTheGraph) {
    LiveJobFixture f;
    ASSERT_GE(QZSetVideoInfo(f.job, 64, 36, 15, 1, 1), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, QZSetLanguageCode(f.job, i == 0 ? "eng" : "spa"));
        ASSERT_EQ(0, QZSetTrackDescription(f.job, i == 0 ? "Main" : "Second"));
        ASSERT_EQ(0, QZSetDolbyOnTrack(f.job));
        ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    }
    ASSERT_EQ(0, QZSetJobStr(f.job, "authPort", "65010"));
    ASSERT_EQ(0, QZSetContainer(f.job, 2, "box"));
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    std::vector<std::string> const expected = {
        "minComputeCapability", "lowLatency", "permanent_meta", "cms_meta", "DropMalformedSlices", "cms_gain",
        "cms_container_type", "cms_container_id", "authenticated_api_port", "api_auth_token", "cms_job_type",
        "deinterlaceFieldOrder", "cms_track_lang", "cms_track_desc", "cms_track_ac3", "cms_track_ac3_2ch",
        "enableDolby", "cms_track0_lang", "cms_track0_desc", "cms_track0_gain", "cms_track0_ac3",
        "cms_track0_ac3_2ch", "enableDolby", "cms_primary_track", "status_capture_delay"};
    filejobtest::Recording const& rec = *f.graph()->component->recording;
    EXPECT_EQ(expected, rec.keys());
    std::vector<long long> dolby;
    for (auto const& s : rec.settings()) {
        if (s.first == "enableDolby") dolby.push_back(s.second.asInt64());
    }
    EXPECT_EQ((std::vector<long long>{0, 1}), dolby);
    EXPECT_EQ("spa", rec.last("cms_track0_lang").asString());
    EXPECT_EQ("live", rec.last("cms_job_type").asString());
    EXPECT_EQ(f.handle->api->AuthToken(), rec.last("api_auth_token").asString());
    EXPECT_EQ(0, f.job->state.load());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

TEST(QuarloLiveJob, OtherFieldsAndMiscParamsAndTheDolbyRule) {
    LiveJobFixture f;
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    ASSERT_EQ(0, QZSetSourceType(f.job, 3));
    f.job->misc_params["zz_text"] = "x";
    f.job->misc_params["dolby"] = true;
    f.job->misc_params["a_num"] = 5;
    f.job->misc_params["b_real"] = 2.5;
    f.job->api_port.set("65009");
    f.job->drm_mode = 2;
    f.job->start_in_blackout = true;
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    filejobtest::Recording const& rec = *f.graph()->component->recording;
    std::vector<std::string> const keys = rec.keys();
    auto pos = [&keys](char const* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_EQ(keys.end() - keys.begin(), pos("dolby")) << "the rule's member is no setting";
    EXPECT_EQ(1, f.job->track_dolby[0]);
    EXPECT_EQ(1, f.job->track_dolby[1]);
    EXPECT_EQ(keys.end() - keys.begin(), pos("api_auth_token")) << "a plain port carries no token";
    EXPECT_EQ("studio_drm_required", rec.last("cms_drm_mode").asString());
    EXPECT_EQ(1, rec.last("cms_audio_only").asInt());
    EXPECT_LT(pos("start_pause"), pos("a_num"));
    EXPECT_LT(pos("a_num"), pos("b_real"));
    EXPECT_LT(pos("b_real"), pos("zz_text"));
    EXPECT_LT(pos("zz_text"), pos("status_capture_delay"));
    EXPECT_DOUBLE_EQ(2.5, rec.last("b_real").asDouble());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// The failover transport has no service to hand out a profile: QZUpload
// hands the default one to the profile callback itself, on the host's
// thread, before it returns (as the header says).
std::thread::id g_live_profile_thread;
std::string g_live_profile;
void live_job_profile(void* user, char const* profile) {
    g_live_profile_thread = std::this_thread::get_id();
    g_live_profile = profile != nullptr ? profile : "";
    *static_cast<int*>(user) += 1;
}

TEST(QuarloLiveJob, FailoverModeSendsTheDefaultProfileAndItsControlMessage) {
    for (char const* mode : {"off", "rtmp"}) {
        SCOPED_TRACE(mode);
        LiveJobFixture f;
        int profiles = 0;
        ASSERT_EQ(0, QZSetProfileCallback(f.job, live_job_profile, &profiles));
        Json::Value params(Json::objectValue);
        params["mode"] = mode;
        params["url"] = "rtmp://127.0.0.1:1935/live/x";
        f.handle->api = QuarloAPI::create(std::make_shared<quarlo::DRModeApi>(params));
        ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
        ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
        LiveRecordingComponent* const component = f.graph()->component;
        filejobtest::Recording const& rec = *component->recording;
        std::vector<std::string> const keys = rec.keys();
        std::vector<std::string> const tail(keys.end() - 4, keys.end());
        bool const off = std::string(mode) == "off";
        std::vector<std::string> const expected =
            off ? std::vector<std::string>{"status_capture_delay", "profileStr", "dr_rtmp_output_enable", "dr_mode"}
                : std::vector<std::string>{"profileStr", "dr_rtmp_output_url", "dr_rtmp_output_enable", "dr_mode"};
        EXPECT_EQ(expected, tail);
        EXPECT_EQ(off ? 0 : 1, rec.last("dr_rtmp_output_enable").asInt());
        EXPECT_FALSE(rec.last("profileStr").asString().empty());
        EXPECT_EQ(1, profiles);
        EXPECT_EQ(std::this_thread::get_id(), g_live_profile_thread);
        EXPECT_EQ(rec.last("profileStr").asString(), g_live_profile);
        EXPECT_EQ(0, QZEndOfData(f.job));
        EXPECT_EQ(0, QZWaitForUpload(f.job));
        std::vector<std::string> const controls = component->controls();
        ASSERT_EQ(1u, controls.size());
        EXPECT_EQ(off ? "10" : "01", controls[0].substr(0, 2));
        EXPECT_NE(std::string::npos, controls[0].find(std::string("\"dr_mode\" : \"") + mode + "\""));
    }
}

TEST(QuarloLiveJob, FrameCallsQueueStampAndRefuseWith7And8) {
    LiveJobFixture f;
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    // Before the start: no chain to take the frame.
    auto* early = static_cast<uint8_t*>(QZMalloc(4096));
    EXPECT_EQ(7, QZSendFrame(f.job, audio, early, 4096, false, 0));
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    LiveRecordingComponent* const component = f.graph()->component;

    f.job->next_frame_meta["captured"] = 42;
    f.job->next_frame_meta["note"] = "first";
    std::vector<uint8_t> pcm(4096, 1);
    EXPECT_EQ(0, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 0));
    EXPECT_TRUE(f.job->next_frame_meta.isNull()) << "metadata goes with the accepted frame";
    auto* block = static_cast<uint8_t*>(QZMalloc(4096));
    std::memset(block, 2, 4096);
    EXPECT_EQ(0, QZSendFrame(f.job, audio, block, 4096, false, 1024));
    EXPECT_EQ(1024, f.job->last_pts);
    EXPECT_EQ(4, QZSendFrame(f.job, audio + 5, pcm.data(), 4096, true, 2048)) << "an undeclared track";
    EXPECT_STREQ("QZSendFrame: track 5 is not declared", QZGetErrorMessage(f.job));

    auto wait_for_metas = [component](size_t n) {
        long long const until = MonotonicTime() + 30000000;
        while (component->metas().size() < n && MonotonicTime() < until) Sleep(2);
        return component->metas().size() >= n;
    };
    size_t accepted = 2;
    ASSERT_TRUE(wait_for_metas(accepted));

    // A held component: the head queue fills and frames are refused with 8;
    // adopted blocks of refused frames are the engine's to free.
    component->close();
    int refused = 0;
    for (int i = 0; i < 2000 && refused == 0; ++i) {
        auto* b = static_cast<uint8_t*>(QZMalloc(4096));
        int const rc = QZSendFrame(f.job, audio, b, 4096, false, 2048 + 1024LL * i);
        ASSERT_TRUE(rc == 0 || rc == 8) << rc;
        if (rc == 8) ++refused;
        if (rc == 0) ++accepted;
    }
    EXPECT_EQ(1, refused);
    component->open();
    ASSERT_TRUE(wait_for_metas(accepted));

    // A failed graph: 7 from then on, the block freed by the engine, the
    // queued breaks left queued.
    f.job->queued_breaks.Append(new TimedBreakInfo(0, BT_POD_START, -1, Json::Value()));
    component->fail_ = true;
    EXPECT_EQ(0, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 2900000));
    long long const until = MonotonicTime() + 30000000;
    while (!f.graph()->has_errors() && MonotonicTime() < until) Sleep(5);
    auto* late = static_cast<uint8_t*>(QZMalloc(4096));
    EXPECT_EQ(7, QZSendFrame(f.job, audio, late, 4096, false, 3000000));
    EXPECT_FALSE(f.job->queued_breaks.empty());
    EXPECT_EQ(7, QZWaitForUpload(f.job));

    std::vector<Json::Value> const metas = component->metas();
    ASSERT_GE(metas.size(), 2u);
    EXPECT_EQ(42, metas[0]["captured"].asInt64()) << "the host's own value stays";
    EXPECT_EQ("first", metas[0]["note"].asString());
    EXPECT_GT(metas[1]["captured"].asInt64(), 1600000000000LL) << "milliseconds of the wall clock";
}

// Random tracks, lengths, copy flags and times end each call at once with
// 0, 4, 7 or 8, and every block is freed once (AddressSanitizer): by the
// engine, or by the host after 4.
TEST(QuarloLiveJob, RandomFrameCallsEndWithACodeAndLoseNoBlock) {
    LiveJobFixture f;
    int const video = QZSetVideoInfo(f.job, 32, 18, 15, 1, 1);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    quarlo_test::LogCapture quiet(3);
    std::mt19937 random(84);
    std::vector<uint8_t> bytes(32 * 18 * 2 + 64);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (int i = 0; i < 400; ++i) {
        int const track = static_cast<int>(random() % 8) - 2;
        int const length = static_cast<int>(random() % (bytes.size() + 8)) - 4;
        bool const copy = random() % 2 == 0;
        int64_t const pts = static_cast<int64_t>(random() % 4000000) - 1000;
        uint8_t* data = bytes.data();
        if (!copy) {
            data = length > 0 ? static_cast<uint8_t*>(QZMalloc(static_cast<size_t>(length))) : nullptr;
            if (data != nullptr) std::memcpy(data, bytes.data(), static_cast<size_t>(length));
        }
        int const rc = QZSendFrameWithOpts(f.job, track, data, length, static_cast<uint8_t>(random()), copy, pts, pts);
        EXPECT_TRUE(rc == 0 || rc == 4 || rc == 7 || rc == 8) << rc;
        if (rc == 4 && !copy) QZFree(data);
    }
    EXPECT_EQ(0, QZEndOfData(f.job));
    QZWaitForUpload(f.job);
}

// Drops that no later frame call reported are reported when the input
// ends, so the log accounts for every dropped frame.
TEST(QuarloLiveJob, EndOfDataReportsTheLastDrops) {
    LiveJobFixture f;
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    quarlo_test::LogCapture log(2);
    f.graph()->SetInt("backlog", 1);
    std::vector<uint8_t> pcm(4096, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(8, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 1024LL * i));
    f.graph()->SetInt("backlog", 0);
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
    EXPECT_TRUE(log.logged("Dropped 3 frames, input queues: ")) << "the drops are in the log";
}

// Frames after the end of the input are never read by the graph: they are
// refused with 7 (an adopted block freed by the engine), not reported as
// queued, before and after the graph has ended.
TEST(QuarloLiveJob, FramesAfterTheEndOfDataAreRefused) {
    LiveJobFixture f;
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    std::vector<uint8_t> pcm(4096, 1);
    ASSERT_EQ(0, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 0));
    ASSERT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(7, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 1024));
    ASSERT_EQ(0, QZWaitForUpload(f.job));
    auto* block = static_cast<uint8_t*>(QZMalloc(4096));
    EXPECT_EQ(7, QZSendFrame(f.job, audio, block, 4096, false, 2048));
    EXPECT_EQ(0, QZEndOfData(f.job)) << "a second end changes nothing";
    EXPECT_EQ(1u, f.graph()->component->metas().size());
}

// Ending the input of a graph that has already ended (a second end, with
// messages that reached the head queue as the graph ended filling it)
// answers at once: no component is left to make room in that queue.
TEST(QuarloLiveJob, EndOfDataAfterTheGraphEndedDoesNotWaitForRoom) {
    LiveJobFixture f;
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    ASSERT_EQ(0, QZEndOfData(f.job));
    ASSERT_EQ(0, QZWaitForUpload(f.job));
    Queue* const head = f.graph()->head()->inQ;
    for (;;) {
        auto* m = new GraphMessage();
        if (head->Put(m, -1)) continue;
        m->Decref();
        break;
    }

    auto ended = std::async(std::launch::async, [&] { return QZEndOfData(f.job); });
    bool const answered = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
        // Make the room the call waits for, so that the test can end.
        while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (auto* m = static_cast<GraphMessage*>(head->Get(-1))) m->Decref();
        }
    }
    EXPECT_TRUE(answered) << "QZEndOfData waited for room in the queue of a graph that had ended";
    EXPECT_EQ(0, ended.get());
}

}  // namespace
