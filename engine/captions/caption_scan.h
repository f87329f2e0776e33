// Finds out whether an MPEG-2 video stream carries ATSC captions in its
// picture user data, for the file analyzer.
#pragma once

#include <atomic>

#include "graph/graph.h"

// "CaptionScan": every message passes on unchanged; answers "foundCaptions".
class CaptionScan : public QuarloComponent {
public:
    CaptionScan();

    void Consume(GraphMessage* m) override;
    bool QueryInt(char const* key, long long& value) override;

private:
    std::atomic<bool> found_{false};  // read by questions from other threads
};
