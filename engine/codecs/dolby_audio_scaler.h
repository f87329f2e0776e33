// Applies the job's per-track gain to the six-channel Dolby PCM copies on
// their way to the E-AC-3 encoders; every other message passes untouched.
#pragma once

#include "codecs/audio_gain.h"
#include "graph/graph.h"

namespace quarlo {

class DolbyAudioScaler : public QuarloComponent {
public:
    // printf-like; told of messages that cannot be scaled.
    using ErrorCallback = void (*)(char const* format, ...);

    // gains is not owned and outlives the component.
    DolbyAudioScaler(AudioGain& gains, ErrorCallback onError);

    // Scales the samples of a Dolby frame by its output track's gain
    // (sub-track 1), limited to +-32767; always passes the message on.
    void Consume(GraphMessage* m) override;

private:
    AudioGain& gains_;
    ErrorCallback onError_;
};

}  // namespace quarlo
