// The analysis pass over a file made by ffmpeg: the answers a file job reads
// from it, checked against ffprobe.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "captions/caption_sei.h"
#include "core/buffer.h"
#include "core/utils.h"
#include "ffdemux_test_support.h"
#include "pipelines/file_analyzer_graph.h"
#include "support/test_support.h"

TEST(FileAnalyzerGraphRun, AnswersMatchTheSource) {
    // MP4 keeps exact picture times (Matroska rounds them to milliseconds).
    std::string const path = ffdemux_test::media(
        "analyzer_run.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -f lavfi -i sine=sample_rate=48000:duration=2 "
        "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=2 -map 0 -map 1 -map 2 -c:v libx264 "
        "-preset ultrafast -c:a aac");
    std::map<int, int> const probed = ffdemux_test::probe_counts(path);
    quarlo_test::LogCapture quiet(4);
    FileAnalyzerGraph g(path.c_str(), {});
    ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
    ASSERT_EQ(quarlo_test::error_text([&] { g.Run(); }), "");
    ASSERT_TRUE(g.Wait(30000));
    std::string errors;
    for (auto const& e : g.get_errors()) errors += e->what();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(g.QueryInt("video_samples"), probed.at(0));
    EXPECT_EQ(g.QueryInt("audio_samples"), probed.at(1));  // the default: first audio stream only
    EXPECT_EQ(g.QueryInt("width"), 160);
    EXPECT_EQ(g.QueryInt("height"), 120);
    EXPECT_NEAR(g.QueryDouble("fps"), 30.0, 0.01);
    EXPECT_EQ(g.QueryInt("foundCaptions"), 0);
    auto first_pts = [&](char const* type) {
        ffdemux_test::Probed const& probed = ffdemux_test::probe_file(path);
        return std::stod(probed.of(probed.nth(type)).at(0).pts);
    };
    double const firstVideo = first_pts("video");
    // The AAC encoder's delay (1024 samples, marked in the edit list to be
    // dropped) is no media: the audio starts after it.
    double const firstAudio = first_pts("audio") + 1024.0 / 48000;
    EXPECT_NEAR(static_cast<double>(g.QueryInt("smallest_pts")), std::min(firstVideo, firstAudio) * 48000, 1.0);
}

namespace {

// Runs the analysis of path to its end; the graph's errors, or "".
std::string analyzer_run(FileAnalyzerGraph& g) {
    std::string text = quarlo_test::error_text([&] {
        g.BuildGraph();
        g.Run();
    });
    if (!text.empty()) return text;
    if (!g.Wait(30000)) return "still running";
    for (auto const& e : g.get_errors()) text += e->what();
    return text;
}

// ffmpeg's replaygain track gain of the first audio stream of each file
// after its filter, all from one start of the tool: one filter graph whose
// replaygain instances are numbered in the order of the files.
std::vector<double> analyzer_ffmpeg_gains(std::vector<std::pair<std::string, std::string>> const& files) {
    std::string inputs, graph, outputs;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string const n = std::to_string(i);
        inputs += " -i '" + files[i].first + "'";
        graph += (i == 0 ? "" : ";") + std::string("[") + n + ":a:0]" + files[i].second + "replaygain[g" + n + "]";
        outputs += " -map '[g" + n + "]' -f null -";
    }
    std::string out;
    runCommand("ffmpeg -nostdin -hide_banner -nostats" + inputs + " -filter_complex '" + graph + "'" + outputs + " 2>&1", &out);
    // "[Parsed_replaygain_N @ 0x...] track_gain = G dB", N rising with the
    // file. With several inputs ffmpeg may configure the graph once before
    // the audio arrives and drop it, its filters reporting no sound: the
    // last report of each instance is the graph that ran.
    std::map<int, double> byInstance;
    for (size_t at = out.find("[Parsed_replaygain_"); at != std::string::npos; at = out.find("[Parsed_replaygain_", at + 1)) {
        size_t const gain = out.find("track_gain = ", at);
        if (gain == std::string::npos || gain > out.find('\n', at)) continue;
        byInstance[std::stoi(out.substr(at + 19))] = std::stod(out.substr(gain + 13));
    }
    std::vector<double> gains;
    for (auto const& [instance, gain] : byInstance) gains.push_back(gain);
    EXPECT_EQ(gains.size(), files.size()) << out;
    gains.resize(files.size(), 0.0);
    return gains;
}

}  // namespace

