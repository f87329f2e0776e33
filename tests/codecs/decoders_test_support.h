// Compressed test media made once per process with the ffmpeg tool, and the
// cutting of raw streams into the frames a decoder is fed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codecs_test_support.h"
#include "media/ffmpeg_cli_support.h"

namespace decoders_test {

using vusk_test::Bytes;

// A path in the scratch folder kept for the whole process, and a file made
// there by ffmpeg with args (output path appended) unless it exists.
inline std::string made_path(std::string const& name) {
    static vusk_test::ScratchDir dir;
    return dir.path(name);
}

inline std::string made_file(std::string const& name, std::string const& args) {
    std::string const path = made_path(name);
    if (vusk_test::read_file(path).empty()) {
        bool const ok = vusk_test::run_ffmpeg(args + " " + path);
        EXPECT_TRUE(ok) << "ffmpeg " << args;
    }
    return path;
}

// ADTS frames of an AAC file, each with its header.
inline std::vector<Bytes> adts_frames(Bytes const& s) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
        size_t const len = ((s[pos + 3] & 0x03u) << 11) | (s[pos + 4] << 3) | (s[pos + 5] >> 5);
        if (len < 7 || pos + len > s.size()) break;
        out.emplace_back(s.begin() + static_cast<ptrdiff_t>(pos), s.begin() + static_cast<ptrdiff_t>(pos + len));
        pos += len;
    }
    return out;
}

// The access units of an Annex B stream written with access unit delimiters.
inline std::vector<Bytes> access_units(Bytes const& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) {
            starts.push_back(i);
        }
    }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t const end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        out.emplace_back(s.begin() + static_cast<ptrdiff_t>(starts[k]), s.begin() + static_cast<ptrdiff_t>(end));
    }
    return out;
}

// The tests' 48 kHz AAC files in ADTS, made by one run of the tool on first
// use: "stereo.aac" a 440 Hz sine on the left, 1 kHz on the right, 1 s;
// "mono.aac" and "surround.aac" 0.2 s of a 440 Hz sine, one and six channels.
inline std::string aac_file(char const* name) {
    static bool const made = vusk_test::run_ffmpeg(
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -f lavfi -i "
        "sine=frequency=1000:sample_rate=48000:duration=1 -f lavfi -i sine=sample_rate=48000:duration=0.2 "
        "-filter_complex '[0][1]amerge=inputs=2[stereo]' -map '[stereo]' -c:a aac -b:a 128k -f adts " +
        made_path("stereo.aac") + " -map 2 -c:a aac -ac 1 -f adts " + made_path("mono.aac") +
        " -map 2 -ac 6 -c:a aac -f adts " + made_path("surround.aac"));
    EXPECT_TRUE(made) << "ffmpeg making the AAC files";
    return made_path(name);
}

inline std::string stereo_aac() { return aac_file("stereo.aac"); }

// ffmpeg's decoding of stereo_aac() as interleaved 16-bit integer (s16le)
// and float (f32le) samples: one run of the tool writes both.
inline std::string stereo_aac_pcm_path(char const* format) {
    static bool const made = vusk_test::run_ffmpeg("-i " + stereo_aac() + " -map 0 -c:a pcm_s16le -f s16le " +
                                                   made_path("stereo.s16le") + " -map 0 -c:a pcm_f32le -f f32le " +
                                                   made_path("stereo.f32le"));
    EXPECT_TRUE(made) << "ffmpeg decoding stereo.aac";
    return made_path(std::string("stereo.") + format);
}
inline Bytes const& stereo_aac_pcm_s16() {
    static Bytes const pcm = vusk_test::read_file(stereo_aac_pcm_path("s16le"));
    return pcm;
}
inline Bytes const& stereo_aac_pcm_f32() {
    static Bytes const pcm = vusk_test::read_file(stereo_aac_pcm_path("f32le"));
    return pcm;
}

