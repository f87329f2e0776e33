// The event side of the capture session against a recording engine and a
// host whose queues the test runs: the event start and its failures, the
// gate, audio ticks and silence, video placement, ad breaks, the figures and
// finishing.
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "app_core_fakes.h"
#include "camera_capture_session.h"
#include "event_fakes.h"
#include "event_session.h"
#include "json_text.h"

namespace {

using camdralox::EventAudioSample;
using camdralox::EventSession;
using camdralox::EventVideoSample;
using camdralox::TimeBase;

// One unit of this base is one tick at 48 kHz, so a pts given in it needs no rounding and the
// expected frame times below can be read straight from the arguments.
constexpr TimeBase kEvTicks48k{1, 48000};

// The engine, host and defaults are declared before the session because it is built from them and
// must be destroyed first. The host runs no queued work by itself: a test calls drain() or takes a
// task out by hand, which lets it choose exactly when an upload or a finish happens relative to
// the samples.
class EventSessionTest : public ::testing::Test {
protected:
    apptest::RecordingEventEngine engine;
    apptest::EventQueueHost host;
    std::shared_ptr<apptest::MemoryDefaults> defaults = std::make_shared<apptest::MemoryDefaults>();
    EventSession session{engine, host, defaults};
    std::vector<uint8_t> audioBytes, videoBytes;

    // Returns with the job made but no upload scheduled, since that waits for both tracks. The id
    // must match the one finish() passes.
    void begin(float initialDuration = 0) { session.beginEvent("ev-7", initialDuration, "Town hall", "dx-1"); }

    // One audio block of `frames` stereo frames at the absolute tick `tick`
    // (48 kHz); its bytes count up so that a test can tell blocks apart.
    void audio(int64_t tick, int frames = 1024, int channels = 2, double rate = 48000) {
        // The buffer is refilled by the next call, so a sample's data holds good only while
        // onAudioSample runs. Samples are 16 bit: 1024 stereo frames make 4096 bytes.
        audioBytes.assign(size_t(frames) * channels * 2, 0);
        // The values lie between 1 and 250 and so can't be taken for silence, which is all zeros.
        // With a 64-bit size_t the sum is unsigned, so a negative tick such as -2048 wraps and
        // still gives a remainder from 0 to 249.
        for (size_t i = 0; i < audioBytes.size(); ++i) audioBytes[i] = uint8_t(1 + (tick + i) % 250);
        EventAudioSample s;
        s.data = audioBytes.data();
        s.bytes = audioBytes.size();
        s.sampleRate = rate;
        s.channels = channels;
        s.pts = tick;
        s.timeBase = kEvTicks48k;
        session.onAudioSample(s);
    }
    // Pictures take two bytes a pixel, so the default 8x4 picture has rows of 16 bytes and 64
    // bytes in all. The aspect defaults to 0:0, which means the source gave none.
    void video(int64_t pts, TimeBase tb = kEvTicks48k, int width = 8, int height = 4, int stride = 0,
               int an = 0, int ad = 0) {
        // A stride of 0 reaches the session as 0 and stands for rows without padding; only the
        // buffer made here needs the real row length.
        int rowBytes = stride ? stride : width * 2;
        videoBytes.assign(size_t(rowBytes) * height, 0);
        for (size_t i = 0; i < videoBytes.size(); ++i) videoBytes[i] = uint8_t(i % 251);
        EventVideoSample s;
        s.data = videoBytes.data();
        s.width = width;
        s.height = height;
        s.stride = stride;
        s.aspectNum = an;
        s.aspectDen = ad;
        s.pts = pts;
        s.timeBase = tb;
        session.onVideoSample(s);
    }
    // Begins the event, declares both tracks with samples that the gate
    // drops and runs the upload: the job runs and nothing was sent yet.
    void running(float initialDuration = 0) {
        // Used by tests that want an open gate and a clock that has not started: the samples at
        // -2048 declare the tracks but are not sent, so the first sound afterwards sets the
        // event's tick 0.
        begin(initialDuration);
        audio(-2048);
        video(-2048);
        // The engine's counter runs on across events, so a test that calls running() again must
        // first set engine.sends to 0. A failed ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_EQ(engine.sends, 0);
        // Runs the scheduled upload and then its news on the main queue; until both have run the
        // session does not count as running.
        host.drain();
        ASSERT_TRUE(session.isRunning());
    }
    // Works on a snapshot and keeps the order of sending, so tests can compare frames by position
    // within a track.
    std::vector<apptest::EventFrame> framesOf(int track) {
        auto all = engine.framesSnapshot();
        std::vector<apptest::EventFrame> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                     [track](auto const& f) { return f.track == track; });
        return out;
    }
    // Track 0 is the sound and track 1 the pictures; every test that reads frames declares the
    // sound first.
    std::vector<apptest::EventFrame> audioFrames() { return framesOf(0); }
    std::vector<apptest::EventFrame> videoFrames() { return framesOf(1); }
    // finishEvent only begins the finish and queues the rest; the drain carries out the wait for
    // the upload and the closing of the job.
    void finish() {
        session.finishEvent("ev-7");
        host.drain();
    }
    // Work a test left queued is run while the session and engine still exist, so its faults are
    // reported as well. The text after << is evaluated only when the check fails, so front() is
    // not called on an empty list.
    void TearDown() override {
        host.drain();
        EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
    }
};

TEST(EventTicks, RoundsHalfAwayFromZero) {
    struct Case {
        int64_t pts;
        TimeBase tb;
        int rate;
        int64_t ticks;
    } const cases[] = {
        {1, {1, 96000}, 48000, 1},  {-1, {1, 96000}, 48000, -1},     {3, {1, 96000}, 48000, 2},
        {21333, {1, 1000000}, 48000, 1024}, {1000000, {1, 1000000}, 44100, 44100},
        // A day of microseconds does not overflow on the way.
        {86400LL * 1000000, {1, 1000000}, 48000, 86400LL * 48000},
    };
    for (auto const& c : cases) EXPECT_EQ(camdralox::event_ticks(c.pts, c.tb, c.rate), c.ticks) << c.pts;
}

// The service is asked before a job is made, because the job carries the correlator from its reply
// (corr-1). The whole list is compared, so an added, missing or moved call fails the test.
TEST_F(EventSessionTest, BeginMakesTheJobInOrder) {
    // The ray count is handed over while the job is being made, so it has to be set before the
    // event begins.
    session.setUseRays(6);
    begin();
    EXPECT_EQ(engine.callsSnapshot(),
              (std::vector<std::string>{"eventStart dx-1 ev-7", "newJob", "setJobType 1", "setMaxRays 6",
                                        "setDescription ''", "setContainer 2 ev-7", "setDraloxID dx-1",
                                        "addPermMetadata __qzp_correlator=corr-1", "addPermMetadata __qzp_event_id=ev-7",
                                        "addPermMetadata __qzp_event_title=Town hall - [camdralox]"}));
    // The event's id is stored in the preferences and synced as part of the start, before any
    // sample arrives.
    EXPECT_EQ(defaults->string(camdralox::kPrefsContainerID), "ev-7");
    EXPECT_GE(defaults->syncs, 1);
    EXPECT_EQ(host.notesSnapshot(), (std::vector<std::string>{"inhibit Capturing Video",
                                                              "busy Please wait while capture starts..."}));
    // A job and a running session are two states: the job exists from the begin on, but samples
    // pass only once its upload has started.
    EXPECT_TRUE(session.hasJob());
    EXPECT_FALSE(session.isRunning());
    finish();
}

