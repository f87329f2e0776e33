// Keeps the "timecode" entry of video messages going: accepts real
// timecodes, drops repeated or backward ones, and makes up timecodes
// continued from the last real one when none arrive.
#pragma once

class GraphMessage;

namespace quarlo {

// Belongs to one sending thread: no lock of its own (the message's lock
// guards its meta).
class TimecodeExtrapolator {
public:
    // Made-up timecodes begin min_gap seconds after the last real one.
    explicit TimecodeExtrapolator(double min_gap);
    ~TimecodeExtrapolator();

    // Checks or sets m's "timecode" for the frame at pts (in units of
    // 1/sampleRate of m's audio description) at frame rate fps. Never throws:
    // a failure is logged and leaves m unchanged.
    void extrapolate(GraphMessage* m, long long pts, double fps);

    TimecodeExtrapolator(TimecodeExtrapolator const&) = delete;
    TimecodeExtrapolator& operator=(TimecodeExtrapolator const&) = delete;

private:
    struct Private;
    Private* p_;
};

}  // namespace quarlo
