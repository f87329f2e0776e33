// The multi-file source: manifests of media files and HLS playlists played
// as one timeline through their decoders, common records with conversion,
// silence, trims, fades, and the manifest's errors.
#include <random>

#include "core/exception.h"
#include "ffdemux_test_support.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "m3u8_emit_fuzz.h"
#include "m3u8demux_test_support.h"
#include "media/aplofile.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/multifile.h"

namespace {

using ffdemux_test::media;
using ffdemux_test::media_dir;

// The sources, made by one ffmpeg start: stereo 640x360 and 5.1 1280x720
// (both with their audio 20 ms late), 44.1 kHz audio, and video alone.
struct MfMedia {
    std::string stereo, surround, rate44, videoOnly;
};

MfMedia const& mf_media() {
    static MfMedia const m = [] {
        MfMedia r;
        std::string const x264 = " -c:v libx264 -preset ultrafast -threads 1 -g 25 ";
        r.surround = media_dir().path("mf_surround.mkv");
        r.rate44 = media_dir().path("mf_rate44.mkv");
        r.videoOnly = media_dir().path("mf_video_only.mkv");
        r.stereo = media("mf_stereo.mkv",
                         "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -f lavfi -i "
                         "testsrc2=size=1280x720:rate=25:duration=2 -itsoffset 0.02 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000:duration=2 -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100:duration=2 -map 1:v -map 2:a" + x264 +
                             "-c:a aac -ac 6 -y " + r.surround + " -map 0:v -map 3:a" + x264 + "-c:a aac -y " +
                             r.rate44 + " -map 0:v" + x264 + "-y " + r.videoOnly + " -map 0:v -map 2:a" + x264 +
                             "-c:a pcm_s16le -ac 2");
        return r;
    }();
    return m;
}

// Notes the fades the graph hands to its components.
class MfFadeRecorder : public QuarloComponent {
public:
    MfFadeRecorder() : QuarloComponent("FadeRecorder") {}
    void SetJSON(char const* key, Json::Value const& value) override {
        if (std::string(key) == "fade") fades.push_back(value);
    }
    std::vector<Json::Value> fades;
};

// A manifest source in a graph that never runs: Init and Main are called
// here, and what Main passes on is collected.
struct MfRun : hlstest::Received {
    explicit MfRun(std::string const& manifest) : graph("multifile_test") {
        path = media_dir().path("manifest-" + std::to_string(getpid()) + ".umf");
        hlstest::spill(path, manifest);
        error = hlstest::error_of([&] { demux = new MultiFileDemux(path.c_str()); });
        if (demux == nullptr) return;
        graph.AddComponent(demux, -1);
        recorder = new MfFadeRecorder();
        graph.AddComponent(recorder, -1);
    }
    ~MfRun() {
        std::filesystem::remove(path);
    }
    std::string init() {
        return hlstest::error_of([&] { demux->Init(); });
    }
    std::string play() {
        std::string const err = hlstest::error_of([&] { demux->Main(); });
        collect(demux->outQ);
        return err;
    }
    quarlo::GenericGraph graph;
    std::string path;
    std::string error;
    MultiFileDemux* demux = nullptr;
    MfFadeRecorder* recorder = nullptr;
};

bool mf_silent(GraphMessage const* m) {
    unsigned char const* p = m->frame->data.bytes();
    for (size_t i = 0; i < m->frame->data.size(); ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace

TEST(MultiFileDemux, StereoThenSurroundPlayAsOneSurroundTrack) {
    MfMedia const& m = mf_media();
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
    EXPECT_TRUE(mf_silent(audio[0]));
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
        if (k > 0) ASSERT_GT(video[k]->frame->pts, video[k - 1]->frame->pts) << k;
    }
    EXPECT_GE(video[50]->frame->pts, 2 * 48000);
    // Figures for the next pass.
    Json::Value const next = run.graph.QueryJSON("multifile_info");
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0]["firstVideoPTS"].asInt64(), 0);
    EXPECT_GT(next[1]["firstAudioPTS"].asInt64(), 2 * 48000);
    EXPECT_EQ(run.graph.QueryInt("video_samples"), 100);
}

TEST(MultiFileDemux, SilenceFillsToTheVideoEnd) {
    MfRun run("[{\"filename\": \"" + mf_media().stereo + "\"}]");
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
        EXPECT_TRUE(mf_silent(silent[k]));
    }
    EXPECT_EQ(run.demux->nextAudioPts, 960);
}

TEST(MultiFileDemux, TrimmedHlsEntryStartsAtItsThirdSlice) {
    HlsSite& site = hlstest::HlsSite::get();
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
    EXPECT_EQ(slices.front()->url, site.url("mflong/../clear/index2.ts"));
    EXPECT_EQ(hls->trimDur, 7000);
    EXPECT_EQ(run.graph.QueryInt("sampleRate"), 48000);
    ASSERT_EQ(run.play(), "");
    auto const audio = run.of(false);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0]->frame->pts, 0);
    int64_t const end = audio.back()->frame->pts + static_cast<int64_t>(audio.back()->frame->dur);
    // 2000 ms of the slice dropped, 5000 ms kept: the source ends at the first
    // audio or video frame past its end, and its video runs up to a few
    // frames ahead of the audio in decoding order.
    EXPECT_LE(end, 5 * 48000 + 1024);
    EXPECT_GE(end, 5 * 48000 - 9600);
}

TEST(MultiFileDemux, ManifestAndSourceErrorsAreClear) {
    MfMedia const& m = mf_media();
    struct Case {
        std::string manifest;
        char const* error;
    };
    Case const parse[] = {
        {"[{\"filename\": \"a\"", "Unable to parse manifest file"},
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

    // A source that fails while playing ends the manifest with its error;
    // everything it made is released (the leak check sees the rest).
    HlsSite& site = hlstest::HlsSite::get();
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
