// Parameter-set collection of length-prefixed H.264 for the "sps_pps_nals" query.
#include "streams/spsppsextracter.h"

#include <cstring>

#include "core/base64.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/h264.h"
#include "streams/annexb_to_avcc.h"

namespace {

Json::Value base64_list(std::vector<std::shared_ptr<Buffer>> const& units) {
    Json::Value list(Json::arrayValue);
    for (auto const& u : units) list.append(quarlo::b64encode(u->data, u->size));
    return list;
}

// An owned copy: the stored sets outlive the frame they came in.
std::shared_ptr<Buffer> owned_copy(Buffer const& unit) {
    auto copy = std::make_shared<Buffer>(unit.size);
    if (unit.size > 0) std::memcpy(copy->data, unit.data, unit.size);
    return copy;
}

}  // namespace

SpsPpsExtracter::SpsPpsExtracter(char const* name) : QuarloComponent(name) {}

SpsPpsExtracter::~SpsPpsExtracter() = default;

// Walks the block's units once and sorts them by NAL type. A block without parameter sets leaves
// both lists as they were, since units are only appended.
void SpsPpsExtracter::GetSpsPps(std::shared_ptr<Buffer> const& block, std::vector<std::shared_ptr<Buffer>>& sps,
                                std::vector<std::shared_ptr<Buffer>>& pps) {
    H264Parser parser;
    parser.Initialize(block->data, block->size, H264Parser::kAvcc);
    while (auto unit = parser.GetNextNAL()) {
        // An empty unit has no header byte to parse a type from.
        if (unit->size == 0) continue;
        Bits r(unit);
        NAL nal;
        nal.Parse(&r);
        if (nal.nal_unit_type == NAL::kSps) sps.push_back(unit);
        if (nal.nal_unit_type == NAL::kPps) pps.push_back(unit);
    }
}

void SpsPpsExtracter::Consume(GraphMessage* m) {
    // Parsing stops for good once both lists hold something; until then each H.264 frame is
    // searched.
    if (quarlo::IsH264Video(m) && (sps_.empty() || pps_.empty())) {
        APData const& d = m->frame->data;
        auto block = std::make_shared<Buffer>(d.bytes(), d.size());
        std::vector<std::shared_ptr<Buffer>> sps, pps;
        GetSpsPps(block, sps, pps);
        // Each list is filled from a single frame. If frame 1 brings just an SPS and frame 5
        // brings both kinds, the SPS of frame 1 stays and frame 5 adds its PPS.
        if (sps_.empty())
            for (auto const& u : sps) sps_.push_back(owned_copy(*u));
        if (pps_.empty())
            for (auto const& u : pps) pps_.push_back(owned_copy(*u));
        // The answer is built before the lock is taken, so a query waits for the move alone. It is
        // stored even when nothing was found, and then holds two empty arrays.
        Json::Value answer(Json::objectValue);
        answer["sps_data"] = base64_list(sps_);
        answer["pps_data"] = base64_list(pps_);
        ScopeLock guard(jsonLock_);
        json_ = std::move(answer);
    }
    Put(m);
}

bool SpsPpsExtracter::QueryJSON(char const* key, Json::Value& value) {
    if (key == nullptr || std::strcmp(key, "sps_pps_nals") != 0) return false;
    ScopeLock guard(jsonLock_);
    value = json_;
    return true;
}
