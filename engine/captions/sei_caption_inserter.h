// Carries the CEA-608 data of a caption track into the encoded H.264/HEVC
// video behind an encoder as ATSC A/53 caption SEI units, so that players
// reading captions from the video stream find them.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "captions/caption_sei.h"
#include "core/quarlo_time.h"
#include "graph/tracksync.h"

struct TranscodeCommand;

// Holds the video of one group of pictures (deep copies) until the next key
// frame, discontinuity or shutdown, then gives each picture, in
// presentation order, the caption data whose decode time falls before the
// picture's end (at most 31 triplets each), and passes the pictures on in
// arrival order. Every other message passes at once. Sends the graph
// setting "sei_inserter_found_captions" once, at the first cc_data caption
// message. All state belongs to the component's thread.
class SeiCaptionInserter : public TrackSync {
public:
    // request (may be null) receives the CEA-608 channels seen; ray is only kept.
    SeiCaptionInserter(TranscodeCommand* request, int ray, char const* name);
    ~SeiCaptionInserter() override;

    void SyncedGraphMessageReady(GraphMessage* m) override;
    // A discontinuity hands everything over (as at shutdown) before the
    // control message passes.
    void Control(GraphMessage* m) override;
    void SyncCleanup() override;

    // Distributes pending caption data over the held pictures and passes them on.
    void MuxCaptions();
    // The lowest index 0..30 in exactly one of the graph's caption and
    // subtitle masks; 255 when none.
    int FindLowestMediaIndex() const;

    int ray() const { return ray_; }

private:
    TranscodeCommand* request_;
    int ray_;
    uint8_t captionIndex_ = 255;
    bool foundCaptions_ = false;
    std::list<GraphMessage*> held_;  // each holds a reference
    std::map<quarlo::Time, quarlo::cc_data_list> pending_;
};

namespace quarlo {
// a's presentation time is before b's; throws std::runtime_error when either has none.
bool pts_lt(GraphMessage const* a, GraphMessage const* b);
}  // namespace quarlo
