// Decodes the CEA-608 data of the caption track and publishes the text of
// up to four caption channels as subtitle tracks, one text frame per cue
// paragraph, so that every text-track output downstream carries it.
#pragma once

#include <array>
#include <memory>

#include "captions/captionparser.h"
#include "captions/cea608_renderer.h"
#include "graph/graph.h"

class APCaptionInfo;

namespace quarlo {

// Every message passes on unchanged; text frames go before the caption
// message they were decoded from.
class Cea608ToSubs : public QuarloComponent {
public:
    // mask bit i selects renderer channel i + 1 (1 = field 1 channel 1,
    // 2 = field 2 channel 1, 3 = field 1 channel 2, 4 = field 2 channel 2).
    Cea608ToSubs(char const* name, unsigned long long mask);

    // Reserves a subtitle media index per selected channel; Error when the
    // graph has none left.
    void Init() override;
    void Consume(GraphMessage* m) override;
    // Decodes a cc_data caption message and passes on its cues' text frames.
    void ProcessMessage(GraphMessage const* m);

    // The caption info of renderer channel cc (1..4); empty when not selected.
    std::shared_ptr<APCaptionInfo> caption_info(int cc) const { return ci_text_.at(cc - 1); }

private:
    unsigned long long mask_;
    CaptionParser parser_;
    Cea608Renderer renderer_;
    std::array<std::shared_ptr<APCaptionInfo>, 4> ci_text_;
};

}  // namespace quarlo
