// Lets only the frames of one codec pass.
#pragma once

#include "graph/graph.h"

class StreamTypeFilter : public QuarloComponent {
public:
    // codecId: an FFmpeg codec identifier (AAC is 86018).
    StreamTypeFilter(unsigned codecId, MediaIndexProvider::TrackType type, char const* name);

    // Records every other kind of the graph's tracks as taken away from the output.
    void Init() override;
    // Passes frames of the codec; releases every other data message, which
    // the graph's census counts left out ("not part of this job") where it
    // counts the message's track.
    void Consume(GraphMessage* m) override;

private:
    MediaIndexProvider::TrackType type_;
    unsigned codecId_;
};
