/*
 * Writes the cc_data of one caption track into H.264 and HEVC pictures as SEI units. Caption
 * messages fill pending_ by decode time while pictures collect in held_; MuxCaptions joins the two
 * when a key frame, a discontinuity or the shutdown ends the group. Matching needs presentation
 * order, but the pictures leave in the order they came. Caption data due after the group's last
 * picture stays in pending_ for the next group.
 */
#include "captions/sei_caption_inserter.h"

#include <algorithm>
#include <vector>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"

namespace {

constexpr size_t kInserterMaxTriplets = 31;

bool inserter_is_avc_or_hevc(GraphMessage const* m) {
    return m->vi->codecID == AV_CODEC_ID_H264 || m->vi->codecID == AV_CODEC_ID_HEVC;
}

}  // namespace

namespace quarlo {

bool pts_lt(GraphMessage const* a, GraphMessage const* b) { return a->GetPts() < b->GetPts(); }

}  // namespace quarlo

SeiCaptionInserter::SeiCaptionInserter(TranscodeCommand* request, int ray, char const* name)
    : TrackSync(name), request_(request), ray_(ray) {}

SeiCaptionInserter::~SeiCaptionInserter() {
    for (GraphMessage* m : held_) m->Decref();
}

int SeiCaptionInserter::FindLowestMediaIndex() const {
    MediaIndexProvider const& tracks = graph->tracks_;
    // The XOR drops an index set in both masks: captions 0b0110 and subtitles 0b0100 leave 0b0010,
    // so the result is 1.
    unsigned long long const mask = tracks.getCaptionTrackMask() ^ tracks.getSubtitleTrackMask();
    for (int i = 0; i <= 30; ++i) {
        if ((mask >> i) & 1) return i;
    }
    return 255;
}

void SeiCaptionInserter::SyncedGraphMessageReady(GraphMessage* m) {
    quarlo::AutoRef<GraphMessage> received;
    received.adopt(m);
    if (graph->tracks_.getNumVideoTracks() == 0) {
        Put(received.release());
        return;
    }
    if (m->IsVideo()) {
        if (!inserter_is_avc_or_hevc(m)) {
            Put(received.release());
            return;
        }
        // Both times are needed when the group is sent: a message without
        // them fails here, before a copy is held.
        m->GetPts();
        m->GetDts();
        // The flush comes before the push, so the key frame opens the new group instead of closing
        // the old one.
        if ((m->frame->flags & AP_FRAME_KEY) != 0) MuxCaptions();
        held_.push_back(m->Copy());
        return;
    }
    if (m->IsCaption() && m->ci->subtype == 1) {
        if (!foundCaptions_) {
            foundCaptions_ = true;
            graph->SetInt("sei_inserter_found_captions", 1);
        }
        quarlo::Time const dts = m->GetDts();
        // While no track is found the value stays 255 and the search runs again at the next
        // caption message.
        if (captionIndex_ == 255) captionIndex_ = static_cast<uint8_t>(FindLowestMediaIndex());
        if (m->frame->mediaIndex == captionIndex_ && m->frame->data.data_) {
            quarlo::cc_data_list triplets;
            int const channels = quarlo::parse_captions(triplets, *m->frame->data.data_, dts.count());
            // Every ray's inserter marks the one request at once.
            if (request_ != nullptr) {
                __atomic_fetch_or(&request_->captionChannels, static_cast<uint8_t>(channels), __ATOMIC_RELAXED);
            }
            // Tested first because pending_[dts] would create an empty entry. Data with the same
            // decode time is appended in arrival order.
            if (!triplets.empty()) pending_[dts].splice(pending_[dts].end(), triplets);
        }
    }
    Put(received.release());
}

void SeiCaptionInserter::Control(GraphMessage* m) {
    if (m->discont) TrackSync::Cleanup();
    Put(m);
}

void SeiCaptionInserter::SyncCleanup() { MuxCaptions(); }

void SeiCaptionInserter::MuxCaptions() {
    std::vector<GraphMessage*> sorted(held_.begin(), held_.end());
    std::stable_sort(sorted.begin(), sorted.end(), quarlo::pts_lt);
    // This value serves only a group of one picture. Otherwise the last picture, having no
    // successor, reuses the gap before it: pictures at 0 and 1001/30000 s end at 1001/30000 and
    // 2002/30000 s.
    quarlo::Time duration(1001, 60000);
    for (size_t i = 0; i < sorted.size(); ++i) {
        GraphMessage* m = sorted[i];
        quarlo::Time const t0 = m->GetPts();
        if (i + 1 < sorted.size()) {
            quarlo::Time const t1 = sorted[i + 1]->GetPts();
            duration = t1 - t0;
            if (t0.get(t1.base()) >= t1.count()) {
                quarlo::detail::soft_assert(__FILE__, __LINE__, "QZ_ASSERT", "t0.get(t1.base_) < t1.time_");
            }
        }
        quarlo::Time const end = t0 + duration;

        quarlo::cc_data_list cc_data_pkts;
        // Data older than the picture is taken too, so late captions still go out. With 40
        // triplets due, this picture takes 31 and the entry keeps 9 for the next one.
        while (cc_data_pkts.size() < kInserterMaxTriplets && !pending_.empty() && pending_.begin()->first < end) {
            quarlo::cc_data_list& entry = pending_.begin()->second;
            while (cc_data_pkts.size() < kInserterMaxTriplets && !entry.empty()) {
                cc_data_pkts.splice(cc_data_pkts.end(), entry, entry.begin());
            }
            if (entry.empty()) pending_.erase(pending_.begin());
        }

        auto view = std::make_shared<Buffer>(m->frame->data.bytes(), m->frame->data.size());
        view->pts = t0;
        view->dts = m->GetDts();
        std::shared_ptr<Buffer> rewritten =
            m->vi->codecID == AV_CODEC_ID_HEVC ? InsertSEI_H265(view, cc_data_pkts) : InsertSEI(view, cc_data_pkts);
        QZ_ASSERT(cc_data_pkts.empty());
        if (rewritten) m->frame->data.data_ = rewritten;
    }
    // With held_ emptied first, the destructor cannot release these messages again if Put throws.
    // Each message leaves the list before its Put, so the handler releases only those not yet
    // sent.
    std::list<GraphMessage*> out;
    out.swap(held_);
    while (!out.empty()) {
        GraphMessage* m = out.front();
        out.pop_front();
        try {
            Put(m);
        } catch (...) {
            for (GraphMessage* rest : out) rest->Decref();
            throw;
        }
    }
}