TEST_F(EventSessionTest, StartWithoutCorrelatorMakesNoJob) {
    // Only a start the service refused in so many words started nothing
    // there; after any other the service hears the end, and the operator
    // is told when it did not.
    std::string const mayHaveStarted =
        " The live event service may have started the event, and it could not be ended: the service did not "
        "answer. Check the event in the web console before you start it again.";
    struct Case {
        char const* name;
        Json::Value reply;
        // These switches make the engine throw on the start call, return no job, or throw on the
        // end call.
        bool raise, nullJob, endRaises;
        char const* logLine;
        // Whether the service must be told that the event ended. The "refused" reply carries an
        // error of its own, so there is nothing to end; a bare missing correlator or a raised call
        // leaves that open, and the end is sent.
        bool ended;
        // Further text expected behind the plain message. It is empty where the end went through
        // and the operator has nothing to check.
        std::string error;
    } const cases[] = {
        {"reply without correlator", Json::Value(Json::objectValue), false, false, false, "Correlator not found", true,
         ""},
        {"reply not an object", Json::Value("refused"), false, false, false, "Correlator not found", true, ""},
        {"start raised", Json::Value(), true, false, false, "camdralox/start failed: the service did not answer", true,
         ""},
        {"no job", engine.startReply, false, true, false, "could not make a job", true, ""},
        {"refused", json_from_text(R"({"error": 7, "msg": "event is over"})"), false, false, false,
         "Correlator not found", false, ""},
        {"start and end raised", Json::Value(), true, false, true, "camdralox/start failed", true, mayHaveStarted},
    };
    // The same session goes through all cases, so each failed start must leave it ready for the
    // next begin. The "no job" row copied the engine's default reply when the table was built,
    // before this loop overwrites it.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        engine.startReply = c.reply;
        engine.throwOnStart = c.raise;
        engine.nullJob = c.nullJob;
        engine.throwOnEnd = c.endRaises;
        engine.calls.clear();
        host.notes.clear();
        begin();
        EXPECT_FALSE(session.hasJob());
        EXPECT_TRUE(host.logged(c.logLine));
        auto const calls = engine.callsSnapshot();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "eventEnd ev-7"), c.ended ? 1 : 0);
        auto notes = host.notesSnapshot();
        // The error is the second note, so no busy message was put up that would have to be taken
        // down again. After it the inhibition is lifted and the window goes back to step 2.
        ASSERT_EQ(notes.size(), 4u);
        std::string const shown = "error Error connecting to the live event service";
        EXPECT_EQ(notes[1], c.error.empty() ? shown : shown + "." + c.error);
        EXPECT_EQ(notes[2].rfind("uninhibit ", 0), 0u);
        EXPECT_EQ(notes[3], "step 2");
        // Sources may go on delivering after a failed start. Without a job the samples and the ad
        // call must come to nothing: no frame is sent.
        audio(0);
        video(0);
        session.beginAd(90);
        host.drain();
        EXPECT_EQ(engine.sends, 0);
    }
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "setJobType 1"), 0);
}

// The sound alone schedules nothing. The first picture completes the pair and puts one task on the
// operation queue; the samples after it find the upload scheduled already and must not add a
// second.
TEST_F(EventSessionTest, UploadStartsOnceBothTracksExist) {
    begin();
    audio(0);
    EXPECT_EQ(host.tasks.size(), 0u);
    video(0);
    video(100);
    audio(1024);
    ASSERT_EQ(host.tasks.size(), 1u) << "the upload is scheduled once";
    EXPECT_EQ(engine.sends, 0) << "samples before the job runs are dropped";
    host.drain();
    EXPECT_TRUE(session.isRunning());
    auto notes = host.notesSnapshot();
    // The busy message is taken down before the window hears that the event began.
    EXPECT_EQ(notes[notes.size() - 2], "hideBusy");
    EXPECT_EQ(notes.back(), "eventBegan");
    EXPECT_TRUE(host.logged("Starting up job"));
    EXPECT_TRUE(host.logged("Job is now running"));
    finish();
}

// One channel gives layout 2, while two and six channels both give layout 3. The rate is cut to a
// whole number, so 44100.7 is declared as 44100 and not 44101. An aspect with a zero in it, 0:0 or
// 0:1, is declared as square pixels, 1:1.
TEST_F(EventSessionTest, TrackDeclarations) {
    struct Case {
        int channels, layout;
        int an, ad;
        char const* videoCall;
    } const cases[] = {
        {1, 2, 0, 0, "setVideoInfo 8x4 15 1:1"},
        {2, 3, 10, 11, "setVideoInfo 8x4 15 10:11"},
        {6, 3, 0, 1, "setVideoInfo 8x4 15 1:1"},
    };
    // The finish at the end of each round closes the job, so that the next begin makes a new one
    // and declares its tracks afresh.
    for (auto const& c : cases) {
        engine.calls.clear();
        begin();
        audio(0, 1024, c.channels, 44100.7);
        video(0, kEvTicks48k, 8, 4, 0, c.an, c.ad);
        auto calls = engine.callsSnapshot();
        EXPECT_NE(std::find(calls.begin(), calls.end(),
                            "addAudioTrackInfo 44100 " + std::to_string(c.channels) + " " + std::to_string(c.layout)),
                  calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.videoCall), calls.end());
        finish();
    }
}

// A track counts as declared only once the engine accepts it. The blocks at 0 and 1024 each try
// and fail, which makes two calls, and the upload stays unscheduled although the pictures are
// ready. The block at 2048 succeeds and schedules it.
TEST_F(EventSessionTest, FailedDeclarationIsRetriedAndHoldsTheUpload) {
    engine.audioTrackResult = -1;
    begin();
    audio(0);
    video(0);
    audio(1024);
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "addAudioTrackInfo 48000 2 3"), 2);
    EXPECT_TRUE(host.tasks.empty());
    engine.audioTrackResult = 0;
    audio(2048);
    EXPECT_EQ(host.tasks.size(), 1u);
    host.drain();
    EXPECT_TRUE(session.isRunning());
    finish();
}