// H.264 without B-frames, one access unit delimiter per picture, 160x96, 12
// pictures of the moving test pattern.
inline std::string small_h264() {
    return made_file("small.h264",
                     "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 12 -pix_fmt yuv420p -c:v libx264 -bf 0 "
                     "-g 6 -x264-params aud=1 -f h264");
}

// 20 pictures of the same size coded as interlaced frames, top field first.
inline std::string interlaced_h264() {
    return made_file("interlaced.h264",
                     "-f lavfi -i testsrc2=size=160x96:rate=30 -frames:v 20 -pix_fmt yuv420p -c:v libx264 -bf 0 "
                     "-g 10 -flags +ilme+ildct -x264-params aud=1:tff=1 -f h264");
}

// One compressed picture of a stream in decode order, times in 1/48000 s.
struct Unit {
    Bytes bytes;
    int64_t pts;
    int64_t dts;
};

// H.264 with two B-frames between references (fixed pattern), 160x96, 12
// pictures at 30 fps, with the times that ffmpeg reads from its transport
// stream. The streams differ only in the encoder's extra options.
struct ReorderedStream {
    char const* name;
    char const* extra;
};
inline constexpr ReorderedStream kReorderedStreams[] = {
    {"bframes", ""}, {"limited", "-color_range tv"}, {"full", "-color_range pc"}};

// The units of the stream of that name. Two runs of the tool make every
// stream on first use: one encodes them all into transport streams, one
// copies their elementary streams out and lists their packets' times.
inline std::vector<Unit> const& reordered_units(std::string const& name) {
    static std::map<std::string, std::vector<Unit>> const made = [] {
        std::string encode = "-f lavfi -i testsrc2=size=160x96:rate=30";
        std::string inputs;
        std::string copies;
        int k = 0;
        for (auto const& s : kReorderedStreams) {
            std::string const base = made_path(s.name);
            encode += " -map 0 -frames:v 12 -pix_fmt yuv420p -c:v libx264 -threads 1 "
                      "-x264-params bframes=2:b-adapt=0:scenecut=0:aud=1 " +
                      std::string(s.extra) + " -f mpegts " + base + ".ts";
            inputs += " -i " + base + ".ts";
            copies += " -map " + std::to_string(k) + " -c copy -f h264 " + base + ".h264 -map " + std::to_string(k) +
                      " -c copy -f framecrc " + base + ".crc";
            ++k;
        }
        EXPECT_TRUE(vusk_test::run_ffmpeg(encode)) << "ffmpeg encoding the reordered streams";
        EXPECT_TRUE(vusk_test::run_ffmpeg(inputs.substr(1) + copies)) << "ffmpeg copying the reordered streams";
        std::map<std::string, std::vector<Unit>> all;
        for (auto const& s : kReorderedStreams) {
            std::string const base = made_path(s.name);
            auto const aus = access_units(vusk_test::read_file(base + ".h264"));
            Bytes const crc_bytes = vusk_test::read_file(base + ".crc");
            std::string const crc(crc_bytes.begin(), crc_bytes.end());
            // framecrc lines: "0, dts, pts, duration, size, crc" at 1/90000 s.
            std::vector<Unit>& out = all[s.name];
            size_t pos = 0;
            size_t n = 0;
            while (pos < crc.size() && n < aus.size()) {
                size_t const end = crc.find('\n', pos);
                std::string const line = crc.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                pos = end == std::string::npos ? crc.size() : end + 1;
                long long idx = 0;
                long long dts = 0;
                long long pts = 0;
                if (line.empty() || line[0] == '#' || sscanf(line.c_str(), "%lld, %lld, %lld", &idx, &dts, &pts) != 3) {
                    continue;
                }
                out.push_back({aus[n++], pts * 48000 / 90000, dts * 48000 / 90000});
            }
            EXPECT_EQ(out.size(), 12u) << s.name;
        }
        return all;
    }();
    auto const it = made.find(name);
    if (it != made.end()) return it->second;
    ADD_FAILURE() << "no reordered stream " << name;
    static std::vector<Unit> const none;
    return none;
}

}  // namespace decoders_test
