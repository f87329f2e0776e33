// One fuzz input for the box reader: any bytes read box by box with ReadBox
// and shown with quarlo::inspect, until the data ends or a box is refused,
// then read again as a file by quarlo::parse_mp4_to_json. The first byte
// picks the senc IV size the first read starts with (none, 0, 8 or 16). A
// refusal must name what is wrong with the bytes, not an assertion or a
// source file. Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <json/value.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/buffer.h"
#include "core/exception.h"
#include "mp4/box_json.h"
#include "mp4/box_reader.h"

namespace boxreaderfuzz {

// A text a caller gets names what is wrong with the bytes: never an
// assertion's expression or a place in the engine's source.
inline bool names_source_place(std::string const& t) {
    // "file.cpp:123" or "file.h:45" (a box type such as '.cpp' is no place).
    for (char const* ext : {".cpp:", ".h:"}) {
        for (size_t at = t.find(ext); at != std::string::npos; at = t.find(ext, at + 1)) {
            size_t const digit = at + std::char_traits<char>::length(ext);
            if (digit < t.size() && t[digit] >= '0' && t[digit] <= '9') return true;
        }
    }
    return false;
}

inline void check_text(char const* text) {
    std::string const t = text != nullptr ? text : "";
    if (t.find("assertion failed") != std::string::npos || names_source_place(t)) {
        std::fprintf(stderr, "box reader text for a caller: %s\n", t.c_str());
        std::abort();
    }
}

inline int run_one(uint8_t const* input, size_t size) {
    if (size < 1) return 0;
    static int const ivSizes[4] = {-1, 0, 8, 16};
    quarlo::boxread::set_iv_size(ivSizes[input[0] & 3]);
    Bits bits(const_cast<uint8_t*>(input + 1), size - 1);
    Json::Value out;
    while (bits.pos < bits.len()) {
        uint64_t before = bits.pos;
        try {
            std::unique_ptr<Box> box(ReadBox(0, &bits));
            quarlo::inspect(box.get(), out);
        } catch (Error* e) {
            check_text(e->what());
            delete e;
            break;
        }
        // Every box read moves on by at least its header.
        if (bits.pos < before + 64) std::abort();
    }
    quarlo::boxread::set_iv_size(-1);

    // The same bytes as a file for the JSON inspection, which reads files
    // (held in memory, so that nothing is left behind).
    int const fd = memfd_create("box_reader_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size - 1) {
        ssize_t const n = write(fd, input + 1 + written, size - 1 - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    Json::Value doc;
    try {
        quarlo::parse_mp4_to_json("/proc/self/fd/" + std::to_string(fd), doc);
    } catch (Error* e) {
        check_text(e->what());
        delete e;
    }
    close(fd);
    return 0;
}

}  // namespace boxreaderfuzz
