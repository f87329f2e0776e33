// A whole file job's slicing against the service mock and the Node fake
// broker on 127.0.0.1: the analysis pass, the file graph built from its
// answers, every slice delivered, and each slice read back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_gain.h"
#include "core/monoclock.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "ffdemux_test_support.h"
#include "graph/mediaindexprovider.h"
#include "m3u8demux_test_support.h"
#include "media/aplofile.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "pipelines/file_analyzer_graph.h"
#include "pipelines/file_graph.h"
#include "slicing/ssreader.h"
#include "support/fake_broker.h"
#include "support/test_support.h"
#include "tools/slice_check.h"

namespace {

// Keeps what the reader emits instead of passing it on.
class FileGraphSliceReader : public SSReader {
public:
    using SSReader::SSReader;
    ~FileGraphSliceReader() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

std::string file_graph_errors(Graph const& g) {
    std::string text;
    for (auto const& e : g.get_errors()) text += std::string(e->what()) + "\n";
    return text;
}

// The answers of the analysis that the file job hands to the file graph.
void file_graph_transfer(FileAnalyzerGraph& a, FileGraph& g) {
    g.SetDouble("fps", a.QueryDouble("fps", 0.0));
    for (int t = 0; t < a.tracks_.getNumTracks(); ++t) {
        std::string const key = "track_samples_" + std::to_string(t);
        g.SetInt(key.c_str(), a.QueryInt(key.c_str(), 0));
    }
    long long const smallest = a.QueryInt("smallest_pts", 0);
    if (smallest != 0) {
        g.SetInt("pts_adjust", smallest);
        g.SetInt("cms_smallest_audio", a.QueryInt("smallest_audio", smallest) - smallest);
    }
    g.SetJSON("trackEnds", a.QueryJSON("trackEnds"));
    g.SetInt("src_width", a.QueryInt("width", 0));
    g.SetInt("src_height", a.QueryInt("height", 0));
    g.SetDouble("cms_gain", a.QueryDouble("gain_0", 0.0));
    g.SetInt("mp2captions", a.QueryInt("foundCaptions", 0));
}

// The service mock handing out the fake broker (which keeps every slice it
// accepts under out_dir) and a client logged in to it, whose login said
// use_brokers (1: HTTP brokers, 2: WebSocket brokers).
struct FileGraphRig {
    explicit FileGraphRig(std::string const& profile, int useBrokers = 1) {
        options.out_dir = received.path("slices");
        broker = std::make_unique<brokertest::FakeBroker>(options);
        if (!broker->ready() || !cms.ready()) return;
        Json::Value config = broker->service_config();
        config["profile"] = profile;
        if (!cms.configure(config)) return;
        if (useBrokers != 1) {
            // A scripted login opens no session: the first call after it logs
            // in again with the canned reply, after the graph chose its delivery.
            Json::Value login(Json::objectValue);
            login["error"] = 0;
            login["use_brokers"] = useBrokers;
            login["auth_token"] = "t";
            if (!cms.script("dralox/draloxlogin", login)) return;
        }
        api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
        if (!api->AuthenticateWithApiKey("u", "k", "app") || api->UseBrokers() != useBrokers) api.reset();
    }
    vusk_test::ScratchDir received;
    brokertest::FakeBrokerOptions options;
    std::unique_ptr<brokertest::FakeBroker> broker;
    cmstest::CmsMock cms;
    std::shared_ptr<QuarloAPI> api;
};

// Within the one-ray profile's 320x180 at a quarter of its pixels to decode,
// scale and encode: the tests that take it look at slicing and delivery, not
// at the picture size (the ladder test does).
std::string file_graph_clip10() {
    return ffdemux_test::media(
        "file_graph_run.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=10 -f lavfi -i sine=sample_rate=48000:duration=10 "
        "-c:v libx264 -preset ultrafast -g 90 -c:a aac");
}

// The job ends when the delivery's status pass has seen the broker
// acknowledge the last slice; at the protocol's pause between passes (2 s
// HTTP, 4 s WebSocket) that wait would be most of a test's run.
void file_graph_fast_status(Graph& g) {
    if (auto* http = dynamic_cast<LegitBrokerDeliver*>(g.tail())) {
        http->timing.statusCycleMs = 100;
        http->timing.uploadQueueWaitMs = 50;
        http->timing.waitForBrokerMs = 50;
    }
    if (auto* ws = dynamic_cast<LegitWSBrokerDeliver*>(g.tail())) {
        ws->timing.statusCycleMs = 100;
        ws->timing.uploadQueueWaitMs = 50;
        ws->timing.waitForBrokerMs = 50;
    }
}

// Analyses clip, builds the file graph from the answers as the file job
// does and runs it to its end; the first failure's text, then the graph's
// errors, or "".
std::string file_graph_job(FileGraphRig& rig, std::string const& clip, long long* analysedAt = nullptr) {
    FileAnalyzerGraph analyzer(clip.c_str(), {});
    std::string text = quarlo_test::error_text([&] {
        analyzer.BuildGraph();
        analyzer.Run();
    });
    if (!text.empty()) return text;
    if (!analyzer.Wait(60000)) return "analysis still running";
    text = file_graph_errors(analyzer);
    if (!text.empty()) return text;
    if (analysedAt != nullptr) *analysedAt = MonotonicTime();
    quarlo::AudioGain gain;
    FileGraph g(rig.api, clip.c_str(), gain, analyzer.QueryInt("resample", 0) != 0, {});
    text = quarlo_test::error_text([&] {
        g.BuildGraph();
        file_graph_fast_status(g);
        file_graph_transfer(analyzer, g);
        g.Run();
    });
    if (!g.Wait(120000)) return "file graph still running";
    return text + file_graph_errors(g);
}

// The slices the broker kept for the job's one vusk, by number.
std::map<int, std::string> file_graph_slices(FileGraphRig const& rig) {
    std::vector<std::filesystem::path> vusks;
    for (auto const& e : std::filesystem::directory_iterator(rig.options.out_dir)) vusks.push_back(e.path());
    EXPECT_EQ(vusks.size(), 1u);
    std::map<int, std::string> slices;
    if (vusks.size() != 1) return slices;
    for (auto const& e : std::filesystem::directory_iterator(vusks[0])) {
        // Beside the slices the broker keeps what it was told (vusk.json).
        if (e.path().extension() == ".bin") slices[std::stoi(e.path().stem().string())] = e.path().string();
    }
    return slices;
}

// Reads every slice back: consecutive from 0, each a window whose video
// opens on a key frame and that carries audio. The video frames of all.
int file_graph_read_back(std::map<int, std::string> const& slices) {
    EXPECT_FALSE(slices.empty());
    if (slices.empty()) return 0;
    EXPECT_EQ(slices.begin()->first, 0);
    EXPECT_EQ(slices.rbegin()->first, static_cast<int>(slices.size()) - 1);
    int videoFrames = 0;
    for (auto const& [number, slicePath] : slices) {
        SCOPED_TRACE("slice " + std::to_string(number));
        std::string const& path = slicePath;  // lambdas below capture it (clang 14 cannot capture a binding)
        MediaIndexProvider provider(&elog);
        std::unique_ptr<FileGraphSliceReader> reader;
        EXPECT_EQ(quarlo_test::error_text(
                      [&] { reader = std::make_unique<FileGraphSliceReader>(provider, path.c_str(), "SSReader"); }),
                  "");
        if (!reader) continue;
        reader->Main();
        std::map<int, bool> firstIsKey;
        int audio = 0;
        for (GraphMessage* m : reader->out) {
            if (!m->frame) continue;
            if (m->IsVideo()) {
                ++videoFrames;
                firstIsKey.emplace(m->frame->mediaIndex, (m->frame->flags & AP_FRAME_KEY) != 0);
            } else {
                ++audio;
            }
        }
        EXPECT_FALSE(firstIsKey.empty());
        for (auto const& [track, key] : firstIsKey) EXPECT_TRUE(key) << "video track " << track;
        EXPECT_GT(audio, 0);
    }
    return videoFrames;
}

// The file job of a 10 s clip with a one-ray profile, every slice read back.
// The tests' rays encode with one x264 thread: the tests run two cores at a
// time, where more threads only add their overhead.
void file_graph_delivered_and_read_back(int useBrokers) {
    std::string const clip = file_graph_clip10();
    FileGraphRig rig(
        R"({"id":"oneray","rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"vKbps":400,"aKbps":64,"fps":30,"encoder":"x264","threads":1}]})",
        useBrokers);
    ASSERT_TRUE(rig.api);
    quarlo_test::LogCapture capture(2);
    long long const started = MonotonicTime();
    long long analysed = started;
    EXPECT_EQ(file_graph_job(rig, clip, &analysed), "");
    long long const ended = MonotonicTime();
    auto const endedWall = std::filesystem::file_time_type::clock::now();
    std::string waits;
    bool inWaits = false;
    for (auto const& line : quarlo_test::LogCapture::lines()) {
        // The file graph's report is the last one (the analysis has its own).
        if (line.find("Wait times:") != std::string::npos) {
            inWaits = true;
            waits.clear();
        }
        if (inWaits) waits += line + (line.ends_with("\n") ? "" : "\n");
    }

    std::map<int, std::string> const slices = file_graph_slices(rig);
    ASSERT_GE(slices.size(), 2u);
    // The broker writes each slice as it accepts it: what follows the last
    // one is the delivery's end-of-job handshake.
    auto lastSlice = std::filesystem::last_write_time(slices.rbegin()->second);
    for (auto const& [number, path] : slices) lastSlice = std::max(lastSlice, std::filesystem::last_write_time(path));
    double const handshake = std::chrono::duration<double>(endedWall - lastSlice).count();
    std::printf("file job of a 10 s clip, use_brokers %d: %.2f s wall (analysis %.2f s, slicing and delivery %.2f s, of which "
                "%.2f s after the last slice arrived)\n%s",
                useBrokers, static_cast<double>(ended - started) / 1e6, static_cast<double>(analysed - started) / 1e6,
                static_cast<double>(ended - analysed) / 1e6, handshake, waits.c_str());
    int const videoFrames = file_graph_read_back(slices);
    EXPECT_EQ(videoFrames, 300);
    // The WebSocket delivery keeps an event connection to its broker; the HTTP one has none.
    EXPECT_EQ(rig.broker->records()["ws_connects"].size() > 0, useBrokers != 1);
}

