// Helpers of the box tests: serialising a box into exactly its measured size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "mp4/atom.h"

namespace mp4_test {

// The bytes of a box, written into a buffer of exactly Size() bytes; the size
// field must agree with the measure.
inline std::vector<uint8_t> bytes_of(Atom const& atom) {
    uint64_t size = atom.Size();
    std::vector<uint8_t> out(size);
    Bits bits(out.data(), out.size());
    atom.Serialize(&bits);
    EXPECT_EQ(bits.pos, size * 8) << FourCCText(atom.BoxType());
    return out;
}

inline uint32_t be32(std::vector<uint8_t> const& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline std::string hex(std::vector<uint8_t> const& b, size_t from = 0, size_t n = SIZE_MAX) {
    static char const digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = from; i < b.size() && i - from < n; ++i) {
        if (!s.empty()) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Parses bytes into box and writes it again: the bytes must come back.
inline void expect_round_trip(std::vector<uint8_t> bytes, Atom& box) {
    Bits in(bytes.data(), bytes.size());
    box.Parse(&in);
    EXPECT_EQ(in.pos, bytes.size() * 8);
    EXPECT_EQ(hex(bytes_of(box)), hex(bytes)) << FourCCText(box.BoxType());
}

// Standard output of a shell command; its standard error goes to the test's
// own, as a pipeline's first command does.
inline std::string output_of(std::string const& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The sixth field of each line of ffmpeg's framemd5 output that is not a
// comment (the frame's md5, after its padding), a line each, for the first
// `frames` frames: what `grep -v '^#' | cut -d, -f6 | head -n frames` prints.
inline std::string md5_column(std::string const& framemd5, size_t frames = SIZE_MAX) {
    std::string out;
    size_t from = 0;
    for (size_t n = 0; from < framemd5.size() && n < frames;) {
        size_t end = framemd5.find('\n', from);
        if (end == std::string::npos) end = framemd5.size();
        std::string line = framemd5.substr(from, end - from);
        from = end + 1;
        if (line.rfind("#", 0) == 0) continue;
        if (line.find(',') != std::string::npos) {  // cut passes a line without its delimiter whole
            size_t at = 0;
            for (int comma = 0; comma < 5 && at != std::string::npos; ++comma) {
                at = line.find(',', at);
                if (at != std::string::npos) ++at;
            }
            line = at == std::string::npos ? std::string() : line.substr(at, line.find(',', at) - at);
        }
        out += line + "\n";
        ++n;
    }
    return out;
}

// The lines of a tool's output that begin with prefix (an ffprobe section
// name in `-of csv=p=1`), each without it.
inline std::string lines_after(std::string const& text, std::string const& prefix) {
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (text.compare(from, prefix.size(), prefix) == 0) out += text.substr(from + prefix.size(), end - from - prefix.size()) + "\n";
        from = end + 1;
    }
    return out;
}

// The lines of a tool's output, blank ones aside, that begin with none of
// prefixes (in ffprobe's `-of csv=p=1`: what it said beside its sections,
// such as errors).
inline std::string other_lines(std::string const& text, std::vector<std::string> const& prefixes) {
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        bool known = end == from;
        for (auto const& p : prefixes) known = known || text.compare(from, p.size(), p) == 0;
        if (!known) out += text.substr(from, end - from) + "\n";
        from = end + 1;
    }
    return out;
}

// What `ffmpeg -v level OPTIONS -i PATH -f muxer -` writes for each (OPTIONS,
// PATH) of inputs (options such as a decryption key), from one ffmpeg start:
// input k goes to output k, through a file. Standard error goes to the
// test's own, or into *errors when given.
inline std::vector<std::string> decode_each(std::vector<std::pair<std::string, std::string>> const& inputs,
                                            std::string const& muxer = "framemd5", std::string const& level = "error",
                                            std::string* errors = nullptr) {
    std::string const base = ::testing::TempDir() + "vusk" + std::to_string(getpid()) + "_decode_each_";
    std::string command = "ffmpeg -v " + level + " -y", outputs;
    for (size_t k = 0; k < inputs.size(); ++k) {
        command += " " + inputs[k].first + " -i '" + inputs[k].second + "'";
        outputs += " -map " + std::to_string(k) + " -f " + muxer + " '" + base + std::to_string(k) + "'";
    }
    if (errors)
        *errors = output_of(command + outputs + " </dev/null 2>&1");
    else
        output_of(command + outputs + " </dev/null");
    std::vector<std::string> out;
    for (size_t k = 0; k < inputs.size(); ++k) {
        std::string path = base + std::to_string(k);
        std::ifstream in(path, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::remove(path.c_str());
    }
    return out;
}

// Where npm keeps its global packages (`npm root -g`, which starts node and
// npm: asked once per process); empty without npm.
inline std::string const& npm_root() {
    static std::string const root = [] {
        std::string r = output_of("npm root -g 2>/dev/null");
        while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
        return r;
    }();
    return root;
}

// The folder of global npm packages that holds every one of packages: the
// usual folders first, then npm's own answer (a start of npm costs more CPU
// than looking); empty when none holds them all.
inline std::string node_modules_with(std::vector<char const*> const& packages) {
    auto const holds = [&packages](std::string const& root) {
        if (root.empty()) return false;
        for (char const* p : packages) {
            if (access((root + "/" + p + "/package.json").c_str(), R_OK) != 0) return false;
        }
        return true;
    };
    for (char const* root : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"}) {
        if (holds(root)) return root;
    }
    return holds(npm_root()) ? npm_root() : "";
}

}  // namespace mp4_test
