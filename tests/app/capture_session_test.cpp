// The capture session's device side against a fake platform and a fake
// clock: device lists and labels, settings and their preferences, the
// device-change sequence, presets, input settings and levels.
#include <cmath>

#include "app_core_fakes.h"
#include "camera_capture_session.h"
#include "capture_fakes.h"
#include "device_capture_session.h"
#include "event_fakes.h"

namespace {

using camdralox::CaptureDevice;
using camdralox::DeviceCaptureSession;
using camdralox::MediaType;

// Keeps the key of every removal in call order. The base store alone could show only that a key is
// absent, not that it was removed nor in which order.
class OrderedDefaults : public apptest::MemoryDefaults {
public:
    // The key is recorded before the base acts and whether or not a value is stored under it, so
    // removals from an empty store count too. Calls made by a test itself are recorded as well.
    void remove(std::string const& key) override {
        removed.push_back(key);
        MemoryDefaults::remove(key);
    }
    std::vector<std::string> removed;
};

// Builds a device with exactly one media type. The presets default to three names, so a test that
// cares about preset choice has to pass its own list.
CaptureDevice capsess_camera(std::string id, std::string name, MediaType type = MediaType::Video,
                             std::vector<std::string> presets = {"High", "Medium", "Low"}) {
    CaptureDevice d;
    d.uniqueID = std::move(id);
    d.localizedName = std::move(name);
    // Reads d.uniqueID rather than id, because id has already been moved from. "cam1" gives
    // "model-cam1".
    d.modelID = "model-" + d.uniqueID;
    d.mediaTypes = {type};
    d.presets = std::move(presets);
    return d;
}

// The setting index used by the tests counts rates across both formats in order: 0, 1 and 2 are
// 25, 29.97 and 23.976 at 1920x1080, and 3 is 60 at 1280x720. Reordering the rates or formats
// changes what those indices mean.
CaptureDevice capsess_blackmagic() {
    CaptureDevice d = capsess_camera("bm1", "BlackMagic Intensity Shuttle");
    d.modelID = "Intensity Shuttle";
    d.formats = {{"A - 1920x1080", 1920, 1080, "uyvy422", {{25, 25}, {29.97, 29.97}, {23.976, 23.976}}},
                 {"A - 1280x720", 1280, 720, "uyvy422", {{60, 60}}}};
    return d;
}

// The session gets raw pointers to backend and clock and callbacks that capture this, so a rig
// must stay where it was constructed. The session is declared last and therefore destroyed first,
// while everything it points to still exists.
struct CaptureRig {
    apptest::FakeCaptureBackend backend;
    apptest::FakeClockScheduler clock;
    // Shared with each session that make() creates, so the store outlives a session and a second
    // make() acts as a restart on the same preferences.
    std::shared_ptr<OrderedDefaults> defaults = std::make_shared<OrderedDefaults>();
    std::vector<int> logLevels;
    std::vector<std::string> syslog, failures;
    std::unique_ptr<DeviceCaptureSession> session;

