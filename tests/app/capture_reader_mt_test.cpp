// The capture platform on libavdevice: the synthetic devices through the
// capture session, pictures proven against ffmpeg's own conversion, levels
// of known sines, pacing, sample delivery, and devices that vanish, refuse
// or deliver odd formats.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "av_capture_backend.h"
#include "capture_fakes.h"
#include "capture_reader.h"
#include "device_capture_session.h"
#include "device_watcher.h"
#include "log_lines.h"
#include "pulse_server.h"
#include "app_core_fakes.h"
#include "support/scratch_dir.h"

// FFmpeg 5.1's lavfi device leaves the frame it last peeked at in its
// buffer sink when the source is closed while running; nothing of ours.
// Debian's FFmpeg has no frame pointers, so the leak's stack is unwound the
// slow way to reach the library that made it.
extern "C" char** environ;
// The sanitizer runtimes look these two hooks up by their exact C names, so both keep C linkage
// and stay outside the anonymous namespace below.
extern "C" char const* __lsan_default_suppressions() { return "leak:libavfilter.so\n"; }
extern "C" char const* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace camdralox;
using Clock = std::chrono::steady_clock;

// FFmpeg's own messages off for the binary (they would bury the test's).
struct CapreadQuietFfmpeg {
    // The old level is read in the member initialiser, before the body replaces it, so the
    // destructor can put it back. The level belongs to the whole process, not to one reader.
    CapreadQuietFfmpeg() : level(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~CapreadQuietFfmpeg() { av_log_set_level(level); }
    int level;
};

// What a reader or the session's receiver got, waited on with a deadline.
struct CapreadCollector : SampleReceiver {
    // Guards the fields below. The callbacks fill them from threads other than the test's, so a
    // test takes this lock, or stops the reader first, before it looks at them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<VideoSample> video;  // data not kept
    // The one picture whose bytes are kept, copied out during the callback that delivered it.
    std::vector<uint8_t> firstPicture;
    std::vector<AudioSample> audio;
    std::set<std::string> videoFrom, audioFrom;
    // One entry per picture, pushed together with video, so the same index in both vectors means
    // the same picture.
    std::vector<Clock::time_point> arrivals;

    void onVideoSample(std::string const& id, VideoSample const& s) override {
        std::lock_guard<std::mutex> g(m);
        // UYVY takes two bytes a pixel and the rows are taken as unpadded: 320x240 gives 320 * 2 *
        // 240 = 153600 bytes. The cast comes first so that the product is worked out in size_t.
        if (video.empty()) firstPicture.assign(s.data, s.data + static_cast<size_t>(s.width) * 2 * s.height);
        VideoSample copy = s;
        // The pointer is cleared because only the sample's description is kept; a test that needs
        // bytes uses firstPicture.
        copy.data = nullptr;
        video.push_back(copy);
        arrivals.push_back(Clock::now());
        videoFrom.insert(id);
        cv.notify_all();
    }
    void onAudioSample(std::string const& id, AudioSample const& s) override {
        std::lock_guard<std::mutex> g(m);
        AudioSample copy = s;
        copy.data = nullptr;
        audio.push_back(copy);
        audioFrom.insert(id);
        cv.notify_all();
    }
    // What a stop report said: which device, and whether its pictures, its sound or both ended.
    // The report's last text argument is not kept.
    struct Stop {
        std::string id, name;
        bool video, audio;
    };
    std::vector<Stop> stops;
    void onDeviceStopped(std::string const& id, std::string const& name, bool v, bool a, std::string const&) override {
        std::lock_guard<std::mutex> g(m);
        stops.push_back({id, name, v, a});
        cv.notify_all();
    }
    // The condition runs with the mutex held: it may read the fields freely but must not lock the
    // mutex again, which would deadlock. The result is the condition's value at the end, so false
    // means that the deadline passed with it still unmet.
    bool waitFor(std::function<bool()> const& done, int seconds = 30) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), done);
    }
    // Feeds a bare reader's samples through the same two methods the session calls, under the
    // fixed id "reader". The lambdas hold a plain pointer to this collector, so it must stay alive
    // for as long as the reader may call them.
    CaptureReader::Sinks sinks() {
        CaptureReader::Sinks s;
        s.video = [this](VideoSample const& v) { onVideoSample("reader", v); };
        s.audio = [this](AudioSample const& a) { onAudioSample("reader", a); };
        return s;
    }
};

// The session on the real platform, with the delayed calls on a fake clock.
struct CapreadRig {
    // The order of the members matters, as they are destroyed from the last to the first: the log
    // and the clock stand before the backend and the session, which are handed references to them.
    CapreadQuietFfmpeg quiet;
    apptest::LogLines log;
    apptest::FakeClockScheduler clock;
        std::unique_ptr<AvCaptureBackend> backend;
    std::unique_ptr<DeviceCaptureSession> session;
    std::shared_ptr<CapreadCollector> got = std::make_shared<CapreadCollector>();

    explicit CapreadRig(AvCaptureOptions options = {}) {
        // The options were taken by value, so the caller's sink is replaced in this copy only and
        // the backend's lines land in the rig's log along with the session's.
        options.log = log.sink();
        backend = std::make_unique<AvCaptureBackend>(options);
        DeviceCaptureSession::Environment env;
        env.backend = backend.get();
        env.scheduler = &clock;
        env.defaults = std::make_shared<apptest::MemoryDefaults>();
        env.systemLog = log.sink();
        session = std::make_unique<DeviceCaptureSession>(env);
        // The receiver is in place before a test can choose a device, so the first picture of a
        // device cannot be missed.
        session->setSampleReceiver(got);
    }
    // The session works through a plain pointer to the backend, so it has to go first.
    ~CapreadRig() {
        session.reset();
        backend.reset();
    }
    // Chooses devices the way the settings do. A null name becomes a JSON null, meaning no device
    // of that kind, and setting is the index into the settings list that captureInfo gives for the
    // video device.
    void apply(char const* video, int setting, char const* audio) {
        Json::Value s(Json::objectValue);
        s["videoDevice"] = video ? Json::Value(video) : Json::Value();
        s["videoSetting"] = setting;
        s["audioDevice"] = audio ? Json::Value(audio) : Json::Value();
        s["videoQuality"] = 5;
        session->updateCaptureSettings(&s);
    }
};

