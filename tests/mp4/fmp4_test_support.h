// Helpers of the fragmented-MP4 writer tests: HEVC streams made by the ffmpeg
// tool's libx265 encoder and cut into parameter sets and access units, a
// box finder, and an owner component answering the writers' set-up queries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "mp4_test_util.h"
#include "streams/ts_test_support.h"

namespace fmp4test {

// One encoded stream: the first VPS, SPS and PPS and the other NAL units of
// each picture (SEI and slice segments), in decoding order.
struct Stream {
    std::vector<uint8_t> vps, sps, pps;
    std::vector<std::vector<std::vector<uint8_t>>> aus;
    std::vector<int> keyFrames;  // indexes of IRAP pictures
    std::string file;            // the Annex B stream as written by ffmpeg
    bool ok = false;
};

inline int nal_type(std::vector<uint8_t> const& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

// What one stream is made of: frames pictures of testsrc2 at size and 25 fps,
// key frame every 25, no B-frames; extra goes into the ffmpeg command line
// before the output (filters, pixel format), x265 is appended to the x265
// parameters keyint and bframes.
struct Encoding {
    std::string name;
    int frames;
    std::string size = "320x240";
    std::string extra = "-pix_fmt yuv420p";
    std::string x265 = "";
};

// The parameter sets and access units of the Annex B stream in file.
inline Stream read_stream(std::string const& file, int frames) {
    Stream s;
    s.file = file;
    std::vector<std::vector<uint8_t>> pending;
    for (auto& nal : tstest::nal_units(tstest::read_file(s.file))) {
        int type = nal_type(nal);
        if (type == 32 && s.vps.empty()) s.vps = nal;
        if (type == 33 && s.sps.empty()) s.sps = nal;
        if (type == 34 && s.pps.empty()) s.pps = nal;
        if (type >= 32 && type <= 34) continue;
        bool vcl = type <= 31;
        pending.push_back(nal);
        if (vcl) {
            if (type >= 16 && type <= 23) s.keyFrames.push_back(int(s.aus.size()));
            s.aus.push_back(pending);
            pending.clear();
        }
    }
    s.ok = int(s.aus.size()) == frames && !s.vps.empty() && !s.sps.empty() && !s.pps.empty();
    return s;
}

// The streams of these encodings, made by one ffmpeg call (each start of the tool
// costs more than encoding a few pictures): one input per picture size, one
// output per encoding.
inline std::vector<Stream> encode_all(std::vector<Encoding> const& encodings) {
    std::vector<std::string> sizes;
    std::string inputs, outputs;
    for (auto const& e : encodings) {
        size_t input = std::find(sizes.begin(), sizes.end(), e.size) - sizes.begin();
        if (input == sizes.size()) {
            sizes.push_back(e.size);
            inputs += " -f lavfi -i testsrc2=size=" + e.size + ":rate=25";
        }
        outputs += " -map " + std::to_string(input) + ":v -frames:v " + std::to_string(e.frames) + " -c:v libx265 " +
                   e.extra + " -x265-params log-level=error:keyint=25:min-keyint=25:bframes=0" + e.x265 +
                   " -f hevc '" + tstest::temp_path(e.name + ".hevc") + "'";
    }
    tstest::run("ffmpeg -v error -y" + inputs + outputs);
    std::vector<Stream> out;
    for (auto const& e : encodings) out.push_back(read_stream(tstest::temp_path(e.name + ".hevc"), e.frames));
    return out;
}

inline Stream encode(std::string const& name, int frames, std::string const& size = "320x240",
                     std::string const& extra = "-pix_fmt yuv420p", std::string const& x265 = "") {
    return encode_all({{name, frames, size, extra, x265}})[0];
}

// The 2 s, 320x240 stream most tests use, made once per process.
inline Stream const& stream() {
    static Stream s = encode("hevctest_main", 50);
    return s;
}

// ffmpeg's framemd5 of file (with "-decryption_key key" when key is set),
// as the md5 column, a line per frame.
inline std::string framemd5(std::string const& path, std::string const& key = "") {
    return mp4_test::md5_column(mp4_test::output_of(
        "ffmpeg -v error " + (key.empty() ? std::string() : "-decryption_key " + key + " ") + "-i '" + path + "' -f framemd5 -"));
}

// framemd5 of the main stream's own file, decoded once per process: the
// reference the written segments decode to.
inline std::string const& stream_md5s() {
    static std::string const md5s = framemd5(stream().file);
    return md5s;
}

// Line n (from 0) of text, with its line feed; empty past the end.
inline std::string line_of(std::string const& text, size_t n) {
    size_t from = 0;
    for (; n > 0 && from != std::string::npos; --n) {
        from = text.find('\n', from);
        if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos || from >= text.size()) return "";
    size_t end = text.find('\n', from);
    return end == std::string::npos ? text.substr(from) : text.substr(from, end - from + 1);
}

using mp4_test::be32;

// Offset of the first box of type inside [from, to), walking nested
// containers and sample entries; -1 when absent.
inline long find(std::vector<uint8_t> const& b, char const* type, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, b.size());
    for (size_t at = from; at + 8 <= to;) {
        uint32_t size = be32(b, at);
        if (size < 8 || at + size > to) return -1;
        if (!memcmp(&b[at + 4], type, 4)) return long(at);
        static char const* containers[] = {"moov", "trak", "mdia", "minf", "stbl", "moof", "traf",
                                           "mvex", "dinf", "sinf", "schi"};
        size_t inner = 0;
        for (auto const* c : containers)
            if (!memcmp(&b[at + 4], c, 4)) inner = 8;
        if (!memcmp(&b[at + 4], "stsd", 4)) inner = 16;
        if (!memcmp(&b[at + 4], "encv", 4) || !memcmp(&b[at + 4], "hvc1", 4)) inner = 86;
        if (inner) {
            long found = find(b, type, at + inner, at + size);
            if (found >= 0) return found;
        }
        at += size;
    }
    return -1;
}

inline std::string text(std::vector<uint8_t> const& b, long at, size_t n) {
    return at < 0 ? std::string() : std::string(b.begin() + at, b.begin() + at + n);
}

// Answers "sampleRate" (48000), "width" and "height"; releases what it is given.
class Owner : public QuarloComponent {
public:
    Owner() : QuarloComponent("fmp4_owner") {}
    bool QueryInt(char const* key, long long& out) override {
        if (!strcmp(key, "sampleRate")) return out = 48000, true;
        if (!strcmp(key, "width")) return out = 320, true;
        if (!strcmp(key, "height")) return out = 240, true;
        return false;
    }
    void Put(GraphMessage* m) override { m->Decref(); }
};

}  // namespace fmp4test
