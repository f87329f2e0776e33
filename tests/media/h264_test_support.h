// Test streams under tests/data/h264 and the syntax traces FFmpeg's
// trace_headers filter wrote for them (see tests/data/h264/make.sh).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "media/h264.h"

namespace h264test {

inline std::string data_path(std::string const& name) { return std::string(VUSK_TEST_DATA_DIR) + "/h264/" + name; }

inline std::vector<uint8_t> load_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One syntax element as the trace reports it: bit position from the first
// bit of the NAL unit (emulation prevention removed), name, width, value.
struct Field {
    uint64_t pos;
    std::string name;
    int width;
    int64_t value;
};

// The elements of one NAL unit, in order.
struct Unit {
    std::vector<Field> fields;

    Field const* find(std::string const& name) const {
        for (auto const& f : fields)
            if (f.name == name) return &f;
        return nullptr;
    }
    int64_t value(std::string const& name) const {
        Field const* f = find(name);
        return f != nullptr ? f->value : -1;
    }
    // The last value of every element: loops keep only their last operation.
    std::map<std::string, int64_t> last_values() const {
        std::map<std::string, int64_t> m;
        for (auto const& f : fields) m[f.name] = f.value;
        return m;
    }
};

// Units start at their forbidden_zero_bit; headings and packet lines are skipped.
inline std::vector<Unit> load_trace(std::string const& path) {
    std::vector<Unit> units;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] < '0' || line[0] > '9') continue;
        std::istringstream ss(line);
        Field f;
        std::string bits, eq;
        ss >> f.pos >> f.name >> bits >> eq >> f.value;
        f.width = static_cast<int>(bits.size());
        if (f.name == "forbidden_zero_bit" && f.pos == 0) units.emplace_back();
        if (!units.empty()) units.back().fields.push_back(f);
    }
    return units;
}

// Annex B units of a block, as the parser returns them.
inline std::vector<std::shared_ptr<Buffer>> annexb_units(std::vector<uint8_t> const& block) {
    H264Parser parser;
    parser.Initialize(block.data(), block.size(), H264Parser::kAnnexB);
    std::vector<std::shared_ptr<Buffer>> units;
    while (auto unit = parser.GetNextNAL()) units.push_back(unit);
    return units;
}

inline std::vector<uint8_t> bytes_of(Buffer const& b) { return std::vector<uint8_t>(b.data, b.data + b.size); }

// The stream names under tests/data/h264 with a trace each.
inline std::vector<std::string> const& stream_names() {
    static std::vector<std::string> const names = {"cavlc", "cabac", "interlaced", "high444", "crafted"};
    return names;
}

}  // namespace h264test
