// A diagnostic component that writes one line per audio or video frame.
#pragma once

#include <cstdio>

#include "graph/graph.h"

class GraphMessageLogger : public QuarloComponent {
public:
    // Writes to the file at path (created or emptied); no file for a null
    // path or one that cannot be opened.
    GraphMessageLogger(char const* name, char const* path);
    ~GraphMessageLogger() override;

    // " | V | flags | dts | pts |" per video frame ('A' for audio), then passes m on.
    void Consume(GraphMessage* m) override;

private:
    FILE* file_ = nullptr;
    char* buffer_ = nullptr;  // one formatted line
};
