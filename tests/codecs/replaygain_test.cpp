// ReplayGain loudness: the percentile and its limits, the supported rates,
// and agreement with ffmpeg's replaygain filter on the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/replaygain.h"
#include "media/ffmpeg_cli_support.h"
#include "support/test_support.h"

namespace {

// Stores block levels directly, to check the percentile arithmetic.
class ReplayGainLevels : public ReplayGain {
public:
    ReplayGainLevels() : ReplayGain(2, 48000) {}
    void add(double level, int count) {
        for (int i = 0; i < count; ++i) record_level(level);
    }
};

TEST(ReplayGainTest, NinetyFifthPercentileAndItsLimits) {
    struct Case {
        std::vector<std::pair<double, int>> levels;
        double gain;
    } const cases[] = {
        {{}, 0.0},
        {{{0.0, 50}}, 0.0},         // silence: 64.82 is above 40
        {{{-3.0, 50}}, 0.0},        // levels at or below 0 count as 0
        {{{50.0, 100}}, 14.82},
        {{{40.0, 100}}, 20.0},      // 24.82, limited
        {{{84.82, 100}}, -20.0},    // not limited downwards
        {{{50.009, 100}}, 14.82},   // whole hundredths, cut
        {{{30.0, 90}, {70.0, 10}}, -5.18},
        {{{30.0, 95}, {70.0, 5}}, -5.18},  // the loudest 5 % decide
        {{{30.0, 96}, {70.0, 4}}, 20.0},   // the loud 4 % stay above the percentile
        {{{30.0, 38}, {70.0, 2}}, -5.18},  // 2 of 40 blocks are 5 %
        {{{30.0, 39}, {70.0, 1}}, 20.0},
        {{{30.0, 20}, {70.0, 1}}, 20.0},   // 5 % of 21 blocks is 2: one loud block is not enough
        {{{200.0, 10}}, 64.82 - 149.99},  // levels beyond the histogram land in its last bin
    };
    for (auto const& c : cases) {
        ReplayGainLevels rg;
        for (auto const& [level, n] : c.levels) rg.add(level, n);
        EXPECT_NEAR(rg.CalculateGain(), c.gain, 1e-9) << c.levels.size();
    }
}

TEST(ReplayGainTest, RatesWithoutTablesFailAtTheFirstBlock) {
    quarlo_test::LogCapture quiet(4);
    std::vector<int16_t> const samples(2 * 2400, 1000);
    ReplayGain odd(2, 24000);
    odd.Analyze(samples.data(), 1199);  // one short of a 50 ms block
    EXPECT_EQ(quarlo_test::error_text([&] { odd.Analyze(samples.data(), 1); }),
              "unsupported sample rate (24000) for ReplayGain");
    for (int rate : {48000, 44100, 32000, 22050, 16000, 12000, 11025, 8000}) {
        ReplayGain rg(1, rate);
        std::vector<int16_t> tone(static_cast<size_t>(rate));
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 40 < 20 ? 3000 : -3000);
        EXPECT_EQ(quarlo_test::error_text([&] { rg.Analyze(tone.data(), rate); }), "") << rate;
        EXPECT_NE(rg.CalculateGain(), 0.0) << rate;
    }
}

// Our gain of the samples, fed in uneven pieces: blocks do not follow the calls.
double replaygain_ours(std::vector<int16_t> const& samples, int channels) {
    ReplayGain rg(channels, 48000);
    size_t const frames = samples.size() / static_cast<size_t>(channels);
    size_t at = 0;
    for (long piece = 1000; at < frames; piece = piece % 3000 + 777) {
        long const n = std::min<long>(piece, static_cast<long>(frames - at));
        rg.Analyze(samples.data() + at * static_cast<size_t>(channels), n);
        at += static_cast<size_t>(n);
    }
    return rg.CalculateGain();
}

