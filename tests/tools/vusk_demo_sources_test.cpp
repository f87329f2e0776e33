// vusk-demo on the sources a user brings, against the service mock and the
// fake broker on 127.0.0.1: a file that is no media (or is damaged beyond
// reading) ends the job with code 7 and one readable reason within seconds
// and a small log; every ordinary file, whatever its audio rate, layout or
// shape, delivers consecutive slices that the slice check passes, and the
// summary counts its seconds of media.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "slice_check.h"
#include "support/fake_broker.h"
#include "support/scratch_dir.h"
#include "tools_test_support.h"

namespace {

// The service account the demo logs in with.
char const* const kDemoSourcesUser = "demo";
char const* const kDemoSourcesKey = "sources-key";

// One small ray, so that a 6 s source slices in a few seconds.
char const* const kDemoSourcesProfile =
    R"({"id":"sources","rays":[{"preset":"ultrafast","maxW":160,"maxH":90,"vKbps":200,"aKbps":64,"fps":25,"threads":1}]})";

void demosrc_write(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The first fraction of a file, cut anywhere (not on a packet bound).
void demosrc_truncate(std::string const& from, std::string const& to, double fraction) {
    std::ifstream in(from, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    demosrc_write(to, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * fraction) | 1));
}

// Every source of the table, made once per process: the media by one start
// of ffmpeg, the rest here. Empty when ffmpeg failed.
std::string const& demosrc_dir() {
    static quarlo_test::ScratchDir const dir("vusk_demo_sources");
    static std::string const path = [] {
        std::string const d = dir.path("sources");
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        auto out = [&d](char const* name) { return d + "/" + name; };
        std::vector<std::string> args = {
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=6",
            "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=6",
            "-f", "lavfi", "-i", "sine=sample_rate=32000:duration=6",
            "-f", "lavfi", "-i", "sine=sample_rate=96000:duration=6",
            "-f", "lavfi", "-i", "sine=sample_rate=8000:duration=6",
            "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=6,aformat=channel_layouts=7.1",
            "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=6"};
        auto add = [&args](std::vector<std::string> const& more) { args.insert(args.end(), more.begin(), more.end()); };
        std::vector<std::string> const h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50"};
        auto with = [&h264](std::vector<std::string> a, std::vector<std::string> const& b) {
            a.insert(a.end(), h264.begin(), h264.end());
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        add(with({"-map", "0:v", "-map", "1:a"}, {"-c:a", "aac", "-ac", "2", out("aac_44100.mp4")}));
        add({"-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a", "mp2", "-ac", "2", out("mp2_44100.ts")});
        add(with({"-map", "0:v", "-map", "2:a"}, {"-c:a", "aac", "-ac", "2", out("aac_32000.mp4")}));
        add(with({"-map", "0:v", "-map", "3:a"}, {"-c:a", "flac", "-ac", "2", out("flac_96000.mkv")}));
        add(with({"-map", "0:v", "-map", "4:a"}, {"-c:a", "aac", out("mono_8000.mp4")}));
        add(with({"-map", "0:v", "-map", "5:a"}, {"-c:a", "aac", out("aac_7.1.mp4")}));
        add(with({"-map", "0:v"}, {out("video_only.mp4")}));
        add({"-map", "6:a", "-c:a", "aac", out("audio_only.m4a")});
        add(with({"-map", "0:v", "-map", "6:a", "-vf", "select='lt(n,50)+not(mod(n,3))'", "-fps_mode", "vfr"},
                 {"-c:a", "aac", out("vfr.mp4")}));
        add(with({"-map", "0:v", "-map", "6:a", "-t", "1"}, {"-c:a", "aac", out("one_second.mp4")}));
        add(with({"-map", "0:v", "-map", "6:a"}, {"-c:a", "aac", "-f", "mpegts", out("whole.ts")}));
        add(with({"-map", "0:v", "-map", "6:a"}, {"-c:a", "aac", out("whole.mp4")}));
        add({"-map", "0:v", "-frames:v", "1", out("picture.png")});
        if (runCommand(args) != 0) return std::string();
        demosrc_truncate(out("whole.ts"), out("truncated.ts"), 0.8);
        // The index of an MP4 sits at its end: cut it off.
        demosrc_truncate(out("whole.mp4"), out("moov_cut.mp4"), 0.9);
        std::mt19937 random(200000);
        std::string noise(200000, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        demosrc_write(out("random.bin"), noise);
        demosrc_write(out("random.mp4"), noise);
        demosrc_write(out("random.mp3"), noise);
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + ": a text file is no media\n";
        demosrc_write(out("notes.txt"), text);
        // A named pipe nobody writes to.
        if (mkfifo(out("pipe.ts").c_str(), 0600) != 0) return std::string();
        return d;
    }();
    return path;
}

// The peers of one test: the service mock hands out the fake broker, which
// keeps every slice it accepts under out.
struct DemoSourcesPeers {
    quarlo_test::ScratchDir dir{"vusk_demo_sources_run"};
    cmstest::CmsMock cms{{std::string(kDemoSourcesUser) + ":" + kDemoSourcesKey}};
    brokertest::FakeBroker broker{[this] {
        brokertest::FakeBrokerOptions o;
        o.out_dir = dir.path("slices");
        return o;
    }()};
    bool ready() {
        if (!cms.ready() || !broker.ready()) return false;
        Json::Value config = broker.service_config();
        // The developer service (127.0.0.1:8000) is reached through the
        // proxy, which is the mock; the broker, named "localhost", directly.
        config["brokers"][0]["hostname"] = "localhost";
        config["brokers"][0]["broker_path"] = "localhost:" + std::to_string(broker.port());
        config["profile"] = kDemoSourcesProfile;
        return cms.configure(config);
    }
};

struct DemoRun {
    toolstest::RunResult result;
    std::string asset;  // the asset id the demo printed, or ""
    long long logBytes = 0;
};

DemoRun demosrc_run(DemoSourcesPeers& peers, std::string const& source, std::string const& log) {
    std::vector<std::string> const env = toolstest::environment_with(
        {"QUARLO_DEV=1", "http_proxy=http://127.0.0.1:" + std::to_string(peers.cms.port()), "no_proxy=localhost",
         std::string("VUSK_USER=") + kDemoSourcesUser, std::string("VUSK_API_KEY=") + kDemoSourcesKey},
        {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
         "QUARLO_DEV", "QUARLO_SITE", "QUARLO_ZONE", "VUSK_USER", "VUSK_API_KEY"});
    DemoRun run;
    run.result = toolstest::run_program(
        {toolstest::demo_path(), "file", source, "--log", log, "--broker-out", peers.dir.path("slices")}, env, 120);
    std::string const tag = "asset:    ";
    size_t const at = run.result.output.find(tag);
    if (at != std::string::npos) {
        run.asset = run.result.output.substr(at + tag.size(), 32);
        if (run.asset.find_first_not_of("0123456789abcdef") != std::string::npos) run.asset.clear();
    }
    std::error_code ec;
    run.logBytes = static_cast<long long>(std::filesystem::file_size(log, ec));
    return run;
}

// One job per file of the source folder, side by side: each spends most of
// its time waiting for the broker's acknowledgements.
// (Items name their source in `file`.)
template <class Item>
std::vector<DemoRun> demosrc_run_all(DemoSourcesPeers& peers, std::vector<Item> const& items) {
    std::vector<DemoRun> runs(items.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < items.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string const file = items[i].file;
            runs[i] = demosrc_run(peers, demosrc_dir() + "/" + file, peers.dir.path(file + ".log"));
        });
    }
    for (auto& t : threads) t.join();
    return runs;
}

struct DemoSource {
    char const* file;
    int seconds;  // of media the summary counts
    int slices;
};

// Each source slices to consecutive slices that pass the check, and the
// summary's seconds are the source's.
void demosrc_expect_sliced(std::vector<DemoSource> const& sources) {
    std::string const& dir = demosrc_dir();
    ASSERT_FALSE(dir.empty()) << "ffmpeg with libx264 is needed";
    DemoSourcesPeers peers;
    ASSERT_TRUE(peers.ready());
    std::vector<DemoRun> const runs = demosrc_run_all(peers, sources);
    // Every job's slices checked together: their rays probed by one start.
    slicecheck::CheckOptions options;
    options.scratchDir = peers.dir.path("slices");
    std::vector<std::string> folders;
    for (DemoRun const& run : runs) folders.push_back(peers.dir.path("slices") + "/" + run.asset);
    std::vector<slicecheck::FolderReport> const reports = slicecheck::check_folders(folders, options);
    for (size_t i = 0; i < sources.size(); ++i) {
        DemoSource const& s = sources[i];
        DemoRun const& run = runs[i];
        SCOPED_TRACE(s.file);
        EXPECT_EQ(run.result.code, 0) << run.result.output;
        EXPECT_NE(run.result.output.find("uploaded: " + std::to_string(s.seconds) + " s of media"), std::string::npos)
            << run.result.output;
        // The analysis ran and says so to the end.
        EXPECT_NE(run.result.output.find("done       analyse 100%"), std::string::npos) << run.result.output;
        // The census: what was read and written, and nothing lost.
        EXPECT_NE(run.result.output.find("\ncensus:   "), std::string::npos) << run.result.output;
        EXPECT_NE(run.result.output.find("\nlost:     nothing\n"), std::string::npos)
            << run.result.output;
        ASSERT_FALSE(run.asset.empty()) << run.result.output;
        slicecheck::FolderReport const& report = reports[i];
        std::string all;
        for (auto const& p : report.problems) all += p + "\n";
        EXPECT_TRUE(report.problems.empty()) << all;
        EXPECT_EQ(report.slices, s.slices);
    }
}

}  // namespace