TEST_F(EventSessionTest, AudioTicksAndCapturedTime) {
    // The event was already 600 seconds long, for instance after an earlier part; the figures
    // below start from there.
    running(600);
    int64_t const start = 480000;  // ten seconds into the device's clock
    for (int k = 0; k < 5; ++k) audio(start + 1024 * k);
    auto frames = audioFrames();
    ASSERT_EQ(frames.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        // The first block after the job runs sets tick 0, so device tick 480000 is sent as 0 and
        // the next as 1024. The device's own clock may start anywhere.
        EXPECT_EQ(frames[k].pts, 1024 * k);
        EXPECT_FALSE(frames[k].copy);
        EXPECT_EQ(frames[k].bytes.size(), 4096u);
    }
    EXPECT_EQ(frames[2].bytes[0], uint8_t(1 + (start + 2048) % 250)) << "each block carries its own bytes";
    // The count reaches to the start of the latest block, not to its end: five blocks were sent,
    // but 4 * 1024 ticks are counted. In seconds that is 600 + 4096 / 48000, about 600.085.
    EXPECT_EQ(session.captured(), 4 * 1024);
    EXPECT_FLOAT_EQ(session.secondsCaptured(), float(600 + 4096.0 / 48000));
    EXPECT_FALSE(host.logged("Audio gap"));
    engine.uploaded = 12;
    engine.written = 14;
    engine.utilization = 37;
    // The engine counts from the start of this job, so the initial duration is added to its
    // figures: 600 + 12 and 600 + 14.
    EXPECT_FLOAT_EQ(session.secondsUploaded(), 612);
    EXPECT_FLOAT_EQ(session.secondsWritten(), 614);
    EXPECT_EQ(session.draloxUtilization(), 37);
    finish();
    // With the job closed the figures fall back to zero, the initial 600 seconds included, and the
    // engine is not asked about a job that is gone.
    EXPECT_EQ(session.secondsCaptured(), 0);
    EXPECT_EQ(session.secondsUploaded(), 0);
    EXPECT_EQ(session.draloxUtilization(), 0);
}

TEST_F(EventSessionTest, GapIsFilledWithSilenceAtTheExpectedTick) {
    running();
    audio(0);
    // The first block ends at 1024 and this one starts at 13024. So large a step is not taken for
    // jitter: silence is sent for 1024 to 13024, then the block at its own tick.
    audio(1024 + 12000);  // 250 ms late: a gap at once
    audio(2048 + 12000);  // on time again
    // 31 ms late, which the next block confirms: filled before that block.
    audio(3072 + 12000 + 1480);
    audio(4096 + 12000 + 1480);
    auto frames = audioFrames();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[1].pts, 1024);
    EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(12000 * 4, 0));
    EXPECT_FALSE(frames[1].copy);
    EXPECT_EQ(frames[2].pts, 1024 + 12000);
    EXPECT_EQ(frames[3].pts, 2048 + 12000);
    // The block stamped 16552 is first sent at 15072, right behind its predecessor, as if it were
    // on time. It ends at 16096, so the silence starts there once the next block proves to be 1480
    // ticks late as well.
    EXPECT_EQ(frames[4].pts, 3072 + 12000);
    EXPECT_EQ(frames[5].pts, 4096 + 12000);
    EXPECT_EQ(frames[5].bytes, std::vector<uint8_t>(1480 * 4, 0));
    EXPECT_EQ(frames[6].pts, 4096 + 12000 + 1480);
    EXPECT_TRUE(host.logged("Audio gap: 12000 samples missing"));
    EXPECT_TRUE(host.logged("Audio gap: 1480 samples missing"));
    // The late block by itself logs nothing; the line comes with the block that confirms the gap,
    // so two gaps give two lines.
    EXPECT_EQ(std::count_if(host.logLines.begin(), host.logLines.end(),
                            [](auto const& l) { return l.find("Audio gap") != std::string::npos; }),
              2);
    finish();
}

TEST_F(EventSessionTest, JitterIsReclockedBySampleCountOnlyRealGapsAreFilled) {
    running();
    // A sound server's stamps wander by up to a few milliseconds around the
    // sample count, and on a busy machine a block strays further and comes
    // back: every block follows the one before to the tick.
    int const jitter[] = {0, 2, -200, 150, -2, 200, -150, 37, -960, 960, 0, 2400, 0};
    // The largest stray is 2400 ticks, 50 ms, and the block after it is back on time. Filling at
    // once would have put silence into sound that has no hole, and would then have forced a cut.
    for (int k = 0; k < 13; ++k) audio(1024 * k + jitter[k]);
    auto frames = audioFrames();
    ASSERT_EQ(frames.size(), 13u);
    for (int k = 0; k < 13; ++k) {
        EXPECT_EQ(frames[k].pts, 1024 * k) << k;
        EXPECT_EQ(frames[k].bytes.size(), 4096u) << "no front cut " << k;
    }
    EXPECT_FALSE(host.logged("Audio gap"));
    // An overlap beyond the jitter that the next block confirms is cut off
    // that block's front.
    audio(13 * 1024 - 1000);
    // Thirteen blocks end at 13312. The first early block is sent whole from there to 14336. This
    // one, stamped 13336, is again 1000 ticks early, so 1000 of its 1024 frames are cut and 24 are
    // sent at 14336.
    audio(14 * 1024 - 1000);
    frames = audioFrames();
    ASSERT_EQ(frames.size(), 15u);
    EXPECT_EQ(frames[13].pts, 13 * 1024);
    EXPECT_EQ(frames[13].bytes.size(), 4096u);
    EXPECT_EQ(frames[14].pts, 14 * 1024);
    EXPECT_EQ(frames[14].bytes.size(), 24u * 4);
    EXPECT_TRUE(host.logged("Audio gap: -1000 samples missing"));
    // A slow drift is absorbed until it exceeds the jitter, then corrected
    // once.
    host.logLines.clear();
    int64_t t = 14 * 1024 + 24;  // where the last block ended
    // Each block holds 1024 frames but is stamped 1034 ticks after the last, so the error would
    // reach 1190 ticks by the end. The one correction brings it back to zero, and what gathers
    // afterwards stays within the jitter.
    for (int k = 0; k < 120; ++k, t += 1024 + 10) audio(t);
    EXPECT_EQ(std::count_if(host.logLines.begin(), host.logLines.end(),
                            [](auto const& l) { return l.find("Audio gap") != std::string::npos; }),
              1);
    finish();
}