// Sorts the listed devices by id. The machine may have real devices too, so an id that is not
// synthetic is only checked for the prefix of a known kind, and the synthetic ones are ticked off
// in three flags.
TEST(AvCaptureBackend, NoHardwareListsTheSyntheticDevicesAndBlackmagicOnRequest) {
    AvCaptureOptions o;
    o.blackmagicTestSource = true;
    CapreadRig r(o);
    Json::Value info = r.session->captureInfo();
    // The second listing is there for the log check at the end: looking for the sound server twice
    // must still give one line.
    r.session->captureInfo();
    bool camera = false, blackmagic = false, tone = false;
    for (auto const& v : info["videoDevices"]) {
        std::string id = v["id"].asString();
        if (id == kTestPatternCameraID) {
            camera = true;
            EXPECT_EQ(v["name"].asString(), "Test Pattern Camera");
            EXPECT_TRUE(v["hasAudio"].asBool());
            EXPECT_EQ(v["settings"].size(), 0u);
        } else if (id == kBlackmagicTestSourceID) {
            blackmagic = true;
            EXPECT_EQ(v["name"].asString(), "Blackmagic Test Source");
            EXPECT_FALSE(v["hasAudio"].asBool());
            // An assertion that ends the test, because the checks after it index into this list.
            ASSERT_EQ(v["settings"].size(), 7u);
            EXPECT_EQ(v["settings"][0].asString(), "1920x1080 25fps");
            EXPECT_EQ(v["settings"][1].asString(), "1920x1080 29.97fps");
            EXPECT_EQ(v["settings"][2].asString(), "1920x1080 23.98fps");
            EXPECT_EQ(v["settings"][5].asString(), "1280x720 60fps");
        } else {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means that the id begins with the prefix.
            EXPECT_EQ(id.rfind("v4l2:", 0), 0u) << id;
        }
    }
    for (auto const& a : info["audioDevices"]) {
        std::string id = a["id"].asString();
        if (id == kTestToneMicrophoneID) {
            tone = true;
            EXPECT_EQ(a["name"].asString(), "Test Tone Microphone");
        } else {
            EXPECT_TRUE(id.rfind("pulse:", 0) == 0 || id.rfind("alsa:", 0) == 0) << id;
        }
    }
    EXPECT_TRUE(camera && blackmagic && tone);
    // Without the setting the Blackmagic source is not listed.
    AvCaptureOptions plain;
    plain.blackmagicTestSource = false;
    CapreadRig p(plain);
    for (auto const& v : p.session->captureInfo()["videoDevices"]) EXPECT_NE(v["id"].asString(), kBlackmagicTestSourceID);
    // No PulseAudio server: one line for the run, nothing fails.
    if (!pulse_server_present()) {
        EXPECT_EQ(r.log.count("No PulseAudio server"), 1);
    }
}

