// The multi-file source: manifest errors, the silence it makes, and random
// manifest text.
#include <random>

#include "codecs/format_switch_test_support.h"
#include "core/exception.h"
#include "m3u8_emit_fuzz.h"
#include "multifile_test_support.h"
#include "pipelines/multifile.h"

using mftest::MfRun;

TEST(MultiFileDemux, SilenceFillsToTheVideoEnd) {
    MfRun run("[{\"filename\": \"" + mftest::mf_media().stereo + "\"}]");
    ASSERT_EQ(run.error, "");
    auto audio = std::make_shared<APAudioCodecInfo>();
    audio->sampleRate = 48000;
    audio->channels = 2;
    audio->mediaIndex = 3;
    run.demux->commonAudio = audio;
    run.demux->nextAudioPts = 480000;
    run.demux->videoEnd = 481601;
    run.demux->PadAudioToVideoEnd();
    run.demux->PutSilence(0, 960);
    std::vector<GraphMessage*> silent;
    run.collect(run.demux->outQ);
    for (GraphMessage* m : run.out) {
        if (m->frame) silent.push_back(m);
    }
    ASSERT_EQ(silent.size(), 3u);
    struct Want {
        int64_t pts;
        uint64_t dur;
    } const want[] = {{480000, 1600}, {481600, 1}, {0, 960}};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(silent[k]->frame->pts, want[k].pts) << k;
        EXPECT_EQ(silent[k]->frame->dts, want[k].pts) << k;
        EXPECT_EQ(silent[k]->frame->dur, want[k].dur) << k;
        EXPECT_EQ(silent[k]->frame->data.size(), want[k].dur * 4) << k;
        EXPECT_EQ(silent[k]->frame->mediaIndex, 3);
        EXPECT_TRUE(mftest::mf_silent(silent[k]));
    }
    EXPECT_EQ(run.demux->nextAudioPts, 960);
}

TEST(MultiFileDemux, AudioThatChangesSampleFormatWithinAFileIsConvertedWithItsNewFormat) {
    for (auto const& sw : format_switch::kSwitches) {
        MfRun run("[{\"filename\": \"" + mftest::mf_media().stereo + "\"}]");
        ASSERT_EQ(run.error, "");
        auto common = std::make_shared<APAudioCodecInfo>();
        common->sampleRate = 48000;
        common->channels = 2;
        common->sampleFormat = AV_SAMPLE_FMT_S16;
        common->mediaIndex = 3;
        run.demux->commonAudio = common;
        for (int k = 0; k < 6; ++k) {
            int const format = k < 3 ? sw.first : sw.second;
            auto ai = std::make_shared<APAudioCodecInfo>();
            ai->sampleRate = 48000;
            ai->channels = 2;
            ai->sampleFormat = static_cast<uint16_t>(format);
            auto* m = new GraphMessage();
            m->ai = ai;
            m->frame = std::make_shared<APFrame>();
            m->frame->pts = m->frame->dts = k * 1024;
            m->frame->dur = 1024;
            auto const bytes = format_switch::ramp_bytes(format, 2, k * 1024, 1024);
            m->frame->data = APData(bytes.data(), bytes.size());
            run.demux->Consume(m);
        }
        run.collect(run.demux->outQ);
        std::vector<int16_t> got;
        for (GraphMessage* m : run.out) {
            if (!m->frame) continue;
            auto const s = format_switch::samples_of(m->frame->data);
            got.insert(got.end(), s.begin(), s.end());
        }
        EXPECT_TRUE(got == format_switch::ramp(2, 0, 6 * 1024))
            << av_get_sample_fmt_name(static_cast<AVSampleFormat>(sw.first)) << " then "
            << av_get_sample_fmt_name(static_cast<AVSampleFormat>(sw.second)) << ": " << got.size() << " samples";
    }
}

TEST(MultiFileDemux, RandomManifestTextEndsWithAClearError) {
    std::mt19937 rng(133);
    quarlo_test::LogCapture capture(1);
    std::string const alphabet = "[]{}\":,0123456789 -urlfiename trimfade";
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 400, ' ');
        for (auto& c : text) c = round % 2 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        std::string err = hlstest::error_of([&] { MultiFileDemux::ParseManifest(text); });
        EXPECT_TRUE(err.empty() || err.find("anifest") != std::string::npos || err.find("UMF") != std::string::npos ||
                    err.find("Trim") != std::string::npos)
            << err;
        m3u8_emit_fuzz::run_one(reinterpret_cast<uint8_t const*>(text.data()), text.size());
    }
    EXPECT_LT(quarlo_test::LogCapture::lines().size(), 2000u);
}

TEST(MultiFileDemux, ManifestAndSourceErrorsAreClear) {
    mftest::MfMedia const& m = mftest::mf_media();
    struct Case {
        std::string manifest;
        char const* error;
    };
    Case const parse[] = {
        {"[{\"filename\": \"a\"", "Unable to parse manifest file"},
        {std::string(2000, '['), "Unable to parse manifest file"},  // deeper than the reader goes
        {"{\"filename\": \"a\"}", "Manifest should contain an array of objects"},
        {"[1]", "Manifest array should contain objects"},
        {"[{\"name\": \"a\"}]", "UMF sources must have 'url' or 'filename' attributes"},
        {"[{\"url\": 5}]", "UMF sources must have 'url' or 'filename' attributes"},
        {"[{\"filename\": \"a\", \"trim\": [1]}]", "Trim should be an array of two members"},
        {"[{\"filename\": \"a\", \"trim\": [1, 2, 3]}]", "Trim should be an array of two members"},
        {"[{\"filename\": \"a\", \"trim\": [\"1\", 2]}]", "Trim should be an array of two members"},
    };
    for (Case const& c : parse) {
        EXPECT_EQ(hlstest::error_of([&] { MultiFileDemux::ParseManifest(c.manifest); }), c.error) << c.manifest;
    }
    EXPECT_EQ(hlstest::error_of([] { MultiFileDemux("/nonexistent/x.umf"); }), "Unable to open manifest file");

    Case const init[] = {
        {"[{\"filename\": \"" + m.stereo + "\"}, {\"filename\": \"" + m.rate44 + "\"}]", "Sample rates must match"},
        {"[{\"filename\": \"" + m.videoOnly + "\"}]", "No audio tracks found"},
    };
    for (Case const& c : init) {
        MfRun run(c.manifest);
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.init(), c.error) << c.manifest;
    }
}