TEST_F(EventSessionTest, LongGapsAreFilledInBlocksOfOneSecondAtMost) {
    running();
    audio(0);
    // The missing 120000 ticks are sent as 48000, 48000 and 24000 frames of silence. Together with
    // the two real blocks that makes five frames, and no allocation is larger than one second of
    // sound, 192000 bytes.
    audio(1024 + 120000);  // 2.5 s missing
    auto frames = audioFrames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].pts, 1024);
    EXPECT_EQ(frames[1].bytes.size(), 48000u * 4);
    EXPECT_EQ(frames[2].pts, 1024 + 48000);
    EXPECT_EQ(frames[3].pts, 1024 + 96000);
    EXPECT_EQ(frames[3].bytes.size(), 24000u * 4);
    EXPECT_EQ(frames[4].pts, 1024 + 120000);
    EXPECT_LE(engine.maxAllocation, 48000u * 4);

    // An hour: over the bound, logged, nothing allocated for it; the sample
    // keeps its own tick.
    int allocationsBefore = engine.allocations;
    int64_t const hour = 3600LL * 48000;
    // The block before ended at 122048, so the gap is exactly one hour. The fill is bounded
    // because a clock that jumps would otherwise ask for silence without end.
    audio(2048 + 120000 + hour);
    EXPECT_TRUE(host.logged("Audio gap: " + std::to_string(hour) + " samples missing"));
    EXPECT_TRUE(host.logged("is over 60 s: not filled"));
    // The one new allocation is for the sample itself. The track keeps a hole of an hour, since
    // the frame goes out at its own tick.
    EXPECT_EQ(engine.allocations, allocationsBefore + 1);
    EXPECT_LE(engine.maxAllocation, 48000u * 4);
    EXPECT_EQ(audioFrames().back().pts, 2048 + 120000 + hour);
    finish();
}

TEST_F(EventSessionTest, OverlappingAudioIsCutToKeepTimestampsIncreasing) {
    running();
    // An overlap this large is cut at once, without a second block to confirm it. The sent sound
    // ends at 24000; the next block covers 12000 to 36000 and keeps its second half. The third
    // covers 6000 to 30000 and has nothing new.
    audio(0, 24000);                  // half a second
    audio(24000 - 12000, 24000);      // its first 12000 ticks were sent already
    audio(36000 - 30000, 24000);      // wholly inside what was sent: dropped
    audio(36000, 24000);
    auto frames = audioFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].pts, 24000);
    ASSERT_EQ(frames[1].bytes.size(), 12000u * 4);
    EXPECT_EQ(frames[1].bytes[0], uint8_t(1 + (12000 + 48000) % 250)) << "the tail of the block is kept";
    EXPECT_EQ(frames[2].pts, 36000);
    // The logged number is the block's tick less the expected one: 12000 - 24000, then 6000 -
    // 36000. A negative number is thus an overlap.
    EXPECT_TRUE(host.logged("Audio gap: -12000 samples missing"));
    EXPECT_TRUE(host.logged("Audio gap: -30000 samples missing"));
    // The dropped block did not move the expected tick, so the block at 36000 follows on without a
    // correction.
    EXPECT_FALSE(host.logged("Audio gap: 0"));
    EXPECT_EQ(session.captured(), 36000);
    finish();
}

TEST_F(EventSessionTest, VideoIsPlacedOnTheAudioClock) {
    running();
    // Until sound has set tick 0 there is no place for a picture on the event's clock.
    video(0);
    EXPECT_TRUE(videoFrames().empty()) << "video before the first audio is dropped";
    audio(48000);
    // Taken before the first audio (the camera ran before the sound came):
    // not part of the event, neither sent nor counted as dropped.
    video(48000 - 480);
    video(48000);
    // The picture's time is turned into sound ticks first and the origin is taken off afterwards:
    // 1010000 microseconds are 48480 ticks, less 48000 gives 480. Likewise 1500000 microseconds
    // give 72000 and then 24000.
    video(1010000, TimeBase{1, 1000000});  // microseconds: 10 ms after the first audio
    video(1500000, TimeBase{1, 1000000}, 4, 2, 12);  // rows with padding
    auto frames = videoFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].pts, 0);
    // A packed picture is sent with the copy flag, because its bytes stay with the source. The
    // padded one below goes without it: its rows were first gathered into a block of their own.
    EXPECT_TRUE(frames[0].copy);
    EXPECT_EQ(frames[0].bytes.size(), 64u);
    EXPECT_EQ(frames[1].pts, 480);
    EXPECT_EQ(frames[2].pts, 24000);
    EXPECT_FALSE(frames[2].copy);
    // Two rows of 8 bytes remain of the two 12-byte rows; the loop checks that the second row was
    // taken from byte 12 on and not from byte 8.
    ASSERT_EQ(frames[2].bytes.size(), 16u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(frames[2].bytes[y * 8 + x], uint8_t(y * 12 + x));
    EXPECT_EQ(session.framesDropped(), 0);
    finish();
}

TEST_F(EventSessionTest, TimestampsOffTheAudioClockAreDroppedAndTheClockGoesOn) {
    // A device clock that jumps to the ends of the 64-bit range places no
    // sample where the tick arithmetic overflows.
    running();
    // Sets the origin at device tick 1000, and the next sound is expected at 2024. The four calls
    // after it must leave both values as they are.
    audio(1000);
    audio(INT64_MAX - 100);  // its end is past the last tick
    audio(INT64_MIN + 10);   // the gap back to it overflows
    video(INT64_MIN);        // before the first audio by more than 64 bits
    // A millisecond is 48 ticks, so this pts already overflows when it is converted, before the
    // origin comes into it.
    video(INT64_MAX, TimeBase{1, 1000});  // ticks beyond 64 bits
    // Continues exactly at the expected tick and is sent as 1024. Had one of the bad stamps been
    // taken over, this block would show up as a huge gap or overlap.
    audio(2024);
    video(2024);
    auto a = audioFrames();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].pts, 1024);
    auto v = videoFrames();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].pts, 1024);
    EXPECT_TRUE(host.logged("onAudioSample: timestamp off the audio clock, sample dropped"));
    EXPECT_TRUE(host.logged("onVideoSample: timestamp off the audio clock, frame dropped"));
    EXPECT_EQ(session.captured(), 1024);
    finish();
}

TEST_F(EventSessionTest, AdCallsKeepTheirOrderAndStopTheTimer) {
    begin();
    // An ad call made before the job runs is discarded and not kept for later: no "startAd 30"
    // appears even after the upload has started.
    session.beginAd(30);
    session.endAd();
    audio(-2048);
    video(-2048);
    host.drain();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "startAd 30"), 0) << "before the job runs";

    audio(0);
    audio(1024);
    // The engine takes whole seconds, so 90.5 is passed as 90.
    session.beginAd(90.5f);
    host.drain();
    EXPECT_TRUE(session.inAd());
    audio(2048);
    audio(3072);
    EXPECT_EQ(session.captured(), 1024) << "blocks that arrive during the break do not count";
    // Three ad calls are queued before any of them runs. They must reach the engine in the order
    // they were made, or a break could be left open.
    session.endAd();
    session.beginAd(20);
    session.endAd();
    host.drain();
    EXPECT_FALSE(session.inAd());
    audio(4096);
    // The block starts at 4096, and the 2048 ticks that arrived during the break are left out of
    // the timer.
    EXPECT_EQ(session.captured(), 2048);
    auto calls = engine.callsSnapshot();
    std::vector<std::string> ads;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(ads),
                 [](auto const& c) { return c.find("Ad") != std::string::npos; });
    EXPECT_EQ(ads, (std::vector<std::string>{"startAd 90", "stopAd", "startAd 20", "stopAd"}));
    finish();
}

