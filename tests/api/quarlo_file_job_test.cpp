// The file job over scripted graphs: the settings the file graph receives
// and their order, the analysis results carried into them, the failures the
// job thread turns into state 6, and the start and wait calls.
#include <json/reader.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/file_job_test_support.h"
#include "api/quarlo_file_job.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace {

using namespace quarlo::capi;
using filejobtest::FileJobScript;
using filejobtest::ScriptedFileJob;

// The parse is checked with EXPECT because gtest's ASSERT macros need a void function. Malformed
// text therefore records a failure, but the caller still goes on with whatever the reader left in
// out.
Json::Value file_job_json(std::string const& text) {
    Json::Value out;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &out, &errors)) << errors;
    return out;
}

// What a plain source answers: 10 s of 25 fps video and 48 kHz audio.
Json::Value file_job_plain_analysis() {
    // Timestamps count 48000 ticks to the second: the track end 480000 / 48000 is 10 s, and
    // last_video_pts 479000 is about 9979 ms. Tests copy this object and change or remove single
    // members, so a new value here shifts the expectations of rows that leave it alone.
    return file_job_json(R"({"smallest_pts": 0, "audio_samples": 470, "video_samples": 250, "resample": 0,
        "fps": 25.0, "trackEnds": {"0": 480000}, "width": 640, "height": 360, "foundCaptions": 0,
        "last_video_pts": 479000, "sampleRate": 48000, "gain_0": -3.5})");
}

class FileJobTest : public quarlo_test::LogCaptureTest {
protected:
    // Declared before job, which keeps its address. Members are destroyed in reverse order, so the
    // job goes before the handle it points to.
    _QuarloHandle handle;
    _QuarloJob job{&handle};

    void SetUp() override {
        // The base fixture is set up first, so log capture is in place for the first call on the
        // job. A fatal failure in SetUp keeps the test body from running, so no test goes on
        // without a source path, which QZUpload demands.
        quarlo_test::LogCaptureTest::SetUp();
        ASSERT_EQ(QZSetSourceFile(&job, "clip.mp4"), 0);
    }
    // Starts the job and waits for it: QZWaitForUpload's result.
    int run_job() {
        // An EXPECT, since this function returns an int. If the start is refused the wait still
        // runs, and on a job that was not started it returns 0, so a result of 0 counts as success
        // just when this line has passed too.
        EXPECT_EQ(QZUpload(&job), 0);
        return QZWaitForUpload(&job);
    }
    std::string error_message() {
        // A null text becomes "<null>", because building a std::string from a null pointer is
        // undefined.
        char const* text = QZGetErrorMessage(&job);
        return text != nullptr ? text : "<null>";
    }
};

TEST_F(FileJobTest, AFreshJobSendsOnlyTheAlwaysSentKeys) {
    FileJobScript script;
    script.analyses = {file_job_plain_analysis()};
    // Two media tracks give the two keys track_samples_0 and track_samples_1 below. The test with
    // all fields leaves this count alone and sees track_samples_0 alone.
    script.mediaTracks = 2;
    script.fileAnswers["encodingDone"] = 1;
    // Built before the job starts, so that the job thread meets the scripted graphs and not the
    // engine's own.
    ScriptedFileJob scripted(script);
    EXPECT_EQ(run_job(), 0);

    auto* graph = scripted.file_graph();
    ASSERT_NE(graph, nullptr);
    auto const& s = *scripted.file_recording();
    // The key list is compared whole, so a key that is added, dropped or moved fails here. A new
    // setting that goes out for an untouched job has to be entered at its exact place.
    EXPECT_EQ(s.keys(),
              (std::vector<std::string>{"minComputeCapability", "deinterlaceFieldOrder", "fps", "track_samples_0",
                                        "track_samples_1", "trackEnds", "src_width", "src_height", "cms_gain",
                                        "dolbyTracks", "mp2captions"}));
    EXPECT_EQ(s.last("deinterlaceFieldOrder"), -1);
    EXPECT_EQ(s.last("fps"), 25.0);
    EXPECT_EQ(s.last("src_width"), 640);
    EXPECT_EQ(s.last("cms_gain"), -3.5);  // measured, stored for track 0
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 0, 0), -3.5);
    EXPECT_FALSE(graph->resample);
    // The dolbyTracks key goes out even when no track is flagged, so its presence says nothing
    // about Dolby. The graph member is what stays false.
    EXPECT_FALSE(graph->dolbyTrack);
    EXPECT_TRUE(graph->debugOverlay.isNull());

    ASSERT_EQ(scripted.analyzers().size(), 1u);
    EXPECT_EQ(scripted.analyzers()[0]->keys(), std::vector<std::string>{"dolbyTracks"});
    EXPECT_EQ(job.graph.load(), graph);
    // After the wait the job holds the file graph alone: the analysis graph has left job.analyzer
    // and the joined thread has been cleared.
    EXPECT_EQ(job.analyzer, nullptr);
    EXPECT_EQ(job.thread, nullptr);
    EXPECT_EQ(scripted.maker_thread(), "QZUpload");  // the analysis runs on the job thread
    EXPECT_EQ(QZGetJobState(&job), kJobDone);
}

