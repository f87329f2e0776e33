// The graph component that deinterlaces decoded video through a filter chain
// running yadif, and passes every other message through untouched.
//
// Settings: "deinterlace" (1 good, 3 one frame per field, 2 none: pass
// everything through; 0 deinterlaces like 1), "deinterlaceFieldOrder" (0 top
// first, 1 bottom first, -1 auto: 480-line video is bottom field first,
// everything else top first) and "fps", the incoming frame rate. The "fps"
// query answers the rate that leaves the component.
//
// Because the filter holds back a frame, each output picture travels in a
// copy of the message that was being consumed when it came out; the meta of
// consumed messages is gathered and handed to the next picture that leaves.
#pragma once

#include <json/value.h>

#include <memory>

#include "graph/graph.h"
#include "media/quarlo_filter_chain.h"

class APAudioCodecInfo;
class APVideoCodecInfo;

class AVFilterGraphComponent : public QuarloComponent {
public:
    explicit AVFilterGraphComponent(char const* name);
    ~AVFilterGraphComponent() override;

    void Init() override;
    void Consume(GraphMessage* m) override;
    void Cleanup() override;
    bool QueryDouble(char const* key, double& out) override;
    void SetInt(char const* key, long long value) override;
    void SetDouble(char const* key, double value) override;

    // Sends every picture the chain has ready, each in a copy of m.
    void OutputBufferedFrames(GraphMessage const* m);

private:
    quarlo::VideoFilterChain chain_;
    std::shared_ptr<APVideoCodecInfo> vi_;
    std::shared_ptr<APAudioCodecInfo> ai_;
    Json::Value pending_meta_;
    int deinterlace_ = 0;   // QuarloDeinterlaceType
    int field_order_ = -1;  // QuarloFieldOrder
    double fps_ = 0.0;
};