TEST(AvCaptureBackend, AlsaOffersHardwareCaptureDevicesOnly) {
    // Name and description pairs as ALSA gives them: plugins, the default device, several views of
    // one sound card, a second card seen only as "hw:", and a bare "hw:" that names no card.
    std::vector<std::pair<std::string, std::string>> const listed = {
        {"null", "Discard all samples (playback) or generate zero samples (capture)"},
        {"lavrate", "Rate Converter Plugin Using Libav/FFmpeg Library"},
        {"jack", "JACK Audio Connection Kit"},
        {"oss", "Open Sound System"},
        {"pulse", "PulseAudio Sound Server"},
        {"upmix", "Plugin for channel upmix (4,6,8)"},
        {"default", "Playback/recording through the PulseAudio sound server"},
        {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC892 Analog\nDefault Audio Device"},
        {"front:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nFront output / input"},
        {"dsnoop:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect sample snooping device"},
        {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect hardware device without any conversions"},
        {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nHardware device with all software conversions"},
        {"hw:CARD=Mic,DEV=0", "USB Mic, USB Audio\nDirect hardware device without any conversions"},
        {"hw:", ""},
    };
    std::vector<std::pair<std::string, std::string>> const offered = {
        {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog"},
        {"plughw:CARD=Mic,DEV=0", "USB Mic, USB Audio"},
    };
    // Each hardware entry comes out once, under its converting "plughw:" name and with the first
    // line of its description. The Mic card is listed only as "hw:CARD=Mic,DEV=0" and still
    // becomes "plughw:CARD=Mic,DEV=0", while PCH, listed both ways, is not offered twice.
    EXPECT_EQ(alsa_hardware_sources(listed), offered);
}

TEST(AvCaptureBackend, PresetsMapToPictureSizes) {
    CaptureDevice d;
    // The sizes are out of order on purpose of the check: the largest is neither first nor last,
    // so "High" and "Low" cannot be right just by taking an end of the list.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{320, 240}, {1920, 1080}, {640, 480}, {800, 600}}) {
        d.formats.push_back({"x", w, h, "yuyv422", {{30, 30}}});
    }
    EXPECT_EQ(preset_picture_size(d, "High"), std::make_pair(1920, 1080));
    EXPECT_EQ(preset_picture_size(d, "Medium"), std::make_pair(640, 480));
    EXPECT_EQ(preset_picture_size(d, "Low"), std::make_pair(320, 240));
    // A preset written as a size is read from its own text: the device has no 960x540 format and
    // the answer is 960x540 all the same.
    EXPECT_EQ(preset_picture_size(d, "960x540"), std::make_pair(960, 540));
    // The three named presets come first, then the sizes from the largest down, although the input
    // starts with the smaller one.
    EXPECT_EQ(presets_for_sizes({{640, 480}, {1280, 720}}),
              (std::vector<std::string>{"High", "Medium", "Low", "1280x720", "640x480"}));
    // A device with no known sizes gets no presets, not even the three named ones.
    EXPECT_TRUE(presets_for_sizes({}).empty());
    d.uniqueID = "v4l2:/dev/video3";
    // The id carries both the input format and the path: "v4l2:/dev/video3" splits at its first
    // colon. "Medium" is resolved against the formats above and becomes the video_size option
    // 640x480.
    auto src = capture_source_for(d, "Medium", nullptr, 0, true);
    EXPECT_EQ(src.format, "v4l2");
    EXPECT_EQ(src.url, "/dev/video3");
    EXPECT_EQ(src.options, (std::vector<std::pair<std::string, std::string>>{{"video_size", "640x480"}}));
}

TEST(AvCaptureBackend, SyntheticCameraFramesAreUyvyAtSizeAndRateAsFfmpegConvertsThem) {
    CapreadQuietFfmpeg quiet;
    CaptureDevice camera;
    {
        // The backend lives only in this block. The device description is copied out of its list,
        // and the reader below is built from that copy alone.
        AvCaptureBackend b;
        camera = b.devices(MediaType::Muxed).at(0);
    }
    CaptureReader reader(capture_source_for(camera, "Low", nullptr, 0, false), "camera");
    std::string error;
    ASSERT_TRUE(reader.open(error)) << error;
    EXPECT_TRUE(reader.hasVideo() && reader.hasAudio());
    CapreadCollector got;
    reader.start(got.sinks());
    ASSERT_TRUE(got.waitFor([&] { return got.video.size() >= 10 && !got.audio.empty(); }));
    // Stopping first means that no more samples come in, which is why the checks below read the
    // collector without its lock.
    reader.stop();
    for (auto const& v : got.video) {
        EXPECT_EQ(v.width, 320);
        EXPECT_EQ(v.height, 240);
    }
    // Times are in microseconds, so a frame at 30 per second is 33333.3 of them. Rounding makes
    // the gaps 33333 or 33334, well inside the tolerance of 2. Only the ten pictures waited for
    // are compared, as more may have arrived.
    for (size_t i = 1; i < 10; ++i) EXPECT_NEAR(got.video[i].pts - got.video[i - 1].pts, 1e6 / 30, 2) << i;
    for (auto const& a : got.audio) EXPECT_GT(a.frames, 0);

    // ffmpeg's conversion of the same first picture, byte for byte.
    quarlo_test::ScratchDir dir("capread");
    std::string out = dir.path("first.uyvy");
    // The pattern goes through yuyv422 before it becomes uyvy422. The colour is already halved
    // across in the first format, so the last step only changes the order of the bytes and an
    // exact comparison is possible.
    std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30,format=yuyv422 -frames:v 1 "
                      "-pix_fmt uyvy422 -f rawvideo -y " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> expected((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size, 153600 bytes, is checked first so that a short or empty output file is told apart
    // from a wrong picture.
    ASSERT_EQ(expected.size(), 320u * 2 * 240);
    EXPECT_TRUE(expected == got.firstPicture);
}

TEST(AvCaptureBackend, LevelsOfKnownSinesAndSilenceThroughTheReader) {
    CapreadQuietFfmpeg quiet;
    // Each graph with the level expected on either channel. Amplitudes 0.5 and 1.0 on separate
    // channels would show up a swap; the mono graph at 44100 Hz must reach both channels through
    // the resampler; the last is silence. Blocks are a tenth of a second, such as 4800 samples at
    // 48000 Hz.
    struct Case {
        char const* graph;
        double left, right;
    } cases[] = {
        {"aevalsrc=exprs=0.5*sin(2*PI*1000*t)|sin(2*PI*1000*t):sample_rate=48000:nb_samples=4800[out0]", 0.5, 1.0},
        {"aevalsrc=exprs=0.5*sin(2*PI*1000*t):sample_rate=44100:nb_samples=4410[out0]", 0.5, 0.5},
        {"anullsrc=sample_rate=48000:channel_layout=stereo:nb_samples=4800[out0]", 0.0, 0.0},
    };
    for (auto const& c : cases) {
        CaptureReader reader({"lavfi", c.graph, {}}, "tone");
        std::string error;
        ASSERT_TRUE(reader.open(error)) << error;
        CapreadCollector got;
        reader.start(got.sinks());
        // Four blocks first, so that the levels read next come from the sound and not from the
        // reader's starting state.
        ASSERT_TRUE(got.waitFor([&] { return got.audio.size() >= 4; })) << c.graph;
        auto db = reader.powerDb();
        reader.stop();
        // Two channels even for the mono graph: the sound has been brought to stereo by the time
        // it is measured.
        ASSERT_EQ(db.size(), 2u);
        // The reading is turned from decibels back to a linear level, so a sine of amplitude 0.5
        // has to land between 0.49 and 0.51, and silence within 0.01 of zero.
        EXPECT_NEAR(level_from_power_db(db[0]), c.left, 0.01) << c.graph;
        EXPECT_NEAR(level_from_power_db(db[1]), c.right, 0.01) << c.graph;
    }
}

TEST(AvCaptureBackend, ResampledSoundKeepsAnUnbrokenClock) {
    // Blocks of a microphone at another rate or in odd sizes come out of the
    // resampler in sizes that differ from block to block: each block's time
    // must follow the end of the one before to the tick, or the event side
    // fills or cuts a sample at every block.
    CapreadQuietFfmpeg quiet;
    // None of these blocks need come out at a constant size. For example, 1024 samples at 44100 Hz
    // last as long as 1114.56 samples at 48000 Hz, so whole blocks have to vary in length to keep
    // up.
    for (char const* graph : {"sine=frequency=440:sample_rate=44100:samples_per_frame=1024[out0]",
                              "sine=frequency=440:sample_rate=22050:samples_per_frame=333[out0]",
                              "sine=frequency=440:sample_rate=48000:samples_per_frame=1000[out0]"}) {
        SCOPED_TRACE(graph);
        CaptureReader reader({"lavfi", graph, {}}, "tone");
        std::string error;
        ASSERT_TRUE(reader.open(error)) << error;
        CapreadCollector got;
        reader.start(got.sinks());
        ASSERT_TRUE(got.waitFor([&] { return got.audio.size() >= 40; }));
        reader.stop();
        std::lock_guard<std::mutex> g(got.m);
        // Converts a time in microseconds to the nearest sample tick. At 48000 Hz a tick is about
        // 20.8 us, so rounding to whole microseconds does not lose it: 1000 samples are stored as
        // 20833 us, which is 999.98 ticks and rounds back to 1000.
        auto const ticks = [](int64_t us) { return av_rescale_rnd(us, kCaptureSampleRate, 1000000, AV_ROUND_NEAR_INF); };
        for (size_t i = 1; i < 40; ++i) {
            // There is no tolerance here, since an error of one tick in a block is just what the
            // test is for.
            ASSERT_EQ(ticks(got.audio[i].pts), ticks(got.audio[i - 1].pts) + got.audio[i - 1].frames) << "block " << i;
        }
    }
}

TEST(AvCaptureBackend, PicturesWithoutATimeFollowTheOneBefore) {
    // A raw H.264 stream's packets carry no times, so its pictures come out
    // of the decoder without one: they must still move on by a frame each,
    // or the event side stacks every picture on one instant.
    CapreadQuietFfmpeg quiet;
    quarlo_test::ScratchDir dir("capread_notime");
    std::string const stream = dir.path("camera.h264");
    // Twelve pictures without B-frames, so the order in which they are decoded is also the order
    // in which they are shown.
    std::string const cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 -c:v libx264 "
                            "-bf 0 -f h264 -y " + stream;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    CaptureReader reader({"", stream, {}}, "elementary");
    std::string error;
    ASSERT_TRUE(reader.open(error)) << error;
    CapreadCollector got;
    // Atomic because it is set outside the collector's mutex.
    std::atomic<bool> ended{false};
    CaptureReader::Sinks sinks = got.sinks();
    // The flag is set first and the mutex taken before the notify. A waiter that has just found
    // the flag unset still holds the mutex until it sleeps, so the notify cannot fall between its
    // check and its sleep and be lost.
    sinks.ended = [&](std::string const&) {
        ended = true;
        std::lock_guard<std::mutex> g(got.m);
        got.cv.notify_all();
    };
    reader.start(sinks);
    ASSERT_TRUE(got.waitFor([&] { return ended.load(); }));
    reader.stop();
    std::lock_guard<std::mutex> g(got.m);
    // All twelve must be there, so the pictures the decoder still holds when the stream ends have
    // to be delivered before the end is reported.
    ASSERT_EQ(got.video.size(), 12u);
    for (size_t i = 1; i < got.video.size(); ++i) {
        // One frame at 25 per second is 1000000 / 25 = 40000 us, and the match is exact.
        EXPECT_EQ(got.video[i].pts - got.video[i - 1].pts, 40000) << "picture " << i;
    }
}

// A device's times on the shared clock: its own spacing kept (a reader held
// up and catching up keeps every sample's time), except that a generator
// made too slowly by a busy machine is kept within reach of the clock.
TEST(SharedClockPlacement, KeepsTheDevicesSpacingAndAGeneratorWithinReachOfTheClock) {
    constexpr int64_t kFrameUs = 40000;  // 25 pictures a second
    struct Arrival {
        int64_t device, now;
    };
    // Device times of 30 s of pictures and when each arrives.
    auto const onPace = [] {
        // Thirty seconds of pictures, each up to 0.2 s late. The first has no delay, so the
        // distance from device time to clock is exactly 5000000 us and the expected places can be
        // worked out. The fixed seed gives the same delays on each run.
        std::vector<Arrival> a;
        std::mt19937 random(7);
        for (int64_t n = 0; n < 750; ++n) {
            a.push_back({n * kFrameUs, 5000000 + n * kFrameUs + (n == 0 ? 0 : int64_t(random() % 200000))});
        }
        return a;
    };
    // Pictures arrive 66666 us apart but are stamped 40000 us apart, so the device time drops
    // about 26.7 ms further behind with each one, and nearly 12 s by the last.
    auto const slowMaker = [] {  // made at 60 % of the clock's pace
        std::vector<Arrival> a;
        for (int64_t n = 0; n < 450; ++n) a.push_back({n * kFrameUs, 5000000 + n * kFrameUs * 5 / 3});
        return a;
    };
    auto const heldUp = [] {  // nothing read for 3 s, then the backlog at once
        std::vector<Arrival> a;
        for (int64_t n = 0; n < 750; ++n) {
            int64_t const made = 5000000 + n * kFrameUs;
            // Pictures 100 to 174, made between 9 s and 12 s on the clock, all arrive just after
            // the 12 s mark. The first of them is 3 s late and the last only about 40 ms.
            int64_t const at = made >= 9000000 && made < 12000000 ? 12000000 + n : made;
            a.push_back({n * kFrameUs, at});
        }
        return a;
    };
    struct Case {
        char const* name;
        std::vector<Arrival> arrivals;
        bool generated;
        int64_t mostBehindUs;  // 0: every sample exactly on the device's spacing
    } const cases[] = {
        {"camera on pace with jitter", onPace(), false, 0},
        {"generator on pace with jitter", onPace(), true, 0},
        {"reader held up 3 s", heldUp(), false, 0},
        {"generator whose reader was held up 3 s", heldUp(), true, 0},
        {"slow generator", slowMaker(), true, 1500000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new placement for each case, because it keeps state: the first sample it sees ties the
        // device's times to the clock.
        SharedClockPlacement clock(c.generated);
        int64_t last = INT64_MIN, behind = 0;
        for (Arrival const& a : c.arrivals) {
            int64_t const placed = clock.place(a.device, a.now);
            // Placed times must rise strictly, also where a slow generator is moved forward.
            EXPECT_GT(placed, last);
            last = placed;
            // The first sample has device time 0 and arrives at 5000000, and with the spacing kept
            // that distance holds for the rest of the run.
            if (c.mostBehindUs == 0) EXPECT_EQ(placed, a.device + 5000000);
            behind = std::max(behind, a.now - placed);
        }
        if (c.mostBehindUs > 0) {
            EXPECT_LE(behind, c.mostBehindUs);
            // The device times are multiples of 40000, which is 320 * 125. What remains after
            // dividing by 125 can therefore come only from the moves, and zero means that their
            // sum was made of whole steps.
            EXPECT_EQ((last - 5000000) % 125, 0) << "moved by whole 125 us steps";
        }
    }
    // Not a generator: a device's own times are kept however far behind.
    SharedClockPlacement camera(false);
    int64_t placed = 0;
    for (Arrival const& a : slowMaker()) placed = camera.place(a.device, a.now);
    // The last picture has device time 449 * 40000 = 17960000 and is placed at 22960000, although
    // it arrives at about 34933333. The same arrivals would be moved if this were marked as a
    // generator.
    EXPECT_EQ(placed, 449 * kFrameUs + 5000000);
    // Times at the ends of 64 bits.
    SharedClockPlacement edge(true);
    EXPECT_EQ(edge.place(0, 1000), 1000);
    // The first sample set a distance of 1000, and adding it here would pass the largest 64-bit
    // value. The result stops at that value instead of wrapping round to a negative time.
    EXPECT_EQ(edge.place(INT64_MAX - 10, 2000), INT64_MAX);
}

TEST(AvCaptureBackend, DevicesOpenedAtDifferentTimesShareOneClock) {
    // The event side places pictures on the microphone's clock: a picture
    // and a sound of the same moment must carry the same time, whenever
    // each device was opened and whatever its own clock counts from.
    CapreadQuietFfmpeg quiet;
    using Us = std::chrono::microseconds;
    // The same steady clock, in microseconds, for both devices, so their leads can be compared
    // with each other.
    auto const now = [] { return std::chrono::duration_cast<Us>(Clock::now().time_since_epoch()).count(); };
    std::mutex m;
    std::condition_variable cv;
    std::vector<int64_t> videoLead, audioLead;  // time less arrival, microseconds
    CaptureReader::Sinks cameraSinks, microphoneSinks;
    cameraSinks.video = [&](VideoSample const& v) {
        std::lock_guard<std::mutex> g(m);
        videoLead.push_back(v.pts - now());
        cv.notify_all();
    };
    microphoneSinks.audio = [&](AudioSample const& a) {
        std::lock_guard<std::mutex> g(m);
        audioLead.push_back(a.pts - now());
        cv.notify_all();
    };
    // The realtime filters hold both graphs to the wall clock. Without them samples would come as
    // fast as they can be made, and their arrival would say nothing about their time.
    CaptureReader camera({"lavfi", "testsrc2=size=64x48:rate=25,realtime[out0]", {}}, "camera");
    CaptureReader microphone({"lavfi", "sine=frequency=440:sample_rate=48000:samples_per_frame=480,arealtime[out0]", {}},
                             "microphone");
    std::string error;
    ASSERT_TRUE(camera.open(error)) << error;
    camera.start(cameraSinks);
    // The microphone comes two seconds of camera time later.
    {
        std::unique_lock<std::mutex> g(m);
        // Fifty pictures at 25 a second are the two seconds.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return videoLead.size() >= 50; }));
    }
    ASSERT_TRUE(microphone.open(error)) << error;
    microphone.start(microphoneSinks);
    {
        std::unique_lock<std::mutex> g(m);
        // Counted after the microphone has started, so the ten further pictures waited for were
        // delivered while both devices were running.
        size_t const seen = videoLead.size();
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30),
                                [&] { return audioLead.size() >= 20 && videoLead.size() >= seen + 10; }));
    }
    camera.stop();
    microphone.stop();
    std::lock_guard<std::mutex> g(m);
    // The largest lead of each is its least delayed delivery.
    int64_t const video = *std::max_element(videoLead.end() - 10, videoLead.end());
    int64_t const audio = *std::max_element(audioLead.begin(), audioLead.end());
    // The limit lies between a busy machine's delays and the two seconds separating the openings.
    // If each device counted from its own opening, the two leads would differ by about 2 s and
    // fail.
    EXPECT_LT(std::llabs(video - audio), 1000000) << "picture lead " << video << " us, sound lead " << audio << " us";
}

TEST(AvCaptureBackend, SessionOnSyntheticDevicesDeliversAtCameraPaceWithFourLevels) {
    CapreadRig r;
    r.session->captureInfo();
    r.apply(kTestPatternCameraID, 0, kTestToneMicrophoneID);
    EXPECT_EQ(r.session->sessionPreset(), "High");
    ASSERT_NE(r.session->selectedVideoDevice(), nullptr);
    ASSERT_NE(r.session->selectedAudioDevice(), nullptr);
    // The preview picture flows at once; audio once the output is back.
    ASSERT_TRUE(r.got->waitFor([&] { return r.got->video.size() >= 31; }));
    EXPECT_TRUE(r.got->audio.empty());
    {
        std::lock_guard<std::mutex> g(r.got->m);
        EXPECT_EQ(r.got->video.back().width, 1280);
        EXPECT_EQ(r.got->video.back().height, 720);
        // Twenty-nine frame intervals at 30 per second take almost a second
        // (pictures as fast as they can be made would take a few
        // milliseconds). A loaded machine may deliver an early picture late
        // and the camera's clock then catches up: half the span is kept.
        auto span = r.got->arrivals[30] - r.got->arrivals[1];
        EXPECT_GE(std::chrono::duration<double>(span).count(), 0.5);
    }
    EXPECT_TRUE(r.session->audioLevels().empty());
    // Delayed calls run only when the fake clock is moved. This step connects the audio output,
    // which is why there were no levels before it.
    r.clock.advance(1.0);
    ASSERT_EQ(r.session->audioOutputConnections(), 2u);
    // Sound from both ids, the camera's own and the microphone's, must get through.
    ASSERT_TRUE(r.got->waitFor([&] { return r.got->audioFrom.size() == 2; }));
    std::vector<double> levels;
    auto until = Clock::now() + std::chrono::seconds(20);
    do {
        levels = r.session->audioLevels();
        // The condition also holds for an empty list, so the loop may end without levels; the
        // count after it catches that.
        if (std::all_of(levels.begin(), levels.end(), [](double l) { return l > 0; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    // Two inputs with two channels each.
    ASSERT_EQ(levels.size(), 4u);
    // The sine source's tone peaks at an eighth of full scale, on both
    // channels of both inputs.
    for (double l : levels) EXPECT_NEAR(l, 0.125, 0.005);
    r.clock.advance(2.0);
    EXPECT_EQ(r.log.count("== SESSION INPUTS =="), 1);
    EXPECT_EQ(r.log.count("INPUT: <AVCaptureDeviceInput: Test Pattern Camera"), 1);
    r.session->destroySession();
    size_t after = 0;
    {
        // The lock is held only for the count and let go before the wait, so that a picture
        // delivered late could still get in and be noticed. The wait of 100 ms is three frames
        // long at 30 per second.
        std::lock_guard<std::mutex> g(r.got->m);
        after = r.got->video.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(r.got->m);
    EXPECT_EQ(r.got->video.size(), after);
}

TEST(AvCaptureBackend, BlackmagicInputSettingSetsSizeAndRate) {
    AvCaptureOptions o;
    o.blackmagicTestSource = true;
    // Without pacing the pictures come as fast as they are made, so the test is quick and the rate
    // shows only in the distance between their times.
    o.paceSynthetic = false;
    CapreadRig r(o);
    r.session->captureInfo();
    r.apply(kBlackmagicTestSourceID, 6, nullptr);  // 720x576 25fps
    ASSERT_TRUE(r.got->waitFor([&] { return r.got->video.size() >= 5; }));
    // Declared after the rig, the lock is released before the rig's destructor takes the session
    // down. Held across that, it could keep a callback waiting while the session waits for the
    // callback to end.
    std::lock_guard<std::mutex> g(r.got->m);
    auto const& last = r.got->video.back();
    EXPECT_EQ(last.width, 720);
    EXPECT_EQ(last.height, 576);
    auto n = r.got->video.size();
    EXPECT_NEAR(r.got->video[n - 1].pts - r.got->video[n - 2].pts, 40000, 2);
}

// A receiver that is slow in its callbacks and notes whether one runs.
struct CapreadSlowReceiver : SampleReceiver {
    // inside is the number of callbacks running at this moment; calls is the number ever begun.
    std::atomic<int> inside{0}, calls{0};
    void onVideoSample(std::string const&, VideoSample const&) override { hold(); }
    void onAudioSample(std::string const&, AudioSample const&) override { hold(); }
    void hold() {
        ++inside;
        ++calls;
        // The long stay makes it very likely that a swap happens while a callback is running,
        // which is the moment under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    }
};

TEST(AvCaptureBackend, ReplacedReceiverIsNoLongerCalledOnceTheSwapReturns) {
    // The event side goes right after it is taken off: a reader thread still
    // inside its callback would use it after it is gone.
    AvCaptureOptions o;
    o.paceSynthetic = false;
    CapreadRig r(o);
    auto slow = std::make_shared<CapreadSlowReceiver>();
    r.session->setSampleReceiver(slow);
    r.session->captureInfo();
    r.apply(kTestPatternCameraID, 0, kTestToneMicrophoneID);
    // Connects the audio output too, so the receiver can be inside a sound callback as well as a
    // picture callback when it is replaced.
    r.clock.advance(1.0);
    auto until = Clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < 5 && Clock::now() < until; ++round) {
        while (slow->inside.load() == 0 && Clock::now() < until) std::this_thread::yield();
        ASSERT_GT(slow->inside.load(), 0);
        // Called while a callback is under way, so it has to wait for that one to finish before it
        // returns. The check of inside straight after it holds only then.
        r.session->setSampleReceiver(nullptr);
        EXPECT_EQ(slow->inside.load(), 0);
        int const calls = slow->calls.load();
        // Longer than the 20 ms a callback lasts, and unpaced devices deliver without a break, so
        // a reader still holding the old receiver would raise the count in this time.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(slow->calls.load(), calls);
        r.session->setSampleReceiver(slow);
    }
}

TEST(AvCaptureBackend, VanishedRefusedAndOddDevicesAddNoInputAndLogOnce) {
    quarlo_test::ScratchDir dir("capread_bad");
    std::string noise = dir.path("noise.bin");
    {
        std::ofstream f(noise, std::ios::binary);
        std::mt19937 rng(88);
        // A fixed seed, so the same 64 KiB are offered on each run and the probing of the file
        // gives the same result.
        for (int i = 0; i < 65536; ++i) f.put(static_cast<char>(rng()));
    }
    // The id serves as the name as well, so the log lines can be counted by id.
    auto device = [](char const* id, MediaType t) {
        CaptureDevice d;
        d.uniqueID = id;
        d.localizedName = id;
        d.mediaTypes = {t};
        return d;
    };
    AvCaptureOptions o;
    // A device node that does not exist, a picture 321 pixels wide where UYVY stores pixels in
    // pairs, a file of noise that is no known format, and an ALSA card that is not there.
    o.extraDevices = {{device("gone", MediaType::Video), {"v4l2", "/dev/video-gone-88", {}}},
                      {device("odd", MediaType::Video), {"lavfi", "testsrc2=size=321x240,format=rgb24[out0]", {}}},
                      {device("noise", MediaType::Video), {"", noise, {}}},
                      {device("nomic", MediaType::Audio), {"alsa", "hw:88,88", {}}}};
    CapreadRig r(o);
    r.session->captureInfo();
    for (char const* id : {"gone", "odd", "noise"}) {
        auto start = Clock::now();
        r.apply(id, 0, "nomic");
        // A device that cannot be opened must be given up within a bounded time and not hang the
        // caller.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0) << id;
        EXPECT_EQ(r.session->selectedVideoDevice(), nullptr) << id;
        EXPECT_EQ(r.session->selectedAudioDevice(), nullptr) << id;
        EXPECT_EQ(r.log.count(std::string("Capture device ") + id + " cannot be opened"), 1) << id;
        r.session->destroySession();
    }
    // The microphone is chosen again in each of the three rounds, after the session was taken
    // down, so there is one line for each attempt and not one for the whole run.
    EXPECT_EQ(r.log.count("Capture device nomic cannot be opened"), 3);
    {
        std::lock_guard<std::mutex> g(r.log.m);
        // Bounds on the log as a whole, in lines and in length, so that neither repeated messages
        // nor bytes of the noise file can flood it.
        EXPECT_LT(r.log.lines.size(), 30u);
        for (auto const& l : r.log.lines) EXPECT_LT(l.size(), 300u);
    }
    // A device named in the settings but never listed.
    r.apply("never-listed", 0, nullptr);
    EXPECT_EQ(r.session->selectedVideoDevice(), nullptr);
}

TEST(AvCaptureBackend, DeviceThatStopsIsReportedOnceAndOpensAgainWhenChosenAgain) {
    CaptureDevice const mic = apptest::listed_device("short", "Short Microphone", MediaType::Audio);
    AvCaptureOptions o;
    o.paceSynthetic = false;
    // A tone of 0.6 s played in real time: the source simply ends, which stands for a device that
    // goes away while running. The camera beside it has no end.
    o.extraDevices = {{mic, {"lavfi", "sine=frequency=440:sample_rate=48000:duration=0.6,arealtime[out0]", {}}}};
    CapreadRig r(o);
    r.session->captureInfo();
    r.apply(kTestPatternCameraID, 0, "short");
    r.clock.advance(1.0);  // the audio output takes both devices' sound
    ASSERT_TRUE(r.got->waitFor([&] { return !r.got->stops.empty(); }));
    {
        std::lock_guard<std::mutex> g(r.got->m);
        ASSERT_EQ(r.got->stops.size(), 1u);
        EXPECT_EQ(r.got->stops[0].id, "short");
        EXPECT_EQ(r.got->stops[0].name, "Short Microphone");
        EXPECT_FALSE(r.got->stops[0].video);
        EXPECT_TRUE(r.got->stops[0].audio);
    }
    EXPECT_EQ(r.log.count("Capture device Short Microphone stopped: end of the source"), 1);
    // The stop leaves the choice in place: the device is still the selected one, although it no
    // longer delivers.
    ASSERT_NE(r.session->selectedAudioDevice(), nullptr);
    // The same choice again opens it anew; an unchanged choice of a device
    // that still delivers opens nothing.
    r.apply(kTestPatternCameraID, 0, "short");
    r.clock.advance(1.0);
    // A second report can come only from a second opening, as the first source had already run
    // out.
    ASSERT_TRUE(r.got->waitFor([&] { return r.got->stops.size() == 2; }));
    std::lock_guard<std::mutex> g(r.got->m);
    // Choosing the camera again did not end it: neither of the two reports is about it.
    for (auto const& stop : r.got->stops) EXPECT_NE(stop.id, kTestPatternCameraID);
}

// Outside the test because FFmpeg takes a plain function pointer for its log callback, so the
// lambda that counts cannot capture anything.
std::atomic<int> capread_invalid_state_lines{0};

TEST(AvCaptureBackend, MonitorThatLosesItsServerSaysSoOnce) {
    apptest::PulseServer pulse;
    if (!pulse.available()) VUSK_MISSING_PEER() << pulse.error();
    ASSERT_GE(pulse.addNullSink("speakers", "Speakers"), 0);
    // FFmpeg's own line for each block the dead server refuses, counted.
    capread_invalid_state_lines = 0;
    // The unformatted message is searched, which is enough for fixed words. FFmpeg applies the log
    // level in its default callback, so this one sees the messages even though the rig sets the
    // level to quiet.
    av_log_set_callback([](void*, int, char const* format, va_list) {
        if (std::strstr(format, "invalid state") != nullptr) ++capread_invalid_state_lines;
    });
    // Declared before the rig and so destroyed after it: the rig's devices have stopped by the
    // time the default callback comes back, and it comes back also when an assertion ends the test
    // early.
    struct RestoreLog {
        ~RestoreLog() { av_log_set_callback(av_log_default_callback); }
    } restore;
    CapreadRig r;  // paced, with the monitor
    r.session->captureInfo();
    r.apply(nullptr, 0, kTestToneMicrophoneID);
    r.clock.advance(1.0);
    auto const until = Clock::now() + std::chrono::seconds(30);
    while (pulse.count("sink-inputs") < 1 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A stream playing on the server shows up there as a sink input, which proves that the monitor
    // was running before the server is killed.
    ASSERT_EQ(pulse.count("sink-inputs"), 1) << "the monitor plays on the server";
    pulse.kill();
    auto const stopped = [&] { return r.log.count("Monitor of Test Tone Microphone stopped") > 0; };
    // The limit is put 30 s beyond the first one, so a slow start does not use up the time allowed
    // for noticing the loss.
    while (!stopped() && Clock::now() < until + std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stopped());
    // A second of blocks (about 47) after it: no more lines.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(r.log.count("Monitor of Test Tone Microphone stopped"), 1);
    EXPECT_LE(capread_invalid_state_lines.load(), 1);
    // The microphone itself goes on.
    size_t const heard = [&] {
        std::lock_guard<std::mutex> g(r.got->m);
        return r.got->audio.size();
    }();
    EXPECT_TRUE(r.got->waitFor([&] { return r.got->audio.size() > heard + 5; }));
}

// Counts a watcher's calls and waits for a count.
struct DevwatchCounter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // The callback holds a plain pointer to the counter, so the counter has to be declared before
    // the watcher and outlive it.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard<std::mutex> g(m);
            ++calls;
            cv.notify_all();
        };
    }
    // Satisfied by n calls or more. A test that must rule out extra calls compares count()
    // afterwards.
    bool waitFor(int n, int seconds = 20) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};

TEST(DeviceWatcher, CaptureNodesComingAndGoing) {
    quarlo_test::ScratchDir dir("devwatch");
    DevwatchCounter counter;
    DeviceWatcher::Options o;
    // A scratch folder takes the place of the device folder, and the sound server is left out, so
    // only the steps below can cause calls.
    o.deviceDir = dir.path("");
    o.pulse = false;
    DeviceWatcher watcher(o, counter.callback());
    ASSERT_TRUE(watcher.watchingNodes());
    // Creates the file, writes a byte and closes it. Together these must count as one change, or
    // the exact total at the end is wrong.
    auto touch = [&](std::string const& name) { std::ofstream(dir.path(name)).put('x'); };
    // Each step says whether it should lead to a call. The capture node is made inside a folder
    // that did not exist when the watcher started, so it is noticed only if the watcher follows
    // the new folder too.
    struct Step {
        char const* what;
        std::function<void()> act;
        bool counts;
    } const steps[] = {
        {"a camera's node", [&] { touch("video7"); }, true},
        {"another node", [&] { touch("console9"); }, false},
        {"the sound folder", [&] { std::filesystem::create_directory(dir.path("snd")); }, true},
        {"a capture node", [&] { touch("snd/pcmC1D0c"); }, true},
        {"a playback node", [&] { touch("snd/pcmC1D0p"); }, false},
        {"a control node", [&] { touch("snd/controlC1"); }, false},
        {"the capture node goes", [&] { std::filesystem::remove(dir.path("snd/pcmC1D0c")); }, true},
        {"the camera goes", [&] { std::filesystem::remove(dir.path("video7")); }, true},
    };
    int expected = 0;
    for (auto const& step : steps) {
        step.act();
        if (step.counts) {
            // The count runs on over the steps. A step that should not count is not waited on
            // here; an extra call from it shows up in the final total.
            EXPECT_TRUE(counter.waitFor(++expected)) << step.what;
        }
    }
    // Events arrive in order: a last camera node shows that nothing else
    // counted.
    touch("video8");
    ASSERT_TRUE(counter.waitFor(expected + 1));
    EXPECT_EQ(counter.count(), expected + 1);
    // The device number may have two digits, and a name that has only the prefix, without numbers
    // and the closing "c", is refused.
    EXPECT_TRUE(DeviceWatcher::isSoundCaptureNode("pcmC0D10c"));
    EXPECT_FALSE(DeviceWatcher::isSoundCaptureNode("pcmC"));
}

TEST(DeviceWatcher, PulseSourcesAndTheirServerComingAndGoing) {
    if (!DeviceWatcher::canWatchPulse()) VUSK_MISSING_PEER() << "built without libpulse (apt-get install -y libpulse-dev)";
    apptest::PulseServer pulse;
    if (!pulse.available()) VUSK_MISSING_PEER() << pulse.error();
    quarlo_test::ScratchDir dir("devwatch_pulse");
    DevwatchCounter counter;
    DeviceWatcher::Options o;
    // An empty folder of the test's own, so that device nodes coming and going on the machine add
    // no calls.
    o.deviceDir = dir.path("");
    // A short pause between attempts, so the server's return is noticed well within the 20 s
    // limit.
    o.pulseRetryMs = 100;
    apptest::LogLines log;
    o.log = log.sink();
    DeviceWatcher watcher(o, counter.callback());
    // Polls, because the watcher's state and the log have no condition variable to wait on. The
    // condition is tested once more at the end, so a change during the last sleep still counts.
    auto const until = [](std::function<bool()> const& done) {
        auto const end = Clock::now() + std::chrono::seconds(20);
        while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(until([&] { return watcher.watchingPulse(); }));
    EXPECT_EQ(counter.count(), 0) << "a server there from the start is no change";
    // PulseAudio gives each sink a monitor source, so adding and removing a null sink makes a
    // capture source come and go without any hardware.
    int const sink = pulse.addNullSink("watched", "Watched");
    ASSERT_GE(sink, 0);
    ASSERT_TRUE(counter.waitFor(1));
    ASSERT_TRUE(pulse.removeModule(sink));
    ASSERT_TRUE(counter.waitFor(2));
    int const before = counter.count();
    pulse.kill();
    ASSERT_TRUE(counter.waitFor(before + 1));
    // The call and the change of state are waited for one after the other, so the test does not
    // depend on which the watcher does first.
    EXPECT_TRUE(until([&] { return !watcher.watchingPulse(); }));
    EXPECT_EQ(log.count("PulseAudio server gone"), 1);
    // Back: the watcher finds it again, and that is a change too.
    int const gone = counter.count();
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(until([&] { return watcher.watchingPulse(); }));
    ASSERT_TRUE(counter.waitFor(gone + 1));
    EXPECT_LT(log.count(""), 5) << "retries while the server is away are not logged";
}

// An X server of its own on a free display, stopped with the test.
class CapreadXvfb {
public:
    CapreadXvfb() {
        int fds[2];
        // On failure the display name stays empty, which the test takes to mean that there is no
        // server.
        if (pipe(fds) != 0) return;
        // The server picks a free display itself and writes its number and a newline to this
        // descriptor, which the child inherits. No fixed number can then clash with another
        // server.
        std::string fd = std::to_string(fds[1]);
        char const* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        // The parent's copy of the writing end must be closed before reading. Otherwise a server
        // that exits without writing would leave the pipe open and the read below would never see
        // its end.
        close(fds[1]);
        // Read byte by byte up to the newline, which also waits until the server has chosen its
        // display. If the server ends without writing, this stays empty and so does the display
        // name.
        std::string number;
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~CapreadXvfb() {
        // Without a started child the id is -1, and kill with -1 would signal all processes the
        // user may reach.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Collects the ended child so that it does not remain as a zombie for the rest of the test
        // run.
        waitpid(pid_, &status, 0);
    }
    std::string const& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(AvCaptureBackend, X11GrabOnXvfbThroughTheSameReader) {
    // Declared before the rig, so the X server outlives the reader that grabs from it.
    CapreadXvfb x;
    if (x.display().empty()) VUSK_MISSING_PEER() << "Xvfb could not be started (apt-get install -y xvfb)";
    CaptureDevice screen;
    screen.uniqueID = "x11grab:" + x.display();
    screen.localizedName = "Xvfb Display";
    screen.mediaTypes = {MediaType::Video};
    AvCaptureOptions o;
    // The grab asks for a 320x240 part of the 640x480 screen, so the sizes checked below show that
    // the options reached the device.
    o.extraDevices = {{screen, {"x11grab", x.display(), {{"video_size", "320x240"}, {"framerate", "10"}}}}};
    CapreadRig r(o);
    r.session->captureInfo();
    r.apply(screen.uniqueID.c_str(), 0, nullptr);
    ASSERT_NE(r.session->selectedVideoDevice(), nullptr);
    ASSERT_TRUE(r.got->waitFor([&] { return r.got->video.size() >= 3; }));
    // Done before the lock is taken, so that a callback waiting for the same mutex can finish
    // while the session is taken down.
    r.session->destroySession();
    std::lock_guard<std::mutex> g(r.got->m);
    EXPECT_EQ(r.got->video.back().width, 320);
    EXPECT_EQ(r.got->video.back().height, 240);
    EXPECT_EQ(r.got->firstPicture.size(), 320u * 2 * 240);
}

// Real cameras and microphones where this machine has them. The device list
// is checked on any machine (named, each id once, the synthetic devices in
// it); a real device that is listed must open and deliver. A machine with
// none says so in the test's output.
TEST(AvCaptureBackend, RealDevicesWhereTheyExist) {
    CapreadRig r;
    Json::Value info = r.session->captureInfo();
    std::string camera, microphone;
    std::set<std::string> ids, names;
    for (char const* list : {"videoDevices", "audioDevices"}) {
        for (auto const& d : info[list]) {
            std::string const id = d["id"].asString();
            EXPECT_FALSE(id.empty()) << list;
            EXPECT_FALSE(d["name"].asString().empty()) << id;
            // One set serves both lists, so an id must be unique across cameras and microphones
            // together.
            EXPECT_TRUE(ids.insert(id).second) << "listed twice: " << id;
            names.insert(d["name"].asString());
        }
    }
    // The names are in a set, so this shows that the device is present; the ids above are what
    // rule out a second listing.
    EXPECT_EQ(names.count("Test Pattern Camera"), 1u);
    EXPECT_EQ(names.count("Test Tone Microphone"), 1u);
    for (auto const& v : info["videoDevices"]) {
        // The first camera in the list is the one tried; the others are only checked for id and
        // name.
        if (v["id"].asString().rfind("v4l2:", 0) == 0 && camera.empty()) camera = v["id"].asString();
    }
    for (auto const& a : info["audioDevices"]) {
        std::string id = a["id"].asString();
        if ((id.rfind("pulse:", 0) == 0 || id.rfind("alsa:", 0) == 0) && microphone.empty()) microphone = id;
    }
    if (camera.empty() && microphone.empty()) {
        std::printf("[   NOTE   ] no V4L2 camera, PulseAudio source or ALSA capture device on this machine: "
                    "only the device list was checked\n");
        return;
    }
    // Whichever kind is absent is passed as null, so a machine with only a camera or only a
    // microphone still tests what it has.
    r.apply(camera.empty() ? nullptr : camera.c_str(), 0, microphone.empty() ? nullptr : microphone.c_str());
    // Connects the audio output, without which no sound would reach the receiver.
    r.clock.advance(1.0);
    if (!camera.empty()) {
        ASSERT_NE(r.session->selectedVideoDevice(), nullptr) << camera << " is listed but did not open";
        ASSERT_TRUE(r.got->waitFor([&] { return !r.got->video.empty(); }, 20)) << camera;
        std::lock_guard<std::mutex> g(r.got->m);
        // The camera chooses its own size here, so the picture is checked against the size it
        // reported, at two bytes a pixel.
        EXPECT_EQ(r.got->firstPicture.size(), size_t(r.got->video[0].width) * 2 * r.got->video[0].height);
    }
    if (!microphone.empty()) {
        ASSERT_NE(r.session->selectedAudioDevice(), nullptr) << microphone << " is listed but did not open";
        EXPECT_TRUE(r.got->waitFor([&] { return !r.got->audio.empty(); }, 20)) << microphone;
    }
}

}  // namespace