TEST_F(FileJobTest, AJobWithEveryFieldSendsItsKeysInOrder) {
    // Every field a file job reads, set directly on the record.
    job.description.set("A description");
    job.external_id.set("ext-7");
    job.break_ranges.set("0-1000");
    job.export_ttml_path.set("/tmp/out.ttml");
    job.ttml_list = file_job_json(R"([{"file_path": "/tmp/in.ttml", "lang": "en"}])");
    job.scc_path.set("/tmp/in.scc");
    job.primary_track.set("asset-9");
    job.libraries.set("lib-a");
    job.trim_start = 1000;
    // The setting trimDur is not this length. It goes out as 1000 + 5000 = 6000, the point where
    // the trim ends, both to the analysis and to the file graph.
    job.trim_dur = 5000;
    job.force_ar_num = 16;
    job.force_ar_den = 9;
    // Zero is a real choice here, not "unset": this job sends videoTrack, while the fresh job,
    // which leaves the field alone, does not.
    job.video_track = 0;
    // The describing calls come before the selection they belong to. Language, description and
    // Dolby flag are set first, and QZSelectAudioTrack(5) then ties them to source 5 and moves on,
    // so the next group describes the track tied to source 2. Swapping a selection with its
    // describing calls would give the values to the wrong track.
    ASSERT_EQ(QZSetLanguageCode(&job, "fra"), 0);
    ASSERT_EQ(QZSetTrackDescription(&job, "French"), 0);
    ASSERT_EQ(QZSetDolbyOnTrack(&job), 0);
    ASSERT_EQ(QZSelectAudioTrack(&job, 5), 0);
    ASSERT_EQ(QZSetLanguageCode(&job, "eng"), 0);
    ASSERT_EQ(QZSetTrackDescription(&job, "English"), 0);
    ASSERT_EQ(QZSetJobInt(&job, "dvs", 1), 0);
    ASSERT_EQ(QZSelectAudioTrack(&job, 2), 0);
    job.drm_mode = 1;
    job.audio_layout = 2;
    job.max_rays = 3;
    job.thumbs = file_job_json(R"([{"prefix": "t", "bw": 160, "bh": 90}])");
    job.deinterlace = 1;
    job.deinterlace_field_order = 0;
    job.encoder_workers = 2;
    job.encoder_threads = 4;
    job.wallclock_tag = 1;
    job.overlay_font.set("Sans");
    // With the adjustment left on, the trim start of 1000 ms would take 1000 * 48 = 48000 ticks
    // off the timed metadata below. Switched off, its stamp of 96000 goes out unchanged.
    job.trim_timeline_adjust = false;
    job.fmp4_aes128 = true;
    job.next_frame_meta = file_job_json(R"({"k": "v"})");
    job.expire_age = 30;
    job.timed_meta = file_job_json(R"([{"ts": 96000, "id": "a"}])");
    job.fades = file_job_json(R"([{"start": 0, "dur": 1000}])");
    job.bugs = file_job_json(R"([{"file": "logo.png"}])");
    job.slice_dur = 6;
    job.nielsen_enabled = true;
    job.nielsen_breakout_code = 7;
    job.nielsen_log = 1;
    job.debug_overlay = file_job_json(R"({"enabled": 1})");
    job.secure_media_id.set("sm-1");
    job.amf_enabled = 1;
    // The members stand unsorted here and come out sorted by name. colorspace_transform travels
    // twice: inside the object cms_csp_xform, which heads the list of settings, and under its own
    // key among the other misc members.
    job.misc_params = file_job_json(R"({"zz_custom": {"a": 1}, "render_608_mask": 1, "hwdec": 1,
                                        "render_608_buffer": 2.5, "colorspace_transform": "zscale"})");
    job.poster_ms = 10000;
    job.poster_width = 320;
    job.poster_height = 180;
    job.poster_file.set("poster.jpg");
    job.suppress_608_708 = 1;
    job.clear_dash = 1;
    job.slice_download_failure_nonfatal = 1;

    FileJobScript script;
    Json::Value analysis = file_job_plain_analysis();
    // The smallest pts becomes pts_adjust, and cms_smallest_audio is the distance of the first
    // audio from it: 96100 - 96000 = 100.
    analysis["smallest_pts"] = 96000;
    analysis["smallest_audio"] = 96100;
    analysis["last_video_pts"] = 8000 * 48;  // 8 s
    analysis["resample"] = 1;
    analysis["foundCaptions"] = 1;
    // These numbers follow the output tracks, not the order of the calls. Source 2 (eng) is output
    // track 0 with -2.0, and source 5 (fra) is output track 1 with -4.0, so the primary track,
    // described first, has to read gain_1.
    analysis["gain_0"] = -2.0;
    analysis["gain_1"] = -4.0;
    analysis["multifile_info"] = file_job_json(R"({"files": ["a.mp4"]})");
    script.analyses = {analysis};
    ScriptedFileJob scripted(script);
    EXPECT_EQ(run_job(), 0) << error_message();

    ASSERT_EQ(scripted.analyzers().size(), 1u);  // 720 samples: one pass
    auto* graph = scripted.file_graph();
    ASSERT_NE(graph, nullptr);
    auto const& s = *scripted.file_recording();
    EXPECT_EQ(s.keys(),
              (std::vector<std::string>{
                  "cms_csp_xform", "minComputeCapability", "deinterlaceFieldOrder", "deinterlace", "fps",
                  "track_samples_0", "pts_adjust", "cms_smallest_audio", "trackEnds", "addWallclockTag",
                  "src_width", "src_height", "suppress6708cc", "desc", "cms_external_id", "cms_sm_id", "overlayfont",
                  "amfEnabled", "trimTimelineAdjust", "adBreaks", "export_ttml_file", "ttml_files", "scc_file",
                  "cms_add_as_track_for",
                  // The primary track (source 5, rank 1), then the other one (source 2, rank 0).
                  "cms_track_lang", "cms_track_desc", "cms_track_ac3", "cms_track_ac3_2ch", "cms_gain",
                  "cms_track0_lang", "cms_track0_desc", "cms_track0_gain", "cms_track0_dvs", "cms_primary_track",
                  "dolbyTracks", "cms_libraries", "trimStart", "trimDur", "forceARNum", "forceARDen", "videoTrack",
                  "audioTracks", "cms_drm_mode", "cms_clear_dash", "cms_fmp4_aes128",
                  "slice_download_failure_nonfatal", "cms_audio_layout", "cms_profile_rays", "cms_thumbs",
                  "mp2captions", "cms_autoexpire_age", "cms_meta", "encoder_workers", "encoder_threads",
                  "timed_meta", "slice_dur_approx",
                  // The misc parameters in ascending byte order.
                  "colorspace_transform", "hwdec", "render_608_buffer", "render_608_mask", "zz_custom", "fade", "bug", "poster_ms",
                  "poster_width", "poster_height", "poster_file", "multifile_info"}));

    EXPECT_EQ(s.last("pts_adjust"), 96000);
    EXPECT_EQ(s.last("cms_smallest_audio"), 100);
    // The last frame lies at 384000 / 48 = 8000 ms, which is below the 10000 asked for.
    EXPECT_EQ(s.last("poster_ms"), 8000);  // capped at the last video frame
    EXPECT_EQ(s.last("trimDur"), 6000);
    // The bit number is the source index, not the rank: 32 + 4 = 36. The mask has to be made from
    // the indices before track_index is overwritten with ranks.
    EXPECT_EQ(s.last("audioTracks"), (1 << 5) | (1 << 2));
    EXPECT_EQ(s.last("cms_drm_mode"), "skip_drm");
    // The thumbnails go out as text, not as a JSON value: compact, with the keys sorted and a
    // newline at the end. The comparison is byte for byte, so a different JSON writer would break
    // it.
    EXPECT_EQ(s.last("cms_thumbs"), "[{\"bh\":90,\"bw\":160,\"prefix\":\"t\"}]\n");
    EXPECT_EQ(s.last("timed_meta")["ts"], 96000);  // timeline not adjusted
    EXPECT_EQ(s.last("cms_track_lang"), "fra");
    EXPECT_EQ(s.last("cms_track0_lang"), "eng");
    // Set as the integer 1 but sent as text, unlike the misc members below, which keep their type.
    EXPECT_EQ(s.last("cms_track0_dvs"), "1");
    EXPECT_EQ(s.last("cms_primary_track"), 1);
    EXPECT_EQ(s.last("dolbyTracks"), 1 << 5);  // the source track of the Dolby-flagged one
    // Gains measured per output track (sources in ascending order) and read
    // back by rank.
    EXPECT_EQ(s.last("cms_gain"), -4.0);
    EXPECT_EQ(s.last("cms_track0_gain"), -2.0);
    EXPECT_EQ(s.last("mp2captions"), 1);
    EXPECT_EQ(s.last("cms_csp_xform")["colorspace_transform"], "zscale");
    // Misc members keep their JSON type: text, integer, real, object.
    EXPECT_TRUE(s.last("colorspace_transform").isString());
    EXPECT_TRUE(s.last("hwdec").isIntegral());
    EXPECT_EQ(s.last("render_608_buffer"), 2.5);
    EXPECT_EQ(s.last("zz_custom")["a"], 1);
    // The run has overwritten the selected sources 5 and 2 with their ranks 1 and 0 among the
    // selected tracks. Code that reads track_index after the job has run no longer finds source
    // numbers there.
    EXPECT_EQ(job.track_index[0], 1);
    EXPECT_EQ(job.track_index[1], 0);

    // Members filled before building.
    EXPECT_TRUE(graph->resample);
    EXPECT_TRUE(graph->captionExport && graph->ttmlCaptions && graph->sccCaptions);
    EXPECT_TRUE(graph->nielsenEnabled && graph->nielsenLog && graph->fades && graph->dolbyTrack);
    EXPECT_EQ(graph->nielsenBreakout, 7);
    EXPECT_EQ(graph->nielsenDistributor, job.nielsen_distributor.get());
    // These three values came in through misc_params. Besides going out as settings they have to
    // reach the graph's members before it is built.
    EXPECT_EQ(graph->render608Mask_, 1u);
    EXPECT_EQ(graph->render608Buffer_, 2.5);
    EXPECT_TRUE(graph->hwdec_);
    EXPECT_EQ(graph->debugOverlay["enabled"], 1);

    // What the analysis was told: before the ranks replaced the indices.
    auto const& a = *scripted.analyzers().at(0);
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"trimStart", "trimDur", "videoTrack", "audioTracks",
                                                  "slice_download_failure_nonfatal", "dolbyTracks"}));
    EXPECT_EQ(a.last("trimDur"), 6000);
    EXPECT_EQ(a.last("dolbyTracks"), 1 << 5);
}