// A ladder listed smallest first, whose lower ray also runs at a lower
// rate, on a source larger than the top ray: the file job encodes the top
// ray only (the lower rays are made from its slices later), at the top ray's
// size and rate.
void file_graph_ladder_carries_the_top_ray() {
    std::string const clip = ffdemux_test::media(
        "file_graph_ladder.mp4",
        "-f lavfi -i testsrc2=size=480x270:rate=30:duration=6 -f lavfi -i sine=sample_rate=48000:duration=6 "
        "-c:v libx264 -preset ultrafast -g 90 -c:a aac");
    FileGraphRig rig(
        R"({"id":"ladder","rays":[)"
        R"({"preset":"ultrafast","maxW":160,"maxH":90,"vKbps":150,"aKbps":64,"fps":15,"encoder":"x264","threads":1},)"
        R"({"preset":"ultrafast","maxW":320,"maxH":180,"vKbps":400,"aKbps":64,"fps":30,"encoder":"x264","threads":1}]})");
    ASSERT_TRUE(rig.api);
    quarlo_test::LogCapture capture(2);
    ASSERT_EQ(file_graph_job(rig, clip), "");
    std::vector<std::filesystem::path> vusks;
    for (auto const& e : std::filesystem::directory_iterator(rig.options.out_dir)) vusks.push_back(e.path());
    ASSERT_EQ(vusks.size(), 1u);

    slicecheck::CheckOptions options;
    options.sizes = {"320x180"};  // one ray per slice, decoded by ffprobe at this size
    options.scratchDir = rig.received.path("probe");
    std::filesystem::create_directories(options.scratchDir);
    slicecheck::FolderReport const report = slicecheck::check_folder(vusks[0].string(), options);
    std::string problems;
    for (auto const& p : report.problems) problems += p + "\n";
    EXPECT_EQ(problems, "");
    EXPECT_GE(report.slices, 2);
    int64_t frames = 0;
    for (int n = 0; n < report.slices; ++n) {
        for (auto const& [index, ray] :
             slicecheck::read_slice_file((vusks[0] / (std::to_string(n) + ".bin")).string()).rays) {
            frames += ray.frames;
        }
    }
    EXPECT_EQ(frames, 180);  // 6 s at the top ray's 30 fps
}

}  // namespace

