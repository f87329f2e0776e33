// Helpers of the box reader tests: boxes built byte by byte, reading with the
// error text kept, and the lines that compare a JSON inspection document with
// mp4box.js's view of the same file.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "mp4/box_json.h"
#include "mp4/box_reader.h"
#include "mp4_test_util.h"
#include "streams/ts_test_support.h"

namespace boxtest {

using Bytes = std::vector<uint8_t>;

// Appends the low bytes of v, most significant first: put(b, 0x1234, 3) adds 00 12 34. Higher bits
// that do not fit in the given count are dropped silently.
inline void put(Bytes& b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes be(uint64_t v, int bytes) {
    Bytes b;
    put(b, v, bytes);
    return b;
}
// strlen sets the length, so s cannot carry a zero byte of its own; zero decides whether a
// terminator follows.
inline Bytes text(char const* s, bool zero = true) {
    Bytes b(s, s + strlen(s));
    if (zero) b.push_back(0);
    return b;
}
// A plain box around payload.
inline Bytes box(char const* type, Bytes const& payload) {
    // The size field counts itself and the type as well as the payload: 12 payload bytes give 20,
    // written 00 00 00 14.
    Bytes b = be(8 + payload.size(), 4);
    // Exactly four characters are copied, without the terminator, so type needs at least four.
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A box with version and flags.
inline Bytes fullbox(char const* type, int version, uint32_t flags, Bytes const& payload) {
    // Version takes one byte and flags the next three, so version 1 with flags 5 becomes 01 00 00
    // 05; the top eight bits of flags are lost.
    return box(type, cat({be(version, 1), be(flags, 3), payload}));
}

// The tree of bytes, or null with the error text in *error.
inline std::unique_ptr<Box> read(Bytes const& bytes, std::string* error = nullptr, int ivSize = -2) {
    Bytes copy = bytes;
    Bits bits(copy.data(), copy.size());
    try {
        // -2 stands for "no ivSize given" and leaves the choice to ReadBox's two-argument call;
        // any other value, 0 and -1 included, is passed on.
        return std::unique_ptr<Box>(ivSize == -2 ? ReadBox(0, &bits) : ReadBox(0, &bits, ivSize));
    } catch (Error* e) {
        // The text has to be copied before the delete, since the exception arrives as a pointer
        // and is freed here. On success *error keeps whatever it held before.
        if (error) *error = e->what();
        delete e;
    }
    return nullptr;
}

inline Json::Value inspect(Box const* b) {
    Json::Value out;
    quarlo::inspect(b, out);
    // The product's inspect fills an array, from which the single box is taken.
    return out[0];
}

// "path size" per box and "path.key=value" for the main fields, in the
// spelling of tests/data/mp4/box_tree.js.
inline void tree_lines(Json::Value const& boxes, std::string const& prefix, std::vector<std::string>& out) {
    // Depth first: a box's size line, then its fields, then its children. The comparison goes line
    // by line, so this order matters as much as the text.
    for (auto const& b : boxes) {
        std::string type = b["...type"].asString();
        std::string path = prefix + "/" + type;
        out.push_back(path + " " + b["..size"].asString());
        // Strings are written without quotes. Other values go through toStyledString, whose
        // trailing newline the loop strips; a member that is absent shows as "null".
        auto field = [&](char const* key, Json::Value const& v) {
            out.push_back(path + "." + key + "=" + (v.isString() ? v.asString() : v.toStyledString()));
            while (!out.back().empty() && out.back().back() == '\n') out.back().pop_back();
        };
        auto list = [&](char const* key, Json::Value const& v, char const* member) {
            // A longer list yields no line at all, not a shortened one, so both sides of the
            // comparison must leave it out.
            if (v.size() > 64) return;
            std::string s = "[";
            // With member set, that field is taken from each entry, otherwise the entry itself; an
            // empty list gives "[]".
            for (Json::ArrayIndex i = 0; i < v.size(); ++i)
                s += (i ? "," : "") + (member ? v[i][member] : v[i]).asString();
            out.push_back(path + "." + key + "=" + s + "]");
        };
        if (type == "mvhd") {
            field("timescale", b[".timescale"]);
            field("duration", b[".duration"]);
            field("next_track_id", b[".next_track_id"]);
        } else if (type == "tkhd") {
            field("track_id", b[".track_id"]);
            field("duration", b[".duration"]);
            field("width", b[".width"]);
            field("height", b[".height"]);
        } else if (type == "mdhd") {
            field("timescale", b[".timescale"]);
            field("duration", b[".duration"]);
            std::string l = b[".language"].asString();
            // Packs the three letters back into five bits each, as the box stores them: "und" is
            // 21, 14, 4, so 21504 + 448 + 4 = 21956. Needs a three-letter code.
            int packed = ((l[0] - 0x60) << 10) | ((l[1] - 0x60) << 5) | (l[2] - 0x60);
            field("language", packed);
        } else if (type == "hdlr") {
            field("handler", b[".handler_type"]);
            field("name", b[".name"]);
        } else if (type == "stsz") {
            field("sample_size", b[".sample_size"]);
            field("sample_count", b[".sample_count"]);
        } else if (type == "stts") {
            // One table becomes two lines: entries (10, 512) and (1, 256) give
            // sample_counts=[10,1] and sample_deltas=[512,256].
            list("sample_counts", b["entries"], "sample_count");
            list("sample_deltas", b["entries"], "sample_delta");
        } else if (type == "stco") {
            list("chunk_offsets", b["entries"], nullptr);
        } else if (type == "trex") {
            field("track_id", b[".track_id"]);
            field("default_sample_duration", b[".default_sample_duration"]);
            field("default_sample_flags", b[".default_sample_flags"]);
        } else if (type == "mfhd") {
            field("sequence_number", b[".sequence_number"]);
        } else if (type == "tfdt") {
            field("baseMediaDecodeTime", b[".baseMediaDecodeTime"]);
        } else if (type == "trun") {
            // Counted from the entries listed, not read from a count field.
            field("sample_count", b["entries"].size());
            field("data_offset", b[".data_offset"]);
        } else if (type == "tfhd") {
            field("track_id", b[".track_id"]);
        } else if (type == "tenc") {
            field("default_Per_Sample_IV_Size", b[".default_IV_size"]);
            field("default_KID", b[".default_KID"]);
        } else if (type == "frma") {
            field("data_format", b[".data_format"]);
        } else if (type == "schm") {
            field("scheme_type", b[".scheme_type"]);
            field("scheme_version", b[".scheme_version"]);
        } else if (type == "avc1" || type == "encv") {
            field("width", b[".width"]);
            field("height", b[".height"]);
            field("data_reference_index", b[".data_reference_index"]);
        } else if (type == "avcC") {
            field("AVCProfileIndication", b[".avc_profile"]);
            field("AVCLevelIndication", b[".avc_level"]);
            // The JSON holds the length in bytes, the other side the stored value one lower: 4 is
            // written as 3.
            field("lengthSizeMinusOne", b[".nalu_size"].asInt() - 1);
        } else if (type == "saiz") {
            field("default_sample_info_size", b[".default_sample_info_size"]);
        } else if (type == "saio") {
            list("offset", b["offset"], nullptr);
        }
        // The path so far becomes the prefix, so nested lines read like "/moov/trak/tkhd".
        if (b.isMember("children")) tree_lines(b["children"], path, out);
    }
}

// mp4box.js's lines for each of files, read by one node start. The JSON view
// shows an audio sample entry's type and size only (its esds is read, and
// dumped, but not listed), and mfra is not in the reader's catalogue: it reads
// as one opaque box. A line that belongs to no file (an error) goes to all.
inline std::vector<std::vector<std::string>> oracle_lines(std::vector<std::string> const& files) {
    // Paths go to the shell in single quotes and so must not contain one.
    std::string command = "NODE_PATH='" + mp4_test::node_modules_with({"mp4box"}) + "' node '" + std::string(VUSK_TEST_DATA_DIR) + "/mp4/box_tree.js'";
    for (auto const& file : files) command += " '" + file + "'";
    std::istringstream in(tstest::run(command));
    std::vector<std::vector<std::string>> kept(files.size());
    // files.size() means "no file yet"; lines read in that state are copied to every list.
    size_t current = files.size();
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 3, "== ") == 0) {
            // A "== " line switches to the file it names. An unknown name makes find return the
            // end, which is the "no file" state again. The first match wins, so each path should
            // be listed once.
            current = std::find(files.begin(), files.end(), line.substr(3)) - files.begin();
            if (current < files.size()) continue;
        }
        // The trailing slash drops only what lies inside these boxes; their own size lines stay.
        if (line.compare(0, 6, "/mfra/") == 0 || line.find("/hvc1/") != std::string::npos ||
            line.find("/hev1/") != std::string::npos)
            continue;
        size_t at = line.find("/mp4a");
        if (at == std::string::npos) at = line.find("/enca");
        // The character after the four-letter type decides: a space is the size line and is kept,
        // a dot is a field and a slash a child.
        if (at != std::string::npos && (line[at + 5] == '.' || line[at + 5] == '/')) continue;
        for (size_t i = 0; i < files.size(); ++i)
            if (current == files.size() || current == i) kept[i].push_back(line);
    }
    return kept;
}

