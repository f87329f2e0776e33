// Host metadata, timed metadata, status values, calls on the running graph,
// callbacks and the slice duration through the C interface, on a live job
// whose chain records what it is sent.
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/monoclock.h"
#include "live_job_test_support.h"
#include "support/cms_mock_server.h"
#include "support/scratch_dir.h"

namespace {

using livejobtest::LiveJobFixture;

// Binary mode keeps the bytes exactly as given, which the random input needs. A failed assertion
// returns from this helper only; the calling test carries on.
void meta_write_file(std::string const& path, std::string const& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Accepted items pile up in expected, and the whole list is compared after every case, so a
// refused text that still added something would be noticed.
TEST(QuarloMeta, SetTimedMetaParsesTimestampKeyAndValue) {
    LiveJobFixture f;
    // The timestamp is multiplied by 48, so 5000 becomes 240000. A word such as "soon" counts as
    // 0, and a number too large stops at the 64-bit maximum. The value starts after the first
    // equals sign, so "ABCD=V=W" keeps "V=W". TIT2 and TALB have types of their own, while K and
    // ABCD share one type and keep their name in "key".
    struct Case {
        char const* text;
        char const* item;  // null: refused
        int rc;
        char const* error;  // the last-error text after a refusal (null: cleared)
    } const cases[] = {
        {"5000:TIT2=V", R"({"ts":240000,"type":1414091826,"value":"V"})", 0, nullptr},
        {"5000:K=V", R"({"ts":240000,"type":1415075928,"key":"K","value":"V"})", 0, nullptr},
        {"5000:ABCD=V=W", R"({"ts":240000,"type":1415075928,"key":"ABCD","value":"V=W"})", 0, nullptr},
        {"soon:TALB=", R"({"ts":0,"type":1413565506,"value":""})", 0, nullptr},
        {"99999999999999999999:K=V", R"({"ts":9223372036854775807,"type":1415075928,"key":"K","value":"V"})", 0,
         nullptr},
        {"5000", nullptr, 4, "No timestamp specified"},
        {"5000:TIT2", nullptr, 4, "No <key>=<value> specified"},
        {"K=V:5000", nullptr, 7, nullptr},
        {nullptr, nullptr, 4, "QZSetTimedMeta: a text is required"},
    };
    Json::Value expected(Json::arrayValue);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "null");
        // The seeded text separates three outcomes: success leaves it, most refusals replace it,
        // and the refusal with code 7 clears it.
        f.handle->last_error.set("earlier");
        EXPECT_EQ(c.rc, QZSetTimedMeta(f.job, c.text));
        if (c.item != nullptr) {
            expected.append(cmstest::parse_json_text(c.item));
            EXPECT_STREQ("earlier", f.handle->last_error.get());
        } else if (c.error != nullptr) {
            EXPECT_STREQ(c.error, f.handle->last_error.get());
        } else {
            EXPECT_EQ(nullptr, f.handle->last_error.get());
        }
        EXPECT_EQ(expected, f.job->timed_meta);
    }
}

