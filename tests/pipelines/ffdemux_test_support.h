// Media files made once per build with the ffmpeg tool, ffprobe's view of
// them, and a graph that holds one media-file demuxer whose Init and Main are
// run on the test's own thread, with what it emitted and what it told the
// graph collected.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/utils.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "media/ffmpeg_cli_support.h"
#include "net/json_text.h"
#include "pipelines/ffdemux.h"
#include "support/test_support.h"

extern "C" const char* vusk_test_library_path();

namespace ffdemux_test {

// The folder of the media: one per build, shared by the test processes of
// this area (binaries and shards run side by side and one after another) and
// kept between runs, so that each file is made once instead of once per
// process. A file's name carries a hash of the arguments that made it.
class MediaFolder {
public:
    MediaFolder() {
        std::string build = vusk_test_library_path();  // <build>/engine/<library>
        for (int i = 0; i < 2; ++i) build = build.substr(0, build.rfind('/'));
        root_ = build + "/tests/pipelines/media";
        std::error_code ec;
        std::filesystem::create_directories(root_, ec);
    }
    std::string path(std::string const& name) const { return root_ + "/" + name; }

    // Holds the folder's lock: one process at a time makes files there.
    class Lock {
    public:
        explicit Lock(MediaFolder const& f) : fd_(open(f.path(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
            if (fd_ >= 0) flock(fd_, LOCK_EX);
        }
        ~Lock() {
            if (fd_ >= 0) close(fd_);  // releases the lock
        }
        Lock(Lock const&) = delete;
        Lock& operator=(Lock const&) = delete;

    private:
        int fd_;
    };

private:
    std::string root_;
};

inline MediaFolder const& media_dir() {
    static MediaFolder const dir;
    return dir;
}

// A file made by ffmpeg with args (the output path is appended), kept in
// media_dir() under name with the hash of args before its extension. Args may
// name further outputs there (media_dir().path(...)), made by the same start
// of the tool: they are made again whenever these args change.
inline std::string media(std::string const& name, std::string const& args) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : args) hash = (hash ^ c) * 1099511628211ull;
    char tag[20];
    snprintf(tag, sizeof tag, "-%016llx", static_cast<unsigned long long>(hash));
    size_t const dot = name.rfind('.');
    std::string const hashed = name.substr(0, dot) + tag + (dot == std::string::npos ? "" : name.substr(dot));
    std::string const path = media_dir().path(hashed);
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return path;
    MediaFolder::Lock lock(media_dir());
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return path;  // made meanwhile
    // Under a private name until complete: a file under its own name is whole.
    std::string const part = media_dir().path(".part-" + std::to_string(getpid()) + "-" + hashed);
    bool const ok = vusk_test::run_ffmpeg(args + " " + part);
    EXPECT_TRUE(ok) << "ffmpeg " << args;
    if (ok) std::filesystem::rename(part, path, ec);
    std::filesystem::remove(part, ec);
    return path;
}

// A text file in media_dir() (for media made from it), written only when
// missing or different.
inline std::string media_text(std::string const& name, std::string const& text) {
    std::string const path = media_dir().path(name);
    MediaFolder::Lock lock(media_dir());
    vusk_test::Bytes const have = vusk_test::read_file(path);
    if (std::string(have.begin(), have.end()) != text) {
        std::string const part = media_dir().path(".part-" + std::to_string(getpid()) + "-" + name);
        vusk_test::write_file(part, vusk_test::Bytes(text.begin(), text.end()));
        std::error_code ec;
        std::filesystem::rename(part, path, ec);
    }
    return path;
}

// Two seconds of 160x90 H.264 at 30 fps (B pictures, a key frame every 15)
// with AAC at 48 kHz in MPEG-TS.
inline std::string const& restart_clip_ts() {
    static std::string const path = media(
        "restart_clip.ts",
        "-f lavfi -i testsrc2=size=160x90:rate=30:duration=2 -f lavfi -i sine=sample_rate=48000:duration=2 "
        "-c:v libx264 -preset ultrafast -g 15 -bf 2 -c:a aac -f mpegts");
    return path;
}

// That clip three times over, joined as `cat` joins files: the clock
// restarts at the first clip's start twice.
inline std::string const& restart_joined_ts() {
    static std::string const path = [] {
        vusk_test::Bytes const one = vusk_test::read_file(restart_clip_ts());
        std::string const text(one.begin(), one.end());
        return media_text("restart_joined.ts", text + text + text);
    }();
    return path;
}

// Six seconds of 160x90 H.264 at 30 fps with AAC at 48 kHz in MPEG-TS,
// whose clock passes its 2^33 wrap 3 s in.
inline std::string const& wrap_ts() {
    static std::string const path = media(
        "wrap.ts", "-f lavfi -i testsrc2=size=160x90:rate=30:duration=6 -f lavfi -i sine=sample_rate=48000:duration=6 "
                   "-c:v libx264 -preset ultrafast -g 30 -c:a aac -output_ts_offset 95440.7 -f mpegts");
    return path;
}

// What ffprobe reads of a file: its streams' types and every packet in
// demuxing order.
struct Probed {
    struct Packet {
        int stream = 0;
        std::string pts;  // seconds, or "N/A"
        std::string flags;
    };
    std::map<int, std::string> types;  // stream index: "video", "audio", ...
    std::vector<Packet> packets;

