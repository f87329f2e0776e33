// Collects the text frames of every subtitle track of an in-memory
// transcode into one WebVTT document per media index and hands them to the
// transcode request at shutdown.
#pragma once

#include <map>
#include <string>

#include "graph/graph.h"

struct TranscodeCommand;

// Text frames (caption type 2) are consumed; every other message passes.
class VttOut : public QuarloComponent {
public:
    // request: borrowed, may be set later by the graph builder.
    explicit VttOut(TranscodeCommand* request = nullptr);

    void Consume(GraphMessage* m) override;
    // Clears the request's WebVTT mask, then stores each document (slots 0..63).
    void Cleanup() override;

    TranscodeCommand* request;

private:
    void collect(GraphMessage const* m);

    std::map<int, std::string> docs_;
};
