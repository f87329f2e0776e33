// Helpers of the MPEG-TS tests: reading transport packets back, hex texts,
// temporary files and running the ffmpeg tools on them.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"

extern "C" const char* vusk_test_library_path();

namespace tstest {

// One 188-byte transport packet as a reader sees it.
struct Packet {
    int pid = 0;
    bool start = false;
    int adaptation = 0;  // adaptation_field_control
    int cc = 0;
    std::vector<uint8_t> payload;
};

inline std::vector<Packet> packets_of(uint8_t const* data, size_t size) {
    std::vector<Packet> out;
    EXPECT_EQ(size % 188, 0u);
    for (size_t at = 0; at + 188 <= size; at += 188) {
        uint8_t const* p = data + at;
        EXPECT_EQ(p[0], 0x47) << "packet at " << at;
        Packet k;
        k.pid = ((p[1] & 0x1F) << 8) | p[2];
        k.start = (p[1] & 0x40) != 0;
        k.adaptation = (p[3] >> 4) & 3;
        k.cc = p[3] & 0xF;
        size_t off = 4;
        if (k.adaptation & 2) off += 1 + p[4];
        if (k.adaptation & 1) k.payload.assign(p + off, p + 188);
        out.push_back(std::move(k));
    }
    return out;
}

inline std::vector<Packet> packets_of(std::shared_ptr<Buffer> const& b) { return packets_of(b->data, b->size); }

// The payload bytes of a PID's packets joined, from the first unit start.
inline std::vector<uint8_t> pid_bytes(std::vector<Packet> const& packets, int pid) {
    std::vector<uint8_t> out;
    for (auto const& k : packets)
        if (k.pid == pid) out.insert(out.end(), k.payload.begin(), k.payload.end());
    return out;
}

inline std::string hex(uint8_t const* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}
inline std::string hex(std::vector<uint8_t> const& v) { return hex(v.data(), v.size()); }
inline std::string hex(std::shared_ptr<Buffer> const& b) { return hex(b->data, b->size); }

inline std::vector<uint8_t> bytes_of(std::string const& hexText) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hexText.size();) {
        if (hexText[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Per process: the test binary runs as several shards at once, and each
// shard makes its own media under these names.
inline std::string temp_path(std::string const& name) {
    return ::testing::TempDir() + "vusk" + std::to_string(getpid()) + "_" + name;
}

inline void write_file(std::string const& path, uint8_t const* p, size_t n, bool append = false) {
    FILE* f = fopen(path.c_str(), append ? "ab" : "wb");
    ASSERT_NE(f, nullptr) << path;
    if (n) fwrite(p, 1, n, f);
    fclose(f);
}
inline void write_file(std::string const& path, std::shared_ptr<Buffer> const& b, bool append = false) {
    write_file(path, b->data, b->size, append);
}

inline std::vector<uint8_t> read_file(std::string const& path) {
    std::vector<uint8_t> out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    return out;
}

// Standard output and error of a shell command.
inline std::string run(std::string const& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Runs the shell command cmd in a folder of its own once per build: the
// folders live in the build (one per command, named by a hash of it) and are
// kept between runs, shared by every test process of this area. A folder is
// made under a lock and appears whole, once cmd has printed "done". Returns
// the folder, or "" when cmd failed (its output is then in failure).
inline std::string made_once(std::string const& name, std::string const& cmd, std::string* failure = nullptr) {
    static std::string const root = [] {
        std::string build = vusk_test_library_path();  // <build>/engine/<library>
        for (int i = 0; i < 2; ++i) build = build.substr(0, build.rfind('/'));
        std::error_code ec;
        std::filesystem::create_directories(build + "/tests/streams/media", ec);
        return build + "/tests/streams/media";
    }();
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : cmd) hash = (hash ^ c) * 1099511628211ull;
    char tag[20];
    snprintf(tag, sizeof tag, "-%016llx", static_cast<unsigned long long>(hash));
    std::string const dir = root + "/" + name + tag;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
    int const lock = open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    std::string made = dir;
    if (!std::filesystem::is_directory(dir, ec)) {  // else made meanwhile
        std::string const part = root + "/.part-" + std::to_string(getpid()) + "-" + name + tag;
        std::filesystem::remove_all(part, ec);
        std::filesystem::create_directories(part, ec);
        std::string const out = run("cd '" + part + "' && " + cmd);
        if (out.find("done") != std::string::npos) {
            std::filesystem::rename(part, dir, ec);
        } else {
            made.clear();
            if (failure != nullptr) *failure = out;
        }
        std::filesystem::remove_all(part, ec);
    }
    if (lock >= 0) close(lock);  // releases the lock
    return made;
}

// NAL units of an Annex B stream, without start codes.
inline std::vector<std::vector<uint8_t>> nal_units(std::vector<uint8_t> const& s) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end;
        out.emplace_back(s.begin() + starts[k], s.begin() + end);
    }
    return out;
}

// Test media made once per process by the ffmpeg tool: 2 s of 320x240
// H.264 at 25 fps without B-frames (key frame every second), its SPS and
// PPS, and 2 s of 48 kHz stereo AAC, tone and silence, as ADTS frames.
struct Media {
    std::vector<std::vector<std::vector<uint8_t>>> aus;  // slices of each access unit
    std::vector<uint8_t> sps, pps;
    std::vector<std::vector<uint8_t>> tone, silence;  // ADTS frames
    bool ok = false;
};

inline std::vector<std::vector<uint8_t>> adts_frames(std::vector<uint8_t> const& s) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + 7 <= s.size();) {
        size_t len = (size_t(s[at + 3] & 3) << 11) | (size_t(s[at + 4]) << 3) | (s[at + 5] >> 5);
        if (len < 7 || at + len > s.size()) break;
        out.emplace_back(s.begin() + at, s.begin() + at + len);
        at += len;
    }
    return out;
}