// The loudness measure of the first audio track agrees with ffmpeg's
// replaygain filter. That filter takes stereo only and, left to itself,
// spreads mono at -3 dB into each channel; the measure takes one channel as
// that same signal on both, so ffmpeg gets mono duplicated.
TEST(FileAnalyzerGraphRun, GainAgreesWithFfmpegReplayGain) {
    struct Case {
        char const* name;
        char const* audio;
        char const* filter;
    };
    Case const cases[] = {
        {"analyzer_gain_mono.mp4", "sine=sample_rate=48000:duration=3", "pan=stereo|c0=c0|c1=c0,"},
        {"analyzer_gain_stereo.mp4",
         "aevalsrc=0.5*sin(2*PI*440*t)|0.05*sin(2*PI*1000*t):sample_rate=48000:duration=3", ""},
    };
    // Both files from one ffmpeg start: the picture, then each case's sound.
    std::string inputs = "-f lavfi -i testsrc2=size=160x120:rate=30:duration=3", outputs;
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        inputs += std::string(" -f lavfi -i '") + cases[i].audio + "'";
        outputs += " -map 0:v -map " + std::to_string(i + 1) + ":a -c:v libx264 -preset ultrafast -c:a aac -b:a 128k";
        if (i + 1 < std::size(cases)) outputs += " '" + ffdemux_test::media_dir().path(cases[i].name) + "'";
        files.emplace_back(ffdemux_test::media_dir().path(cases[i].name), cases[i].filter);
    }
    files.back().first = ffdemux_test::media(cases[std::size(cases) - 1].name, inputs + outputs);
    std::vector<double> const expected = analyzer_ffmpeg_gains(files);
    quarlo_test::LogCapture quiet(4);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        FileAnalyzerGraph g(files[i].first.c_str(), {});
        ASSERT_EQ(analyzer_run(g), "");
        EXPECT_NEAR(g.QueryDouble("gain_0"), expected[i], 0.1);
    }
}

// H.264 whose access units carry CEA-608 in caption SEI units made by the
// caption inserter (ffmpeg's decoder reads them back) is found to have captions;
// the same video without them is not.
TEST(FileAnalyzerGraphRun, FindsCaptionsTheSeiInserterPutIntoH264) {
    std::string const plain =
        ffdemux_test::media("analyzer_plain.h264",
                            "-f lavfi -i testsrc2=size=160x120:rate=30:duration=1 -c:v libx264 -preset ultrafast "
                            "-x264-params aud=1 -f h264");
    vusk_test::Bytes const stream = vusk_test::read_file(plain);
    ASSERT_FALSE(stream.empty());
    // Access units start at each delimiter (x264 writes them with four-byte start codes).
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    }
    ASSERT_EQ(starts.size(), 30u);
    starts.push_back(stream.size());
    vusk_test::Bytes captioned;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        auto au = std::make_shared<Buffer>(starts[k + 1] - starts[k]);
        std::copy(stream.begin() + starts[k], stream.begin() + starts[k + 1], au->data);
        quarlo::cc_data_list cc = {{0xFC, 0xC1, 0xC2}};  // CC1 "AB" with odd parity
        std::shared_ptr<Buffer> out = InsertSEI(au, cc);
        ASSERT_TRUE(out);
        captioned.insert(captioned.end(), out->data, out->data + out->size);
    }
    vusk_test::ScratchDir dir;
    std::string const raw = dir.path("captioned.h264");
    vusk_test::write_file(raw, captioned);
    std::string const with = dir.path("captioned.mp4");
    std::string const without = dir.path("uncaptioned.mp4");
    // Both into MP4 with one ffmpeg start.
    ASSERT_TRUE(vusk_test::run_ffmpeg("-f h264 -framerate 30 -i " + raw + " -f h264 -framerate 30 -i " + plain +
                                      " -map 0 -c copy " + with + " -map 1 -c copy " + without));
    struct Case {
        std::string path;
        long long found;
    };
    quarlo_test::LogCapture quiet(4);
    for (Case const& c : {Case{with, 1}, Case{without, 0}}) {
        SCOPED_TRACE(c.path);
        // ffmpeg's decoder reads the captions of every picture.
        std::string frames;
        runCommand("ffprobe -v error -show_frames -show_entries frame_side_data=side_data_type '" + c.path + "'", &frames);
        size_t withCaptions = 0;
        for (size_t at = frames.find("ATSC A53"); at != std::string::npos; at = frames.find("ATSC A53", at + 1)) ++withCaptions;
        EXPECT_EQ(withCaptions, c.found ? 30u : 0u);
        FileAnalyzerGraph g(c.path.c_str(), {});
        ASSERT_EQ(analyzer_run(g), "");
        EXPECT_EQ(g.QueryInt("foundCaptions"), c.found);
        EXPECT_EQ(g.QueryInt("video_samples"), 30);
    }
}
