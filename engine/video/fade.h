// Fades of file jobs: video to or from black and audio to or from silence
// inside scheduled windows, worked through one at a time in start order.
#pragma once

#include <cstdint>
#include <deque>

#include "graph/graph.h"

struct FadeSession {
    int64_t start = 0;     // milliseconds as given; ticks of the audio clock once set up
    int64_t duration = 0;  // the same units
    int32_t direction = 0;  // 0 in, 1 out
    int32_t component = 0;  // 0 video, 1 audio, 2 both
    bool setUp = false;
};

class Fade : public QuarloComponent {
public:
    Fade();
    ~Fade() override;

    // Orders the sessions by start (negative starts, counted from the end,
    // after every positive one below 8 hours).
    void Init() override;
    void Consume(GraphMessage* m) override;
    // "fade": {start, duration (ms), direction "in" | "out", component
    // "audio" | "video" | "both", needsConvert}; Error for a missing or
    // unknown member. Before the graph runs.
    void SetJSON(char const* key, Json::Value const& value) override;

    // x in [0, 1]: 0 black, 1 unchanged (picture or raw bytes, in place).
    static void FadeVideo(GraphMessage* m, double x);
    // Gain running from a to b across the frame, each clamped to [0, 1].
    static void FadeAudio(GraphMessage* m, double a, double b);

    std::deque<FadeSession> const& sessions() const { return sessions_; }

private:
    void Setup(GraphMessage const* m);

    std::deque<FadeSession> sessions_;
};
