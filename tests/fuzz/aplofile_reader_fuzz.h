// Drives the ZEVI memory reader with arbitrary bytes. Shared by the libFuzzer
// target and by the unit test that replays its corpus.
//
// The records read are written again, in order, and the result is read back:
// what the writer produces must parse as the same sequence of record types.
// Errors that refuse bad input (Error, and the codec maps' std::runtime_error
// for an unknown codec number) end a stream; anything else escapes and is a
// finding, as is any read past the input, and so is a refusal whose text
// (which reaches hosts) is an assertion or names a source file instead of
// saying what is wrong with the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/exception.h"
#include "media/aplofile.h"

namespace vusk_fuzz {

// Collects a stream in one vector (the memory writer's 1 MiB slabs would
// dominate the cost of each input).
class VectorWriter : public APWriter {
public:
    void W8(uint8_t v) override { bytes.push_back(v); }
    void W16(uint16_t v) override { put(v, 2); }
    void W32(uint32_t v) override { put(v, 4); }
    void W64(uint64_t v) override { put(v, 8); }
    void WI64(int64_t v) override { put(static_cast<uint64_t>(v), 8); }
    void WN(unsigned char const* p, int n) override { bytes.insert(bytes.end(), p, p + n); }
    void Close() override {}
    std::vector<uint8_t> bytes;

private:
    void put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

// A refusal's text as a host may read it: no assertion, no source position.
inline bool says_what_is_wrong(char const* text) {
    return text != nullptr && *text != 0 && std::strstr(text, "assertion failed") == nullptr &&
           std::strstr(text, ".cpp") == nullptr && std::strstr(text, ".h:") == nullptr;
}

// The records of a stream until its end or the first refusal.
inline std::vector<std::unique_ptr<APBase>> read_records(uint8_t const* data, size_t size, bool& refused) {
    std::vector<std::unique_ptr<APBase>> records;
    refused = false;
    APMemoryReader r(data, static_cast<unsigned int>(size), false);
    try {
        while (APBase* o = r.NextObject()) records.emplace_back(o);
    } catch (Error* e) {
        bool const clear = says_what_is_wrong(e->what());
        delete e;
        if (!clear) std::abort();
        refused = true;
    } catch (std::runtime_error const& e) {
        if (!says_what_is_wrong(e.what())) std::abort();
        refused = true;
    }
    return records;
}

inline int read_zevi(uint8_t const* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    bool refused = false;
    auto records = read_records(data, size, refused);

    VectorWriter w;
    std::vector<uint16_t> types;
    for (auto const& o : records) {
        std::unique_ptr<APBase> copy(o->Copy());
        if (!copy || copy->type != o->type) std::abort();
        try {
            copy->Write(&w);
            types.push_back(o->type);
        } catch (Error* e) {
            // Refused before anything is written (old codec numberings in
            // streams older than 3).
            delete e;
        }
    }
    auto again = read_records(w.bytes.data(), w.bytes.size(), refused);
    if (refused || again.size() != types.size()) std::abort();
    for (size_t i = 0; i < types.size(); ++i) {
        if (again[i]->type != types[i]) std::abort();
    }
    return 0;
}

}  // namespace vusk_fuzz
