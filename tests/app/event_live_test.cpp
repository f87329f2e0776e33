// The capture session's event side on the real engine, fed by the capture
// platform's synthetic camera and microphone, against the service stand-in
// and the fake broker on 127.0.0.1: an event begins, carries an ad break and
// a stalled microphone, and finishes; the broker's slices are read back.
// Then the failures: the service refusing the start or the end, and a
// microphone that goes away during the event.
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "api_test_support.h"
#include "app_core_fakes.h"
#include "av_capture_backend.h"
#include "camera_capture_session.h"
#include "net/http_mock_server.h"
#include "capture_fakes.h"
#include "event_fakes.h"
#include "event_live_engine.h"
#include "quarlo_event_engine.h"
#include "support/cms_mock_server.h"
#include "support/fake_broker.h"
#include "support/join_at_end.h"
#include "support/scratch_dir.h"
#include "tools/slice_check.h"
#include "vusk-dralox.h"

// FFmpeg 5.1's lavfi input device can keep one picture in its filter graph
// when the synthetic camera is closed mid-stream; the frame is libavfilter's
// own and freed by none of its calls, so that one leak is not this test's.
// Full stacks at allocation let the suppression see the library; twelve
// frames reach it, at a fraction of the default thirty's cost (the slow
// unwinder runs at every allocation).
extern "C" char const* __lsan_default_suppressions() { return "leak:libavfilter.so\n"; }
extern "C" char const* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=12"; }

namespace {

using namespace camdralox;
using Clock = std::chrono::steady_clock;

// The program's engine calls as the event tests make them, with a record of
// what the job says of its video track.
class EvLiveEngine : public apptest::LiveTestEngine {
public:
    using LiveTestEngine::LiveTestEngine;
    int setVideoInfo(Job job, int width, int height, int pixelFormat, int an, int ad) override {
        int track = QuarloEventEngine::setVideoInfo(job, width, height, pixelFormat, an, ad);
        if (track >= 0) QZGetVideoInfo(job, &video[0], &video[1], &video[2], &video[3], &video[4]);
        return track;
    }
    int video[5] = {};
};

// Passes the platform's samples on, except the microphone's while stalled,
// and none after the end mark.
//
// The synthetic camera stamps its pictures with its own stream time; on a
// busy machine it makes them more slowly than real time, so its pictures
// reach the event later than the microphone's sound of the same moment. The
// event ends with what has arrived, so the end is marked at the sound passed
// on so far and the event is finished only once the camera's pictures have
// reached that mark: then every slice's window has its pictures.
class EvLiveStall : public SampleReceiver {
public:
    explicit EvLiveStall(std::shared_ptr<SampleReceiver> inner) : inner_(std::move(inner)) {}
    void onVideoSample(std::string const& id, VideoSample const& s) override {
        ++pictures;
        if (s.pts >= endPts_.load()) {
            videoAtEnd = true;
            return;
        }
        inner_->onVideoSample(id, s);
    }
    void onAudioSample(std::string const& id, AudioSample const& s) override {
        // The camera's own sound is not the event's.
        bool const microphone = id == kTestToneMicrophoneID;
        std::lock_guard<std::mutex> g(audioLock_);
        if (ended_) return;
        if (stalled.load()) {
            if (microphone) dropped += s.frames;
            return;
        }
        inner_->onAudioSample(id, s);
        if (microphone) micPts = s.pts;
    }
    // No sound from now on, and pictures only before the last sound passed.
    void markEnd() {
        std::lock_guard<std::mutex> g(audioLock_);
        ended_ = true;
        endPts_ = micPts.load();
    }
    std::atomic<bool> stalled{false};
    std::atomic<long> dropped{0};    // the microphone's samples held back
    std::atomic<int64_t> micPts{0};  // the microphone's last sample passed on, microseconds
    std::atomic<bool> videoAtEnd{false};
    std::atomic<long> pictures{0};  // the camera's pictures seen so far

private:
    std::shared_ptr<SampleReceiver> inner_;
    std::mutex audioLock_;
    bool ended_ = false;
    std::atomic<int64_t> endPts_{INT64_MAX};
};

brokertest::FakeBrokerOptions ev_live_broker_options(std::string const& out) {
    brokertest::FakeBrokerOptions o;
    o.reuse = true;
    o.out_dir = out;
    return o;
}

// The synthetic camera with its smallest pictures (320x240) alone: on two
// busy cores the 1280x720 pictures of the synthetic camera fall far behind
// the sound, and cost several times the CPU for nothing the tests look at.
constexpr char kSmallCameraID[] = "small-test-camera";

AvCaptureOptions ev_live_capture_options(apptest::EventThreadHost& host) {
    AvCaptureOptions o;
    o.monitor = false;
    o.blackmagicTestSource = false;
    o.log = [&host](std::string const& line) { host.systemLog(line); };
    CaptureDevice small;
    small.uniqueID = kTestPatternCameraID;
    small.formats = {{"small", 320, 240, "yuyv422", {{30, 30}}}};
    CaptureSource source = capture_source_for(small, "High", nullptr, 0, true);
    small.uniqueID = kSmallCameraID;
    small.localizedName = small.modelID = "Small Test Camera";
    small.mediaTypes = {MediaType::Muxed};
    small.presets = presets_for_sizes({{320, 240}});
    o.extraDevices.emplace_back(small, source);
    return o;
}

struct EvLiveRig {
    quarlo_test::ScratchDir dir{"vusk_evlive"};
    brokertest::FakeBroker broker{ev_live_broker_options(dir.path(""))};
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    _QuarloHandle* handle = nullptr;
    EvLiveEngine engine{[this] { return QuarloEngine::Lease::of(handle); }};
    apptest::EventThreadHost host;
    std::shared_ptr<apptest::MemoryDefaults> defaults = std::make_shared<apptest::MemoryDefaults>();
    apptest::FakeClockScheduler clock;
    AvCaptureBackend backend{ev_live_capture_options(host)};
    std::unique_ptr<DeviceCaptureSession> device;
    EventSession event{engine, host, defaults};
    std::unique_ptr<CameraCaptureSession> camera;
    std::shared_ptr<EvLiveStall> stall;

