// The small entry points: one-value setters and what a file job start sends
// of them, the live event check, the stream state and timesheet of a running
// graph, FFmpeg constants, the flavour texts and the allocator for hosts.
#include <cstdint>  // FFmpeg's headers take UINT64_C from here in C++

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/file_job_test_support.h"
#include "media/aplofile.h"

namespace {

using quarlo::capi::JobText;

// Fixture for the tests that need one handle with a fresh job on it, with the log captured so that
// refusals can be looked up by their text. GoogleTest builds a new object for each test, so no
// setting carries over from one test to the next.
class QZOneValueTest : public quarlo_test::LogCaptureTest {
protected:
    // Must stay declared before the job: the job's initialiser takes this address, and members are
    // destroyed in reverse order, so the handle outlives the job that points at it.
    _QuarloHandle handle;
    _QuarloJob job{&handle};
};

TEST_F(QZOneValueTest, SettersStoreTheirValueAsTheJobReadsIt) {
    // A negative limit is accepted, not refused, and is stored as 0, the value for which a file
    // job start sends no limit.
    EXPECT_EQ(QZSetMaxRays(&job, -3), 0);
    EXPECT_EQ(job.max_rays, 0);
    EXPECT_EQ(QZSetMaxRays(&job, 4), 0);
    EXPECT_EQ(job.max_rays, 4);

    EXPECT_EQ(QZGetNielsenEnabled(&job), 0);
    // The getter answers 0 or 1 whatever nonzero number was set, so 5 reads back as 1.
    EXPECT_EQ(QZSetNielsenEnabled(&job, 5), 0);
    EXPECT_EQ(QZGetNielsenEnabled(&job), 1);
    EXPECT_EQ(QZSetNielsenEnabled(&job, 0), 0);
    EXPECT_EQ(QZGetNielsenEnabled(&job), 0);
    EXPECT_EQ(QZGetNielsenEnabled(nullptr), 0);
    EXPECT_EQ(QZSetNielsenBreakoutCode(&job, 7), 0);
    EXPECT_EQ(job.nielsen_breakout_code, 7);
    EXPECT_EQ(QZSetNielsenLog(&job, 0x1ff), 0);  // the low 8 bits
    EXPECT_EQ(job.nielsen_log, 0xff);
    // A nonzero argument can still store 0: 0x100 has no bit set in its low byte.
    EXPECT_EQ(QZSetNielsenLog(&job, 0x100), 0);
    EXPECT_EQ(job.nielsen_log, 0);

    // The two tag setters keep the number as given, negative or above 1, with no clamping as for
    // the rays; the reduction to 1 happens when the tag is sent.
    EXPECT_EQ(QZSetWallclockTagEnabled(&job, -1), 0);
    EXPECT_EQ(job.wallclock_tag, -1);
    EXPECT_EQ(QZSetCapturedTagEnabled(&job, 2), 0);
    EXPECT_EQ(job.captured_tag, 2);
    EXPECT_EQ(job.max_bitrate, -1);  // unset
    EXPECT_EQ(QZSetMaxBitrate(&job, 5000), 0);
    EXPECT_EQ(job.max_bitrate, 5000);
    // The flag is taken from the low byte and not from the whole int, so 256 means false while 3
    // means true.
    EXPECT_EQ(QZSetSkipUpload(&job, 0x100), 0);  // low 8 bits 0
    EXPECT_FALSE(job.skip_upload);
    EXPECT_EQ(QZSetSkipUpload(&job, 3), 0);
    EXPECT_TRUE(job.skip_upload);
    EXPECT_EQ(QZSetOffset(&job, 250), 0);
    EXPECT_EQ(job.offset, 250);
    // An offset before the asset's start is refused with its value.
    EXPECT_EQ(QZSetOffset(&job, -250), kParameterError);
    // The refused call leaves the earlier offset in place.
    EXPECT_EQ(job.offset, 250);
    EXPECT_STREQ(QZGetErrorMessage(&job), "QZSetOffset: the offset -250 ms is before the asset's start");
    EXPECT_FALSE(job.start_in_blackout);
    EXPECT_EQ(QZSetStartupInBlackout(&job), 0);
    EXPECT_TRUE(job.start_in_blackout);

    // Without a job each one refuses with 4 and a log line.
    struct {
        // The calls run while this array is being initialised, so all the log lines exist before
        // the loop starts. Each line carries the name of its call, which keeps the lookups apart.
        char const* call;
        int result;
    } const refused[] = {
        {"QZSetMaxRays", QZSetMaxRays(nullptr, 1)},
        {"QZSetNielsenEnabled", QZSetNielsenEnabled(nullptr, 1)},
        {"QZSetNielsenBreakoutCode", QZSetNielsenBreakoutCode(nullptr, 1)},
        {"QZSetNielsenLog", QZSetNielsenLog(nullptr, 1)},
        {"QZSetWallclockTagEnabled", QZSetWallclockTagEnabled(nullptr, 1)},
        {"QZSetCapturedTagEnabled", QZSetCapturedTagEnabled(nullptr, 1)},
        {"QZSetMaxBitrate", QZSetMaxBitrate(nullptr, 1)},
        {"QZSetSkipUpload", QZSetSkipUpload(nullptr, 1)},
        {"QZSetOffset", QZSetOffset(nullptr, 1)},
        {"QZSetStartupInBlackout", QZSetStartupInBlackout(nullptr)},
        {"QZSetNielsenDistributor", QZSetNielsenDistributor(nullptr, "x")},
        {"QZSetInitialBoundary", QZSetInitialBoundary(nullptr, "x")},
    };
    for (auto const& r : refused) {
        EXPECT_EQ(r.result, 4) << r.call;
        EXPECT_TRUE(logged(std::string(r.call) + ": no job given")) << r.call;
    }
}

TEST_F(QZOneValueTest, TextSettersKeepCopies) {
    // A job starts with the padded default distributor.
    ASSERT_NE(job.nielsen_distributor.get(), nullptr);
    EXPECT_EQ(std::strlen(job.nielsen_distributor.get()), 48u);
    struct {
        char const* call;
        // A function pointer and a member pointer let one loop drive both setters and inspect the
        // field each of them fills.
        int (*set)(_QuarloJob*, char const*);
        JobText _QuarloJob::*field;
    } const cases[] = {
        {"QZSetNielsenDistributor", &QZSetNielsenDistributor, &_QuarloJob::nielsen_distributor},
        {"QZSetInitialBoundary", &QZSetInitialBoundary, &_QuarloJob::initial_boundary},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.call);
        // A writable array, because the test overwrites it after the call. "first" and "later"
        // both have five letters, so the copy fits the six bytes including the NUL.
        char text[] = "first";
        EXPECT_EQ(c.set(&job, text), 0);
        // Changing the caller's buffer tells a copy from a kept pointer: a setter that stored the
        // address would now show "later".
        std::strcpy(text, "later");
        EXPECT_STREQ((job.*c.field).get(), "first");
        // Null is refused and does not clear the field; the text from the earlier call stays. The
        // message is recorded on the job's handle, which is why it is read from there.
        EXPECT_EQ(c.set(&job, nullptr), 4);
        EXPECT_STREQ((job.*c.field).get(), "first");
        EXPECT_EQ(std::string(handle.last_error.get()), std::string(c.call) + ": a text is required");
    }
}