// Bytes that are no media, and media damaged beyond reading: code 7 and one
// reason a user can read, within seconds, with a small log.
TEST(VuskDemoSources, WhatIsNoMediaEndsWithCode7AndTheReason) {
    std::string const& dir = demosrc_dir();
    ASSERT_FALSE(dir.empty()) << "ffmpeg with libx264 is needed";
    DemoSourcesPeers peers;
    ASSERT_TRUE(peers.ready());
    struct Case {
        char const* file;
        char const* reason;
    };
    std::vector<Case> const cases = {
        {"random.bin", " is not a media file this engine can read (read as \"bin\": no audio or video to slice)"},
        {"random.mp4", " is not a media file this engine can read (Invalid data found when processing input)"},
        // MP3 finds frame headers anywhere, but nothing in them decodes.
        {"random.mp3", "Did not ingest anything"},
        {"picture.png", " is not a media file this engine can read (read as \"png_pipe\": no audio or video to slice)"},
        {"notes.txt", " is not a media file this engine can read"},
        {"moov_cut.mp4", " is not a media file this engine can read (Invalid data found when processing input)"},
        {"pipe.ts", " is a named pipe, not a media file: only regular files are read"},
    };
    std::vector<DemoRun> const runs = demosrc_run_all(peers, cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        DemoRun const& run = runs[i];
        SCOPED_TRACE(c.file);
        std::string const source = dir + "/" + c.file;
        EXPECT_EQ(run.result.code, 7) << run.result.output;
        std::string const reason = c.reason[0] == ' ' ? source + c.reason : std::string(c.reason);
        EXPECT_NE(run.result.output.find("the job failed (code 7): " + reason), std::string::npos)
            << run.result.output;
        EXPECT_EQ(run.result.output.find("assertion"), std::string::npos) << run.result.output;
        // Within seconds on a quiet machine; the six jobs side by side took
        // up to 28 s each where two cores were shared with other busy work.
        // The bound catches a job that hangs or keeps probing the bytes.
        EXPECT_LT(run.result.seconds, 60.0);
        EXPECT_LT(run.logBytes, 1000000);
    }
}

// The most common rates of consumer files and the unusual ones, mono to
// 7.1, in AAC, MP2 and FLAC: all reach the encoders at 48 kHz.
TEST(VuskDemoSources, EveryAudioRateAndLayoutSlices) {
    demosrc_expect_sliced({{"aac_44100.mp4", 6, 2},
                           {"mp2_44100.ts", 6, 2},
                           {"aac_32000.mp4", 6, 2},
                           {"flac_96000.mkv", 6, 2},
                           {"mono_8000.mp4", 6, 2},
                           {"aac_7.1.mp4", 6, 2}});
}

// Video alone, audio alone, a variable frame rate, a clip of one second and
// a transport stream cut off mid-packet.
TEST(VuskDemoSources, EveryShapeOfSourceSlices) {
    demosrc_expect_sliced({{"video_only.mp4", 6, 2},
                           {"audio_only.m4a", 6, 2},
                           {"vfr.mp4", 6, 2},
                           {"one_second.mp4", 1, 1},
                           {"truncated.ts", 5, 2}});
}