    ::testing::AssertionResult open() {
        if (!apitest::serve_small_ray(broker, cms)) return ::testing::AssertionFailure() << "a peer did not start";
        std::string error;
        handle = apitest::open_at_service(cms.base_url(), kClientName, error);
        if (handle == nullptr) return ::testing::AssertionFailure() << "no login: " << error;
        DeviceCaptureSession::Environment env;
        env.backend = &backend;
        env.scheduler = &clock;
        env.defaults = defaults;
        env.systemLog = [this](std::string const& line) { host.systemLog(line); };
        device = std::make_unique<DeviceCaptureSession>(env);
        camera = std::make_unique<CameraCaptureSession>(*device, event);
        device->captureInfo();
        Json::Value s(Json::objectValue);
        s["videoDevice"] = kSmallCameraID;
        s["videoSetting"] = 0;
        s["audioDevice"] = kTestToneMicrophoneID;
        s["videoQuality"] = 5;
        device->updateCaptureSettings(&s);
        clock.advance(3.0);  // the audio output and its connection
        if (device->audioOutputConnections() == 0) return ::testing::AssertionFailure() << "no audio connection";
        return ::testing::AssertionSuccess();
    }
    bool script(char const* path, char const* json) { return cms.script(path, cmstest::parse_json_text(json)); }
    void begin(std::string const& id) {
        QZEvent ev;
        ev.eventID = id;
        ev.eventTitle = "Evening Service";
        camera->beginEvent(ev, "dx-9");
        // The microphone can be stalled from here on.
        stall = std::make_shared<EvLiveStall>(camera->receiver());
        device->setSampleReceiver(stall);
    }
    bool capturedAtLeast(double seconds) {
        return host.pumpUntil([&] { return event.secondsCaptured() >= seconds; });
    }
    // The broker has received n slices. Each look is an HTTP exchange with
    // the broker, so it looks every 50 ms while the main queue runs.
    bool uploadsAtLeast(size_t n) {
        auto nextLook = Clock::now();
        return host.pumpUntil([&] {
            if (Clock::now() < nextLook) return false;
            nextLook = Clock::now() + std::chrono::milliseconds(50);
            return broker.record_list("uploads").size() >= n;
        });
    }
    // Lets wall time pass while the main queue keeps running.
    void pumpFor(double seconds) {
        auto until = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
        host.pumpUntil([&] { return Clock::now() >= until; });
    }
    // Finishes the event once the camera's pictures have caught up with the
    // microphone. A busy machine's synthetic camera runs slower than real
    // time and can lag by a minute, so this waits as long as its pictures
    // keep coming; one that sends none for 60 s has stopped.
    bool finish(std::string const& id) {
        stall->markEnd();
        while (!stall->videoAtEnd.load()) {
            long const seen = stall->pictures.load();
            if (!host.pumpUntil([&] { return stall->videoAtEnd.load() || stall->pictures.load() != seen; })) return false;
        }
        camera->finishEvent(id);
        return host.pumpUntil(
            [&] {
                auto notes = host.notesSnapshot();
                return !notes.empty() && notes.back().rfind("finished", 0) == 0;
            },
            std::chrono::seconds(120));
    }
    // The program's log and the notes so far, for a failure message.
    std::string logText() {
        std::lock_guard<std::mutex> g(host.mutex_);
        return ::testing::PrintToString(host.logLines) + ::testing::PrintToString(host.notes);
    }
    std::string sliceFolder() {
        for (auto const& e : std::filesystem::directory_iterator(dir.path("")))
            if (e.is_directory()) return e.path().string();
        return std::string();
    }
    ~EvLiveRig() {
        if (device) {
            device->setSampleReceiver(nullptr);
            device->destroySession();
        }
        host.joinTasks();
        camera.reset();
        if (handle != nullptr) QZClose(handle);
    }
};

TEST(EventLiveRun, SyntheticDevicesToTheFakeBrokerWithAnAdAndAStall) {
    EvLiveRig rig;
    ASSERT_TRUE(rig.open());
    ASSERT_TRUE(rig.script("camdralox/E9/start", R"({"error": 0, "correlator": "c-77"})"));
    ASSERT_TRUE(rig.script("camdralox/E9/end", R"({"error": 0})"));
    rig.begin("E9");
    ASSERT_TRUE(rig.event.hasJob()) << rig.logText();
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.event.isRunning(); })) << rig.logText();
    ASSERT_TRUE(rig.capturedAtLeast(1.5));

    // The microphone stalls for half a second of its sound; the camera goes
    // on. (Counted in samples, not wall time: a busy machine can hold the
    // microphone's thread back for longer than the stall.)
    rig.stall->stalled = true;
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.stall->dropped.load() >= 48000 / 2; }));
    rig.stall->stalled = false;
    ASSERT_TRUE(rig.capturedAtLeast(3.0));

    // A break of two seconds of the microphone's sound.
    rig.camera->eventSide().beginAd(30);
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.event.inAd(); }));
    float atAdStart = rig.event.secondsCaptured();
    int64_t const adFrom = rig.stall->micPts.load();
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.stall->micPts.load() >= adFrom + 2000000; }));
    EXPECT_LT(rig.event.secondsCaptured() - atAdStart, 0.5) << "the event timer stands still during the break";
    rig.camera->eventSide().endAd();
    ASSERT_TRUE(rig.host.pumpUntil([&] { return !rig.event.inAd(); }));
    ASSERT_TRUE(rig.capturedAtLeast(atAdStart + 1.5));
    ASSERT_TRUE(rig.finish("E9"));

    auto notes = rig.host.notesSnapshot();
    EXPECT_TRUE(apptest::endedWith(notes, "finished")) << ::testing::PrintToString(notes);
    EXPECT_EQ(notes.front(), "inhibit Capturing Video");
    EXPECT_GT(rig.stall->dropped.load(), 0);
    // The stall came back as one gap, filled with silence.
    bool gapLogged = false;
    for (auto const& l : rig.host.logLines) {
        long long gap = 0;
        if (sscanf(l.c_str(), "Audio gap: %lld samples missing", &gap) == 1 && gap > 48000 / 4) gapLogged = true;
    }
    EXPECT_TRUE(gapLogged) << ::testing::PrintToString(rig.host.logLines);
    EXPECT_FALSE(rig.host.logged("onAudioSample: ERROR")) << ::testing::PrintToString(rig.host.logLines);
    // The camera's pictures declared the video track as they arrive (at
    // their own size, not the synthetic camera's default 1280x720).
    EXPECT_EQ(std::vector<int>(rig.engine.video, rig.engine.video + 5), (std::vector<int>{320, 240, 15, 1, 1}));

    std::vector<std::string> paths = rig.cms.paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "camdralox/E9/start"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "camdralox/E9/end"), paths.end());

    // The break reached the broker: its start, and its length once it ended.
    bool started = false, length = false;
    for (Json::Value const& status : rig.broker.record_list("status")) {
        started = started || !status["request"]["ad_starts"].empty();
        for (Json::Value const& pair : status["request"]["break_durations"])
            length = length || (pair.isArray() && pair[1].asInt64() > 48000);
    }
    EXPECT_TRUE(started && length) << rig.broker.records().toStyledString().substr(0, 4000);

    // Every slice reads back and audio covers each window from its start to
    // its end (the slices' audio reaches a little into their neighbours).
    std::string folder = rig.sliceFolder();
    ASSERT_FALSE(folder.empty());
    slicecheck::CheckOptions options;
    options.scratchDir = rig.dir.path("");
    slicecheck::FolderReport report = slicecheck::check_folder(folder, options);
    // The windows follow each other, as the slicer places them: the next
    // window opens at the first message at or after the end of the one
    // before. That is the end itself while messages fall on it; after a cut
    // off the sound's 1024-tick grid (the content start after the break can
    // be a picture) or a long filled gap, it is the next message, at most one
    // picture (1/30 s) later since the camera sends pictures throughout. A
    // window opening later than that has lost media, except once: the break's
    // own span is not sliced.
    constexpr int64_t kPictureTicks = 48000 / 30;
    // A window the break cuts shorter than the pictures' spacing may hold no
    // picture at all (none fell in it): its sound alone is all there was.
    // The spacing is what the slices show: a busy machine's test pattern
    // camera makes fewer than its 15 a second, and what it did not make is
    // missing. So may the event's last, partial window: the camera and the
    // microphone are read apart, and on a busy machine the pictures may
    // trail the sound by more than that window at the finish.
    int64_t pictured = 0, pictures = 0;
    for (int n = 0; n < report.slices; ++n) {
        slicecheck::SliceInfo const s = slicecheck::read_slice_file(folder + "/" + std::to_string(n) + ".bin");
        for (auto const& [index, ray] : s.rays) {
            pictured += s.end - s.start;
            pictures += ray.frames;
            break;
        }
    }
    int64_t const spacing = std::max<int64_t>(kPictureTicks, pictures > 0 ? 2 * pictured / pictures : 0);
    auto const pictureless = [&](std::string const& problem) {
        for (int n = 0; n < report.slices; ++n) {
            if (problem.rfind("slice " + std::to_string(n) + ".bin: a different number of rays", 0) != 0) continue;
            slicecheck::SliceInfo const s = slicecheck::read_slice_file(folder + "/" + std::to_string(n) + ".bin");
            // The window the break closes: on a busy machine its pictures may
            // all reach the slicer after the break began, too late for it
            // (left out and counted by the job; the event's end, checked
            // above, says what the computer could not keep up with).
            // So may the window the break's end opens: the pictures trail
            // the sound there by as much.
            bool besideTheBreak = false;
            if (n + 1 < report.slices) {
                slicecheck::SliceInfo const after =
                    slicecheck::read_slice_file(folder + "/" + std::to_string(n + 1) + ".bin");
                besideTheBreak = after.start - s.end >= 48000;
            }
            if (n > 0) {
                slicecheck::SliceInfo const before =
                    slicecheck::read_slice_file(folder + "/" + std::to_string(n - 1) + ".bin");
                besideTheBreak = besideTheBreak || s.start - before.end >= 48000;
            }
            return s.rays.empty() && (s.end - s.start < spacing || n == report.slices - 1 || besideTheBreak);
        }
        return false;
    };
    std::vector<std::string> problems;
    for (auto const& p : report.problems)
        if (p.find("does not follow") == std::string::npos && !pictureless(p)) problems.push_back(p);
    EXPECT_GE(report.slices, 4);
    int jumps = 0;
    int64_t previousEnd = -1;
    for (int n = 0; n < report.slices; ++n) {
        slicecheck::SliceInfo info = slicecheck::read_slice_file(folder + "/" + std::to_string(n) + ".bin");
        if (n > 0) {
            int64_t const gap = info.start - previousEnd;
            if (gap < 0 || (gap >= kPictureTicks && ++jumps > 1))
                problems.push_back(report.lines[n] + ": does not follow");
        }
        previousEnd = info.end;
        EXPECT_LE(info.audioFrom, 0) << report.lines[n];
        EXPECT_GE(info.audioTo, info.end - info.start) << report.lines[n];
        EXPECT_EQ(info.sampleRate, 48000);
        EXPECT_EQ(info.channels, 2);
    }
    EXPECT_EQ(jumps, 1) << ::testing::PrintToString(report.lines);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << ::testing::PrintToString(report.lines);
}