// The result code decides who owns a refused block. After 8 and 7 the engine has taken it, and a
// release by the session would free it twice; after 4 it is still the session's, which must
// release it. In each case no block may remain held.
TEST_F(EventSessionTest, RefusedFramesAndOwnership) {
    running();
    struct Case {
        int result;
        int releasedByApp;
    } const cases[] = {{8, 0}, {7, 0}, {4, 1}};
    int64_t tick = 0;
    for (auto const& c : cases) {
        engine.sendResult = c.result;
        int before = engine.released;
        audio(tick);
        tick += 1024;
        EXPECT_EQ(engine.released - before, c.releasedByApp) << c.result;
        EXPECT_TRUE(host.logged("onAudioSample: ERROR " + std::to_string(c.result)));
        EXPECT_EQ(engine.heldBlocks(), 0u);
    }
    engine.sendResult = 8;
    video(tick);
    // One sound block and one picture were refused with 8. The refusals with 7 and 4 are errors
    // and are not counted as the computer being too slow.
    EXPECT_EQ(session.framesDropped(), 2) << "only the engine's drops (8) count";
    // A failed job refuses every block after: one line for the run, and a
    // new one once a block was taken in between.
    engine.sendResult = 7;
    for (int i = 0; i < 50; ++i, tick += 1024) audio(tick);
    // The case table gave the first line. The run of fifty adds just one, so a failed job can't
    // flood the log.
    EXPECT_EQ(host.timesLogged("onAudioSample: ERROR 7"), 2u);
    engine.sendResult = 0;
    // A block the engine accepts ends the run of errors, so the next refusal is news and is logged
    // again.
    audio(tick);
    tick += 1024;
    engine.sendResult = 7;
    audio(tick);
    EXPECT_EQ(host.timesLogged("onAudioSample: ERROR 7"), 3u);
    engine.sendResult = 0;
    finish();
    auto const notes = host.notesSnapshot();
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "incomplete The computer could not keep up: 1 sound block and 1 picture were dropped."),
              notes.end());
}

// The loss shown at the finish is the job's: the pictures this side could
// not hand over and those the engine took and then lost by its own census,
// said once: in the census's words where it gives them, else counted with
// this side's; read defensively from the status document.
struct EventCensusCase {
    // The status document the engine hands out, as raw text. It may be empty, cut short or no JSON
    // at all.
    char const* status;
    // How many samples of each kind the test has the engine refuse with 8, which is the loss
    // counted on the session's side.
    int refusedPictures, refusedSound;
    // The operator's text expected behind "incomplete "; empty means that no such note may appear.
    char const* incomplete;
};

// Runs the test once for each row of the table, each time with a new session, engine and host, so
// no count carries over.
class EventSessionCensusTest : public EventSessionTest, public ::testing::WithParamInterface<EventCensusCase> {};

// In the first row the census gives a sentence, so its 3 pictures are not added to the one refused
// here. In the third it gives only a number, and the engine's 2 pictures join the session's 1
// sound block. A negative number, or text in place of a number, counts as none.
EventCensusCase const kEventCensusCases[] = {
    {R"({"census": {"summary": "video 90 in, 0 left out, 87 out", "shortfall": "video: 3 of 90 pictures were lost",
        "pictures_missing": 3}})",
     1, 0,
     "The computer could not keep up: 1 picture was dropped. The job reports: video: 3 of 90 pictures were "
     "lost."},
    {R"({"census": {"pictures_missing": 1}})", 0, 0, "The computer could not keep up: 1 picture was dropped."},
    {R"({"census": {"pictures_missing": 2}})", 0, 1,
     "The computer could not keep up: 1 sound block and 2 pictures were dropped."},
    // No census, none of use, or nonsense: only this side's own count.
    {"", 1, 0, "The computer could not keep up: 1 picture was dropped."},
    {R"({"state": 3})", 0, 2, "The computer could not keep up: 2 sound blocks were dropped."},
    {R"({"census": {"pictures_missing": "many", "shortfall": 7}})", 0, 0, ""},
    {R"({"census": {"pictures_missing": -4}})", 0, 0, ""},
    {R"({"census": [1, 2]})", 0, 0, ""},
    {"{\"census\": {\"pictures_mi", 0, 0, ""},
    {"\x01\xff random", 0, 0, ""},
};

TEST_P(EventSessionCensusTest, FinishShowsTheJobsOwnCensusOfLostPictures) {
    EventCensusCase const& c = GetParam();
    running();
    engine.status = c.status;
    int64_t tick = 0;
    // This first block sets the event's clock; without it the pictures below would be dropped as
    // too early and not refused by the engine.
    audio(tick);
    tick += 1024;
    for (int i = 0; i < c.refusedSound; ++i, tick += 1024) {
        // The refusal is set for this one call and taken back, so the number of refused samples is
        // exactly that of the case.
        engine.sendResult = 8;
        audio(tick);
        engine.sendResult = 0;
    }
    for (int i = 0; i < c.refusedPictures; ++i) {
        engine.sendResult = 8;
        video(tick);
        engine.sendResult = 0;
    }
    finish();
    std::string said;
    for (auto const& note : host.notesSnapshot()) {
        // The prefix is 11 characters long, its space included. Without such a note the string
        // stays empty, which is what the rows without a loss expect.
        if (note.rfind("incomplete ", 0) == 0) said = note.substr(11);
    }
    EXPECT_EQ(said, c.incomplete);
}

INSTANTIATE_TEST_SUITE_P(Statuses, EventSessionCensusTest, ::testing::ValuesIn(kEventCensusCases));

TEST(JobCensus, ReadsOnlyWhatIsThere) {
    camdralox::JobCensus const census = camdralox::job_census(
        R"({"census": {"shortfall": "video: 2 of 9 pictures were lost", "pictures_missing": 2}})");
    EXPECT_EQ(census.picturesMissing, 2);
    EXPECT_EQ(census.shortfall, "video: 2 of 9 pictures were lost");
    // An empty census and a document that is a list and no object both read as no loss, not as a
    // failure.
    EXPECT_EQ(camdralox::job_census(R"({"census": {}})").picturesMissing, 0);
    EXPECT_EQ(camdralox::job_census("[]").picturesMissing, 0);
    // 65536 opening braces are neither valid nor shallow: the reader must turn them down without
    // an exception getting out, because the finish depends on its return.
    EXPECT_EQ(camdralox::job_census(std::string(1 << 16, '{')).picturesMissing, 0);
}

