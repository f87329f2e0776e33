// Turns H.264 access units from Annex B start codes into 4-byte length
// prefixes and gives the stream an avcC decoder configuration record.
#pragma once

#include <memory>

#include "graph/graph.h"

class APVideoCodecInfo;
class GraphMessage;

namespace quarlo {

// A frame of an H.264 video track: it has a frame and a video description
// of the same media index whose codec is H.264.
bool IsH264Video(GraphMessage const* m);

// Pass-through component: every message leaves through Put, converted or not.
// Until an access unit carries an SPS and a PPS, frames pass on unconverted.
class AnnexbToAvcc : public QuarloComponent {
public:
    explicit AnnexbToAvcc(char const* name);
    ~AnnexbToAvcc() override;

    // Raises std::runtime_error for a frame without the audio description
    // that its times need (as GraphMessage::GetPts does).
    void Consume(GraphMessage* m) override;

private:
    std::shared_ptr<APVideoCodecInfo> description_;  // built once, from the first SPS and PPS
};

}  // namespace quarlo
