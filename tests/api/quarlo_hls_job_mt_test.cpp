// A host's file job of an HLS presentation through the C interface, against
// the service mock, the fake broker and a local HTTP peer serving what
// ffmpeg made: each layout the source meets (clear, AES-128, program date
// and time tags, a CDN that names its segments in the query or redirects to
// them) delivers slices that read back whole and last as long as ffprobe
// says the presentation does; each fault (a segment missing or of random
// bytes, random bytes for a playlist) ends the job with 7 and a text that
// names the segment and the reason.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/quarlo_login.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/m3u8demux_test_support.h"
#include "support/fake_broker.h"
#include "support/ffmpeg_view.h"
#include "support/scratch_dir.h"
#include "tools/slice_check.h"

namespace {

using hlstest::HlsSite;

// A failed job's text is its reason, followed by what the job's census says
// the failure cost when it had read media by then.
void hls_job_expect_reason(std::string const& text, std::string const& reason) {
    EXPECT_EQ(text.substr(0, reason.size()), reason) << text;
    std::string const rest = text.substr(std::min(text.size(), reason.size()));
    EXPECT_TRUE(rest.empty() || rest.rfind("; The job lost media it had read: ", 0) == 0) << text;
}

// ffprobe's video frames and duration (seconds) of a playlist: the packets
// of its first video stream and the duration FFmpeg gives it, read in this
// process as ffprobe reads them.
struct HlsJobProbe {
    int64_t frames = 0;
    double seconds = 0;
};

HlsJobProbe hls_job_probe(std::string const& playlist) {
    HlsJobProbe r;
    auto const input = ffview::open_as_ffprobe(playlist);
    if (!input) return r;
    int const video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    std::unique_ptr<AVPacket, ffview::PacketFree> pkt(av_packet_alloc());
    while (video >= 0 && av_read_frame(input.get(), pkt.get()) >= 0) {
        r.frames += pkt->stream_index == video;
        av_packet_unref(pkt.get());
    }
    if (input->duration != AV_NOPTS_VALUE) r.seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
    return r;
}

// What the broker received: the slices read back with the checker (which
// also probes every ray in ffprobe), their video frames and the ticks from
// the first window's start to the last one's end; of several folders at
// once (their rays probed together).
struct HlsJobSlices {
    std::vector<std::string> problems;
    int count = 0;
    int64_t frames = 0;
    int64_t ticks = 0;
};

std::vector<HlsJobSlices> hls_job_slices(std::vector<std::string> const& folders) {
    slicecheck::CheckOptions options;
    options.scratchDir = std::filesystem::temp_directory_path().string();
    std::vector<slicecheck::FolderReport> const reports = slicecheck::check_folders(folders, options);
    std::vector<HlsJobSlices> out(folders.size());
    for (size_t i = 0; i < folders.size() && i < reports.size(); ++i) {
        HlsJobSlices& r = out[i];
        r.problems = reports[i].problems;
        r.count = reports[i].slices;
        int64_t first = 0;
        for (int n = 0; n < r.count; ++n) {
            slicecheck::SliceInfo const s = slicecheck::read_slice_file(folders[i] + "/" + std::to_string(n) + ".bin");
            if (n == 0) first = s.start;
            r.ticks = s.end - first;
            for (auto const& [index, ray] : s.rays) r.frames += ray.frames;
        }
    }
    return out;
}

class HlsFileJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        SliceInfo::retryPauseDefaultMs = 1;
        ASSERT_TRUE(site.ready());
        ASSERT_TRUE(apitest::serve_small_ray(broker, cms));
        std::string error;
        handle = apitest::open_at_service(cms.base_url(), "hls-job-test", error);
        ASSERT_NE(handle, nullptr) << error;
    }
    void TearDown() override {
        if (handle != nullptr) QZClose(handle);
        SliceInfo::retryPauseDefaultMs = 5000;
    }

    // Runs a file job of url to its end: its code, its text and the folder
    // of the slices the broker kept ("" when none came).
    int run(std::string const& url, std::string& text, std::string& slices) {
        _QuarloJob* job = QZNewJob(handle);
        EXPECT_NE(job, nullptr);
        if (job == nullptr) return -1;
        EXPECT_EQ(QZSetSourceFile(job, url.c_str()), 0);
        int code = QZUpload(job);
        if (code == 0) code = QZWaitForUpload(job);
        text = QZGetErrorMessage(job) != nullptr ? QZGetErrorMessage(job) : "";
        char id[33] = {};
        slices.clear();
        if (QZGetAssetID(job, id, sizeof id)) {
            std::string const folder = options.out_dir + "/" + id;
            if (std::filesystem::is_directory(folder)) slices = folder;
        }
        QZCloseJob(job);
        return code;
    }

    void expect_whole(std::vector<std::string> const& playlists, std::string const& clear = "clear/index.m3u8");
    // jobs/<name>.m3u8: the clear playlist with segment(i, its file name) in
    // place of each of its three segments.
    template <class Segment>
    void rewrite(std::string const& name, Segment segment) {
        std::string text = hlstest::slurp(site.file("clear/index.m3u8"));
        for (int i = 0; i < 3; ++i) {
            std::string const file = "index" + std::to_string(i) + ".ts";
            text.replace(text.find(file), file.size(), segment(i, file));
        }
        hlstest::spill(site.file("jobs/" + name + ".m3u8"), text);
    }

    HlsSite& site = HlsSite::get();
    quarlo_test::ScratchDir dir{"vusk_hls_job"};
    brokertest::FakeBrokerOptions options = [this] {
        brokertest::FakeBrokerOptions o;
        o.reuse = true;
        o.out_dir = dir.path("slices");
        return o;
    }();
    brokertest::FakeBroker broker{options};
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    _QuarloHandle* handle = nullptr;
};