TEST(FileGraphRun, TenSecondsThroughHttpBrokers) {
    file_graph_delivered_and_read_back(1);
}

TEST(FileGraphRun, TenSecondsThroughWebSocketBrokers) {
    file_graph_delivered_and_read_back(2);
}

TEST(FileGraphRun, LadderProfileSlicesCarryTheTopRayAtItsSizeAndRate) {
    file_graph_ladder_carries_the_top_ray();
}

// A chain component that refuses what it is given mid-run (the service's
// profile names an encoder this machine lacks) ends the whole job with that
// component's error recorded on the graph, instead of hanging or crashing.
TEST(FileGraphRun, ComponentRefusingItsSettingsEndsTheJobWithItsError) {
    std::string const clip = file_graph_clip10();
    FileGraphRig rig(
        R"({"id":"bad","rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"vKbps":400,"fps":30,"encoder":"no_such_encoder"}]})");
    ASSERT_TRUE(rig.api);
    quarlo_test::LogCapture quiet(4);
    std::string const errors = file_graph_job(rig, clip);
    EXPECT_NE(errors.find("no_such_encoder"), std::string::npos) << errors;
}

// The file job of an HLS presentation from the local peer, and of a manifest
// that plays one clip twice: both deliver their slices, read back whole.
TEST(FileGraphRun, HlsAndManifestSourcesDeliverSlices) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const clip = ffdemux_test::media(
        "file_graph_manifest.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=4 -f lavfi -i sine=sample_rate=48000:duration=4 "
        "-c:v libx264 -preset ultrafast -g 90 -c:a aac");
    std::string const manifest = ffdemux_test::media_text(
        "file_graph_twice.umf", "[{\"filename\": \"" + clip + "\"}, {\"filename\": \"" + clip + "\"}]");
    struct Case {
        std::string source;
        int frames;  // the sources' frames (25 and 30 fps), at most the profile's 30
    } const cases[] = {{site.url("clear/index.m3u8"), 12 * 25}, {manifest, 8 * 30}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.source);
        FileGraphRig rig(
            R"({"id":"oneray","rays":[{"preset":"ultrafast","maxW":320,"maxH":180,"vKbps":400,"aKbps":64,"fps":30,"encoder":"x264","threads":1}]})");
        ASSERT_TRUE(rig.api);
        quarlo_test::LogCapture quiet(4);
        EXPECT_EQ(file_graph_job(rig, c.source), "");
        std::map<int, std::string> const slices = file_graph_slices(rig);
        EXPECT_GE(slices.size(), 2u);
        EXPECT_NEAR(file_graph_read_back(slices), c.frames, 3);
    }
}
