// HLS presentations with faults, made once per process by one ffmpeg start
// on the HLS peer's site (HlsSite): 10 s in segments of 4, 4 and 2 s of tiny
// pictures (10 per second, a key frame each second) whose brightness names
// the source second, and a tone whose pitch names it (400 + 100 × second
// Hz), each presentation with one segment replaced or its playlist changed.
// FFmpeg reading a playlist as ffprobe does is the judge of what it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "m3u8demux_test_support.h"
#include "support/ffmpeg_view.h"
#include "support/run_program.h"

namespace hlsfaults {

// What a presentation holds, and what a job over it must do.
enum class Holds {
    Whole,    // all of it: the job ends 0, everything at its time
    Lacks,    // less than its playlist says: 7, naming the segment and the span
    Refused,  // a playlist the source refuses: 7, naming the line
};

struct Fault {
    std::string name;
    std::string playlist;  // path on the site
    Holds holds = Holds::Whole;
    std::string segment;   // Lacks: the segment named in the text (a path on the site)
    std::string text;      // Refused: a part of the text
    // Whole: the source second shown at each second of the output (empty:
    // the output's second is the source's).
    std::vector<int> seconds;
    // Its audio overlaps itself at the edges of the replaced segment (by
    // less than a frame, as ffprobe reads it).
    bool overlaps = false;
};

// The seconds of ticks of a 90 kHz PES time.
constexpr int64_t k90 = 90000;

// The packets of a transport stream that keep() accepts: each video PES by
// the presentation time of the key frame that begins its group of pictures
// (so that groups are kept whole), each audio PES by its own; tables and
// every other packet stay.
inline std::string ts_filter(std::string const& ts, std::function<bool(bool video, int64_t pts)> const& keep) {
    std::string out;
    std::map<int, bool> kept;  // PID -> the current PES is kept
    bool groupKept = true;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        auto const* p = reinterpret_cast<unsigned char const*>(ts.data() + off);
        int const pid = ((p[1] & 0x1F) << 8) | p[2];
        size_t i = 4;
        bool rai = false;
        if ((p[3] & 0x20) != 0) {
            rai = p[4] > 0 && (p[5] & 0x40) != 0;
            i += 1 + p[4];
        }
        bool const start = (p[1] & 0x40) != 0;
        if (start && i + 14 <= 188 && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 7] & 0x80) != 0) {
            int const sid = p[i + 3];
            unsigned char const* t = p + i + 9;
            int64_t const pts = (static_cast<int64_t>((t[0] >> 1) & 7) << 30) | (static_cast<int64_t>(t[1]) << 22) |
                                (static_cast<int64_t>(t[2] >> 1) << 15) | (static_cast<int64_t>(t[3]) << 7) | (t[4] >> 1);
            bool const video = sid >= 0xE0 && sid <= 0xEF;
            if (video) {
                if (rai) groupKept = keep(true, pts);
                kept[pid] = groupKept;
            } else {
                kept[pid] = keep(false, pts);
            }
        }
        auto const found = kept.find(pid);
        if (found == kept.end() || found->second) out.append(ts, off, 188);
    }
    return out;
}

// The first presentation time (90 kHz) of a stream of a transport stream
// that ffmpeg wrote: its video's, or its audio's.
inline int64_t ts_first(std::string const& ts, bool video) {
    int64_t first = INT64_MAX;
    ts_filter(ts, [&](bool v, int64_t pts) {
        if (v == video) first = std::min(first, pts);
        return true;
    });
    return first;
}

