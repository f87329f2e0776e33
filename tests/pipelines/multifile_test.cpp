// The multi-file source: manifest errors, the silence it makes, and random
// manifest text.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "codecs/format_switch_test_support.h"
#include "core/exception.h"
#include "m3u8_emit_fuzz.h"
#include "multifile_test_support.h"
#include "pipelines/multifile.h"
#include "support/scratch_dir.h"

using mftest::MfRun;

// Calls the silence code directly, with neither init nor play: the common audio record and the two
// positions are set by hand, so the expected frames follow from these numbers alone.
TEST(MultiFileDemux, SilenceFillsToTheVideoEnd) {
    MfRun run("[{\"filename\": \"" + mftest::mf_media().stereo + "\"}]");
    ASSERT_EQ(run.error, "");
    auto audio = std::make_shared<APAudioCodecInfo>();
    audio->sampleRate = 48000;
    audio->channels = 2;
    audio->mediaIndex = 3;
    run.demux->commonAudio = audio;
    run.demux->nextAudioPts = 480000;
    // The gap is 481601 - 480000 = 1601 samples, one more than the largest frame expected below,
    // so the padding has to come out as a frame of 1600 and a remainder of 1.
    run.demux->videoEnd = 481601;
    run.demux->PadAudioToVideoEnd();
    // Starts at 0, behind the padding just made: PutSilence takes its position from the argument,
    // not from nextAudioPts.
    run.demux->PutSilence(0, 960);
    std::vector<GraphMessage*> silent;
    run.collect(run.demux->outQ);
    for (GraphMessage* m : run.out) {
        // Messages without a frame carry no audio to check, and the loop below reads frame without
        // testing it.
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
        // Four bytes per sample position, two channels of 16 bits, so the 1600-sample frame holds
        // 6400 bytes.
        EXPECT_EQ(silent[k]->frame->data.size(), want[k].dur * 4) << k;
        EXPECT_EQ(silent[k]->frame->mediaIndex, 3);
        EXPECT_TRUE(mftest::mf_silent(silent[k]));
    }
    // The position follows the last silence put, 0 + 960, even though that is lower than the
    // 481601 reached by the padding.
    EXPECT_EQ(run.demux->nextAudioPts, 960);
}

// Feeds six adjoining blocks of one continuous ramp straight to Consume, three in each format of a
// pair, and expects the same ramp back in 16-bit samples. A converter kept from the first format
// would misread the last three blocks.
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
            // Each message gets a description object of its own, so the pointer differs even
            // between blocks of the same format; only sampleFormat tells where the switch is,
            // between k = 2 and k = 3.
            auto ai = std::make_shared<APAudioCodecInfo>();
            ai->sampleRate = 48000;
            ai->channels = 2;
            ai->sampleFormat = static_cast<uint16_t>(format);
            auto* m = new GraphMessage();
            m->ai = ai;
            m->frame = std::make_shared<APFrame>();
            // Block k starts where the one before it ended (k = 3 at 3072), so the timeline has no
            // gap that would call for silence between the blocks.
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
        // Comparing the whole run also catches samples lost, repeated or added at the switch.
        // EXPECT_TRUE keeps a failure from printing thousands of values; the format names and the
        // sample count are shown instead.
        EXPECT_TRUE(got == format_switch::ramp(2, 0, 6 * 1024))
            << av_get_sample_fmt_name(static_cast<AVSampleFormat>(sw.first)) << " then "
            << av_get_sample_fmt_name(static_cast<AVSampleFormat>(sw.second)) << ": " << got.size() << " samples";
    }
}

