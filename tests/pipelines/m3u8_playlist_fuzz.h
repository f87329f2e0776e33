// One fuzz input for the HLS source's playlist readers: the bytes are read
// as a master playlist (variant addresses lead nowhere, so no request leaves
// the process), as a media playlist trimmed by an amount taken from the input,
// and every segment's key line is read. Shared by the libFuzzer target and the
// corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/exception.h"
#include "pipelines/m3u8demux.h"

namespace m3u8_playlist_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

inline int run_one(uint8_t const* data, size_t size) {
    std::string const text(reinterpret_cast<char const*>(data), size);
    // A file source, whose variant playlists under a missing folder fail at once.
    M3u8Demux demux("file:///nonexistent-m3u8-fuzz/p/master.m3u8", "", true);
    demux.trimStart = size > 0 ? static_cast<int64_t>(data[0]) * 100 : 0;
    try {
        demux.ParseVariantList(text);
        require(!demux.sliceLists.empty());
    } catch (Error* e) {
        delete e;
    }
    try {
        auto slices = demux.ParseRay(demux.playlistURL, text);
        uint64_t last = 0;
        bool first = true;
        for (auto const& s : slices) {
            require(s->duration > 0 && s->data == nullptr && s->length == 0);
            require(first || s->GetSliceNum() > last);
            last = s->GetSliceNum();
            first = false;
            try {
                s->ReadKeyLine();
            } catch (Error* e) {
                delete e;
            }
        }
    } catch (Error* e) {
        delete e;
    }
    return 0;
}

}  // namespace m3u8_playlist_fuzz