// A file job over scripted graphs: what its start sends of the one-value
// settings.
TEST_F(QZOneValueTest, AFileJobStartSendsTagsAndRayLimitsOnlyWhenSet) {
    // The wall-clock number also feeds the Nielsen switch below, so the two can be compared for
    // one input. In the first row -1 sends no tag but does turn Nielsen on, since the tag needs a
    // value above 0 and the switch only a nonzero one.
    struct {
        int wallclock;
        int rays;
        bool tagSent;
    } const cases[] = {{-1, -3, false}, {0, 0, false}, {1, 2, true}, {7, 1, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE("wall-clock tag " + std::to_string(c.wallclock) + ", rays " + std::to_string(c.rays));
        _QuarloJob fileJob(&handle);
        ASSERT_EQ(QZSetSourceFile(&fileJob, "clip.mp4"), 0);
        ASSERT_EQ(QZSetWallclockTagEnabled(&fileJob, c.wallclock), 0);
        ASSERT_EQ(QZSetMaxRays(&fileJob, c.rays), 0);
        ASSERT_EQ(QZSetNielsenEnabled(&fileJob, c.wallclock), 0);
        ASSERT_EQ(QZSetNielsenDistributor(&fileJob, "dist"), 0);

        filejobtest::FileJobScript script;
        // What a plain source answers: 10 s of 25 fps video and 48 kHz audio.
        Json::Value analysis(Json::objectValue);
        analysis["smallest_pts"] = 0;
        analysis["audio_samples"] = 470;
        analysis["video_samples"] = 250;
        analysis["resample"] = 0;
        analysis["fps"] = 25.0;
        analysis["trackEnds"]["0"] = 480000;
        analysis["width"] = 640;
        analysis["height"] = 360;
        analysis["foundCaptions"] = 0;
        analysis["last_video_pts"] = 479000;
        analysis["sampleRate"] = 48000;
        script.analyses = {analysis};
        // Has to exist before the upload starts, so that the job runs over the scripted graphs,
        // and has to live until the recording and the graph have been read.
        filejobtest::ScriptedFileJob scripted(script);
        ASSERT_EQ(QZUpload(&fileJob), 0);
        // Waiting for the end of the job comes before reading the recording, so that what the
        // start sent is complete.
        ASSERT_EQ(QZWaitForUpload(&fileJob), 0) << QZGetErrorMessage(&fileJob);

        auto const recording = scripted.file_recording();
        ASSERT_NE(recording, nullptr);
        // The list of keys is searched first because a setting that was not sent must be told from
        // one sent as 0.
        std::vector<std::string> const keys = recording->keys();
        bool const tag = std::find(keys.begin(), keys.end(), "addWallclockTag") != keys.end();
        EXPECT_EQ(tag, c.tagSent);
        if (tag) {
            // The tag is sent as 1 whatever positive number was stored: the last row sets 7.
            EXPECT_EQ(recording->last("addWallclockTag"), 1);
        }
        bool const rays = std::find(keys.begin(), keys.end(), "cms_profile_rays") != keys.end();
        // A limit of -3 was already stored as 0 by the setter, so both of the first two rows send
        // nothing.
        EXPECT_EQ(rays, c.rays > 0);
        if (rays) {
            EXPECT_EQ(recording->last("cms_profile_rays"), c.rays);
        }
        auto* graph = scripted.file_graph();
        ASSERT_NE(graph, nullptr);
        EXPECT_EQ(graph->nielsenEnabled, c.wallclock != 0);
        // The distributor reaches the graph even in the row where Nielsen is switched off.
        EXPECT_EQ(graph->nielsenDistributor, "dist");
    }
}

TEST_F(QZOneValueTest, ALiveEventNeedsACertificateAndAnAddress) {
    // Each row gives the settings made before the check and the state expected after it. A row
    // that fails, or is no live event, expects both ports to stay null, so a refused job is not
    // left half prepared.
    struct {
        char const* what;
        bool liveEvent;
        bool cert;
        bool staticIp;
        char const* authPortBefore;  // null: unset
        char const* sslPortBefore;
        char const* error;  // "": none
        char const* authPort;
        char const* sslPort;
    } const cases[] = {
        {"not a live event", false, false, false, nullptr, nullptr, "", nullptr, nullptr},
        {"no certificate", true, false, true, nullptr, nullptr, "ssl_cert is required for live_event", nullptr,
         nullptr},
        {"no address", true, true, false, nullptr, nullptr, "manual_ip is required for live_event", nullptr, nullptr},
        {"defaults", true, true, true, nullptr, nullptr, "", "65010", "65011"},
        {"ports set before", true, true, true, "7010", "7011", "", "7010", "7011"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        _QuarloJob live(&handle);
        if (c.liveEvent) {
            ASSERT_EQ(QZSetJobInt(&live, "live_event", 1), 0);
        }
        if (c.cert) {
            ASSERT_EQ(QZSetSSLCert(&live, "/etc/cert.pem"), 0);
        }
        if (c.staticIp) {
            ASSERT_EQ(QZSetJobStr(&live, "static_ip", "192.0.2.7"), 0);
        }
        if (c.authPortBefore != nullptr) {
            ASSERT_EQ(QZSetJobStr(&live, "authPort", c.authPortBefore), 0);
        }
        if (c.sslPortBefore != nullptr) {
            ASSERT_EQ(QZSetSSLPort(&live, c.sslPortBefore), 0);
        }
        // Taken after the setters and before the check, so the comparison below covers only what
        // the check itself does to these parameters.
        std::string const misc_before = live.misc_params.toStyledString();

        EXPECT_EQ(quarlo_test::error_text([&] { QZValidateLiveEventSettings(&live); }), c.error);
        // A row with an expected port is one where the check prepares the job; preview and
        // static_server must then both be on, and otherwise both off.
        bool const prepared = c.authPort != nullptr;
        // EXPECT_STREQ counts two null pointers as equal and a null and an empty text as
        // different, so a null in the row demands a port that was never set.
        EXPECT_STREQ(live.auth_port.get(), c.authPort);
        EXPECT_STREQ(live.ssl_port.get(), c.sslPort);
        EXPECT_EQ(live.preview, prepared);
        EXPECT_EQ(live.static_server, prepared);
        EXPECT_EQ(live.misc_params.toStyledString(), misc_before);
        if (*c.error != '\0') {
            EXPECT_TRUE(logged(c.error));
        }
    }
    EXPECT_EQ(quarlo_test::error_text([] { QZValidateLiveEventSettings(nullptr); }),
              "QZValidateLiveEventSettings: no job given");
}

// Goes from no graph to a silent graph to an answering one, since each gives a different result:
// an error text, a QueryFailed, and the value.
TEST_F(QZOneValueTest, StreamStateAndTimesheetNeedTheJobsGraph) {
    EXPECT_EQ(quarlo_test::error_text([&] { QZGetStreamState(&job); }),
              "QZGetStreamState: the job has no graph; start it first");
    EXPECT_EQ(quarlo_test::error_text([] { QZGetStreamState(nullptr); }), "QZGetStreamState: no job given");
    // Unlike the stream state, which explains itself to the host, the timesheet call treats a
    // missing graph as a broken precondition and fails an assertion.
    std::string const assertion = quarlo_test::error_text([&] { quarlo::timesheet(&job); });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(assertion.rfind("assertion failed: ", 0), 0u) << assertion;
    EXPECT_NE(assertion.find(", !job->graph"), std::string::npos) << assertion;

    apitest::ScriptedGraph scripted;
    job.graph = scripted.graph;  // the job owns it now
    EXPECT_THROW(QZGetStreamState(&job), QueryFailed);  // nobody answers "state"
    // A value above 32 bits: cut to an int, 2^40 would come back as 0.
    scripted.answers->SetInt("state", int64_t{1} << 40);
    EXPECT_EQ(QZGetStreamState(&job), int64_t{1} << 40);
    // Comparing addresses shows that the caller gets the graph's own timesheet and not a copy, so
    // the reference is tied to that graph's lifetime.
    EXPECT_EQ(&quarlo::timesheet(&job), &scripted.graph->timesheet_);
}

// Names must match whole and by case. A trailing space, a shortened name or a lower-case letter
// gives -1, and so does a codec FFmpeg knows but the lookup does not offer, such as HEVC.
TEST(QZGetConstTest, NamesFfmpegNumbersAndNothingElse) {
    struct {
        char const* name;
        int value;
    } const cases[] = {
        // FFmpeg's own numbers for the names in its headers.
        {"AV_CODEC_ID_H264", AV_CODEC_ID_H264},
        {"AV_CODEC_ID_AAC", AV_CODEC_ID_AAC},
        {"AV_CODEC_ID_MP3", AV_CODEC_ID_MP3},
        {"AV_CODEC_ID_SPEEX", AV_CODEC_ID_SPEEX},
        {"AV_SAMPLE_FMT_S16", AV_SAMPLE_FMT_S16},
        {"AV_PIX_FMT_YUV420P", AV_PIX_FMT_YUV420P},
        {"PIX_FMT_YUV420P", 0},
        // Hosts built once keep sending the fixed numbers.
        {"AV_CODEC_ID_AAC", 86018},
        // Any other name, case or spelling.
        {"AV_CODEC_ID_HEVC", -1},
        {"", -1},
        {"av_codec_id_h264", -1},
        {"PIX_FMT_YUV420p", -1},
        {"AV_CODEC_ID_H264 ", -1},
        {"AV_CODEC_ID", -1},
    };
    for (auto const& c : cases) EXPECT_EQ(QZGetConst(c.name), c.value) << '"' << c.name << '"';
    EXPECT_EQ(QZGetConst(nullptr), -1);
}

TEST(QZLibraryServicesTest, FlavourTextsAndBlocksTheEngineAdopts) {
    EXPECT_STREQ(QZGetLibvuskFlavor(), "dralox");
    EXPECT_STREQ(QZGetLibvuskBuildFlavor(), "RELEASE");
    // Compares the pointers, not the characters.
    EXPECT_EQ(QZGetLibvuskFlavor(), QZGetLibvuskFlavor());  // one static text

    // A host's block handed to a frame that adopts it: the frame releases it
    // (AddressSanitizer reports a mismatched or double release).
    for (size_t const n : {size_t{1}, size_t{4096}, size_t{1920 * 1080 * 2}}) {
        auto* block = static_cast<unsigned char*>(QZMalloc(n));
        ASSERT_NE(block, nullptr);
        // Writes every byte, so a block shorter than requested would be caught by
        // AddressSanitizer.
        std::memset(block, 0x5a, n);
        {
            APData frame;
            // From here the frame owns the block, and the test must not pass it to QZFree. The
            // inner scope ends the frame's life within the same round of the loop.
            frame.take_custody(block, n);
            // The same address shows that the block was adopted and not copied.
            EXPECT_EQ(frame.bytes(), block);
            EXPECT_EQ(frame.size(), n);
            EXPECT_EQ(frame[n - 1], 0x5a);
        }
    }
    // A block the host keeps goes back through QZFree; null is nothing.
    void* kept = QZMalloc(0);
    // A request for zero bytes still yields a block that has to be freed; plain malloc may answer
    // null here.
    ASSERT_NE(kept, nullptr);
    QZFree(kept);
    QZFree(nullptr);
    // A block that cannot be had is null, logged: the engine's Error used
    // to leave the C interface and end a C host (std::terminate).
    quarlo_test::LogCapture log(3);
    // The first two sizes lie so near the top of the range that a small addition wraps round:
    // SIZE_MAX - 31 plus 32 is 0. The third, 1 TiB, wraps nothing and has to fail in the
    // allocation itself.
    for (size_t const n : {SIZE_MAX, SIZE_MAX - 31, size_t{1} << 40}) {
        EXPECT_EQ(QZMalloc(n), nullptr) << n;
        EXPECT_TRUE(log.logged("QZMalloc: no block of " + std::to_string(n) + " bytes")) << n;
    }
}

}  // namespace