class Faults {
public:
    static Faults& get() {
        static Faults f;
        return f;
    }
    bool ready() const { return ok_; }
    std::vector<Fault> const& all() const { return faults_; }
    Fault const& named(std::string const& name) const {
        for (Fault const& f : faults_) {
            if (f.name == name) return f;
        }
        return faults_.front();
    }
    // The source time (90 kHz) the timeline starts at: the first segment's
    // earliest packet.
    int64_t origin() const { return origin_; }

private:
    Faults() {
        hlstest::HlsSite& site = hlstest::HlsSite::bare();
        if (!site.ready()) return;
        std::string const dir = site.file("faults");
        std::filesystem::create_directories(dir + "/base");
        std::filesystem::create_directories(dir + "/b441");
        std::filesystem::create_directories(dir + "/multi");
        // One start: the presentation, the same with its audio at 44.1 kHz,
        // and the same with a second video (320x180) and a second audio (a
        // 300 Hz tone) listed after its own.
        // One audio frame per PES, so that a segment can be cut at any frame,
        // and no picture reordered, so that the segmenter cuts both tracks
        // at the key frame (its audio does not lead its pictures).
        // (x264's fastest preset: the pictures only need to decode.)
        std::string const hls = " -c:v libx264 -preset ultrafast -threads 1 -g 10 -bf 0 -c:a aac -b:a 48k -f hls -hls_time 4"
                                " -hls_playlist_type vod -hls_ts_options pes_payload_size=0 ";
        auto const run = quarlo_test::run_program(
            {"sh", "-c",
             "cd '" + dir + "' && ffmpeg -v error -y -filter_complex \"nullsrc=s=64x36:r=10:d=10,"
             "geq=lum='16+18*floor(T)':cb=128:cr=128,format=yuv420p,split=4[v0][v1][v2][v3t];[v3t]scale=320:180[v3];"
             "aevalsrc='0.4*sin(2*PI*(400+100*floor(t))*t)':s=48000:d=10,asplit=3[a0][a1][a2];"
             "sine=f=300:sample_rate=48000:d=10[a3]\" -map '[v0]' -map '[a0]'" + hls + "base/index.m3u8 -map '[v1]' "
             "-map '[a1]' -ar 44100" + hls + "b441/index.m3u8 -map '[v2]' -map '[v3]' -map '[a2]' -map '[a3]'" + hls +
                 "multi/index.m3u8"});
        if (run.status != 0) return;
        std::string const playlist = hlstest::slurp(dir + "/base/index.m3u8");
        std::string const s0 = hlstest::slurp(dir + "/base/index0.ts");
        std::string const s1 = hlstest::slurp(dir + "/base/index1.ts");
        origin_ = std::min(ts_first(s0, true), ts_first(s0, false));
        auto at = [this](double seconds) { return origin_ + static_cast<int64_t>(seconds * k90); };
        // A playlist whose segments are the base's, with segment 1 (and its
        // EXTINF) as given, and lines around them.
        auto write = [&](std::string const& name, std::string const& segment1, std::string const& extinf = "4.000000",
                         std::string const& tail = "") {
            std::string text = playlist;
            text.replace(text.find("index0.ts"), 9, "base/index0.ts");
            text.replace(text.find("index1.ts"), 9, segment1);
            text.replace(text.find("index2.ts"), 9, "base/index2.ts");
            size_t const second = text.find("#EXTINF:", text.find("#EXTINF:") + 1);
            text.replace(second + 8, text.find(',', second) - second - 8, extinf);
            if (!tail.empty()) text.replace(text.find("#EXT-X-ENDLIST"), 14, tail + "#EXT-X-ENDLIST");
            hlstest::spill(dir + "/" + name + ".m3u8", text);
            return "faults/" + name + ".m3u8";
        };
        auto segment = [&](std::string const& name, std::string const& bytes) {
            hlstest::spill(dir + "/" + name, bytes);
            return name;
        };
        std::string const seg1 = "faults/base/index1.ts";
        faults_.push_back({"whole", write("whole", "base/index1.ts"), Holds::Whole, "", "", {}});
        // Audio missing for 2 s inside segment 1, its pictures whole.
        faults_.push_back({"audio_gap",
                           write("audio_gap", segment("audio_gap1.ts", ts_filter(s1, [&](bool video, int64_t pts) {
                                                           return video || pts < at(5) || pts >= at(7);
                                                       }))),
                           Holds::Lacks, "faults/audio_gap1.ts", "", {}});
        // Segment 1 at 44.1 kHz in a 48 kHz presentation.
        faults_.push_back({"rate44", write("rate44", "b441/index1.ts"), Holds::Whole, "", "", {}, true});
        // Segment 1 holds its first two seconds, then the presentation's
        // first two seconds with their earlier times: a clock that steps
        // back inside a segment. They play one after the other.
        std::string const back =
            ts_filter(s1, [&](bool, int64_t pts) { return pts < at(6); }) +
            ts_filter(s0, [&](bool, int64_t pts) { return pts < at(2); });
        faults_.push_back({"step_back", write("step_back", segment("step_back1.ts", back)), Holds::Whole, "", "",
                           {0, 1, 2, 3, 4, 5, 0, 1, 8, 9}});
        // Segment 1 shorter than its EXTINF: its first key frame's second only,
        // or the first half of its bytes.
        faults_.push_back({"short_gop",
                           write("short_gop", segment("short_gop1.ts", ts_filter(s1, [&](bool, int64_t pts) {
                                                          return pts < at(5);
                                                      }))),
                           Holds::Lacks, "faults/short_gop1.ts", "", {}});
        faults_.push_back({"half_bytes",
                           write("half_bytes", segment("half_bytes1.ts", s1.substr(0, s1.size() / 2 / 188 * 188))),
                           Holds::Lacks, "faults/half_bytes1.ts", "", {}});
        // EXTINF values that are no length.
        for (char const* bad : {"0", "-1", "nan", "-inf"}) {
            std::string const name = std::string("extinf_") + (bad[0] == '-' ? "minus_" : "") + (bad + (bad[0] == '-'));
            faults_.push_back({name, write(name, "base/index1.ts", bad), Holds::Refused, "",
                               std::string("#EXTINF:") + bad + ",", {}});
        }
        // Segment 1 with a second video and a second audio listed after the
        // presentation's own.
        faults_.push_back({"extra_pids", write("extra_pids", "multi/index1.ts"), Holds::Whole, "", "", {}});
        // An ad splice: the timestamps start again at a segment boundary,
        // with and without the tag.
        std::string const splice = "#EXTINF:4.000000,\nbase/index0.ts\n#EXTINF:4.000000,\nbase/index1.ts\n"
                                   "#EXTINF:2.000000,\nbase/index2.ts\n";
        std::vector<int> const spliced = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::string const head = playlist.substr(0, playlist.find("#EXTINF:"));
        hlstest::spill(dir + "/splice_tag.m3u8",
                       head + splice.substr(0, splice.find("#EXTINF", 40)) + "#EXT-X-DISCONTINUITY\n" + splice +
                           "#EXT-X-ENDLIST\n");
        hlstest::spill(dir + "/splice.m3u8", head + splice.substr(0, splice.find("#EXTINF", 40)) + splice +
                                                 "#EXT-X-ENDLIST\n");
        faults_.push_back({"splice_tag", "faults/splice_tag.m3u8", Holds::Whole, "", "", spliced});
        faults_.push_back({"splice", "faults/splice.m3u8", Holds::Whole, "", "", spliced});
        // Segment 1 gone (404).
        faults_.push_back({"gone", write("gone", "gone1.ts"), Holds::Lacks, "faults/gone1.ts", "", {}});
        ok_ = true;
    }