// The rows run in order on one job, and stored is the value expected after each call. The 9 from
// the first row must survive the refused 10, 0 and -3 before 1 replaces it.
TEST(QuarloMeta, SliceDurationAndEncoderWorkers) {
    LiveJobFixture f;
    struct Case {
        int seconds;
        int rc;
        int stored;
        char const* error;
    } const cases[] = {
        {9, 0, 9, nullptr},
        {10, 4, 9, "Slice duration must be less than 10"},
        {0, 4, 9, "Slice duration must be greater than 0"},
        {-3, 4, 9, "Slice duration must be greater than 0"},
        {1, 0, 1, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(c.rc, QZSetSliceDur(f.job, c.seconds));
        EXPECT_EQ(c.stored, f.job->slice_dur);
        if (c.error != nullptr) {
            EXPECT_STREQ(c.error, QZGetErrorMessage(f.job));
        }
    }
    EXPECT_EQ(0, QZSetEncoderWorkers(f.job, 3));
    ASSERT_GE(QZAddAudioTrackInfo(f.job, 48000, 2, 3), 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    filejobtest::Recording const& rec = *f.graph()->component->recording;
    // Both settings were made before the upload. The chain receives the last accepted duration, 1,
    // and not the refused values.
    EXPECT_EQ(1, rec.last("slice_dur_approx").asInt());
    EXPECT_EQ(3, rec.last("encoder_workers").asInt());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
    EXPECT_EQ(4, QZSetSliceDur(nullptr, 5));
}

// Two kinds of metadata are followed. The permanent kind is handed over when the upload starts,
// under two keys. The other kind is gathered on the job and leaves with the next accepted frame.
TEST(QuarloMeta, NextFrameAndPermanentMetadataReachTheChain) {
    LiveJobFixture f;
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZAddPermMetadata(f.job, "show", "news"));
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    filejobtest::Recording const& rec = *f.graph()->component->recording;
    EXPECT_EQ("news", rec.last("permanent_meta")["show"].asString());
    EXPECT_EQ("news", rec.last("cms_meta")["show"].asString());

    EXPECT_EQ(0, QZAddMetadata(f.job, "title", "first"));
    // Setting a name again replaces its value, so only "second" reaches the frame.
    EXPECT_EQ(0, QZAddMetadata(f.job, "title", "second"));
    // The value 2 to the power 40 does not fit in 32 bits, so it would be damaged by any narrower
    // step on the way.
    EXPECT_EQ(0, QZAddMetadataInt(f.job, "big", 1LL << 40));
    // These two entries are collected in one nested "meta" object. The refused call with a null
    // value below must not add "n" to it.
    EXPECT_EQ(0, QZAddMetaMetadata(f.job, "a", "x"));
    EXPECT_EQ(0, QZAddMetaMetadata(f.job, "b", "y"));
    EXPECT_EQ(4, QZAddMetadata(f.job, nullptr, "x"));
    EXPECT_EQ(4, QZAddMetadata(f.job, "n", nullptr));
    EXPECT_EQ(4, QZAddMetaMetadata(f.job, "n", nullptr));
    EXPECT_EQ(4, QZAddPermMetadata(f.job, nullptr, "x"));
    EXPECT_EQ(4, QZAddMetadata(nullptr, "n", "x"));
    // With two channels of two bytes each, 4096 bytes hold 1024 samples, which is the step between
    // the two timestamps.
    std::vector<uint8_t> pcm(4096, 0);
    ASSERT_EQ(0, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 0));
    ASSERT_EQ(0, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 1024));
    // The frames reach the recording on another thread, so the test polls for them. The time limit
    // turns a stuck chain into a failed assertion instead of an endless wait.
    long long const until = MonotonicTime() + 30000000;
    while (f.graph()->component->metas().size() < 2 && MonotonicTime() < until) Sleep(2);
    std::vector<Json::Value> const metas = f.graph()->component->metas();
    ASSERT_EQ(2u, metas.size());
    EXPECT_EQ("second", metas[0]["title"].asString());
    EXPECT_EQ(1LL << 40, metas[0]["big"].asInt64());
    EXPECT_EQ(cmstest::parse_json_text(R"({"a":"x","b":"y"})"), metas[0]["meta"]);
    EXPECT_FALSE(metas[1].isMember("title")) << "the metadata went with the first accepted frame only";
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// Code 3 stands for a path that is null or cannot be opened, and code 4 for a file whose content
// is not a readable JSON object.
TEST(QuarloMeta, MetadataFromAJsonFile) {
    LiveJobFixture f;
    quarlo_test::ScratchDir dir("vusk_meta");
    meta_write_file(dir.path("good.json"), "// the show\n{\"a\": {\"x\": 1}, \"b\": 2}\n");
    meta_write_file(dir.path("more.json"), "{\"a\": {\"y\": 3}}");
    meta_write_file(dir.path("empty.json"), "");
    meta_write_file(dir.path("broken.json"), "{\"a\": ");
    meta_write_file(dir.path("array.json"), "[1, 2]");
    meta_write_file(dir.path("deep.json"), std::string(100000, '['));  // deeper than the reader goes
    ASSERT_EQ(0, QZAddMetadata(f.job, "kept", "k"));
    f.handle->last_error.set("earlier");
    EXPECT_EQ(0, QZAddMetadataJSONFile(f.job, dir.path("good.json").c_str()));
    // Objects are merged member by member: "a" already holds x from the first file and gains y,
    // and neither "b" nor the earlier "kept" is lost.
    EXPECT_EQ(0, QZAddMetadataJSONFile(f.job, dir.path("more.json").c_str()));
    EXPECT_EQ(3, QZAddMetadataJSONFile(f.job, dir.path("missing.json").c_str()));
    EXPECT_EQ(3, QZAddMetadataJSONFile(f.job, nullptr));
    for (char const* name : {"empty.json", "broken.json", "array.json", "deep.json"}) {
        EXPECT_EQ(4, QZAddMetadataJSONFile(f.job, dir.path(name).c_str())) << name;
    }
    EXPECT_STREQ("earlier", f.handle->last_error.get()) << "the file calls leave the text alone";
    EXPECT_EQ(cmstest::parse_json_text(R"({"kept":"k","a":{"x":1,"y":3},"b":2})"), f.job->next_frame_meta);

    // Random bytes end at once with 4 (or 0 for the rare text that parses)
    // and a bounded log.
    quarlo_test::LogCapture capture(1);
    // The fixed seed produces the same files on every run, so a failure can be repeated.
    std::mt19937 random(121);
    long long const started = MonotonicTime();
    for (int i = 0; i < 50; ++i) {
        // The length runs from 0 to 4095 bytes, so an empty file is possible too.
        std::string bytes(random() % 4096, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        meta_write_file(dir.path("random.json"), bytes);
        int const rc = QZAddMetadataJSONFile(f.job, dir.path("random.json").c_str());
        EXPECT_TRUE(rc == 4 || rc == 0) << rc;
    }
    EXPECT_LT(MonotonicTime() - started, 10000000);
    // With 50 files, a limit of 60 lines leaves room for little more than one line per file.
    EXPECT_LE(capture.lines().size(), 60u);
}

// The same calls are tried before and after the upload. Before it they are refused or return empty
// answers; after it their effect is read from the order of keys the chain recorded.
TEST(QuarloMeta, StatusValuesAndCallsOnTheRunningGraph) {
    LiveJobFixture f;
    // A job that is not live, then a live one before its graph is built.
    EXPECT_EQ(4, QZSetStatus(f.job, "n", "v"));
    EXPECT_STREQ("Can only be used with live", QZGetErrorMessage(f.job));
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the list could not be looped over.
    for (auto call : {+[](_QuarloJob* j) { return QZSetInt(j, "k", 1); }, +[](_QuarloJob* j) { return QZWriteCapture(j); },
                      +[](_QuarloJob* j) { return QZSetFPS(j, 25.0); },
                      +[](_QuarloJob* j) { return QZAddTimedMeta(j, 48000, "k", "v"); }}) {
        EXPECT_EQ(4, call(f.job));
        EXPECT_STREQ("Stream is not active", QZGetErrorMessage(f.job));
    }
    EXPECT_EQ(nullptr, QZGetStatus(f.job));
    // The known content shows that a call returning false leaves the buffer alone.
    char id[16] = "untouched";
    EXPECT_FALSE(QZGetExternalID(f.job, id, sizeof id));
    EXPECT_EQ(0, QZQueueUtilization(f.job));
    EXPECT_EQ(0, QZQueueUtilization(nullptr));

    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    EXPECT_FALSE(QZGetExternalID(f.job, id, sizeof id)) << "nothing answers before the chain is built";
    EXPECT_STREQ("untouched", id);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    filejobtest::Recording const& rec = *f.graph()->component->recording;
    // The upload itself already recorded some keys. Counting them here lets the comparison below
    // start at the first key sent by the calls that follow.
    size_t const before = rec.keys().size();
    EXPECT_EQ(0, QZSetStatus(f.job, "input", "ok"));
    EXPECT_EQ(0, QZSetStatusInt(f.job, "frames", 1LL << 33));
    Json::Value value(Json::objectValue);
    value["x"] = 1;
    EXPECT_EQ(0, QZSetStatusJson(f.job, "obj", value));
    EXPECT_EQ(4, QZSetStatus(f.job, nullptr, "v"));
    EXPECT_EQ(4, QZSetStatus(f.job, "n", nullptr));
    EXPECT_EQ(0, QZSetInt(f.job, "video_kbps", 900));
    EXPECT_EQ(0, QZWriteCapture(f.job));
    EXPECT_EQ(0, QZSetCapture(f.job, "127.0.0.1", 5004, 1, 30));
    EXPECT_EQ(0, QZSetCapture(f.job, "127.0.0.1", 5004, 0, 30));
    EXPECT_EQ(4, QZSetCapture(f.job, nullptr, 5004, 0, 30));
    EXPECT_EQ(0, QZSetFPS(f.job, 29.97));
    // This timestamp is passed on unscaled: 96000 arrives as 96000, unlike the text form of
    // QZSetTimedMeta, which multiplies by 48.
    EXPECT_EQ(0, QZAddTimedMeta(f.job, 96000, "song", "la"));
    std::vector<std::string> const keys = rec.keys();
    std::vector<std::string> const sent(keys.begin() + static_cast<long>(before), keys.end());
    // The exact list also shows that the calls refused for a null argument sent nothing. The three
    // accepted capture calls account for ten keys, and "capture" itself is among them only twice.
    std::vector<std::string> const expected = {
        "status_input", "status_frames", "status_obj", "video_kbps", "capture", "udp_ip", "udp_port",
        "capture_seconds", "capture_type", "capture", "udp_ip", "udp_port", "capture_seconds", "capture_type",
        "fps", "timed_meta"};
    EXPECT_EQ(expected, sent);
    EXPECT_EQ("ok", rec.last("status_input").asString());
    EXPECT_EQ(1LL << 33, rec.last("status_frames").asInt64());
    EXPECT_EQ(value, rec.last("status_obj"));
    EXPECT_EQ(cmstest::parse_json_text(R"({"ts":96000,"type":1415075928,"key":"song","value":"la"})"),
              rec.last("timed_meta"));

    char* status = QZGetStatus(f.job);
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(2, cmstest::parse_json_text(status)["state"].asInt());
    EXPECT_NE(nullptr, std::strchr(status, '\n')) << "indented";
    // The status text belongs to the caller and is released with QZFree.
    QZFree(status);

    // "ext-123456": cut to the buffer with a soft assertion, always ended.
    char wide[32];
    EXPECT_TRUE(QZGetExternalID(f.job, wide, sizeof wide));
    EXPECT_STREQ("ext-123456", wide);
    {
        quarlo_test::LogCapture capture(1);
        char narrow[8];
        // The filler makes a missing terminator visible. Eight bytes leave room for seven
        // characters and the ending zero, so "ext-123456" becomes "ext-123", and the call still
        // returns true.
        std::memset(narrow, 'z', sizeof narrow);
        EXPECT_TRUE(QZGetExternalID(f.job, narrow, sizeof narrow));
        EXPECT_STREQ("ext-123", narrow);
        EXPECT_TRUE(capture.logged("ext_id.size() < maxSize"));
    }
    EXPECT_FALSE(QZGetExternalID(f.job, wide, 0));
    EXPECT_FALSE(QZGetExternalID(f.job, wide, -1));
    EXPECT_FALSE(QZGetExternalID(f.job, nullptr, 8));

    // The head queue's fill while the chain holds frames.
    livejobtest::LiveRecordingComponent* const component = f.graph()->component;
    // With the component closed, frames back up into the head queue, which gives the fill level
    // something to measure.
    component->close();
    std::vector<uint8_t> pcm(4096, 0);
    for (int i = 0; i < 40; ++i) QZSendFrame(f.job, audio, pcm.data(), 4096, true, 1024LL * i);
    Queue* const head = f.graph()->head_queue();
    // The fill is a whole percentage rounded down. It has to be above zero, or the comparison
    // would also pass for a call that always returned 0.
    int const expectedFill = head->Count() * 100 / head->Capacity();
    EXPECT_GT(expectedFill, 0);
    EXPECT_EQ(expectedFill, QZQueueUtilization(f.job));
    // The chain is opened again before the end of data, because the frames it holds have to drain
    // before the wait can finish.
    component->open();
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
}

// ---- Callbacks: stored, handed to the chain at start, called on engine
// threads; one that calls back into the job does not block the scheduler.

std::atomic<_QuarloJob*> g_meta_job{nullptr};
// The stop and capture callbacks get no user pointer, so they report through globals. These are
// atomic because engine threads write them while the test reads them.
std::atomic<int> g_meta_stops{0};
std::atomic<int> g_meta_captures{0};
std::atomic<int> g_meta_capture_value{0};
std::atomic<int> g_meta_profiles{0};
std::atomic<int> g_meta_back_in_rc{-100};
std::atomic<bool> g_meta_on_caller{false};
std::thread::id g_meta_caller;

void meta_stop() {
    if (std::this_thread::get_id() == g_meta_caller) g_meta_on_caller = true;
    // Back into the job from the scheduler's own thread.
    g_meta_back_in_rc = QZPodEnd(g_meta_job.load(), 1LL << 40);
    ++g_meta_stops;
}
void meta_scte(const char*) {}
void meta_capture(int what) {
    g_meta_capture_value = what;
    ++g_meta_captures;
}
void meta_profile(void* user, const char* profile) {
    // The call counts only if both the user pointer and the text arrive unchanged.
    if (user == &g_meta_profiles && profile != nullptr && std::strcmp(profile, "{}") == 0) ++g_meta_profiles;
}

TEST(QuarloMeta, CallbacksReachTheChainAndMayCallBackIntoTheJob) {
    LiveJobFixture f(true);
    g_meta_job = f.job;
    // The caller's thread id is not atomic, so it is set before any callback is registered that
    // could read it.
    g_meta_caller = std::this_thread::get_id();
    g_meta_stops = 0;
    g_meta_captures = 0;
    g_meta_profiles = 0;
    quarlo_test::LogCapture capture(1);
    EXPECT_EQ(0, QZSetStopCallback(f.job, meta_stop));
    EXPECT_EQ(0, QZSetScteCallback(f.job, meta_scte));
    EXPECT_EQ(0, QZSetCaptureCallback(f.job, meta_capture));
    EXPECT_EQ(0, QZSetProfileCallback(f.job, nullptr, nullptr));
    EXPECT_EQ(4, QZSetStopCallback(nullptr, meta_stop));
    EXPECT_TRUE(capture.logged("Got scte callback"));
    EXPECT_TRUE(capture.logged("Got cap callback"));
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);
    EXPECT_TRUE(capture.logged("Set scte callback"));
    EXPECT_TRUE(capture.logged("Set cap callback"));

    // The profile callback set after the start reaches the graph at once.
    EXPECT_EQ(0, QZSetProfileCallback(f.job, meta_profile, &g_meta_profiles));
    f.graph()->SetStr("profileStr", "{}");
    // The count is read without waiting, so SetStr has to run the profile callback before it
    // returns.
    EXPECT_EQ(1, g_meta_profiles.load());
    livejobtest::PeekScheduler* const peek = f.graph()->peek;
    ASSERT_TRUE(peek->captureCallback);
    // Calling the scheduler's stored function directly shows that it leads to the host's callback,
    // which must receive 1.
    peek->captureCallback();
    EXPECT_EQ(1, g_meta_capture_value.load());

    // A restart takes effect at the blackout; the stop callback runs on the
    // scheduler's thread and its own break call there returns.
    peek->AddTimedBreak(1024, BT_RESTART, -1, Json::Value());
    ASSERT_EQ(0, QZBlackout(f.job, 2048));
    std::vector<uint8_t> pcm(4096, 0);
    // The timestamps run from 0 to 4096, so the frames pass both the break at 1024 and the
    // blackout at 2048.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, QZSendFrame(f.job, audio, pcm.data(), 4096, true, 1024LL * i));
    long long const until = MonotonicTime() + 30000000;
    while (g_meta_stops.load() == 0 && MonotonicTime() < until) Sleep(2);
    EXPECT_EQ(1, g_meta_stops.load());
    EXPECT_EQ(0, g_meta_back_in_rc.load());
    EXPECT_FALSE(g_meta_on_caller.load());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));
    // The pointer is cleared only after the upload has finished, since the stop callback loads it
    // to call into the job.
    g_meta_job = nullptr;
}

}  // namespace