// Each playlist (a path on the peer) is sliced whole: every slice reads
// back (each ray probed by ffprobe), with as many pictures and as long as
// ffprobe finds the clear presentation (clear) to be.
void HlsFileJobTest::expect_whole(std::vector<std::string> const& playlists, std::string const& clear) {
    HlsJobProbe const probe = hls_job_probe(site.file(clear));
    ASSERT_GT(probe.frames, 0);
    std::vector<std::string> folders;
    for (std::string const& playlist : playlists) {
        SCOPED_TRACE(playlist);
        quarlo_test::LogCapture quiet(4);
        std::string text, slices;
        EXPECT_EQ(run(site.url(playlist), text, slices), 0) << text;
        ASSERT_FALSE(slices.empty());
        folders.push_back(slices);
    }
    std::vector<HlsJobSlices> const all = hls_job_slices(folders);
    ASSERT_EQ(all.size(), playlists.size());
    for (size_t i = 0; i < playlists.size(); ++i) {
        SCOPED_TRACE(playlists[i]);
        HlsJobSlices const& got = all[i];
        EXPECT_TRUE(got.problems.empty()) << ::testing::PrintToString(got.problems);
        EXPECT_GE(got.count, 2);
        EXPECT_NEAR(static_cast<double>(got.frames), static_cast<double>(probe.frames), 3);
        EXPECT_NEAR(static_cast<double>(got.ticks) / 48000.0, probe.seconds, 0.15);
    }
}

// The clear presentation, the same under AES-128, and the same with a
// program date and time between each #EXTINF and its URI, each as its
// first two segments (two windows; a third segment adds pictures and no
// other layout): as many pictures and as long as the clear one.
TEST_F(HlsFileJobTest, ClearEncryptedAndDatedPresentationsDeliverWhole) {
    for (char const* layout : {"clear", "enc", "pdt"}) {
        std::string const folder = std::string(layout) + "/";
        std::string text = hlstest::slurp(site.file(folder + "index.m3u8"));
        size_t const second = text.find("index1.ts\n");
        size_t const end = text.find("#EXT-X-ENDLIST");
        ASSERT_NE(second, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        text.erase(second + 10, end - second - 10);
        ASSERT_EQ(text.find("index2.ts"), std::string::npos) << text;
        hlstest::spill(site.file(folder + "first_two.m3u8"), text);
    }
    expect_whole({"clear/first_two.m3u8", "enc/first_two.m3u8", "pdt/first_two.m3u8"}, "clear/first_two.m3u8");
}

// A CDN that names each segment in its query, and one that redirects to them.
TEST_F(HlsFileJobTest, CdnLayoutsDeliverWhole) {
    rewrite("cdn", [](int, std::string const& file) { return "/q?f=clear/" + file; });
    rewrite("moved", [](int, std::string const& file) { return "/r302?to=/clear/" + file; });
    expect_whole({"jobs/cdn.m3u8", "jobs/moved.m3u8"});
}

// A segment gone or of random bytes, first or later, and a playlist of
// random bytes: 7, and a text that names what failed and why.
TEST_F(HlsFileJobTest, FaultsEndWithSevenNamingTheSegment) {
    rewrite("gone1", [](int i, std::string const& file) { return i == 1 ? "gone.ts" : "../clear/" + file; });
    rewrite("gone0", [](int i, std::string const& file) { return i == 0 ? "gone.ts" : "../clear/" + file; });
    rewrite("noise1", [](int i, std::string const& file) { return i == 1 ? "noise.ts" : "../clear/" + file; });
    std::mt19937 rng(109);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    hlstest::spill(site.file("jobs/noise.ts"), noise);
    hlstest::spill(site.file("jobs/noise.m3u8"), noise.substr(0, 3000));
    struct Case {
        std::string playlist;
        std::string text;
    } const cases[] = {
        {"jobs/gone1.m3u8", "Fatal failure to download slice: " + site.url("jobs/gone.ts") + " (4.000 s to 8.000 s): HTTP 404"},
        {"jobs/gone0.m3u8", "Unable to download the first slice " + site.url("jobs/gone.ts") + ": HTTP 404"},
        {"jobs/noise1.m3u8",
         "Unusable slice: " + site.url("jobs/noise.ts") + " (4.000 s to 8.000 s): no audio or video could be read from it"},
        {"jobs/noise.m3u8", "No slices: " + site.url("jobs/noise.m3u8") + " lists no media segment"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.playlist);
        quarlo_test::LogCapture quiet(4);
        std::string text, slices;
        EXPECT_EQ(run(site.url(c.playlist), text, slices), 7) << text;
        hls_job_expect_reason(text, c.text);
    }
}

// The middle segment replaced by ffmpeg's remux of it with its times kept:
// one that lacks the audio or the video ends the job with 7 naming it (the
// later media never moves up into its time); one under other PIDs is read
// whole, every picture delivered, as long as the source.
TEST_F(HlsFileJobTest, SegmentLackingATrackEndsWithSevenNamingIt) {
    for (hlstest::GapCase const& c : hlstest::gap_cases()) {
        if (c.kind == "pids") {
            expect_whole({c.playlist});
            continue;
        }
        SCOPED_TRACE(c.kind);
        quarlo_test::LogCapture quiet(4);
        std::string text, slices;
        EXPECT_EQ(run(site.url(c.playlist), text, slices), 7) << text;
        hls_job_expect_reason(text, "Unusable slice: " + site.url(c.segment) + " (4.000 s to 8.000 s): it holds no " +
                                        (c.kind == "noaudio" ? "audio" : "video") +
                                        " (another track layout than the presentation's); a track missing from a "
                                        "segment is not filled");
    }
}

}  // namespace
