// Rotation of decoded video by quarter turns through the libavfilter rotate
// filter, so that video recorded on its side comes out upright. Without a
// rotation every message passes unchanged.
#pragma once

#include <memory>
#include <string>

#include "graph/graph.h"
#include "media/aplofile.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_chain.h"

class Rotate : public QuarloComponent {
public:
    Rotate();
    ~Rotate() override;

    // Filter errors raise Error; the graph records them.
    void Consume(GraphMessage* m) override;
    // "rotate": degrees, any integer; a multiple of 90 turns the picture
    // clockwise by that much (negative values turn the other way).
    void SetInt(char const* key, long long value) override;

    int quarter_turns() const { return turns_; }
    // The filter text for a picture with that sample aspect.
    static std::string filter_text(int turns, AVRational sar);

private:
    void output_buffered_frames(GraphMessage const* templ);

    quarlo::AvFrmSpecs outSpecs_;
    quarlo::VideoFilterChain chain_;
    std::shared_ptr<APVideoCodecInfo> outVi_;
    int turns_ = 0;  // 0 to 3, set from other threads before pictures flow
};