TEST_F(EventSessionTest, ExhaustedMemoryDropsTheSampleAndKeepsTheClock) {
    running();
    audio(0);
    // A sound block needs 4096 bytes and the padded picture 40 * 2 * 4 = 320, so both go over this
    // limit. The usual 8x4 picture would need only 64 and would fit.
    engine.allocLimit = 100;
    audio(1024);
    EXPECT_TRUE(host.logged("onAudioSample: sample dropped"));
    video(1024, kEvTicks48k, 40, 4, 96);  // a padded picture needs a block too
    EXPECT_TRUE(host.logged("onVideoSample: frame dropped"));
    engine.allocLimit = SIZE_MAX;
    // The expected tick stayed at 1024, so this block shows a gap of 1024 ticks. That is less than
    // the strays waved through as jitter, but here the session dropped the block itself, so the
    // silence is sent at once.
    audio(2048);
    auto frames = audioFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].pts, 1024);
    EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(4096, 0)) << "the lost block becomes silence";
    EXPECT_EQ(frames[2].pts, 2048);
    finish();
}

TEST_F(EventSessionTest, SilenceCutShortByMemoryIsCompletedWithoutRepeats) {
    running();
    audio(0);
    // One more allocation succeeds: the first second of silence is sent for 1024 to 49024, then
    // the fill breaks off and the sample is dropped.
    engine.failAfter = 1;  // the second silence block cannot be had
    audio(1024 + 120000);
    EXPECT_TRUE(host.logged("onAudioSample: sample dropped"));
    // The fill has to go on at 49024, where the silence really ended. Starting again at 1024 would
    // repeat ticks already sent, and going on from the dropped sample would leave a hole.
    audio(1024 + 120000 + 1024);
    auto frames = audioFrames();
    ASSERT_GE(frames.size(), 4u);
    int64_t end = 0;
    // Checks the track without fixing how the silence is split: the size in bytes over 4 gives the
    // frames, and each end must be the next start.
    for (auto const& f : frames) {
        EXPECT_EQ(f.pts, end) << "each frame starts where the one before ended";
        end = f.pts + int64_t(f.bytes.size() / 4);
    }
    EXPECT_EQ(end, 1024 + 120000 + 2048);
    finish();
}

// An upload that can't start gives the job up altogether: the engine's own message is shown, the
// inhibition is lifted, the window returns to setup, and closing the job is the last call, so
// nothing touches it afterwards.
TEST_F(EventSessionTest, FailedUploadShowsItsErrorAndReturnsToSetup) {
    engine.uploadResult = 7;
    engine.errorMessage = "The live graph could not start";
    begin();
    audio(0);
    video(0);
    host.drain();
    EXPECT_FALSE(session.isRunning());
    EXPECT_FALSE(session.hasJob());
    auto notes = host.notesSnapshot();
    ASSERT_GE(notes.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(notes.end() - 4, notes.end()),
              (std::vector<std::string>{"hideBusy", "error The live graph could not start", "uninhibit 1", "step 2"}));
    EXPECT_EQ(engine.callsSnapshot().back(), "closeJob");
}

