// The uncompressed thumbnail of a transcode: the first decoded picture that
// can be fitted into a 1280x720 box (720x1280 for portrait pictures) is
// stored in the request record as planar 8-bit YUV 4:2:0. Every message
// passes on unchanged.
#pragma once

#include "captions/transcode_command.h"
#include "graph/graph.h"

class ThumbnailComponent : public QuarloComponent {
public:
    ThumbnailComponent(TranscodeCommand* cmd, char const* name);
    ~ThumbnailComponent() override;

    // Stores one thumbnail per graph; a picture that cannot be fitted is
    // skipped and the next one tried.
    void Consume(GraphMessage* m) override;

private:
    bool store(GraphMessage const* m);

    TranscodeCommand* cmd_;
    bool done_ = false;
};