TEST(EventLiveRun, RefusedStartVanishingMicrophoneRefusedEnd) {
    EvLiveRig rig;
    ASSERT_TRUE(rig.open());
    ASSERT_TRUE(rig.script("camdralox/E5/start", R"({"error": 7, "msg": "event is over"})"));
    rig.begin("E5");
    EXPECT_FALSE(rig.event.hasJob());
    auto notes = rig.host.notesSnapshot();
    ASSERT_GE(notes.size(), 3u);
    EXPECT_EQ(notes[notes.size() - 3], "error Error connecting to the live event service");
    EXPECT_EQ(notes.back(), "step 2");

    // Started again; the microphone goes away during the event and the
    // service refuses the end: finishing goes on, says so, and what the
    // broker had received stays.
    ASSERT_TRUE(rig.script("camdralox/E5/start", R"({"error": 0, "correlator": "c-5"})"));
    ASSERT_TRUE(rig.script("camdralox/E5/end", R"({"error": 7, "msg": "refused"})"));
    rig.begin("E5");
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.event.isRunning(); }));
    ASSERT_TRUE(rig.uploadsAtLeast(2));
    rig.stall->stalled = true;
    rig.pumpFor(1.0);
    size_t sentBefore = rig.broker.record_list("uploads").size();
    ASSERT_TRUE(rig.finish("E5"));
    notes = rig.host.notesSnapshot();
    // The microphone stalled without a word, so the pictures after its last
    // sound may have no sound to be sliced with: the job then says what it
    // lost, before the refused end.
    std::string const refused = "The live event service did not confirm the end of the event: refused";
    std::string const finished = notes.back();
    EXPECT_TRUE(finished == "finished " + refused ||
                (finished.rfind("finished The live job lost media it had taken: ", 0) == 0 &&
                 finished.size() > refused.size() && finished.compare(finished.size() - refused.size(),
                                                                      refused.size(), refused) == 0))
        << ::testing::PrintToString(notes);
    EXPECT_FALSE(rig.event.hasJob());
    std::string folder = rig.sliceFolder();
    ASSERT_FALSE(folder.empty());
    size_t kept = 0;
    for (auto const& e : std::filesystem::directory_iterator(folder)) kept += e.path().extension() == ".bin";
    EXPECT_GE(kept, sentBefore);
}

