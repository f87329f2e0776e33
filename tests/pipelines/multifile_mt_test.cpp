// The multi-file source playing manifests of media files and HLS playlists
// as one timeline through its runner thread and the sources' decoders:
// common records with conversion, silence, trims, fades, and a source that
// fails while playing.
#include "core/exception.h"
#include "m3u8demux_test_support.h"
#include "multifile_test_support.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/multifile.h"

using mftest::MfRun;

TEST(MultiFileDemuxMt, StereoThenSurroundPlayAsOneSurroundTrack) {
    mftest::MfMedia const& m = mftest::mf_media();
    MfRun run("[{\"filename\": \"" + m.stereo + "\", \"fade\": [{\"start\": -2000, \"duration\": 1000, \"x\": 1}]},"
              " {\"filename\": \"" + m.surround + "\"}]");
    ASSERT_EQ(run.error, "");
    Json::Value info(Json::arrayValue);
    info[0]["firstAudioPTS"] = 0;
    info[0]["firstVideoPTS"] = 0;
    info[0]["lastAudioPTS"] = 480000;
    info[0]["lastVideoPTS"] = 0;
    run.graph.SetJSON("multifile_info", info);
    ASSERT_EQ(run.init(), "");
    EXPECT_EQ(run.graph.QueryInt("sampleRate"), 48000);
    EXPECT_EQ(run.graph.QueryInt("width"), 1280);
    EXPECT_EQ(run.graph.QueryInt("height"), 720);
    ASSERT_TRUE(run.demux->commonAudio);
    EXPECT_EQ(run.demux->commonAudio->channels, 6);
    EXPECT_EQ(run.demux->commonAudio->codecID, 0);
    ASSERT_EQ(run.play(), "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_TRUE(run.out.back()->halting);

    // The fade of the first source, from the earlier pass's figures.
    ASSERT_EQ(run.recorder->fades.size(), 1u);
    Json::Value const& fade = run.recorder->fades[0];
    EXPECT_EQ(fade["start"].asInt64(), 480000 - 2 * 48000);
    EXPECT_EQ(fade["duration"].asInt64(), 48000);
    EXPECT_EQ(fade["needsConvert"].asInt(), 0);
    EXPECT_EQ(fade["x"].asInt(), 1);

    // One gap-free six-channel track: each source's audio begins 20 ms (960
    // samples) late, and silence fills that first.
    auto const audio = run.of(false);
    ASSERT_GT(audio.size(), 10u);
    EXPECT_EQ(audio[0]->frame->pts, 0);
    EXPECT_EQ(audio[0]->frame->dur, 960u);
    EXPECT_TRUE(mftest::mf_silent(audio[0]));
    int64_t expected = 0;
    for (size_t k = 0; k < audio.size(); ++k) {
        GraphMessage const* a = audio[k];
        ASSERT_EQ(a->ai, run.demux->commonAudio) << k;
        ASSERT_EQ(a->frame->pts, expected) << "audio " << k;
        ASSERT_EQ(a->frame->data.size(), a->frame->dur * 6 * 2) << k;
        expected += static_cast<int64_t>(a->frame->dur);
    }
    EXPECT_GE(expected, 4 * 48000);
    EXPECT_LE(expected, 4 * 48000 + 4800);
    // Every picture at the common size, the second source after the first.
    auto const video = run.of(true);
    EXPECT_EQ(video.size(), 100u);
    for (size_t k = 0; k < video.size(); ++k) {
        ASSERT_EQ(video[k]->vi, run.demux->commonVideo);
        ASSERT_TRUE(video[k]->frame->avfrm);
        ASSERT_EQ(video[k]->frame->avfrm->width, 1280) << k;
        if (k > 0) {
            ASSERT_GT(video[k]->frame->pts, video[k - 1]->frame->pts) << k;
        }
    }
    EXPECT_GE(video[50]->frame->pts, 2 * 48000);
    // Figures for the next pass.
    Json::Value const next = run.graph.QueryJSON("multifile_info");
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0]["firstVideoPTS"].asInt64(), 0);
    EXPECT_GT(next[1]["firstAudioPTS"].asInt64(), 2 * 48000);
    EXPECT_EQ(run.graph.QueryInt("video_samples"), 100);
}

