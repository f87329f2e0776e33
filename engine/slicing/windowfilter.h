// Drops the messages of one kind whose time lies outside the slice window
// they are stamped with; everything else passes unchanged.
#pragma once

#include "graph/graph.h"

// Built behind the slice reader, whose messages carry times relative to the
// window start. The kind is a ZEVI record type (9 caption, 3 video, 4 audio)
// and the byte at its version position (a caption's type, a codec
// description's record version); -1 in either matches anything.
class WindowFilter : public QuarloComponent {
public:
    WindowFilter(int recordType, int versionByte, char const* name);

    // A matching message passes only with a marker and a pts in
    // [0, window length); others pass untouched.
    void Consume(GraphMessage* m) override;
    void Cleanup() override {}

private:
    int recordType_;
    int versionByte_;
};
