// Test support of the HLS source: a local HTTP peer (hls_peer.py) serving a
// folder of playlists, segments and keys made once per process by ffmpeg and
// openssl, and the log of the files it served.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/threadbase.h"
#include "core/utils.h"
#include "graph/graphmessage.h"
#include "support/peer_process.h"
#include "support/scratch_dir.h"

namespace hlstest {

// The text of the Error fn raises, or "" when it raises none.
inline std::string error_of(std::function<void()> const& fn) {
    try {
        fn();
    } catch (Error* e) {
        std::string const text = e->what();
        delete e;
        return text;
    }
    return "";
}

inline std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spill(std::string const& path, std::string const& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The messages a source passed on, released at the end.
struct Received {
    Received() = default;
    Received(Received const&) = delete;
    Received& operator=(Received const&) = delete;
    ~Received() {
        for (GraphMessage* m : out) m->Decref();
    }
    // Takes everything waiting in q.
    void collect(Queue* q) {
        while (auto* m = static_cast<GraphMessage*>(q->Get(-1))) out.push_back(m);
    }
    // The video or the audio frames, in order.
    std::vector<GraphMessage*> of(bool video) const {
        std::vector<GraphMessage*> r;
        for (GraphMessage* m : out) {
            if (video ? m->IsVideo() : m->IsAudio()) r.push_back(m);
        }
        return r;
    }
    std::vector<GraphMessage*> out;
};

// The clear segments' AES key, as hex and as the 16 bytes served.
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";

inline std::string key_bytes() {
    std::string k;
    for (int i = 0; i < 32; i += 2) k.push_back(static_cast<char>(std::stoi(std::string(kKeyHex + i, 2), nullptr, 16)));
    return k;
}

// The served folder and its peer, made on first use and kept for the process.
class HlsSite {
public:
    // The site with its presentations (below), made on first use.
    static HlsSite& get() {
        HlsSite& site = bare();
        std::call_once(site.made_, [&site] { site.ok_ = site.make_media(); });
        return site;
    }
    // The site and its peer alone, for media a test makes and serves itself
    // (the presentations cost an ffmpeg start that such a test does not
    // need).
    static HlsSite& bare() {
        static HlsSite site;
        return site;
    }
    bool ready() const { return ok_ && peer_.port() > 0; }
    std::string url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/" + path;
    }
    std::string file(std::string const& path) const { return dir_.path("www/" + path); }
    // Paths served since the last reset, one a line.
    std::vector<std::string> served() const {
        std::string out;
        quarlo::run_command({"curl", "-s", url("_log")}, &out);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    size_t count(std::string const& path) const {
        size_t n = 0;
        for (auto const& p : served()) n += p == path;
        return n;
    }
    void reset() const {
        std::string out;
        quarlo::run_command({"curl", "-s", url("_reset")}, &out);
    }

private:
    HlsSite() : dir_("vusk_hls") {
        std::string const www = dir_.path("www");
        std::filesystem::create_directories(www);
        peer_.start("/usr/bin/python3",
                    {"python3", std::string(VUSK_TEST_DATA_DIR) + "/../pipelines/hls_peer.py", "--root", www});
    }

    bool make_media() {
        std::string const www = dir_.path("www");
        std::filesystem::create_directories(www + "/clear");
        std::filesystem::create_directories(www + "/enc");
        std::filesystem::create_directories(www + "/pdt");
        spill(www + "/enc/key.bin", key_bytes());
        spill(www + "/key15.bin", key_bytes().substr(0, 15));
        spill(dir_.path("keyinfo"), "key.bin\n" + www + "/enc/key.bin\n");
        // One start: two H.264 + AAC variants (the master playlist written
        // below gives them 2000000 and 4000000 bit/s), the clear H.264
        // presentation, the same encrypted by ffmpeg (implicit IV: the
        // sequence number), and the same with a program date and time
        // between each #EXTINF and its URI.
        std::string out;
        // x264's fastest preset (its default costs twice the CPU of the
        // whole start), with the default's B-frames: the pictures' times
        // and where a segment's sound ends against its last picture stay
        // as a usual encoder makes them.
        std::string const h264 = " -c:v libx264 -preset ultrafast -bf 3 -threads 1 -g 25 -b:v 300k -c:a aac -b:a 64k"
                                 " -f hls -hls_time 4"
                                 " -hls_playlist_type vod ";
        bool const made = quarlo::run_command(
            {"sh", "-c",
             "cd '" + www + "' && ffmpeg -v error -y -t 12 -f lavfi -i testsrc2=size=160x120:rate=25 -t 12 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a -map 0:v -map 1:a -c:v libx264 -preset ultrafast "
             "-bf 3 -threads 1 -g 25 "
             "-b:v:0 200k -b:v:1 400k -c:a aac -b:a 64k -f hls -hls_time 4 -hls_playlist_type vod -var_stream_map "
             "'v:0,a:0 v:1,a:1' 'v%v/index.m3u8' -map 0:v -map 1:a" + h264 + "clear/index.m3u8 -map 0:v -map 1:a" + h264 +
             "-hls_key_info_file '" + dir_.path("keyinfo") + "' enc/index.m3u8 -map 0:v -map 1:a" + h264 +
                 "-hls_flags program_date_time pdt/index.m3u8"},
            &out);
        spill(www + "/master.m3u8",
              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\nv0/index.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=4000000\nv1/index.m3u8\n");
        return made;
    }

    quarlo_test::ScratchDir dir_;
    peertest::PeerProcess peer_;
    std::once_flag made_;
    bool ok_ = true;  // the presentations were made, where they were asked for
};

// The clear presentation (three 4 s segments) with its middle segment
// replaced, made once by ffmpeg from that segment with its own times kept:
// "noaudio" (video alone), "novideo" (audio alone) and "pids" (both tracks,
// under other PIDs and another PMT PID). gap/<kind>.m3u8 on the site.
struct GapCase {
    std::string kind;
    std::string playlist;  // path on the site
    std::string segment;   // path of the replaced segment on the site
};

inline std::vector<GapCase> const& gap_cases() {
    static std::vector<GapCase> const cases = [] {
        HlsSite& site = HlsSite::get();
        std::vector<GapCase> r;
        struct Kind {
            char const* name;
            char const* options;
        } const kinds[] = {{"noaudio", "-map 0:v"},
                           {"novideo", "-map 0:a"},
                           {"pids", "-map 0 -mpegts_pmt_start_pid 0x1500 -mpegts_start_pid 0x150"}};
        std::string const playlist = slurp(site.file("clear/index.m3u8"));
        std::filesystem::create_directories(site.file("gap"));
        for (Kind const& k : kinds) {
            std::string const segment = std::string("gap/") + k.name + "1.ts";
            std::string out;
            quarlo::run_command({"sh", "-c",
                                 "ffmpeg -v error -y -copyts -i '" + site.file("clear/index1.ts") + "' " + k.options +
                                     " -c copy -muxdelay 0 -muxpreload 0 -f mpegts '" + site.file(segment) + "'"},
                                &out);
            std::string text = playlist;
            text.replace(text.find("index0.ts"), 9, "../clear/index0.ts");
            text.replace(text.find("index1.ts"), 9, std::string(k.name) + "1.ts");
            text.replace(text.find("index2.ts"), 9, "../clear/index2.ts");
            spill(site.file(std::string("gap/") + k.name + ".m3u8"), text);
            r.push_back({k.name, std::string("gap/") + k.name + ".m3u8", segment});
        }
        return r;
    }();
    return cases;
}

}  // namespace hlstest
