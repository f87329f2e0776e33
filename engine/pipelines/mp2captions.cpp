// MPEG-2 pictures carry their CEA-608/708 data as ATSC A/53 user data in
// decode order: each block becomes a caption frame on the demuxer's MPEG-2
// caption track, and video is held back so that captions and video leave in
// presentation order.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "captions/captionparser.h"
#include "core/exception.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/ffdemux.h"

namespace {

// Video messages held back at most, so that a caption found in a later
// (decode-order) picture can still go out before the video it precedes.
constexpr size_t kMp2HeldVideo = 30;

// The caption bytes behind the header of an ST 334-2 caption distribution
// packet: identifier 0x9669, length, no frame rate, flags or counter, the
// cc_data section 0x72 with its triplet count, and no footer.
GraphMessage* mp2_caption_message(FFDemux const& demux, APFrame const& video, char const* bytes, unsigned long n) {
    auto frame = std::make_shared<APFrame>();
    frame->mediaIndex = demux.mp2CaptionInfo->mediaIndex;
    frame->pts = video.pts;
    frame->dts = video.pts;
    APData& d = frame->data;
    d.alloc(n + 9);
    d[0] = 0x96;
    d[1] = 0x69;
    d[2] = static_cast<unsigned char>(n + 9);
    for (size_t i = 3; i < 7; ++i) d[i] = 0;
    d[7] = 0x72;
    d[8] = static_cast<unsigned char>(n / 3);
    for (unsigned long i = 0; i < n; ++i) d[9 + i] = static_cast<unsigned char>(bytes[i]);
    auto* m = new GraphMessage();
    m->frame = frame;
    m->ai = demux.currentAudio;
    m->ci = demux.mp2CaptionInfo;
    return m;
}

void mp2_sort(std::vector<GraphMessage*>& captions) {
    std::stable_sort(captions.begin(), captions.end(), [](GraphMessage const* a, GraphMessage const* b) {
        return pts_lt(a, b);
    });
}

}  // namespace

bool pts_lt(GraphMessage const* a, GraphMessage const* b) { return a->GetPts() < b->GetPts(); }

void FFDemux::ParseMP2Captions(GraphMessage* video) {
    // Owned here until it is held: a failure below must not lose it.
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(video);
    if (!mp2CaptionInfo || !video->frame) QZ_FAIL("MPEG-2 caption scan without a caption track");

    std::vector<GraphMessage*> found;
    APFrame const& frame = *video->frame;
    char const* at = reinterpret_cast<char const*>(frame.data.bytes());
    unsigned long left = frame.data.size();
    try {
        while (at != nullptr && left > 0) {
            char* bytes = nullptr;
            unsigned long const n = ScanForMP2Captions(at, left, &bytes);
            // The next scan starts at the bytes just found, which always lie
            // past the block's start.
            if (n == 0 || bytes == nullptr || bytes <= at) break;
            found.push_back(mp2_caption_message(*this, frame, bytes, n));
            left -= static_cast<unsigned long>(bytes - at);
            at = bytes;
        }
        if ((frame.flags & AP_FRAME_KEY) != 0) {
            mp2_sort(heldCaptions);
            std::vector<GraphMessage*> out;
            out.swap(heldCaptions);
            for (GraphMessage* c : out) Put(c);
        }
    } catch (...) {
        for (GraphMessage* c : found) c->Decref();
        throw;
    }
    heldCaptions.insert(heldCaptions.end(), found.begin(), found.end());
    heldVideo.push_back(held.release());

    if (heldVideo.size() <= kMp2HeldVideo) return;
    mp2_sort(heldCaptions);
    while (heldVideo.size() > kMp2HeldVideo) {
        GraphMessage* oldest = heldVideo.front();
        if (!heldCaptions.empty() && !pts_lt(oldest, heldCaptions.front())) {
            GraphMessage* c = heldCaptions.front();
            heldCaptions.erase(heldCaptions.begin());
            Put(c);
        }
        heldVideo.pop_front();
        Put(oldest);
    }
}

void FFDemux::FlushMP2Captions() {
    mp2_sort(heldCaptions);
    std::vector<GraphMessage*> captions;
    captions.swap(heldCaptions);
    for (GraphMessage* c : captions) Put(c);
    while (!heldVideo.empty()) {
        GraphMessage* v = heldVideo.front();
        heldVideo.pop_front();
        Put(v);
    }
}