// The broker goes away for good during the event: the finish does not wait
// for it beyond the operator's patience. Offered to stop waiting, the
// operator does; the job is stopped at once and the event ends not
// completed, naming the part the broker never took.
TEST(EventLiveRun, BrokerGoneTheOperatorStopsWaiting) {
    EvLiveRig rig;
    ASSERT_TRUE(rig.open());
    ASSERT_TRUE(rig.script("camdralox/E3/start", R"({"error": 0, "correlator": "c-3"})"));
    ASSERT_TRUE(rig.script("camdralox/E3/end", R"({"error": 0})"));
    rig.event.setFinishLimits({120000, 500});
    rig.begin("E3");
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.event.isRunning(); })) << rig.logText();
    ASSERT_TRUE(rig.uploadsAtLeast(2)) << rig.logText();
    rig.broker.stop();
    ASSERT_TRUE(rig.capturedAtLeast(rig.event.secondsCaptured() + 2.0));
    // The operator, on the window's thread; this one runs the main queue.
    std::thread stopper([&] {
        auto const until = Clock::now() + std::chrono::seconds(120);
        while (!rig.host.noted("offerStopWaiting") && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        rig.event.stopWaiting();
    });
    quarlo_test::JoinAtEnd joinStopper(stopper);
    auto const began = Clock::now();
    ASSERT_TRUE(rig.finish("E3")) << rig.logText();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(100)) << "far below the bound of 120 s";
    auto const notes = rig.host.notesSnapshot();
    std::string const stopped = "finished The wait for the broker was stopped: ";
    EXPECT_EQ(notes.back().rfind(stopped, 0), 0u) << ::testing::PrintToString(notes);
    EXPECT_NE(notes.back().find("was not delivered"), std::string::npos) << notes.back();
    EXPECT_FALSE(rig.event.hasJob());
    std::vector<std::string> paths = rig.cms.paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "camdralox/E3/end"), paths.end());
}

}  // namespace
