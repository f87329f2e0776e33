// One fuzz input for the MPEG-2 caption extraction: the bytes become the
// payload of a few video pictures handed to a demuxer set up for caption
// scanning; every caption frame must carry a well-formed header around
// triplets found in the input, and every picture must come out once, in its
// order. Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/ffdemux.h"
#include "slicing/fake_audio_track.h"

namespace mp2_captions_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

// The members Init sets when caption scanning is on.
inline void prepare(FFDemux& d) {
    d.SetInt("mp2captions", 1);
    d.currentAudio = quarlo::make_fake_audio_track(d.graph->tracks_);
    d.mp2CaptionInfo = std::make_shared<APCaptionInfo>();
    d.mp2CaptionInfo->mediaIndex = static_cast<uint8_t>(d.graph->tracks_.reserve(MediaIndexProvider::E_CAPTION_TRACK));
}

inline GraphMessage* video(FFDemux& d, long long pts, uint8_t const* payload, size_t size, bool key) {
    auto* m = new GraphMessage();
    m->frame = std::make_shared<APFrame>();
    m->frame->pts = pts;
    m->frame->dts = pts;
    if (key) m->frame->flags |= AP_FRAME_KEY;
    m->frame->data.assign(payload, size);
    m->ai = d.currentAudio;
    return m;
}

// A picture user-data unit with one A/53 cc_data block of these triplets,
// followed by the next start code.
inline std::vector<unsigned char> user_data(std::initializer_list<std::initializer_list<unsigned char>> triplets) {
    std::vector<unsigned char> b = {0, 0, 1, 0xB2, 'G', 'A', '9', '4', 0x03};
    b.push_back(static_cast<unsigned char>(0x40 | (triplets.size() & 0x1F)));
    b.push_back(0xFF);
    for (auto const& t : triplets) b.insert(b.end(), t.begin(), t.end());
    b.push_back(0xFF);
    b.insert(b.end(), {0, 0, 1});
    return b;
}

inline bool contains(uint8_t const* data, size_t size, unsigned char const* part, size_t n) {
    if (n == 0) return true;
    for (size_t i = 0; i + n <= size; ++i) {
        if (std::memcmp(data + i, part, n) == 0) return true;
    }
    return false;
}

inline int run_one(uint8_t const* data, size_t size) {
    quarlo::GenericGraph graph("mp2captions_fuzz");
    auto* demux = new FFDemux("Demux");
    graph.AddComponent(demux, -1);
    prepare(*demux);
    // Pictures of the input's bytes in a decode order that is not the
    // presentation order, the first two of them key pictures; more than 30
    // so that the holdback releases some before the end.
    int const pictures = 33;
    std::vector<long long> order;
    for (int i = 0; i < pictures; ++i) {
        long long const pts = 1000LL * ((i * 7) % pictures);
        order.push_back(pts);
        demux->ParseMP2Captions(video(*demux, pts, data, size, i < 2 || (size > 0 && data[0] == i)));
    }
    demux->FlushMP2Captions();

    size_t videos = 0;
    unsigned captions = 0;
    while (demux->outQ->Count() > 0) {
        auto* m = static_cast<GraphMessage*>(demux->outQ->Get(-1));
        require(m != nullptr && m->frame != nullptr);
        APData const& p = m->frame->data;
        if (m->ci) {
            ++captions;
            require(p.size() >= 12 && (p.size() - 9) % 3 == 0 && p.size() <= 9 + 93);
            unsigned char const* b = p.bytes();
            require(b[0] == 0x96 && b[1] == 0x69 && b[2] == p.size() && b[7] == 0x72 && static_cast<size_t>(b[8]) * 3 + 9 == p.size());
            require(b[3] == 0 && b[4] == 0 && b[5] == 0 && b[6] == 0);
            require(contains(data, size, b + 9, p.size() - 9));
            require(m->frame->pts == m->frame->dts && m->frame->mediaIndex == demux->mp2CaptionInfo->mediaIndex);
        } else {
            require(videos < order.size() && m->frame->pts == order[videos]);
            require(p.size() == size && (size == 0 || std::memcmp(p.bytes(), data, size) == 0));
            ++videos;
        }
        m->Decref();
    }
    require(videos == order.size());
    require(captions % pictures == 0);
    require(demux->heldCaptions.empty() && demux->heldVideo.empty());
    return 0;
}

}  // namespace mp2_captions_fuzz
