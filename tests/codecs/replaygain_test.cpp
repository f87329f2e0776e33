// ReplayGain loudness: the percentile and its limits, the supported rates,
// and agreement with ffmpeg's replaygain filter on the same samples.
#include <gtest/gtest.h>

#include <cstdio>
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
        {{{30.0, 90}, {70.0, 10}}, -5.18},
        {{{30.0, 96}, {70.0, 4}}, 20.0},  // the loud 4 % stay above the percentile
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

// ffmpeg's "track_gain = %+.2f dB" for the file, and the file as 16-bit PCM.
double replaygain_ffmpeg_gain(std::string const& path) {
    std::string const cmd = "ffmpeg -nostdin -hide_banner -i '" + path + "' -af replaygain -f null - 2>&1";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        pclose(p);
    }
    size_t const at = text.find("track_gain = ");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 1e9 : std::stod(text.substr(at + 13));
}

TEST(ReplayGainTest, AgreesWithFfmpegOnTonesAndNoise) {
    vusk_test::ScratchDir dir;
    char const* const sources[] = {
        "sine=frequency=1000:sample_rate=48000:duration=2,volume=0.5",
        "sine=frequency=440:sample_rate=48000:duration=2,volume=2",
        "anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:duration=2:seed=1",
        "anoisesrc=color=white:amplitude=0.1:sample_rate=48000:duration=2:seed=1",
    };
    for (char const* src : sources) {
        std::string const wav = dir.path("in.wav");
        ASSERT_TRUE(vusk_test::run_ffmpeg("-f lavfi -i " + std::string(src) + " -ac 2 -c:a pcm_s16le '" + wav + "'"));
        std::string const raw = dir.path("in.raw");
        ASSERT_TRUE(vusk_test::run_ffmpeg("-i '" + wav + "' -f s16le -c:a pcm_s16le '" + raw + "'"));
        vusk_test::Bytes const bytes = vusk_test::read_file(raw);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        ReplayGain rg(2, 48000);
        // Fed in uneven pieces: blocks do not follow the calls.
        size_t at = 0;
        for (long piece = 1000; at < samples.size(); piece = piece % 3000 + 777) {
            long const frames = std::min<long>(piece, static_cast<long>((samples.size() - at) / 2));
            rg.Analyze(samples.data() + at, frames);
            at += static_cast<size_t>(frames) * 2;
        }
        double const ours = rg.CalculateGain();
        double const theirs = replaygain_ffmpeg_gain(wav);
        EXPECT_GT(ours, -20) << src;
        EXPECT_LT(ours, 20) << src;
        EXPECT_NEAR(ours, theirs, 0.1) << src;
    }
}

}  // namespace