    bool ok_ = false;
    int64_t origin_ = 0;
    std::vector<Fault> faults_;
};

// What ffprobe finds in a file or playlist: per stream its packets'
// presentation times (s), in the order read.
struct Probed {
    std::vector<double> video;
    std::vector<double> audio;
    int width = 0;
    int height = 0;
    int rate = 0;
};

inline Probed probe(std::string const& path) {
    // Read in this process as ffprobe reads it (support/ffmpeg_view.h): a
    // start of ffprobe costs far more CPU than reading these tiny files.
    Json::Value const root = ffview::read(path, false, false, {{"allowed_extensions", "ALL"}});
    Probed r;
    std::map<int, bool> videoStream;
    for (auto const& s : root["streams"]) {
        std::string const type = s["codec_type"].asString();
        if (type != "video" && type != "audio") continue;
        videoStream[s["index"].asInt()] = type == "video";
        if (type == "video" && r.width == 0) {
            r.width = s["width"].asInt();
            r.height = s["height"].asInt();
        }
        if (type == "audio" && r.rate == 0) r.rate = std::atoi(s["sample_rate"].asCString());
    }
    for (auto const& p : root["packets_and_frames"]) {
        auto const kind = videoStream.find(p["stream_index"].asInt());
        if (kind == videoStream.end() || !p.isMember("pts_time")) continue;
        (kind->second ? r.video : r.audio).push_back(std::atof(p["pts_time"].asCString()));
    }
    return r;
}

// The brightness (luma, 0-255) of each picture and the pitch (Hz, from the
// zero crossings of 0.1 s of sound) around given seconds of a media file, as
// ffmpeg decodes it: the source second each names (-1 where none).
struct Named {
    std::map<int, int> picture;  // output second -> source second its pictures name
    std::map<int, int> tone;     // output second -> source second its sound names
};