TEST(MultiFileDemuxMt, TrimmedHlsEntryStartsAtItsThirdSlice) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    // Five 4 s slices (the presentation again after a discontinuity).
    hlstest::spill(site.file("mflong/index.m3u8"),
                   "#EXTM3U\n#EXTINF:4.0,\n../clear/index0.ts\n#EXTINF:4.0,\n../clear/index1.ts\n#EXTINF:4.0,\n"
                   "../clear/index2.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\n../clear/index0.ts\n#EXTINF:4.0,\n"
                   "../clear/index1.ts\n#EXT-X-ENDLIST\n");
    // "url" and "filename" both: an HLS source (the file is never opened).
    MfRun run("[{\"url\": \"" + site.url("mflong/index.m3u8") +
              "\", \"filename\": \"/nonexistent.mp4\", \"trim\": [10000, 5000]}]");
    ASSERT_EQ(run.error, "");
    auto* hls = dynamic_cast<M3u8Demux*>(run.demux->entries[0].component.get());
    ASSERT_NE(hls, nullptr);
    ASSERT_EQ(run.init(), "");
    EXPECT_EQ(run.demux->entries[0].trimStart, 96000);
    auto const& slices = hls->sliceLists[hls->selectedVariant];
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices.front()->url, site.url("clear/index2.ts"));
    EXPECT_EQ(hls->trimDur, 7000);
    EXPECT_EQ(run.graph.QueryInt("sampleRate"), 48000);
    ASSERT_EQ(run.play(), "");
    auto const audio = run.of(false);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0]->frame->pts, 0);
    int64_t const end = audio.back()->frame->pts + static_cast<int64_t>(audio.back()->frame->dur);
    // 2000 ms of the slice dropped, 5000 ms kept: the source ends at the first
    // audio or video frame past its end, and its video runs up to a few
    // frames ahead of the audio in decoding order; the audio begins up to one
    // AAC frame after the slice's first picture, where it began in the source.
    EXPECT_LE(end, 5 * 48000 + 2048);
    EXPECT_GE(end, 5 * 48000 - 9600);
}

TEST(MultiFileDemuxMt, FailingSourceEndsTheManifestWithItsError) {
    mftest::MfMedia const& m = mftest::mf_media();
    // A source that fails while playing ends the manifest with its error;
    // everything it made is released (the leak check sees the rest).
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    hlstest::spill(site.file("mfbroken/index.m3u8"), "#EXTM3U\n#EXTINF:4.0,\n../clear/index0.ts\n#EXTINF:4.0,\n"
                                                      "missing1.ts\n#EXT-X-ENDLIST\n");
    MfRun broken("[{\"url\": \"" + site.url("mfbroken/index.m3u8") + "\"}, {\"filename\": \"" + m.stereo + "\"}]");
    ASSERT_EQ(broken.error, "");
    ASSERT_EQ(broken.init(), "");
    auto* hls = dynamic_cast<M3u8Demux*>(broken.demux->entries[0].component.get());
    ASSERT_NE(hls, nullptr);
    for (auto& s : hls->sliceLists[hls->selectedVariant]) s->retryPauseMs = 1;
    std::string const err = broken.play();
    EXPECT_NE(err.find("Fatal failure to download slice"), std::string::npos) << err;
    EXPECT_EQ(broken.demux->entries[1].firstAudioPTS, -1);  // not played
}


