// Media files made once per process with the ffmpeg tool, ffprobe's view of
// them, and a graph that holds one media-file demuxer whose Init and Main are
// run on the test's own thread, with what it emitted and what it told the
// graph collected.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/utils.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "media/ffmpeg_cli_support.h"
#include "pipelines/ffdemux.h"
#include "support/test_support.h"

namespace ffdemux_test {

// A file made by ffmpeg with args (the output path is appended), kept in one
// scratch folder for the whole process.
inline std::string media(std::string const& name, std::string const& args) {
    static vusk_test::ScratchDir dir;
    std::string const path = dir.path(name);
    if (vusk_test::read_file(path).empty()) {
        bool const ok = vusk_test::run_ffmpeg(args + " " + path);
        EXPECT_TRUE(ok) << "ffmpeg " << args;
    }
    return path;
}

// ffprobe's lines "a,b,..." of one query, split at commas.
inline std::vector<std::vector<std::string>> probe(std::string const& path, std::string const& args) {
    std::string text;
    runCommand("ffprobe -v error " + args + " -of csv=p=0 '" + path + "'", &text);
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string const line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        std::vector<std::string> cells;
        size_t c = 0;
        while (true) {
            size_t const comma = line.find(',', c);
            cells.push_back(line.substr(c, comma == std::string::npos ? std::string::npos : comma - c));
            if (comma == std::string::npos) break;
            c = comma + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

// Packets per stream index, as ffprobe counts them.
inline std::map<int, int> probe_counts(std::string const& path) {
    std::map<int, int> counts;
    for (auto const& row : probe(path, "-count_packets -show_entries stream=index,nb_read_packets")) {
        if (row.size() >= 2) counts[std::stoi(row[0])] = row[1] == "N/A" ? 0 : std::stoi(row[1]);
    }
    return counts;
}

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
    static std::string const chapters = [] {
        static vusk_test::ScratchDir dir;
        std::string const path = dir.path("chapters.txt");
        std::string const text =
            ";FFMETADATA1\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=a\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=b\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=3000\ntitle=c\n";
        vusk_test::write_file(path, vusk_test::Bytes(text.begin(), text.end()));
        return path;
    }();
    return media("three.mkv",
                 "-f lavfi -i testsrc2=size=160x120:rate=30:duration=3 "
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                 "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=3 "
                 "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=3 -i " +
                     chapters +
                     " -map 0 -map 1 -map 2 -map 3 -map_chapters 4 -c:v libx264 -preset ultrafast -g 15 -c:a aac");
}

}  // namespace ffdemux_test