    CaptureRig() {
        backend.attached = {capsess_camera("cam1", "USB Camera"), capsess_blackmagic(),
                            capsess_camera("mux1", "Muxed Camera", MediaType::Muxed),
                            capsess_camera("mic1", "USB Microphone", MediaType::Audio),
                            capsess_camera("mic2", "Line In", MediaType::Audio)};
        make();
    }
    // Replaces only the session; devices, clock, preferences and logs carry over. On a second call
    // the new session is fully constructed before the assignment destroys the old one.
    void make() {
        DeviceCaptureSession::Environment env;
        env.backend = &backend;
        env.scheduler = &clock;
        env.defaults = defaults;
        env.setEngineLogLevel = [this](int l) { logLevels.push_back(l); };
        env.systemLog = [this](std::string const& l) { syslog.push_back(l); };
        env.deviceFailed = [this](std::string const& name, std::string const& why) {
            failures.push_back(name + ": " + why);
        };
        session = std::make_unique<DeviceCaptureSession>(env);
    }
    // An empty id becomes JSON null, meaning no device of that kind. captureInfo() runs before the
    // update, so devices that a test attached after constructing the rig are listed before they
    // are chosen.
    void apply(std::string video, int setting, std::string audio, int quality) {
        Json::Value s(Json::objectValue);
        s["videoDevice"] = video.empty() ? Json::Value() : Json::Value(video);
        s["videoSetting"] = setting;
        s["audioDevice"] = audio.empty() ? Json::Value() : Json::Value(audio);
        s["videoQuality"] = quality;
        session->captureInfo();
        session->updateCaptureSettings(&s);
    }
    // Counts dumps by their header line, so the number of inputs or ports a dump lists does not
    // matter.
    int dumps() const { return static_cast<int>(std::count(syslog.begin(), syslog.end(), "== SESSION INPUTS ==")); }
};

TEST(DeviceCaptureSession, ConstructionSetsLogLevelAndWipesTheFiveKeysInOrder) {
    CaptureRig r;
    // Comparing whole vectors also fails on an extra call: the level is set once, to 1, and no key
    // beyond the five is removed.
    EXPECT_EQ(r.logLevels, std::vector<int>{1});
    EXPECT_EQ(r.defaults->removed, (std::vector<std::string>{"kPrefsQualityLevel", "kPrefsContainerID",
                                                             "kPrefsVideoDevice", "kPrefsAudioDevice",
                                                             "kPrefsVideoSetting"}));
    EXPECT_TRUE(r.session->captureSettings().empty());
    EXPECT_FALSE(r.session->hasSession());
    EXPECT_TRUE(r.session->audioLevels().empty());
    // -1 stands for no quality applied yet. Applying settings replaces it, with 5 when nothing is
    // stored.
    EXPECT_EQ(r.session->useRays(), -1);
}

TEST(DeviceCaptureSession, CaptureInfoListsDevicesNamesLabelsAndAudio) {
    CaptureRig r;
    // The session already exists here, so the empty result shows that the list is read from the
    // backend at each call and not kept from construction.
    r.backend.attached.clear();
    Json::Value none = r.session->captureInfo();
    EXPECT_EQ(none["videoDevices"].size(), 0u);
    EXPECT_EQ(none["audioDevices"].size(), 0u);
    // A JSON null also has size 0, so the size checks alone would accept a missing list. With no
    // devices both entries must still be empty arrays.
    EXPECT_TRUE(none["videoDevices"].isArray() && none["audioDevices"].isArray());

    CaptureRig full;
    Json::Value info = full.session->captureInfo();
    auto const& v = info["videoDevices"];
    // Five devices are attached, but the two microphones belong in audioDevices only. The muxed
    // camera counts as video, with hasAudio set.
    ASSERT_EQ(v.size(), 3u);
    // Video devices first, then muxed ones.
    EXPECT_EQ(v[0]["id"].asString(), "cam1");
    EXPECT_EQ(v[0]["name"].asString(), "USB Camera");
    EXPECT_FALSE(v[0]["hasAudio"].asBool());
    EXPECT_EQ(v[0]["settings"].size(), 0u);
    EXPECT_EQ(v[1]["name"].asString(), "Intensity Shuttle");
    Json::Value labels(Json::arrayValue);
    // One label per rate, format by format, so a label's position is the index later passed as
    // videoSetting. "A 60fps" at position 3 comes from the second format.
    for (char const* l : {"A 25fps", "A 29.97fps", "A 23.98fps", "A 60fps"}) labels.append(l);
    EXPECT_EQ(v[1]["settings"], labels);
    EXPECT_EQ(v[2]["id"].asString(), "mux1");
    EXPECT_TRUE(v[2]["hasAudio"].asBool());
    ASSERT_EQ(info["audioDevices"].size(), 2u);
    EXPECT_EQ(info["audioDevices"][1]["name"].asString(), "Line In");
    EXPECT_EQ(info["audioDevices"][1]["id"].asString(), "mic2");
}

// The label is the name up to its first " - ", then the rate with at most two decimals and no
// trailing zeros. "HD 1080i - 50 - x" at 50 gives "HD 1080i 50fps", and 23.976 rounds to 23.98. A
// name without the separator is kept whole.
TEST(DeviceCaptureSession, InputSettingLabels) {
    struct Case {
        char const* name;
        double rate;
        char const* label;
    } cases[] = {{"A - B", 25, "A 25fps"},        {"A - B", 29.97, "A 29.97fps"},
                 {"A - B", 23.976, "A 23.98fps"}, {"A - B", 60, "A 60fps"},
                 {"HD 1080i - 50 - x", 50, "HD 1080i 50fps"}, {"NoDash", 59.94, "NoDash 59.94fps"}};
    for (auto const& c : cases) EXPECT_EQ(camdralox::input_setting_label(c.name, c.rate), c.label) << c.name;
    // The match ignores case and finds the word anywhere in the name, but a space inside it breaks
    // the match.
    EXPECT_TRUE(camdralox::is_blackmagic_name("DeckLink by BLACKMAGIC design"));
    EXPECT_FALSE(camdralox::is_blackmagic_name("Black magic"));
}

// The device's own order does not decide: with "640x480" listed before "Low" the result is still
// "Low", so the session walks its own ranking and takes the first entry the device supports. A
// device with no presets gets "High".
TEST(DeviceCaptureSession, CamerasWithoutSettingsTakeTheFirstSupportedPreset) {
    struct Case {
        std::vector<std::string> presets;
        char const* expected;
    } cases[] = {{{"High", "Low"}, "High"},
                 {{"640x480", "Low"}, "Low"},
                 {{"320x240", "960x540"}, "960x540"},
                 {{}, "High"}};
    for (auto const& c : cases) {
        // A new rig per case keeps the preset chosen for one camera from carrying over to the
        // next.
        CaptureRig r;
        r.backend.attached = {capsess_camera("c", "Cam", MediaType::Video, c.presets)};
        r.apply("c", 0, "", 5);
        EXPECT_EQ(r.session->sessionPreset(), c.expected);
    }
}

TEST(DeviceCaptureSession, BlackmagicInputSettingIsAppliedAndRemembered) {
    CaptureRig r;
    r.apply("bm1", 1, "", 5);
    auto input = r.backend.inputs.at("bm1");
    ASSERT_FALSE(input->activeFormats.empty());
    EXPECT_EQ(input->activeFormats.back().name, "A - 1920x1080");
    // The frame rate is set through the minimum frame duration, its reciprocal: index 1 is 29.97
    // fps, about 0.0334 s.
    EXPECT_NEAR(input->minDurations.back(), 1 / 29.97, 1e-9);
    // The preference is an object keyed by device id, so an index is remembered for a particular
    // device and not for whichever camera is selected.
    EXPECT_EQ((*r.defaults->value(camdralox::kPrefsVideoSetting))["bm1"].asInt(), 1);

    // Only the index changes: the new format applies at once, no device opens.
    size_t opens = r.backend.opened.size();
    r.apply("bm1", 3, "", 5);
    EXPECT_EQ(r.backend.opened.size(), opens);
    EXPECT_EQ(input->activeFormats.back().name, "A - 1280x720");
    EXPECT_NEAR(input->minDurations.back(), 1 / 60.0, 1e-9);
    EXPECT_EQ((*r.defaults->value(camdralox::kPrefsVideoSetting))["bm1"].asInt(), 3);

    // Past the end applies nothing; a device that cannot be locked neither.
    size_t applied = input->activeFormats.size();
    // Valid indices for this device are 0 to 3. The count of applied formats is compared, since
    // the last entry alone would not reveal the same format being applied again.
    r.apply("bm1", 9, "", 5);
    EXPECT_EQ(input->activeFormats.size(), applied);
    input->lockable = false;
    // Index 0 is valid and differs from the 9 before it, so the failed lock is the only thing that
    // keeps the format from being applied.
    r.apply("bm1", 0, "", 5);
    EXPECT_EQ(input->activeFormats.size(), applied);

    // An index chosen without a video device is not stored.
    CaptureRig n;
    n.apply("", 2, "", 5);
    EXPECT_FALSE(n.defaults->value(camdralox::kPrefsVideoSetting));
}

// The second change restarts the one-second wait. The changes come at 0 and 0.5 s, so the output
// is due at 1.5 s: nothing has happened at 1.499, and it exists at 1.501. A timer left over from
// the first change would have fired at 1.0.
TEST(DeviceCaptureSession, TwoChangesHalfASecondApartRecreateTheAudioOutputOnce) {
    CaptureRig r;
    r.apply("cam1", 0, "mic1", 5);
    // Read after the first change, so the output made with the graph is already counted and only
    // later ones show as an increase.
    int created = r.session->audioOutputsCreated();  // the graph's first output
    EXPECT_FALSE(r.session->hasAudioOutput());       // removed by the change
    r.clock.advance(0.5);
    r.apply("mux1", 0, "mic1", 5);
    r.clock.advance(0.999);
    EXPECT_EQ(r.session->audioOutputsCreated(), created);
    r.clock.advance(0.002);
    EXPECT_EQ(r.session->audioOutputsCreated(), created + 1);
    EXPECT_EQ(r.clock.count("addAudioOutputDangit"), 1);
    EXPECT_NEAR(r.clock.ran.front().first, 1.5, 1e-9);
    // Camera audio and microphone both connect: the sequence settles in one dump 1.0 s later.
    EXPECT_EQ(r.session->audioOutputConnections(), 2u);
    // The clock goes from 1.501 to 2.491 s, just short of the dump due at 2.5. The further 5 s
    // then show that it is not repeated.
    r.clock.advance(0.99);
    EXPECT_EQ(r.dumps(), 0);
    r.clock.advance(5);
    EXPECT_EQ(r.dumps(), 1);
    EXPECT_FALSE(r.clock.pending("soundCheck"));
}

// The output is added at 1.0 s even though no port has a format, but it gets no connection. Three
// checks in the next 0.35 s, and a connection within 0.1 s of the format appearing, fit a poll
// about every 0.1 s.
TEST(DeviceCaptureSession, SoundCheckPollsUntilTheAudioPortIsKnownThenDumpsOnce) {
    CaptureRig r;
    r.backend.audioFormatUnknown = true;
    r.apply("cam1", 0, "mic1", 5);
    r.clock.advance(1.0);
    EXPECT_TRUE(r.session->hasAudioOutput());
    EXPECT_EQ(r.session->audioOutputConnections(), 0u);
    r.clock.advance(0.35);
    EXPECT_EQ(r.clock.count("soundCheck"), 3);
    EXPECT_EQ(r.session->audioOutputConnections(), 0u);
    // Only the microphone's port needs a format here. cam1 is plain video, so a single connection
    // is the complete result.
    r.backend.inputs.at("mic1")->ports_[0].formatSubtype = 0x6c70636d;
    r.clock.advance(0.1);
    EXPECT_EQ(r.session->audioOutputConnections(), 1u);
    r.clock.advance(10);
    EXPECT_EQ(r.dumps(), 1);
    EXPECT_FALSE(r.clock.pending("soundCheck"));
    EXPECT_FALSE(r.clock.pending("doneChangingDevices"));
    // The dump names the inputs, their ports and the outputs.
    auto has = [&](std::string const& l) { return std::find(r.syslog.begin(), r.syslog.end(), l) != r.syslog.end(); };
    EXPECT_TRUE(has("INPUT: <input cam1>"));
    EXPECT_TRUE(has("  port: enabled? 1 type: soun audio"));
    EXPECT_TRUE(has("  inp: (audio)"));
}

TEST(DeviceCaptureSession, SameSettingsTwiceChangeNoDevice) {
    CaptureRig r;
    r.apply("cam1", 0, "mic1", 6);
    r.clock.advance(5);
    size_t opens = r.backend.opened.size(), applies = r.backend.applied.size();
    // The keys are removed by hand so that a rewrite would be visible. An unchanged device must
    // not be stored again, although the update still syncs the defaults once.
    r.defaults->remove(camdralox::kPrefsVideoDevice);
    r.defaults->remove(camdralox::kPrefsAudioDevice);
    int syncs = r.defaults->syncs;
    r.apply("cam1", 0, "mic1", 6);
    r.clock.advance(5);
    EXPECT_EQ(r.backend.opened.size(), opens);
    EXPECT_EQ(r.backend.applied.size(), applies);
    EXPECT_FALSE(r.defaults->value(camdralox::kPrefsVideoDevice));
    EXPECT_FALSE(r.defaults->value(camdralox::kPrefsAudioDevice));
    EXPECT_EQ(r.defaults->syncs, syncs + 1);
    EXPECT_EQ(r.session->captureSettings()["videoQuality"].asInt(), 6);
}

TEST(DeviceCaptureSession, PreferencesLiveForOneRun) {
    CaptureRig r;
    // Nothing stored: null applies quality 5 and opens nothing.
    r.session->updateCaptureSettings(nullptr);
    EXPECT_EQ(r.session->useRays(), 5);
    EXPECT_EQ(r.defaults->value(camdralox::kPrefsQualityLevel)->asInt(), 5);
    EXPECT_FALSE(r.session->hasSession());

    r.apply("bm1", 2, "mic2", 7);
    EXPECT_EQ(r.defaults->string(camdralox::kPrefsVideoDevice), "bm1");
    EXPECT_EQ(r.defaults->string(camdralox::kPrefsAudioDevice), "mic2");
    // Null after settings were applied does nothing.
    size_t opens = r.backend.opened.size();
    r.session->updateCaptureSettings(nullptr);
    EXPECT_EQ(r.backend.opened.size(), opens);

    // Logout (the graph goes) keeps the preferences; null applies them again.
    r.session->destroySession();
    EXPECT_TRUE(r.session->captureSettings().empty());
    EXPECT_FALSE(r.session->hasSession());
    Json::Value saved = r.session->savedCapturedSettings();
    EXPECT_EQ(saved["videoDevice"].asString(), "bm1");
    EXPECT_EQ(saved["videoSetting"].asInt(), 2);
    EXPECT_EQ(saved["audioDevice"].asString(), "mic2");
    EXPECT_EQ(saved["videoQuality"].asInt(), 7);
    r.session->updateCaptureSettings(nullptr);
    EXPECT_EQ(r.backend.opened.size(), opens + 2);
    EXPECT_EQ(r.session->selectedVideoDevice()->uniqueID, "bm1");
    // The stored index came back with the device: index 2 is 23.976 fps.
    EXPECT_NEAR(r.backend.inputs.at("bm1")->minDurations.back(), 1 / 23.976, 1e-9);

    // A restart wipes them.
    r.make();
    Json::Value fresh = r.session->savedCapturedSettings();
    EXPECT_FALSE(fresh.isMember("videoDevice"));
    EXPECT_EQ(fresh["videoQuality"].asInt(), 5);
}

TEST(DeviceCaptureSession, VanishedOrRefusedDevicesAddNoInput) {
    CaptureRig r;
    r.apply("cam1", 0, "mic1", 5);
    r.clock.advance(5);
    // The microphone goes between the list and the change: its preference goes.
    Json::Value s = r.session->captureSettings();
    s["audioDevice"] = "gone";
    s["videoDevice"] = "mux1";
    r.backend.refused = {"mux1"};
    r.session->updateCaptureSettings(&s);
    EXPECT_EQ(r.session->selectedAudioDevice(), nullptr);
    EXPECT_EQ(r.session->selectedVideoDevice(), nullptr);
    EXPECT_FALSE(r.defaults->value(camdralox::kPrefsAudioDevice));
    // The two failures leave different traces: the unknown microphone's preference is removed,
    // while the refused camera leaves the last video device that opened, cam1, in place.
    EXPECT_EQ(r.defaults->string(camdralox::kPrefsVideoDevice), "cam1");
    r.clock.advance(5);
    EXPECT_EQ(r.session->audioOutputConnections(), 0u);
    EXPECT_TRUE(r.backend.applied.back().inputs.empty());
    // Losing both inputs does not stop the graph; it keeps running with none.
    EXPECT_TRUE(r.backend.applied.back().running);
    // The refused device is the operator's to know of; a chosen device that
    // does not capture is named.
    EXPECT_EQ(r.failures, std::vector<std::string>{"Muxed Camera: device busy"});
    // Both choices are failing here and the video device is named first. Once cam1 works, the
    // answer moves on to the audio choice, given by its bare id because no attached device
    // supplies a name.
    EXPECT_EQ(r.session->chosenDeviceNotCapturing(), "Muxed Camera");
    s["videoDevice"] = "cam1";
    r.session->updateCaptureSettings(&s);
    EXPECT_EQ(r.session->chosenDeviceNotCapturing(), "gone");
    s["audioDevice"] = "mic2";
    r.session->updateCaptureSettings(&s);
    EXPECT_EQ(r.session->chosenDeviceNotCapturing(), "");

    // An audio device without the current preset lowers it to Medium.
    CaptureRig m;
    m.backend.attached.push_back(capsess_camera("mic3", "Odd Mic", MediaType::Audio, {"Medium"}));
    m.apply("", 0, "mic3", 5);
    EXPECT_EQ(m.session->sessionPreset(), "Medium");

    // Settings of the wrong shape apply nothing odd and never throw.
    for (char const* text : {"[1,2]", "\"x\"", "{\"videoDevice\":5,\"videoSetting\":\"q\",\"audioDevice\":[],"
                                               "\"videoQuality\":1e300}"}) {
        Json::Value bad;
        std::istringstream(text) >> bad;
        CaptureRig b;
        b.session->captureInfo();
        EXPECT_NO_THROW(b.session->updateCaptureSettings(&bad)) << text;
        EXPECT_FALSE(b.session->hasSession());
    }
}

TEST(CameraCaptureSession, AChosenDeviceThatDoesNotCaptureStartsNoEvent) {
    // A microphone that could not be opened used to leave the event on the
    // camera's own sound without a word.
    CaptureRig r;
    r.backend.attached.push_back(capsess_camera("jack", "JACK Audio Connection Kit", MediaType::Audio));
    r.backend.refused = {"jack"};
    // The muxed camera opens and has sound of its own, so the graph could capture. The event must
    // still be held back because the chosen microphone is missing.
    r.apply("mux1", 0, "jack", 5);
    apptest::RecordingEventEngine engine;
    apptest::EventQueueHost host;
    camdralox::EventSession event(engine, host, r.defaults);
    camdralox::CameraCaptureSession camera(*r.session, event);
    camdralox::QZEvent e;
    e.eventID = "ev-1";
    camera.beginEvent(e, "dx");
    // The refusal comes before the engine is called and before a job exists, so there is nothing
    // to undo. The operator gets the error and then "step 2".
    EXPECT_TRUE(engine.callsSnapshot().empty()) << "nothing reached the service";
    EXPECT_FALSE(event.hasJob());
    EXPECT_EQ(host.notesSnapshot(),
              (std::vector<std::string>{"error The capture device \"JACK Audio Connection Kit\" is not capturing, so "
                                        "the event was not started. Choose it again or another device.",
                                        "step 2"}));
    // With a microphone that opens, the event starts.
    r.apply("mux1", 0, "mic1", 5);
    camera.beginEvent(e, "dx");
    EXPECT_TRUE(event.hasJob());
    event.finishEvent("ev-1");
    host.drain();
}

TEST(DeviceCaptureSession, OneCommitPerChangeAndTheGraphItBuilds) {
    CaptureRig r;
    r.session->captureInfo();
    r.session->createSession();
    ASSERT_EQ(r.backend.applied.size(), 1u);
    EXPECT_TRUE(r.backend.applied[0].running);
    EXPECT_EQ(r.backend.applied[0].preset, "High");
    EXPECT_DOUBLE_EQ(r.backend.applied[0].monitorVolume, 0.5);
    // A second createSession() on an existing graph is a no-op and commits nothing.
    r.session->createSession();
    EXPECT_EQ(r.backend.applied.size(), 1u);
    r.session->setVideoDevice("mux1");
    EXPECT_EQ(r.backend.applied.size(), 2u);
    // This reference is used only before the clock moves. Later steps append to applied and may
    // move its elements, so the checks after that call back() again.
    auto const& s = r.backend.applied.back();
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_TRUE(s.inputs[0].video);
    EXPECT_FALSE(s.inputs[0].audio);  // no audio output during the change
    r.clock.advance(1.0);
    EXPECT_TRUE(r.backend.applied.back().inputs[0].audio);
    r.session->destroySession();
    // Tearing down is itself applied to the backend, as a stopped graph without inputs.
    EXPECT_FALSE(r.backend.applied.back().running);
    EXPECT_TRUE(r.backend.applied.back().inputs.empty());
    r.clock.advance(10);
    EXPECT_EQ(r.dumps(), 0);  // the pending steps went with the graph
}

// Levels come as one flat list, connection by connection and channel by channel: the camera's two,
// then the microphone's two. Each is 10^(dB/20), so -20 dB gives 0.1, about -6.02 dB gives 0.5, 0
// dB gives 1 and minus infinity gives exactly 0.
TEST(DeviceCaptureSession, LevelsPerChannelOfEveryConnection) {
    CaptureRig r;
    r.apply("mux1", 0, "mic1", 5);
    r.clock.advance(1.0);
    ASSERT_EQ(r.session->audioOutputConnections(), 2u);
    r.backend.inputs.at("mux1")->powerDb = {-INFINITY, 0.0};
    r.backend.inputs.at("mic1")->powerDb = {-20.0, 20 * std::log10(0.5)};
    auto levels = r.session->audioLevels();
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[0], 0.0);
    EXPECT_DOUBLE_EQ(levels[1], 1.0);
    EXPECT_NEAR(levels[2], 0.1, 1e-12);
    EXPECT_NEAR(levels[3], 0.5, 1e-12);
}