// Runs a table of jobs, each with its own handle, job and script, and checks how the answers of
// one or two analysis passes change what the file graph is sent. A second pass needs a trim, few
// samples and a smallest pts far from zero, all at once; the first three rows vary these
// conditions around their limits.
TEST_F(FileJobTest, AnalysisResultsShapeTheSettings) {
    using Recordings = std::vector<std::shared_ptr<filejobtest::Recording>>;
    // setup, first and second may be null and are then skipped. check is called without a test, so
    // a row without one would throw std::bad_function_call.
    struct Case {
        char const* what;
        std::function<void(_QuarloJob&)> setup;
        std::function<void(Json::Value&)> first;  // changes to the plain analysis
        std::function<void(Json::Value&)> second;  // the second pass, from the plain one
        std::function<void(filejobtest::Recording const&, Recordings const&, _QuarloJob&)> check;
    };
    Case const cases[] = {
        {"a trimmed source the analysis barely saw, far from zero, is analysed twice",
         [](_QuarloJob& j) { j.trim_start = 1000; },
         [](Json::Value& a) {
             // 30 + 20 = 50 samples is too few and 96000 is more than one second from zero, so the
             // trimmed source is analysed again, this time with pts_adjust set.
             a["audio_samples"] = 30;
             a["video_samples"] = 20;
             a["smallest_pts"] = 96000;
         },
         [](Json::Value& a) { a["smallest_audio"] = 96200; },
         [](filejobtest::Recording const& s, Recordings const& passes, _QuarloJob&) {
             // A fatal assertion, because passes[1] is read below. It leaves this lambda alone,
             // and the loop goes on to the next row.
             ASSERT_EQ(passes.size(), 2u);
             EXPECT_TRUE(passes[0]->last("pts_adjust").isNull());
             EXPECT_EQ(passes[1]->last("pts_adjust"), 96000);
             // The second pass is scripted with a smallest pts of 0, so this 96000 is the first
             // pass's value, kept.
             EXPECT_EQ(s.last("pts_adjust"), 96000);
             // The audio start does come from the second pass: 96200 - 96000 = 200.
             EXPECT_EQ(s.last("cms_smallest_audio"), 200);
         }},
        {"a trimmed source with 100 samples is analysed once",
         [](_QuarloJob& j) { j.trim_dur = 4000; },
         [](Json::Value& a) {
             // 50 + 50 = 100 samples is exactly enough to do without a second pass. A negative
             // smallest pts is passed on with its sign.
             a["audio_samples"] = 50;
             a["video_samples"] = 50;
             a["smallest_pts"] = -96000;
         },
         nullptr,
         [](filejobtest::Recording const& s, Recordings const& passes, _QuarloJob&) {
             EXPECT_EQ(passes.size(), 1u);
             EXPECT_EQ(s.last("pts_adjust"), -96000);
             EXPECT_EQ(s.last("cms_smallest_audio"), 0);  // nobody answers: the smallest pts itself
         }},
        {"a smallest pts of 48000 is near enough to zero",
         [](_QuarloJob& j) { j.trim_start = 500; },
         [](Json::Value& a) {
             // Ten samples on a trimmed source would call for a second pass, so the pts alone
             // prevents it here: 48000 ticks, one second, still counts as near zero.
             a["audio_samples"] = 5;
             a["video_samples"] = 5;
             a["smallest_pts"] = 48000;
         },
         nullptr,
         [](filejobtest::Recording const&, Recordings const& passes, _QuarloJob&) {
             EXPECT_EQ(passes.size(), 1u);
         }},
        {"a poster time past the last video frame becomes its time",
         [](_QuarloJob& j) { j.poster_ms = 10000; }, [](Json::Value& a) { a["last_video_pts"] = 8000 * 48; },
         nullptr,
         [](filejobtest::Recording const& s, Recordings const&, _QuarloJob& j) {
             EXPECT_EQ(s.last("poster_ms"), 8000);
             // The capped time is also written back to the job record, so later readers see 8000
             // and not the time the host asked for.
             EXPECT_EQ(j.poster_ms, 8000);
         }},
        {"an earlier poster time stays", [](_QuarloJob& j) { j.poster_ms = 5000; },
         [](Json::Value& a) { a["last_video_pts"] = 8000 * 48; }, nullptr,
         [](filejobtest::Recording const& s, Recordings const&, _QuarloJob&) {
             EXPECT_EQ(s.last("poster_ms"), 5000);
         }},
        {"no sample rate leaves the poster time", [](_QuarloJob& j) { j.poster_ms = 10000; },
         [](Json::Value& a) { a["sampleRate"] = 0; }, nullptr,
         [](filejobtest::Recording const& s, Recordings const&, _QuarloJob&) {
             // Without a rate the last pts cannot be turned into milliseconds, so the cap is
             // skipped. At the plain rate of 48000, last_video_pts 479000 would have capped this
             // poster at 9979.
             EXPECT_EQ(s.last("poster_ms"), 10000);
         }},
        {"the timeline adjusted for a trim moves timed metadata back",
         [](_QuarloJob& j) {
             // trim_timeline_adjust keeps its default here, so the stamps move back by the trim
             // start: 96000 - 1000 * 48 = 48000.
             j.trim_start = 1000;
             j.timed_meta = file_job_json(R"([{"ts": 96000, "id": "a"}, {"id": "no stamp"}])");
         },
         nullptr, nullptr,
         [](filejobtest::Recording const& s, Recordings const&, _QuarloJob& j) {
             std::vector<Json::Value> sent;
             // Each entry of timed_meta goes out as a setting of its own under the same key.
             // last() would show just the final one, so the whole recording is walked.
             for (auto const& [key, value] : s.settings()) {
                 if (key == "timed_meta") sent.push_back(value);
             }
             ASSERT_EQ(sent.size(), 2u);
             EXPECT_EQ(sent[0]["ts"], 48000);
             // An entry without a stamp is sent on without being given one.
             EXPECT_FALSE(sent[1].isMember("ts"));
             EXPECT_EQ(j.timed_meta[0]["ts"], 48000);  // written back
         }},
        {"no video samples make an audio-only job", nullptr, [](Json::Value& a) { a["video_samples"] = 0; },
         nullptr,
         [](filejobtest::Recording const& s, Recordings const&, _QuarloJob&) {
             EXPECT_EQ(s.last("cms_audio_only"), 1);
         }},
        {"without audio tracks, track 0's describing values go out unnumbered",
         [](_QuarloJob& j) {
             // No audio track is selected in this row, so the values stay with the first track
             // entry and go out without a track number in the key.
             ASSERT_EQ(QZSetLanguageCode(&j, "deu"), 0);
             ASSERT_EQ(QZSetDolbyOnTrack(&j), 0);
             ASSERT_EQ(QZSetJobInt(&j, "dvs", 1), 0);
         },
         [](Json::Value& a) { a["gain_0"] = -6.0; }, nullptr,
         [](filejobtest::Recording const& s, Recordings const& passes, _QuarloJob& j) {
             std::vector<std::string> audio;
             for (auto const& key : s.keys()) {
                 if (key.starts_with("cms_track") || key == "cms_gain" || key == "dolbyTracks") audio.push_back(key);
             }
             // The order differs from that of selected tracks: here cms_gain comes ahead of the
             // describing keys, there it follows the Dolby ones.
             EXPECT_EQ(audio, (std::vector<std::string>{"cms_gain", "cms_track_lang", "cms_track_ac3",
                                                        "cms_track_ac3_2ch", "cms_track_dvs", "dolbyTracks"}));
             EXPECT_EQ(s.last("cms_gain"), -6.0);
             EXPECT_EQ(QZGetGainForTrackAndSubtrack(&j, 0, 1), -6.0);  // the Dolby sub-track
             // With no selection the Dolby flag stands for source track 0, hence 1 << 0 = 1, in
             // the analysis as well as in the file graph.
             EXPECT_EQ(s.last("dolbyTracks"), 1);
             EXPECT_EQ(passes.at(0)->last("dolbyTracks"), 1);
         }},
        {"gains the host set are kept",
         [](_QuarloJob& j) { ASSERT_EQ(QZSetGain(&j, "1.5"), 0); },
         [](Json::Value& a) { a["gain_0"] = -6.0; }, nullptr,
         [](filejobtest::Recording const& s, Recordings const&, _QuarloJob&) { EXPECT_EQ(s.last("cms_gain"), 1.5); }},
        {"the source track index 31 and up stays in a 64-bit Dolby mask",
         [](_QuarloJob& j) {
             ASSERT_EQ(QZSetDolbyOnTrack(&j), 0);
             ASSERT_EQ(QZSelectAudioTrack(&j, 31), 0);
             ASSERT_EQ(QZSetDolbyOnTrack(&j), 0);
             ASSERT_EQ(QZSelectAudioTrack(&j, 40), 0);
         },
         nullptr, nullptr,
         [](filejobtest::Recording const& s, Recordings const& passes, _QuarloJob&) {
             // The shifts need 1LL: shifting a 32-bit int by 40 is undefined. The mask is
             // 2147483648 + 1099511627776 = 1101659111424, so narrowing it to 32 bits anywhere on
             // the way would lose bit 40.
             Json::Value const mask = Json::Int64((1LL << 31) | (1LL << 40));
             EXPECT_EQ(passes.at(0)->last("dolbyTracks"), mask);
             EXPECT_EQ(s.last("dolbyTracks"), mask);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        _QuarloHandle case_handle;
        _QuarloJob case_job(&case_handle);
        ASSERT_EQ(QZSetSourceFile(&case_job, "clip.mp4"), 0);
        if (c.setup) c.setup(case_job);
        FileJobScript script;
        // Two analyses are scripted even for rows that need one. Whether the second was used shows
        // in the number of passes, which the rows on trimming check.
        script.analyses = {file_job_plain_analysis(), file_job_plain_analysis()};
        // The script is edited before ScriptedFileJob is built from it, and that in turn has to
        // exist before the job starts.
        if (c.first) c.first(script.analyses[0]);
        if (c.second) c.second(script.analyses[1]);
        ScriptedFileJob scripted(script);
        ASSERT_EQ(QZUpload(&case_job), 0);
        EXPECT_EQ(QZWaitForUpload(&case_job), 0) << QZGetErrorMessage(&case_job);
        ASSERT_NE(scripted.file_recording(), nullptr);
        c.check(*scripted.file_recording(), scripted.analyzers(), case_job);
    }
}

// Makes jobs fail at different points, from the first analysis to the building of the file graph.
// The start still succeeds in all rows, since the work happens on the job thread; the failure
// shows in the waits, the state, the error number and the text.
TEST_F(FileJobTest, FailuresFailTheJobWithATextAndLoseNothing) {
    struct Case {
        char const* what;
        std::function<void(_QuarloJob&, FileJobScript&)> setup;
        char const* message;  // what QZGetErrorMessage begins with
        // True when the analysis itself recorded the error: its graph is then handed to the job,
        // and the host reads the error from there. In the other rows the job ends without a graph,
        // so the text has to be kept elsewhere.
        bool analysis_is_the_graph;
    };
    Case const cases[] = {
        {"the analysis records an error",
         [](_QuarloJob&, FileJobScript& s) { s.analysisFailures = {"Decoder gave up on frame 12"}; },
         "Decoder gave up on frame 12", true},
        {"the second analysis records an error",
         [](_QuarloJob& j, FileJobScript& s) {
             // The trim, 1 + 1 = 2 samples and a pts of 960000 together bring about the second
             // pass. The empty first entry in analysisFailures lets the first pass succeed.
             j.trim_start = 1000;
             s.analyses[0]["audio_samples"] = 1;
             s.analyses[0]["video_samples"] = 1;
             s.analyses[0]["smallest_pts"] = 960000;
             s.analysisFailures = {"", "Second pass failed"};
         },
         "Second pass failed", true},
        {"the analysis does not answer \"resample\"",
         [](_QuarloJob&, FileJobScript& s) { s.analyses[0].removeMember("resample"); },
         "The analysis gave no answer to \"resample\"", false},
        {"the analysis does not answer \"sampleRate\" for a poster",
         [](_QuarloJob& j, FileJobScript& s) {
             // The rate is asked for even though 1000 ms lies well before the last frame, because
             // the comparison itself needs it.
             j.poster_ms = 1000;
             s.analyses[0].removeMember("sampleRate");
         },
         "The analysis gave no answer to \"sampleRate\"", false},
        {"the analysis does not answer the sample counts of a trimmed source",
         [](_QuarloJob& j, FileJobScript& s) {
             j.trim_start = 1000;
             s.analyses[0].removeMember("audio_samples");
         },
         "The analysis gave no answer to \"audio_samples\"", false},
        {"the file graph cannot be built",
         [](_QuarloJob&, FileJobScript& s) { s.fileBuildFailure = "No encoder for ray 0"; }, "No encoder for ray 0",
         false},
        {"a misc setting the graph cannot use",
         [](_QuarloJob& j, FileJobScript&) { j.misc_params = file_job_json(R"({"colorspace": "nonsense"})"); },
         "invalid colorspace: [nonsense]", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        _QuarloHandle case_handle;
        _QuarloJob case_job(&case_handle);
        ASSERT_EQ(QZSetSourceFile(&case_job, "clip.mp4"), 0);
        FileJobScript script;
        // Filled before setup runs, because the rows edit analyses[0] in place. The other way
        // round they would index an empty vector.
        script.analyses = {file_job_plain_analysis(), file_job_plain_analysis()};
        c.setup(case_job, script);
        ScriptedFileJob scripted(script);
        ASSERT_EQ(QZUpload(&case_job), 0);
        EXPECT_EQ(QZWaitForUpload(&case_job), 7);
        EXPECT_EQ(QZGetJobState(&case_job), kJobFailed);
        EXPECT_EQ(QZGetError(&case_job), 7);
        std::string const message = QZGetErrorMessage(&case_job);
        // rfind with position 0 can match at the start alone, so this is a prefix test: the
        // message may go on after the expected text.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(case_job.thread, nullptr);
        if (c.analysis_is_the_graph) {
            EXPECT_NE(case_job.graph.load(), nullptr);  // so its error is what the host reads
            EXPECT_EQ(case_job.analyzer, nullptr);
        } else {
            EXPECT_EQ(case_job.graph.load(), nullptr);  // a file graph that failed is not the job's
        }
        // Waiting for the encode after a failed upload returns the same 7 at once, instead of
        // blocking on an encode that was not started.
        EXPECT_EQ(QZWaitForEncode(&case_job), 7);
    }
}

// No ScriptedFileJob is built here, so the job runs the engine's own analysis on real paths.
// Refusals made before the analysis leave the job without a graph, while the damaged Vorbis track
// is found by the analysis, whose graph the job then keeps.
TEST_F(FileJobTest, TheEnginesAnalysisRefusesUnreadableSources) {
    // A folder of the test's own: two runs of the suite at once (two
    // checkouts on one machine) once damaged each other's files here.
    quarlo_test::ScratchDir const scratch("vusk_file_job_unreadable");
    std::string const dir = scratch.path("");
    std::string const xml = dir + "/file_job_source.xml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // job opens the file.
    std::ofstream(xml) << "<?xml version=\"1.0\"?><VAST/>";
    // A named pipe nobody writes to would keep the job waiting for ever.
    std::string const fifo = dir + "/file_job_source.fifo";
    // mkfifo fails if the path already exists, so a leftover is removed first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An MKV whose Vorbis setup header (its codebooks, in the track's
    // private data) is zeroed: the track cannot be decoded at all.
    std::string const vorbis = dir + "/file_job_damaged_vorbis.mkv";
    // Stays as the expected message if ffmpeg fails. The job's real message will not begin with
    // it, so the row fails and the output names the cause.
    std::string damagedVorbis = "(ffmpeg made no Vorbis MKV)";
    if (quarlo_test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=160x90:rate=30:duration=1", "-f", "lavfi", "-i",
                                  "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-c:a", "libvorbis", vorbis})
            .status == 0) {
        std::ifstream in(vorbis, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The Vorbis setup header starts with packet type 5 and the word "vorbis". The hex escape
        // ends before the "v", which is not a hex digit.
        size_t const setup = bytes.find("\x05vorbis");
        ASSERT_NE(setup, std::string::npos);
        // Skips the 7 bytes of the marker (1 + 6), so the packet is still recognised as a setup
        // header, and zeroes the 40 after it. The file keeps its length, so the sizes stored in
        // the container still hold.
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(setup + 7), 40, '\0');
        std::ofstream(vorbis, std::ios::binary | std::ios::trunc) << bytes;
        // Ends at the open bracket because messages are compared by their beginning; the detail
        // that follows is left free.
        damagedVorbis = "The audio track 1 (vorbis) cannot be decoded: its setup is damaged (";
    }
    struct Case {
        std::string path;
        std::string message;
        bool analysed = false;  // the analysis ran, and its graph is the job's
    };
    Case const cases[] = {
        {vorbis, damagedVorbis, true},
        {xml, "Cannot slice XML - No Retry -"},
        {dir + "/file_job_no_such_file.mp4", "Unable to open file. Make sure the dralox has permission to read it."},
        {fifo, fifo + " is a named pipe, not a media file: only regular files are read"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        _QuarloHandle case_handle;
        _QuarloJob case_job(&case_handle);
        ASSERT_EQ(QZSetSourceFile(&case_job, c.path.c_str()), 0);
        ASSERT_EQ(QZUpload(&case_job), 0);
        EXPECT_EQ(QZWaitForUpload(&case_job), 7);
        EXPECT_EQ(QZGetJobState(&case_job), kJobFailed);
        std::string const message = QZGetErrorMessage(&case_job);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(case_job.graph.load() != nullptr, c.analysed);
    }
}

// The script leaves out two answers the job may ask for. The child reports through its exit code,
// 0 if the start succeeded, the wait gave 7 and the state is failed, otherwise 1. It leaves with
// std::_Exit, which runs no destructors, so nothing after the check can alter that code.
TEST_F(FileJobTest, AFailingQuestionOnTheJobThreadLeavesTheProcessAlive) {
    // Run in a child process: an exception leaving the job thread would end
    // the child with 111, not 0.
    EXPECT_EXIT(
        {
            FileJobScript script;
            script.analyses = {file_job_plain_analysis()};
            script.analyses[0].removeMember("video_samples");
            script.analyses[0].removeMember("resample");
            ScriptedFileJob scripted(script);
            int const started = QZUpload(&job);
            int const waited = QZWaitForUpload(&job);
            std::_Exit(started == 0 && waited == 7 && QZGetJobState(&job) == kJobFailed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileJobTest, StartAndWaitCallsRefuseWhatTheyCannotDo) {
    EXPECT_EQ(QZUpload(nullptr), 4);
    EXPECT_EQ(QZWaitForUpload(nullptr), 4);
    EXPECT_EQ(QZWaitForEncode(nullptr), 4);

    {
        _QuarloHandle other_handle;
        _QuarloJob no_source(&other_handle);
        EXPECT_EQ(QZUpload(&no_source), 4);
        EXPECT_STREQ(QZGetErrorMessage(&no_source), "No source path specified");
        // A refused start does not count as a failed job: the state stays as it was made, even
        // though an error text is set.
        EXPECT_EQ(no_source.state.load(), kJobMade);
        // Never started: nothing to wait for.
        EXPECT_EQ(QZWaitForUpload(&no_source), 0);
        EXPECT_EQ(QZWaitForEncode(&no_source), 0);
    }

    FileJobScript script;
    script.analyses = {file_job_plain_analysis()};
    script.fileAnswers["encodingDone"] = 1;
    ScriptedFileJob scripted(script);
    ASSERT_EQ(QZUpload(&job), 0);
    // Called without QZWaitForUpload first: this wait also sees the job thread through to its end,
    // so the thread is gone afterwards and the later upload wait has nothing to join.
    EXPECT_EQ(QZWaitForEncode(&job), 0);
    // Remembered so that the check after the refused second start can show that the graph was not
    // replaced.
    Graph* const graph = job.graph.load();
    ASSERT_NE(graph, nullptr);
    // A second start would run a second job thread over the same record.
    EXPECT_EQ(QZUpload(&job), 4);
    EXPECT_EQ(std::string(QZGetErrorMessage(&job)), "QZUpload: the job has already been started");
    EXPECT_EQ(job.graph.load(), graph);
    EXPECT_EQ(job.thread, nullptr);
    EXPECT_EQ(scripted.analyzers().size(), 1u);
    EXPECT_EQ(QZWaitForUpload(&job), 0);  // again: nothing left to join
    // The refused start has left an error text on the job, but the state is still done. The text
    // alone does not tell a host that the job failed.
    EXPECT_EQ(QZGetJobState(&job), kJobDone);
}

}  // namespace