// The last "[replaygain@NAME @ 0x...] track_gain = %+.2f dB" of each named
// filter in ffmpeg's log (the graph is set up once empty before it runs).
std::map<std::string, double> replaygain_ffmpeg_gains(std::string const& log) {
    std::map<std::string, double> gains;
    std::string const key = "track_gain = ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        size_t const open = log.rfind("[replaygain@", at);
        if (open == std::string::npos) continue;
        size_t const end = log.find(' ', open);
        gains[log.substr(open + 12, end - open - 12)] = std::stod(log.substr(at + key.size()));
    }
    return gains;
}

// Tones and noise of several seeds, in whole 50 ms blocks (ffmpeg measures a
// last partial block as a block of its own; the method leaves it out). On
// clips this short the choice of percentile block shows plainly. One ffmpeg
// run makes every clip as 16-bit samples and measures those same samples.
TEST(ReplayGainTest, AgreesWithFfmpegOnTonesAndNoise) {
    vusk_test::ScratchDir dir;
    struct Case {
        std::string source;
        int channels;
    };
    std::vector<Case> cases = {
        {"sine=frequency=1000:sample_rate=48000:duration=1,volume=0.5", 2},
        {"sine=frequency=440:sample_rate=48000:duration=1,volume=2", 2},
        {"sine=frequency=3000:sample_rate=48000:duration=1,volume=0.5", 2},
        {"sine=frequency=1000:sample_rate=48000:duration=1,volume=0.5", 1},
        {"anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:duration=1:seed=4", 1},
    };
    for (int seed : {1, 4, 6, 7, 11}) {
        cases.push_back({"anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:duration=1:seed=" + std::to_string(seed), 2});
        cases.push_back({"anoisesrc=color=white:amplitude=0.1:sample_rate=48000:duration=1:seed=" + std::to_string(seed), 2});
    }
    // ffmpeg's filter takes stereo only. The method measures one channel as
    // that signal on both channels, which is what ffmpeg is given ("c" + i);
    // left to itself ("self" + i) ffmpeg spreads mono at -3 dB into each.
    std::string graph;
    std::string outputs;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string const n = std::to_string(i);
        bool const mono = cases[i].channels == 1;
        graph += (i > 0 ? ";" : "") + cases[i].source + ",aformat=sample_fmts=s16:channel_layouts=" +
                 (mono ? "mono,asplit=3[r" + n + "][m" + n + "][s" + n + "];[s" + n + "]replaygain@self" + n +
                             "[q" + n + "];[m" + n + "]pan=stereo|c0=c0|c1=c0,"
                       : "stereo,asplit[r" + n + "][m" + n + "];[m" + n + "]") +
                 "replaygain@c" + n + "[o" + n + "]";
        outputs += " -map '[r" + n + "]' -f s16le '" + dir.path(n + ".raw") + "' -map '[o" + n + "]' -f null -";
        if (mono) outputs += " -map '[q" + n + "]' -f null -";
    }
    std::string const cmd =
        "ffmpeg -nostdin -hide_banner -nostats -y -filter_complex '" + graph + "'" + outputs + " 2>&1";
    std::string log;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t got = 0;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0) log.append(buf, got);
        pclose(p);
    }
    std::map<std::string, double> const theirs = replaygain_ffmpeg_gains(log);

    double worst = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.source + " channels " + std::to_string(c.channels));
        std::string const n = std::to_string(i);
        ASSERT_EQ(theirs.count("c" + n), 1u) << log;
        vusk_test::Bytes const bytes = vusk_test::read_file(dir.path(n + ".raw"));
        ASSERT_EQ(bytes.size(), 48000u * 2 * static_cast<size_t>(c.channels));
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        double const ours = replaygain_ours(samples, c.channels);
        EXPECT_GT(ours, -20);
        EXPECT_LT(ours, 20);
        EXPECT_NEAR(ours, theirs.at("c" + n), 0.05);
        worst = std::max(worst, std::abs(ours - theirs.at("c" + n)));
        if (c.channels == 1) {
            ASSERT_EQ(theirs.count("self" + n), 1u) << log;
            EXPECT_NEAR(theirs.at("self" + n) - ours, 3.01, 0.05);
        }
    }
    RecordProperty("worst_difference_db", std::to_string(worst));
    std::printf("ReplayGain: worst difference from ffmpeg %.2f dB over %zu clips\n", worst, cases.size());
}

}  // namespace
