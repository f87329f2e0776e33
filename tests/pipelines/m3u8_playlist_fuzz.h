// One fuzz input for the HLS source's playlist readers: the bytes are read
// as a master playlist (its HTTP handle sends nothing, so every variant playlist
// fails), as a media playlist trimmed by an amount taken from the input,
// and every segment's key line is read. Shared by the libFuzzer target and the
// corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "core/exception.h"
#include "pipelines/m3u8demux.h"
#include "support/null_curl.h"

namespace m3u8_playlist_fuzz {

// An HTTP handle that sends nothing: every request fails at once, so
// addresses in the input never reach the network.
class OfflineCurl final : public quarlo_test::NullCurl {
public:
    CurlInterface* clone() const override { return new OfflineCurl; }
};

inline void require(bool property) {
    if (!property) std::abort();
}

inline int run_one(uint8_t const* data, size_t size) {
    std::string const text(reinterpret_cast<char const*>(data), size);
    // One source for all inputs (an HTTP handle is slow to make), whose
    // variant playlists all fail at once without a request.
    static std::unique_ptr<M3u8Demux> const source = [] {
        auto d = std::make_unique<M3u8Demux>("http://127.0.0.1:1/p/master.m3u8", "", true);
        d->http.impl = std::make_shared<OfflineCurl>();
        return d;
    }();
    M3u8Demux& demux = *source;
    demux.variantURLs.clear();
    demux.bandwidths.clear();
    demux.sliceLists.clear();
    demux.rayLetters.clear();
    demux.rayNames.clear();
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