TEST(MultiFileDemux, RandomManifestTextEndsWithAClearError) {
    // The fixed seed gives the same 300 texts on every run, so a failing round can be repeated.
    std::mt19937 rng(133);
    quarlo_test::LogCapture capture(1);
    std::string const alphabet = "[]{}\":,0123456789 -urlfiename trimfade";
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 400, ' ');
        // Even rounds use arbitrary bytes; odd rounds draw from JSON punctuation, digits and the
        // letters of the manifest keys, which gets further into the parser more often.
        for (auto& c : text) c = round % 2 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        std::string err = hlstest::error_of([&] { MultiFileDemux::ParseManifest(text); });
        // An empty text means the manifest was accepted. Otherwise the message must be one of the
        // parser's own; "anifest" matches both "Manifest" and "manifest".
        EXPECT_TRUE(err.empty() || err.find("anifest") != std::string::npos || err.find("UMF") != std::string::npos ||
                    err.find("Trim") != std::string::npos)
            << err;
        m3u8_emit_fuzz::run_one(reinterpret_cast<uint8_t const*>(text.data()), text.size());
    }
    // Allows fewer than seven log lines a round on average, so bad input cannot flood the log.
    EXPECT_LT(quarlo_test::LogCapture::lines().size(), 2000u);
}

TEST(MultiFileDemux, ManifestAndSourceErrorsAreClear) {
    mftest::MfMedia const& m = mftest::mf_media();
    struct Case {
        std::string manifest;
        char const* error;
    };
    // These cases need only the text, as ParseManifest opens no source. The last one expects no
    // error: the scheme may be in capitals, a colon after a slash is part of a path, and "file:"
    // counts as local.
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
        // Playlists come over http or https only, media files from this machine only.
        {"[{\"url\": \"file:///tmp/a.m3u8\"}]", "UMF 'url' sources must be http or https addresses"},
        {"[{\"url\": \"ftp://127.0.0.1/a.m3u8\"}]", "UMF 'url' sources must be http or https addresses"},
        {"[{\"filename\": \"http://127.0.0.1:1/a.mp4\"}]", "UMF 'filename' sources must be local files"},
        {"[{\"filename\": \"HTTPS://127.0.0.1:1/a.mp4\"}]", "UMF 'filename' sources must be local files"},
        {"[{\"filename\": \"concat:/a.ts|/b.ts\"}]", "UMF 'filename' sources must be local files"},
        {"[{\"filename\": \"pipe:0\"}]", "UMF 'filename' sources must be local files"},
        {"[{\"filename\": \"subfile,,start,0,end,9,,:/a.ts\"}]", "UMF 'filename' sources must be local files"},
        {"[{\"url\": \"HTTP://127.0.0.1:1/a.m3u8\"}, {\"filename\": \"/x:y/a.mp4\"}, {\"filename\": \"file:a.mp4\"}]",
         ""},
    };
    for (Case const& c : parse) {
        EXPECT_EQ(hlstest::error_of([&] { MultiFileDemux::ParseManifest(c.manifest); }), c.error) << c.manifest;
    }
    EXPECT_EQ(hlstest::error_of([] { MultiFileDemux("/nonexistent/x.umf"); }), "Unable to open manifest file");
    // The manifest file itself is bounded: a link to an endless device, a
    // pipe nobody writes and a file over 1 MiB are refused at once.
    {
        quarlo_test::ScratchDir dir("vusk_umf");
        std::string const zero = dir.path("zero.umf");
        ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
        // Opening a pipe for reading normally blocks until a writer appears, so the file's type
        // has to be found out without waiting for one.
        std::string const fifo = dir.path("fifo.umf");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string const big = dir.path("big.umf");
        // Spaces between brackets are a valid empty array, two bytes over the limit, so only the
        // size can be the reason for the refusal.
        hlstest::spill(big, "[" + std::string(MultiFileDemux::kManifestLimit, ' ') + "]");
        struct Bad {
            std::string path;
            char const* error;
        } const bad[] = {{zero, "Manifest file is not a regular file"},
                         {fifo, "Manifest file is not a regular file"},
                         {big, "Manifest file is larger than 1048576 bytes"}};
        for (Bad const& b : bad) {
            // The steady clock is not moved by changes to the system time, so the limit measures
            // only how long the refusal took.
            auto const start = std::chrono::steady_clock::now();
            EXPECT_EQ(hlstest::error_of([&] { MultiFileDemux d(b.path.c_str()); }), b.error) << b.path;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << b.path;
        }
    }

    // These manifests parse without error; the faults lie in the media itself and show only when
    // init looks at the sources' tracks.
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
