// Turns the teletext caption track of a live job into subtitle tracks: the
// rows shown on each configured page are sent every half second of video
// time, one text frame per row with WebVTT settings that place it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "captions/teletext.h"
#include "graph/graph.h"

class APCaptionInfo;

namespace quarlo {

// "render_teletext". Teletext caption messages are used up here; every other
// message passes on.
class TeletextToSubs : public QuarloComponent {
public:
    // config: "page:language[,page:language...]", e.g. "888:eng".
    TeletextToSubs(char const* name, char const* config);

    // Reserves a subtitle track per configured page; Error "Bad teletext
    // config" or "Unable to open track (teletext)".
    void Init() override;
    void Consume(GraphMessage* m) override;
    // True when the message was used up (and released).
    bool ProcessMessage(GraphMessage* m);
    void OnClock(GraphMessage const* video);
    void OnUpdateInternal(uint16_t page, uint8_t row, uint64_t pts, std::string const& text);

    std::shared_ptr<APCaptionInfo> caption_info(int page) const;

private:
    struct Shown {
        uint64_t pts = 0;
        std::string text;
    };

    std::string config_;
    long long clock_ = 0;
    std::map<uint16_t, std::shared_ptr<APCaptionInfo>> pages_;
    std::map<uint16_t, std::map<uint8_t, Shown>> shown_;
    std::shared_ptr<Teletext::TeletextDecoder> decoder_;
};

}  // namespace quarlo