// The spans (s, from the origin) where a stream of probed lacks media: a step
// between its packets' times of more than twice the frame.
inline std::vector<std::pair<double, double>> holes(std::vector<double> times, double frame, double origin) {
    std::sort(times.begin(), times.end());
    std::vector<std::pair<double, double>> out;
    for (size_t k = 1; k < times.size(); ++k) {
        if (times[k] - times[k - 1] > 1.9 * frame) out.emplace_back(times[k - 1] + frame - origin, times[k] - origin);
    }
    return out;
}

// A file whose seconds are named: its pictures and sound, or its sound only.
struct NamedSource {
    std::string path;
    int seconds = 0;
    bool pictures = true;
};

// The seconds of many files, decoded in one ffprobe start (a start costs
// more than decoding these tiny files): each file by a movie source of one
// filter graph, as it decodes alone. A file that does not decode to its end
// ends the graph, and with it every file's seconds after that time.
inline std::vector<Named> named_seconds(std::vector<NamedSource> const& sources) {
    std::vector<Named> r(sources.size());
    // A picture and 0.1 s of sound from the middle of each second. The
    // sound's statistics are its zero crossings alone: the filter's dozens
    // of others, on every block, more than doubled the CPU of the start.
    std::string const sound =
        "asetnsamples=n=4800,astats=metadata=1:reset=1:measure_perchannel=Zero_crossings_rate:measure_overall=none";
    std::string graph;
    std::vector<std::pair<size_t, bool>> streams;  // output stream -> its file, and whether it is pictures
    auto out = [&](size_t k, bool pictures) {
        streams.emplace_back(k, pictures);
        return "[out" + std::to_string(streams.size() - 1) + "]";
    };
    for (size_t k = 0; k < sources.size(); ++k) {
        NamedSource const& source = sources[k];
        std::string const n = std::to_string(k);
        if (!graph.empty()) graph += ";";
        if (source.pictures) {
            graph += "movie='" + source.path + "':s=dv+da[v" + n + "][a" + n + "];[v" + n + "]scale=2:2,signalstats" +
                     out(k, true) + ";[a" + n + "]" + sound;
            graph += out(k, false);
        } else {
            graph += "amovie='" + source.path + "'," + sound + out(k, false);
        }
    }
    auto const p = quarlo_test::run_program({"ffprobe", "-v", "error", "-f", "lavfi", graph, "-show_entries",
                                             "frame=media_type,stream_index,pts_time:frame_tags=lavfi.signalstats.YAVG,"
                                             "lavfi.astats.1.Zero_crossings_rate",
                                             "-of", "csv=p=0"});
    std::vector<std::map<int, std::vector<double>>> luma(sources.size());
    std::vector<std::map<int, std::vector<double>>> pitch(sources.size());
    std::istringstream in(p.output);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        if (f.size() < 4) continue;
        int const stream = std::atoi(f[1].c_str());
        if (stream < 0 || static_cast<size_t>(stream) >= streams.size()) continue;
        auto const [k, pictures] = streams[static_cast<size_t>(stream)];
        double const t = std::atof(f[2].c_str());
        int const second = static_cast<int>(t);
        double const within = t - second;
        if (second >= sources[k].seconds) continue;
        if (pictures && f[0] == "video" && within > 0.15 && within < 0.85) {
            luma[k][second].push_back(std::atof(f[3].c_str()));
        }
        // 0.1 s of sound clear of the second's edges: its crossings per
        // sample times half the rate is its pitch.
        if (!pictures && f[0] == "audio" && within > 0.25 && within < 0.65) {
            pitch[k][second].push_back(std::atof(f[3].c_str()) * 24000);
        }
    }
    for (size_t k = 0; k < sources.size(); ++k) {
        for (auto const& [s, v] : luma[k]) {
            double const mean = v.empty() ? 0 : v[v.size() / 2];
            r[k].picture[s] = static_cast<int>((mean - 16 + 9) / 18);
        }
        for (auto const& [s, v] : pitch[k]) {
            double const hz = v.empty() ? 0 : v[v.size() / 2];
            r[k].tone[s] = static_cast<int>((hz - 400 + 50) / 100);
        }
    }
    return r;
}

}  // namespace hlsfaults