TEST_F(EventSessionTest, FinishEndsTheEventAndClosesTheJob) {
    char const* const notEnded = "The live event service did not confirm the end of the event: ";
    struct Case {
        char const* name;
        // Either of these alone, a nonzero result of the wait or an error kept by the job, marks
        // the upload as failed.
        int waitResult, jobError;
        bool endRaises;
        char const* endReply;
        std::string finished;
    } const cases[] = {
        {"clean", 0, 0, false, R"({"error": 0})", "finished"},
        {"end raised", 0, 0, true, "{}", std::string("finished ") + notEnded + "the service did not answer"},
        {"end refused", 0, 0, false, R"({"error": 3, "msg": "Event is not live"})",
         std::string("finished ") + notEnded + "Event is not live"},
        {"end refused without a word", 0, 0, false, R"({"error": true})",
         std::string("finished ") + notEnded + "error true"},
        {"upload failed", 7, 0, false, "{}", "finished Broker refused the slice"},
        {"job error", 0, 3, false, "{}", "finished Broker refused the slice"},
        {"both", 7, 0, false, R"({"error": 1, "message": "Unknown event"})",
         std::string("finished Broker refused the slice. ") + notEnded + "Unknown event"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        engine.calls.clear();
        host.notes.clear();
        engine.waitResult = c.waitResult;
        engine.jobError = c.jobError;
        engine.throwOnEnd = c.endRaises;
        engine.endReply = json_from_text(c.endReply);
        // Set in every case, the clean one included, which shows that the message is used only
        // when the wait or the job reports a failure.
        engine.errorMessage = "Broker refused the slice";
        // The session is used again for each case, and running() requires that nothing counts as
        // sent yet.
        engine.sends = 0;
        running();
        audio(0);
        session.finishEvent("ev-7");
        // The gate closes inside finishEvent, before any queued work has run, so no sample can
        // slip in behind the end of the data.
        EXPECT_FALSE(session.isRunning());
        audio(1024);  // after finishing began: dropped by the gate
        host.drain();
        EXPECT_FALSE(session.hasJob());
        auto calls = engine.callsSnapshot();
        std::vector<std::string> tail(std::find(calls.begin(), calls.end(), "eventEnd ev-7"), calls.end());
        // The order matters: the service hears the end, the engine is told that no more data
        // comes, and only then does the wait for the upload make sense. The job is closed last, as
        // the wait still needs it.
        EXPECT_EQ(tail, (std::vector<std::string>{"eventEnd ev-7", "endOfData", "waitForUpload", "closeJob"}));
        EXPECT_EQ(audioFrames().size(), 1u);
        auto notes = host.notesSnapshot();
        // A failure of the upload and an unconfirmed end are separate faults. When both happen
        // they are joined, the upload's first.
        EXPECT_EQ(notes.back(), c.finished);
        EXPECT_NE(std::find(notes.begin(), notes.end(), "busy Please wait while capture completes..."), notes.end());
        EXPECT_TRUE(host.logged("Shutting down job"));
        // The next case counts its frames from an empty list again; otherwise the check for one
        // frame would see those of earlier cases.
        engine.frames.clear();
    }
}

// A loss the job's own error names already is not said again.
TEST_F(EventSessionTest, AJobsLossIsSaidOnceWithItsReason) {
    std::string const shortfall = "video: 24 of 900 pictures were lost";
    engine.status = R"({"census": {"shortfall": ")" + shortfall + R"(", "pictures_missing": 24}})";
    engine.waitResult = 7;
    engine.errorMessage = "The job lost media it had read: " + shortfall;
    running();
    audio(0);
    finish();
    auto const notes = host.notesSnapshot();
    // The error contains the census's sentence word for word, so the reason and the loss come in
    // one message and no "incomplete" note may go with it.
    EXPECT_EQ(notes.back(), "finished The job lost media it had read: " + shortfall);
    for (auto const& n : notes) EXPECT_EQ(n.rfind("incomplete", 0), std::string::npos) << n;
}

// The finish has a bound: a broker that never acknowledges holds the job no
// longer than that (the operator is offered to stop the wait earlier); the
// event then ends not completed, naming what the broker had not taken.
TEST_F(EventSessionTest, FinishEndsWithinItsBoundNamingWhatWasNotDelivered) {
    camdralox::FinishLimits const prescribed;
    EXPECT_EQ(prescribed.deliveryMs, 3 * 60 * 1000);
    EXPECT_EQ(prescribed.stopWaitingOfferMs, 10 * 1000);
    EXPECT_EQ(session.finishLimits().deliveryMs, prescribed.deliveryMs);
    EXPECT_EQ(session.finishLimits().stopWaitingOfferMs, prescribed.stopWaitingOfferMs);

    std::string const bound = "finished The broker did not take the rest of the event within 1 second, so the upload "
                              "was stopped: ";
    std::string const part = "the part of the event from 00:00:12 to 00:00:20 was not delivered.";
    struct Case {
        char const* name;
        // Seconds written to the broker's side and seconds it acknowledged. With 20 and 12 the
        // stretch between them is named as lost; with 8 and 8 nothing is outstanding, and only the
        // confirmation of the end is missing.
        int64_t written, uploaded;
        bool operatorStops;
        std::string finished;
    } const cases[] = {
        {"bound", 20, 12, false, bound + part},
        {"operator", 20, 12, true, "finished The wait for the broker was stopped: " + part},
        {"end not confirmed", 8, 8, false, bound + "the broker did not confirm the end of the event."},
    };
    using Clock = std::chrono::steady_clock;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the wait for the upload blocked until the job is cancelled. The cancelled flag
        // stays set from the case before, so it is cleared here, or the next wait would not block.
        engine.holdWait = true;
        engine.cancelled = false;
        engine.written = c.written;
        engine.uploaded = c.uploaded;
        engine.calls.clear();
        engine.sends = 0;
        host.notes.clear();
        // The operator's case gets a bound of ten minutes, so it can't be the bound that ends the
        // wait, and the offer comes at once. The others stop after 500 ms, which the message
        // rounds to 1 second.
        session.setFinishLimits(c.operatorStops ? camdralox::FinishLimits{600000, 0}
                                                : camdralox::FinishLimits{500, 100});
        running();
        audio(0);
        // The operator answers the offer from the window's thread.
        std::thread stopper;
        // finish() runs the blocking wait on the test's own thread, so the answer has to come from
        // another one. Its loop gives up after 60 seconds and then stops the wait anyway, so the
        // test ends even if the offer never comes.
        if (c.operatorStops) {
            stopper = std::thread([this] {
                auto const until = Clock::now() + std::chrono::seconds(60);
                while (Clock::now() < until) {
                    auto const notes = host.notesSnapshot();
                    if (std::find(notes.begin(), notes.end(), "offerStopWaiting") != notes.end()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                session.stopWaiting();
            });
        }
        auto const began = Clock::now();
        finish();
        auto const took = Clock::now() - began;
        // The thread must be joined before it goes out of scope, since destroying a joinable
        // std::thread ends the program.
        if (stopper.joinable()) stopper.join();
        EXPECT_FALSE(session.hasJob());
        auto const notes = host.notesSnapshot();
        EXPECT_EQ(notes.back(), c.finished);
        EXPECT_EQ(std::count(notes.begin(), notes.end(), "offerStopWaiting"), 1);
        auto const calls = engine.callsSnapshot();
        for (char const* call : {"endOfData", "waitForUpload", "cancelJob", "closeJob"})
            EXPECT_EQ(std::count(calls.begin(), calls.end(), call), 1) << call;
        // Cancelling only releases the wait; the job must still be closed exactly once, and after
        // it.
        EXPECT_EQ(calls.back(), "closeJob");
        if (c.operatorStops) {
            EXPECT_LT(took, std::chrono::seconds(60));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(host.logged("Event upload stopped: "));
    }
    // A job that ends within the bound is not stopped, nor is the wait offered
    // to be given up before its time.
    engine.holdWait = false;
    engine.calls.clear();
    engine.sends = 0;
    host.notes.clear();
    // Empty braces bring back the prescribed limits, three minutes and ten seconds, which a job
    // that ends at once does not come near.
    session.setFinishLimits({});
    running();
    finish();
    auto const calls = engine.callsSnapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancelJob"), 0);
    EXPECT_EQ(host.notesSnapshot().back(), "finished");
    auto const notes = host.notesSnapshot();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "offerStopWaiting"), 0);
}

TEST_F(EventSessionTest, StoppedMicrophoneIsToldAtOnceFilledWithSilenceAndReported) {
    running(600);
    int64_t const heard = 50 * 1024;  // a second and a bit
    for (int64_t t = 0; t < heard; t += 1024) audio(t);
    camdralox::EventSampleReceiver receiver(session);
    // Tells the receiver which device feeds the event's sound. By this it decides whether a
    // stopped device is a loss of sound, even when the device has sound of its own.
    receiver.setAudioDevice("mic");
    // Devices that did not feed the event's sound: a camera whose own sound
    // is not the one passed on (its pictures are lost), a device of neither.
    receiver.onDeviceStopped("other", "Other", false, false, "gone");
    receiver.onDeviceStopped("cam", "Cam", true, true, "gone");
    // The camera "cam" has a sound track too, but the microphone still delivers, so a picture must
    // not bring silence into the track.
    video(heard);
    EXPECT_EQ(audioFrames().size(), 50u) << "no silence while the microphone delivers";
    receiver.onDeviceStopped("mic", "USB Mic", false, true, "read failed");
    host.drain();
    auto notes = host.notesSnapshot();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "deviceStopped USB Mic"), 1);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "deviceStopped Cam"), 1);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "deviceStopped Other"), 0);
    // Pictures keep coming for three seconds: the sound's clock follows them
    // with silence, without a gap or an overlap, and so does the timer.
    int64_t const end = heard + 3 * 48000;
    // The pictures come 1600 ticks apart, thirty a second. Each one carries the sound up to its
    // own tick with silence, 90 pictures for the three seconds.
    for (int64_t t = heard + 1600; t <= end; t += 1600) video(t);
    auto frames = audioFrames();
    int64_t next = 0;
    int64_t silent = 0;
    for (auto const& f : frames) {
        // A frame that starts anywhere but at the end of the one before would be a gap or an
        // overlap where silence takes over from the real sound.
        ASSERT_EQ(f.pts, next);
        next += int64_t(f.bytes.size() / 4);
        if (f.pts >= heard) {
            EXPECT_EQ(f.bytes, std::vector<uint8_t>(f.bytes.size(), 0));
            silent += int64_t(f.bytes.size() / 4);
        }
    }
    EXPECT_EQ(next, end);
    EXPECT_EQ(silent, 3 * 48000);
    EXPECT_EQ(session.captured(), end);
    finish();
    notes = host.notesSnapshot();
    EXPECT_EQ(notes.back(), "finished");
    // Both devices stopped at tick 51200, about 1.07 seconds into this job. With the initial 600
    // seconds that is shown as 00:10:01.
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "incomplete The camera \"Cam\" stopped at 00:10:01 of the event: no picture was captured "
                        "after that. The microphone \"USB Mic\" stopped at 00:10:01 of the event; 3 s of silence "
                        "stand in for its sound."),
              notes.end());
}