TEST(DeviceCaptureSession, ChannelPowerOfSinesAndSilence) {
    // 4800 frames at 48000 per second are 0.1 s, which is 100 whole cycles of the 1000 Hz tone. No
    // partial cycle skews the measured power.
    constexpr int frames = 4800;
    std::vector<int16_t> block(frames * 2);
    for (int i = 0; i < frames; ++i) {
        double s = std::sin(2 * M_PI * 1000.0 * i / 48000.0);
        // Samples are interleaved, left at even and right at odd positions. Scaling by 32767 keeps
        // both peaks within int16_t.
        block[i * 2] = static_cast<int16_t>(std::lround(s * 32767));
        block[i * 2 + 1] = static_cast<int16_t>(std::lround(s * 0.5 * 32767));
    }
    auto db = camdralox::channel_power_db(block.data(), frames, 2);
    ASSERT_EQ(db.size(), 2u);
    EXPECT_NEAR(db[0], 0.0, 0.01);
    EXPECT_NEAR(camdralox::level_from_power_db(db[0]), 1.0, 0.001);
    // Half the amplitude is about -6.02 dB, which converts back to 0.5.
    EXPECT_NEAR(camdralox::level_from_power_db(db[1]), 0.5, 0.001);
    std::vector<int16_t> silence(frames * 2, 0);
    auto quiet = camdralox::channel_power_db(silence.data(), frames, 2);
    // Silence must give minus infinity, not NaN or some finite floor, and the conversion must turn
    // that into a level of exactly 0.
    EXPECT_TRUE(std::isinf(quiet[0]) && quiet[0] < 0);
    EXPECT_EQ(camdralox::level_from_power_db(quiet[1]), 0.0);
}

}  // namespace
