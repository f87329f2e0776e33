// The Dolby-add and export graphs over a media file instead of an HLS
// presentation (the chain behind the source is the graphs' own), the slice
// messages such a chain hands to the slice handler, and a storage target
// whose uploads a test scripts.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ffdemux_test_support.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "net/storage.h"
#include "pipelines/dolby_add_graph.h"
#include "pipelines/export_graph.h"
#include "pipelines/graph_chain.h"
#include "codecs/aenc_component.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/dolby_conditioner.h"
#include "graph/streamtypefilter.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "slicing/timedbreak.h"

namespace dolbytest {

// The fixed profile the Dolby-add job hands its graph.
inline char const* const kProfile =
    R"({"rays": [{"profile": "main", "aoKbps": null, "skipF": 0, "fps": 30, "vKbps": 2400, "aKbps": 128, "maxW": 1280, "aMaxChannels": 2, "isHD": false, "maxH": 720, "preset": "veryfast", "vPasses": 2, "EncryptionKey": 2}], "id": "7d507dfa26a24ca593a67eec62c566cf"})";

inline char const* const kKey = "000102030405060708090a0b0c0d0e0f";

// An MP4 clip of 9 s: H.264 160x90 at 25 fps (a key frame a second) and
// stereo AAC at 48 kHz; made once per build.
inline std::string clip() {
    return ffdemux_test::media("dolby_export_clip.mp4",
                               "-f lavfi -i testsrc2=size=160x90:rate=25:duration=9 -f lavfi -i "
                               "sine=frequency=440:sample_rate=48000:duration=9 -c:v libx264 -preset ultrafast -g 25 "
                               "-pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k");
}

// The same with AC-3 audio in place of AAC.
inline std::string ac3_clip() {
    return ffdemux_test::media("dolby_export_ac3.mp4",
                               "-f lavfi -i testsrc2=size=160x90:rate=25:duration=5 -f lavfi -i "
                               "sine=frequency=440:sample_rate=48000:duration=5 -c:v libx264 -preset ultrafast -g 25 "
                               "-pix_fmt yuv420p -c:a ac3 -ac 2");
}

// The settings the Dolby-add job sends its graph.
inline void apply_dolby_job_settings(Graph& g) {
    g.SetInt("enableDolby", 0);
    g.SetInt("dolbyTracks", 1);
    g.SetInt("cms_audio_only", 1);
    g.SetInt("bitrateLimit", 400);
    g.SetStr("profileStr", kProfile);
}

// G (a Dolby-add or export graph) reading a media file instead of its HLS
// source; G's own arguments follow the file.
template <class G>
class FromFile : public G {
public:
    template <class... Args>
    explicit FromFile(std::string file, Args&&... args) : G(std::forward<Args>(args)...), file_(std::move(file)) {}

protected:
    std::unique_ptr<QuarloComponent> MakeSource(std::string const&) override {
        return quarlo::MakeFileJobSource(file_);
    }

private:
    std::string file_;
};

inline char const* const kHlsUrl = "http://127.0.0.1/a/index.m3u8";

// Keeps every slice message that reaches it (the chain's end).
class SliceMessageKeeper : public QuarloComponent {
public:
    explicit SliceMessageKeeper(std::vector<quarlo::AutoRefPtr<GraphMessage>>& out)
        : QuarloComponent("SliceMessageKeeper"), out_(out) {}
    void Consume(GraphMessage* m) override {
        if (m->slice) {
            out_.emplace_back(m, false);
        } else {
            m->Decref();
        }
    }

private:
    std::vector<quarlo::AutoRefPtr<GraphMessage>>& out_;
};

// The slice messages the Dolby-add chain makes of file's audio (the same
// components after the source as the graph's).
inline std::vector<quarlo::AutoRefPtr<GraphMessage>> dolby_slices(std::string const& file) {
    std::vector<quarlo::AutoRefPtr<GraphMessage>> out;
    quarlo::GenericGraph g("DolbySlices");
    g.AddComponent(quarlo::MakeFileJobSource(file).release(), 10);
    g.AddComponent(new StreamTypeFilter(86018, MediaIndexProvider::E_AUDIO_TRACK, "StreamTypeFilter"), 1);
    g.AddComponent(new AudioDecoderComponent(false, "AudioDecoder"), 1);
    g.AddComponent(new DolbyConditioner("DolbyConditioner"), 1);
    g.AddComponent(new AudioEncoderComponent(86056, -1, false, "AudioEncoder"), 1);
    g.AddComponent(new AudioEncoderComponent(86056, -1, true, "AudioEncoder"), 1);
    g.AddComponent(new TimedBreak(nullptr, "Breaks"), 10);
    g.AddComponent(new Dralox2(), 1);
    g.AddComponent(new SSWriter(), 1);
    g.AddComponent(new SliceMessageKeeper(out), 10);
    g.SetStr("filename", file.c_str());
    apply_dolby_job_settings(g);
    g.Run();
    EXPECT_TRUE(g.Wait(120000));
    for (auto const& e : g.get_errors()) ADD_FAILURE() << e->what();
    return out;
}

// One scripted upload target: records each attempt; fails the first
// `failures` attempts (all when negative).
class ScriptedStorage : public Storage {
public:
    struct Attempt {
        std::string name;
        int timeoutMs;
        int site;
        std::string bytes;
    };
    explicit ScriptedStorage(int failures) : Storage(Json::Value(Json::objectValue)), failures_(failures) {}
    bool Upload(char const*, char const*, int) override { return false; }
    bool UploadData(unsigned char const* data, int length, char const* name, int timeout_ms) override {
        std::lock_guard<std::mutex> g(mutex_);
        attempts_.push_back({name, timeout_ms, altIndex, std::string(reinterpret_cast<char const*>(data), size_t(length))});
        return failures_ >= 0 && static_cast<int>(attempts_.size()) > failures_;
    }
    std::vector<Attempt> attempts() const {
        std::lock_guard<std::mutex> g(mutex_);
        return attempts_;
    }

private:
    mutable std::mutex mutex_;
    int failures_;
    std::vector<Attempt> attempts_;
};

}  // namespace dolbytest