TEST_F(EventSessionTest, MicrophoneLostBeforeItsFirstSoundStartsTheClockAtThePictures) {
    running();
    session.onCaptureDeviceStopped("Mic", false, true);
    // No sound will come to set tick 0, so the first picture does it. It brings no silence, as
    // nothing lies before it; the second, 1600 ticks on, brings 1600 frames.
    video(96000);
    video(96000 + 1600);
    auto const pictures = videoFrames();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].pts, 0);
    EXPECT_EQ(pictures[1].pts, 1600);
    auto const sound = audioFrames();
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].pts, 0);
    EXPECT_EQ(sound[0].bytes, std::vector<uint8_t>(1600 * 4, 0));
    finish();
}

TEST_F(EventSessionTest, StopsOutsideTheRunningEventAreNotLosses) {
    // Without an event there is nothing to lose, and the stop must not be remembered and charged
    // to the event that begins next.
    session.onCaptureDeviceStopped("Mic", false, true);  // no event
    running();
    audio(0);
    finish();
    session.onCaptureDeviceStopped("Mic", false, true);  // after it
    host.drain();
    for (auto const& n : host.notesSnapshot()) {
        EXPECT_EQ(n.find("deviceStopped"), std::string::npos) << n;
        EXPECT_EQ(n.find("incomplete"), std::string::npos) << n;
    }
}

// With one track missing the upload never started, so there is no end of data to announce and no
// upload to wait for. The job must still be closed and the finish reported.
TEST_F(EventSessionTest, FinishBeforeTheUploadWasScheduled) {
    begin();
    audio(0);  // the video never came (camera lost)
    session.finishEvent("ev-7");
    host.drain();
    auto calls = engine.callsSnapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "endOfData"), 0);
    EXPECT_EQ(calls.back(), "closeJob");
    EXPECT_EQ(host.notesSnapshot().back(), "finished");
}

TEST_F(EventSessionTest, NoUploadStartsOnceFinishingTookTheJob) {
    // The camera's first picture arrives just after the operator finished:
    // no upload may start on a job that finishing is closing.
    begin();
    audio(0);
    session.finishEvent("ev-7");
    // This picture declares the missing track and would normally schedule the upload; finishing
    // has taken the job already, so it must have no effect.
    video(0);
    host.drain();
    auto calls = engine.callsSnapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "upload"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "endOfData"), 0);
    EXPECT_EQ(calls.back(), "closeJob");
    EXPECT_EQ(host.notesSnapshot().back(), "finished");

    // The operation queue is not serial: the finish may run before an
    // upload scheduled just ahead of it, which then must not start.
    engine.calls.clear();
    host.notes.clear();
    begin();
    audio(0);
    video(0);
    session.finishEvent("ev-7");
    ASSERT_EQ(host.tasks.size(), 2u);
    // The finish now runs first and closes the job. The upload task then finds that its job has
    // been taken and must return without a call to the engine.
    std::swap(host.tasks[0], host.tasks[1]);
    host.drain();
    calls = engine.callsSnapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "upload"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "endOfData"), 0);
    EXPECT_EQ(calls.back(), "closeJob");
    EXPECT_EQ(host.notesSnapshot().back(), "finished");
}

// Here the queue keeps its order. The upload was scheduled and runs ahead of the finish, so the
// finish has to end and await it like any other, while the session stays stopped.
TEST_F(EventSessionTest, FinishWhileTheUploadStarts) {
    begin();
    audio(0);
    video(0);
    ASSERT_EQ(host.tasks.size(), 1u);
    session.finishEvent("ev-7");  // the upload operation has not run yet
    host.drain();
    EXPECT_FALSE(session.isRunning()) << "a late upload does not revive a finished job";
    auto calls = engine.callsSnapshot();
    std::vector<std::string> tail(std::find(calls.begin(), calls.end(), "upload"), calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"upload", "endOfData", "waitForUpload", "closeJob"}));
    EXPECT_EQ(host.notesSnapshot().back(), "finished");
}

TEST_F(EventSessionTest, FinishBeforeTheMainQueueHeardTheUploadStarted) {
    begin();
    audio(0);
    video(0);
    ASSERT_EQ(host.tasks.size(), 1u);
    // The upload has started; its news waits on the main queue when the
    // operator finishes: the finish's busy message stays up until the end.
    std::function<void()> start = std::move(host.tasks.front());
    host.tasks.pop_front();
    start();
    ASSERT_EQ(host.main.size(), 1u);
    session.finishEvent("ev-7");
    host.drain();
    EXPECT_FALSE(session.isRunning());
    auto notes = host.notesSnapshot();
    std::vector<std::string> tail(std::find(notes.begin(), notes.end(), "busy Please wait while capture completes..."),
                                  notes.end());
    // The late news of the start must neither take down the finish's busy message nor announce an
    // event that is ending: hideBusy appears once, at the end, and eventBegan not at all.
    EXPECT_EQ(tail, (std::vector<std::string>{"busy Please wait while capture completes...", "hideBusy", "finished"}));
}

TEST(EventSessionLife, WorkQueuedForASessionThatWentDoesNothing) {
    // The program may end while the upload's start or the finish is still
    // queued: that work must not reach the session, its job or its host.
    for (bool finishing : {false, true}) {
        SCOPED_TRACE(finishing ? "finish queued" : "upload queued");
        apptest::RecordingEventEngine engine;
        apptest::EventQueueHost host;
        // The session may be made without stored preferences, as here with a null pointer; begin
        // and the rest must do without them.
        auto session = std::make_unique<EventSession>(engine, host, nullptr);
        session->beginEvent("ev-7", 0, "Town hall", "dx-1");
        std::vector<uint8_t> bytes(4096, 1);
        EventAudioSample a;
        a.data = bytes.data();
        a.bytes = bytes.size();
        a.sampleRate = 48000;
        a.channels = 2;
        a.timeBase = kEvTicks48k;
        session->onAudioSample(a);
        EventVideoSample v;
        v.data = bytes.data();
        v.width = 8;
        v.height = 4;
        v.timeBase = kEvTicks48k;
        session->onVideoSample(v);
        ASSERT_EQ(host.tasks.size(), 1u);
        if (finishing) session->finishEvent("ev-7");
        // The destructor closes the job while the queued tasks live on in the host. They must be
        // able to tell that the session is gone, since any use of it from now on would touch freed
        // memory.
        session.reset();
        host.drain();
        auto calls = engine.callsSnapshot();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "upload"), 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "endOfData"), 0);
        // The tasks made no call of their own, so the last one is the closing done when the
        // session was destroyed. The engine would report a second close, or a call on the closed
        // job, among its failures.
        EXPECT_EQ(calls.back(), "closeJob");
        EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
    }
}

}  // namespace