// A file of the test media's folder: "media.h264", "tone.aac", "silence.aac".
inline std::string media_path(std::string const& file) {
    // One ffmpeg start (most of a second of CPU under load) for all three,
    // once per build.
    static std::string const dir =
        made_once("tstest_media",
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
                  "-f lavfi -i anullsrc=r=48000:cl=stereo "
                  "-map 0:v -t 2 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p -f h264 media.h264 "
                  "-map 1:a -ac 2 -t 2 -c:a aac -f adts tone.aac "
                  "-map 2:a -t 2 -c:a aac -f adts silence.aac && echo done");
    return dir + "/" + file;
}

inline Media const& media() {
    static Media m = [] {
        Media r;
        std::string const v = media_path("media.h264"), a = media_path("tone.aac"), q = media_path("silence.aac");
        std::vector<std::vector<uint8_t>> pending;
        for (auto& nal : nal_units(read_file(v))) {
            int type = nal.empty() ? 0 : nal[0] & 0x1F;
            if (type == 7) r.sps = nal;
            if (type == 8) r.pps = nal;
            if (type == 1 || type == 5) r.aus.push_back({nal});
        }
        r.tone = adts_frames(read_file(a));
        r.silence = adts_frames(read_file(q));
        r.ok = r.aus.size() == 50 && !r.sps.empty() && !r.pps.empty() && r.tone.size() > 90 && r.silence.size() > 90;
        return r;
    }();
    return m;
}

// Annex B (4-byte start codes) or 4-byte length prefixes of NAL units.
inline std::vector<uint8_t> join_units(std::vector<std::vector<uint8_t>> const& units, bool lengths) {
    std::vector<uint8_t> out;
    for (auto const& u : units) {
        uint32_t n = static_cast<uint32_t>(u.size());
        uint8_t head[4] = {0, 0, 0, 1};
        if (lengths) head[0] = n >> 24, head[1] = n >> 16, head[2] = n >> 8, head[3] = n;
        out.insert(out.end(), head, head + 4);
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The PES packets of a PID (from each unit start), each split into its
// header fields and payload.
struct Pes {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
};

inline std::vector<Pes> pes_of(std::vector<Packet> const& packets, int pid) {
    std::vector<std::vector<uint8_t>> raw;
    for (auto const& k : packets) {
        if (k.pid != pid) continue;
        if (k.start || raw.empty()) raw.emplace_back();
        raw.back().insert(raw.back().end(), k.payload.begin(), k.payload.end());
    }
    std::vector<Pes> out;
    for (auto const& r : raw) {
        if (r.size() < 9) continue;
        size_t h = 9 + r[8];
        out.push_back({std::vector<uint8_t>(r.begin(), r.begin() + std::min(h, r.size())),
                       std::vector<uint8_t>(r.begin() + std::min(h, r.size()), r.end())});
    }
    return out;
}

// Asked once per tool and process (each question starts a shell).
inline bool have_tool(char const* name) {
    static std::map<std::string, bool> known;
    auto const found = known.find(name);
    if (found != known.end()) return found->second;
    bool const have = system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
    known.emplace(name, have);
    return have;
}

}  // namespace tstest