// A halting message on the source's input stops the playing source at once:
// what it still delivers is dropped, the halting message is passed on, and
// nothing is left running.
TEST(MultiFileDemuxMt, HaltingMessageStopsThePlayingSource) {
    mftest::MfMedia const& m = mftest::mf_media();
    MfRun run("[{\"filename\": \"" + m.stereo + "\"}, {\"filename\": \"" + m.surround + "\"}]");
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.init(), "");
    run.demux->inQ->Put(ShutdownMessage(), 0);
    ASSERT_EQ(run.play(), "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_TRUE(run.out.back()->halting);
    EXPECT_EQ(run.demux->entries[1].firstAudioPTS, -1);  // the second source never started
}

// A trim duration beyond any audio clock, for the manifest or one of its
// entries, keeps everything the entry holds.
TEST(MultiFileDemuxMt, HugeTrimDurationKeepsEverything) {
    mftest::MfMedia const& m = mftest::mf_media();
    MfRun plain("[{\"filename\": \"" + m.stereo + "\"}]");
    ASSERT_EQ(plain.init(), "");
    ASSERT_EQ(plain.play(), "");
    size_t const audio = plain.of(false).size();
    ASSERT_GT(audio, 0u);
    // A fade as far out, after a start from an earlier pass, is placed
    // beyond the end without overflowing.
    MfRun huge("[{\"filename\": \"" + m.stereo + "\", \"trim\": [0, 9223372036854775807],"
               " \"fade\": [{\"start\": 9000000000000000000, \"duration\": 1000}]}]");
    ASSERT_EQ(huge.error, "");
    Json::Value info(Json::arrayValue);
    info[0]["firstAudioPTS"] = 5;
    info[0]["firstVideoPTS"] = 5;
    info[0]["lastAudioPTS"] = 480000;
    huge.graph.SetJSON("multifile_info", info);
    huge.graph.SetInt("trimDur", INT64_MAX);
    ASSERT_EQ(huge.init(), "");
    ASSERT_EQ(huge.play(), "");
    EXPECT_EQ(huge.of(false).size(), audio);
    EXPECT_EQ(huge.of(true).size(), plain.of(true).size());
    ASSERT_EQ(huge.recorder->fades.size(), 1u);
    EXPECT_EQ(huge.recorder->fades[0]["start"].asInt64(), INT64_MAX);
    // A trim that starts before any clock drops nothing either.
    MfRun early("[{\"filename\": \"" + m.stereo + "\", \"trim\": [-9000000000000000000, 9223372036854775807]}]");
    ASSERT_EQ(early.error, "");
    ASSERT_EQ(early.init(), "");
    ASSERT_EQ(early.play(), "");
    EXPECT_EQ(early.of(false).size(), audio);
}

// Trimmed entries, HLS (three 4 s slices) and a media file (2 s), with the
// trim's start on a slice boundary, inside a slice and at 0: each entry
// delivers the range its trim asks for (or what is left of the source), no
// matter where the HLS source had to begin.
TEST(MultiFileDemuxMt, TrimmedEntriesDeliverTheirWholeRange) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const hls = site.url("clear/index.m3u8");
    std::string const file = mftest::mf_media().stereo;
    struct Case {
        std::string source;
        bool hls;
        int64_t start, length;  // ms
        int64_t expected;       // ms of audio
    } const cases[] = {
        {hls, true, 4000, 8000, 8000}, {hls, true, 8000, 8000, 4000}, {hls, true, 4000, 4000, 4000},
        {hls, true, 2000, 4000, 4000}, {hls, true, 6000, 4000, 4000}, {hls, true, 0, 4000, 4000},
        {file, false, 500, 1000, 1000}, {file, false, 0, 1000, 1000},
    };
    for (Case const& c : cases) {
        std::string const name = (c.hls ? "hls " : "file ") + std::to_string(c.start) + "+" + std::to_string(c.length);
        SCOPED_TRACE(name);
        MfRun run(std::string("[{\"") + (c.hls ? "url" : "filename") + "\": \"" + c.source + "\", \"trim\": [" +
                  std::to_string(c.start) + ", " + std::to_string(c.length) + "]}]");
        ASSERT_EQ(run.error, "");
        ASSERT_EQ(run.init(), "");
        ASSERT_EQ(run.play(), "");
        auto const audio = run.of(false);
        ASSERT_FALSE(audio.empty());
        EXPECT_EQ(audio[0]->frame->pts, 0);
        int64_t const end = audio.back()->frame->pts + static_cast<int64_t>(audio.back()->frame->dur);
        // A range ends at the first frame past it, and video runs a few frames
        // ahead of the audio in decoding order: up to 200 ms short; a source's
        // own end may come a few AAC frames late.
        EXPECT_LE(end, c.expected * 48 + 4096);
        EXPECT_GE(end, c.expected * 48 - 9600);
        auto const video = run.of(true);
        ASSERT_FALSE(video.empty());
        // Every picture of the range (25 fps), wherever the range begins.
        EXPECT_NEAR(static_cast<double>(video.size()), static_cast<double>(c.expected) / 40.0, 1.0);
        int64_t const videoEnd = video.back()->frame->pts + static_cast<int64_t>(video.back()->frame->dur);
        EXPECT_LE(videoEnd - video.front()->frame->pts, c.expected * 48 + 4096);
        EXPECT_GE(videoEnd - video.front()->frame->pts, c.expected * 48 - 12000);
    }
}