// parse_mp4_to_json's tree of each file has the boxes, sizes and main fields
// mp4box.js reads.
inline void expect_same_trees_as_mp4box(std::vector<std::string> const& files) {
    auto theirs = oracle_lines(files);
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        Json::Value doc;
        quarlo::parse_mp4_to_json(files[k], doc);
        std::vector<std::string> ours;
        tree_lines(doc, "", ours);
        EXPECT_GT(theirs[k].size(), 10u);
        // EXPECT_GT does not stop the test, so output too short to be a real tree is skipped here
        // and the next file still gets compared.
        if (theirs[k].size() <= 10u) continue;
        size_t i = 0;
        while (i < ours.size() && i < theirs[k].size() && ours[i] == theirs[k][i]) ++i;
        // Both lists must be used up; otherwise a tree that merely begins like the other would
        // pass.
        EXPECT_TRUE(i == ours.size() && i == theirs[k].size())
            << "first difference at line " << i << ": ours '" << (i < ours.size() ? ours[i] : "(end)")
            << "', mp4box.js '" << (i < theirs[k].size() ? theirs[k][i] : "(end)") << "'";
    }
}

inline void expect_same_tree_as_mp4box(std::string const& file) { expect_same_trees_as_mp4box({file}); }

}  // namespace boxtest
