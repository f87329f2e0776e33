// Test support of the multi-file source: the media its tests play (made by
// one ffmpeg start), a graph around one manifest source whose Init and Main
// the test calls, and a component that notes the fades the graph hands out.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ffdemux_test_support.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "m3u8demux_test_support.h"
#include "media/aplofile.h"
#include "pipelines/multifile.h"

namespace mftest {

// The sources, made by one ffmpeg start: stereo 640x360 and 5.1 1280x720
// (both with their audio 20 ms late), 44.1 kHz audio, and video alone.
struct MfMedia {
    std::string stereo, surround, rate44, videoOnly;
};

inline MfMedia const& mf_media() {
    static MfMedia const m = [] {
        MfMedia r;
        std::string const x264 = " -c:v libx264 -preset ultrafast -threads 1 -g 25 ";
        r.surround = ffdemux_test::media_dir().path("mf_surround.mkv");
        r.rate44 = ffdemux_test::media_dir().path("mf_rate44.mkv");
        r.videoOnly = ffdemux_test::media_dir().path("mf_video_only.mkv");
        r.stereo = ffdemux_test::media(
            "mf_stereo.mkv",
            "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -f lavfi -i "
            "testsrc2=size=1280x720:rate=25:duration=2 -itsoffset 0.02 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000:duration=2 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100:duration=2 -map 1:v -map 2:a" + x264 + "-c:a aac -ac 6 -y " +
                r.surround + " -map 0:v -map 3:a" + x264 + "-c:a aac -y " + r.rate44 + " -map 0:v" + x264 + "-y " +
                r.videoOnly + " -map 0:v -map 2:a" + x264 + "-c:a pcm_s16le -ac 2");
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
        path = ffdemux_test::media_dir().path("manifest-" + std::to_string(getpid()) + ".umf");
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

inline bool mf_silent(GraphMessage const* m) {
    unsigned char const* p = m->frame->data.bytes();
    for (size_t i = 0; i < m->frame->data.size(); ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace mftest