// Trims that select nothing, alone and after a good entry: a negative
// length (reversed) or a length of 0 is refused with the manifest, a start
// past the source's end when the entry is reached; each text names the
// entry, its source and its trim.
TEST(MultiFileDemuxMt, TrimsThatSelectNothingAreRefusedNamingTheEntry) {
    hlstest::HlsSite& site = hlstest::HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const hls = site.url("clear/index.m3u8");
    std::string const file = mftest::mf_media().stereo;
    auto entry = [](bool isHls, std::string const& source, std::string const& trim) {
        return std::string("{\"") + (isHls ? "url" : "filename") + "\": \"" + source + "\"" +
               (trim.empty() ? "" : ", \"trim\": " + trim) + "}";
    };
    struct Case {
        bool hls;
        std::string trim;
        std::string error;  // what follows "UMF entry N (source)"
        bool atInit;        // else while playing (an HLS source finds it in its playlist)
    } const cases[] = {
        {true, "[8000, -4000]", ": trim [8000, -4000] has a negative length", false},
        {false, "[8000, -4000]", ": trim [8000, -4000] has a negative length", false},
        {true, "[0, -1]", ": trim [0, -1] has a negative length", false},
        {false, "[500, 0]", ": trim [500, 0] selects nothing (its length is 0)", false},
        {true, "[30000, 4000]",
         " with trim [30000, 4000]: No slices: the trim start of 30000 ms is past the end of " + hls + " (12.000 s)",
         true},
        {false, "[30000, 4000]", ": trim [30000, 4000] selects nothing: the source ends before it starts", false},
    };
    for (Case const& c : cases) {
        std::string const source = c.hls ? hls : file;
        for (bool beside : {false, true}) {
            SCOPED_TRACE(std::string(c.hls ? "hls " : "file ") + c.trim + (beside ? " beside a good entry" : ""));
            quarlo_test::LogCapture quiet(4);
            std::string const bad = entry(c.hls, source, c.trim);
            MfRun run("[" + (beside ? entry(false, file, "[0, 1000]") + ", " : std::string()) + bad + "]");
            std::string const expected = "UMF entry " + std::string(beside ? "2" : "1") + " (" + source + ")" + c.error;
            bool const atParse = c.error.find("length") != std::string::npos;
            if (atParse) {
                EXPECT_EQ(run.error, expected);
                continue;
            }
            ASSERT_EQ(run.error, "");
            std::string const init = run.init();
            if (c.atInit) {
                EXPECT_EQ(init, expected);
                continue;
            }
            ASSERT_EQ(init, "");
            EXPECT_EQ(run.play(), expected);
        }
    }
}