    // Packets per stream index (0 for a stream without any).
    std::map<int, int> counts() const {
        std::map<int, int> out;
        for (auto const& [index, type] : types) out[index] = 0;
        for (Packet const& p : packets) ++out[p.stream];
        return out;
    }
    // The packets of one stream index.
    std::vector<Packet> of(int stream) const {
        std::vector<Packet> out;
        for (Packet const& p : packets) {
            if (p.stream == stream) out.push_back(p);
        }
        return out;
    }
    // The index of the n-th stream of a type, or -1.
    int nth(std::string const& type, int n = 0) const {
        for (auto const& [index, t] : types) {
            if (t == type && n-- == 0) return index;
        }
        return -1;
    }
};

// One ffprobe run per file and process (the media are made once and never
// change), answering every question the tests ask of it.
inline Probed const& probe_file(std::string const& path) {
    static std::map<std::string, Probed> cache;
    auto const found = cache.find(path);
    if (found != cache.end()) return found->second;
    Probed p;
    std::string text;
    runCommand(std::vector<std::string>{"ffprobe", "-v", "error", "-show_entries",
                                        "stream=index,codec_type:packet=stream_index,pts_time,flags", "-of", "json", path},
               &text);
    Json::Value const root = nettest::parse_json(text);
    if (root.isObject()) {
        for (auto const& s : root["streams"]) p.types[s["index"].asInt()] = s["codec_type"].asString();
        for (auto const& k : root["packets"]) {
            p.packets.push_back({k["stream_index"].asInt(), k.get("pts_time", "N/A").asString(), k["flags"].asString()});
        }
    }
    EXPECT_FALSE(p.types.empty()) << "ffprobe " << path;
    return cache.emplace(path, std::move(p)).first->second;
}

// Packets per stream index, as ffprobe counts them.
inline std::map<int, int> probe_counts(std::string const& path) { return probe_file(path).counts(); }

// Notes every setting that the graph hands to its components.
class SettingsRecorder : public QuarloComponent {
public:
    SettingsRecorder() : QuarloComponent("Recorder") {}
    void SetInt(char const* key, long long value) override { ints.emplace_back(key, value); }
    void SetStr(char const* key, char const* value) override { strs.emplace_back(key, value != nullptr ? value : ""); }
    std::vector<long long> ints_of(std::string const& key) const {
        std::vector<long long> values;
        for (auto const& [k, v] : ints) {
            if (k == key) values.push_back(v);
        }
        return values;
    }
    std::vector<std::pair<std::string, long long>> ints;
    std::vector<std::pair<std::string, std::string>> strs;
};

// One demuxer in a graph that never runs: Init and Main are called here, and
// everything Main emits stays in its unbounded output queue until collected.
class DemuxRun {
public:
    DemuxRun() : graph_("ffdemux_test") {
        demux = new FFDemux("Demux");
        graph_.AddComponent(demux, -1);
        recorder = new SettingsRecorder();
        graph_.AddComponent(recorder, -1);
    }
    ~DemuxRun() { release(); }
    DemuxRun(DemuxRun const&) = delete;
    DemuxRun& operator=(DemuxRun const&) = delete;

    Graph& graph() { return graph_; }

    // "filename" through the graph, as a graph builder sends it; the Error's
    // text, or "".
    std::string open(std::string const& path) {
        return quarlo_test::error_text([&] { graph_.SetStr("filename", path.c_str()); });
    }
    // Init then Main; the Error's text, or "" when both succeeded.
    std::string run() {
        std::string text = quarlo_test::error_text([&] { demux->Init(); });
        if (!text.empty()) return "Init: " + text;
        text = quarlo_test::error_text([&] { demux->Main(); });
        collect();
        return text;
    }
    // Moves what the demuxer emitted so far into media (frames) and counts
    // the halting and flush messages.
    void collect() {
        while (demux->outQ->Count() > 0) {
            auto* m = static_cast<GraphMessage*>(demux->outQ->Get(-1));
            if (m == nullptr) continue;
            if (m->halting) ++halts;
            if (m->flush) ++flushes;
            if (m->frame) {
                media.push_back(m);
            } else {
                m->Decref();
            }
        }
    }
    std::vector<GraphMessage*> of_index(int mediaIndex) const {
        std::vector<GraphMessage*> out;
        for (GraphMessage* m : media) {
            if (m->frame->mediaIndex == mediaIndex) out.push_back(m);
        }
        return out;
    }
    void release() {
        for (GraphMessage* m : media) m->Decref();
        media.clear();
    }

    FFDemux* demux = nullptr;  // owned by the graph
    SettingsRecorder* recorder = nullptr;
    std::vector<GraphMessage*> media;
    int halts = 0;
    int flushes = 0;

private:
    quarlo::GenericGraph graph_;
};

// Three seconds of 160x120 H.264 at 30 fps (a key frame every 15) with
// three AAC sines (48000, 44100 and 48000 Hz) and three one-second chapters.
inline std::string three_audio_mkv() {
    static std::string const chapters = media_text("chapters.txt",
                                                   ";FFMETADATA1\n"
                                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=a\n"
                                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=b\n"
                                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=3000\ntitle=c\n");
    return media("three.mkv",
                 "-f lavfi -i testsrc2=size=160x120:rate=30:duration=3 "
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                 "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=3 "
                 "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=3 -i " +
                     chapters +
                     " -map 0 -map 1 -map 2 -map 3 -map_chapters 4 -c:v libx264 -preset ultrafast -g 15 -c:a aac");
}

}  // namespace ffdemux_test
