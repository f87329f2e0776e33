/*
 * Multiplies the 16-bit samples of Dolby frames in place by a linear factor, looking the track's
 * gain up again for each frame. A message without a frame, data or known track is reported through
 * onError_ and still goes on unscaled; only a null message ends here.
 */
#include "codecs/dolby_audio_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "media/aplofile.h"

namespace quarlo {

DolbyAudioScaler::DolbyAudioScaler(AudioGain& gains, ErrorCallback onError)
    : QuarloComponent("DolbyAudioScaler"), gains_(gains), onError_(onError) {}

void DolbyAudioScaler::Consume(GraphMessage* m) {
    if (m == nullptr) {
        onError_("Received NULL graph message!");
        return;
    }
    if (!m->frame) {
        onError_("Received malformed graph message!");
    } else if ((m->frame->flags & AP_FRAME_DOLBY) != 0) {
        APFrame& f = *m->frame;
        if (f.data.empty()) {
            onError_("Received graph message without data!");
        } else {
            // Without a graph the index cannot be mapped, so it takes the same -2 path as an
            // unknown one.
            int const track = graph != nullptr
                                  ? media_index_to_output_audio_track(f.mediaIndex, graph->tracks_, graph->trackChanges_)
                                  : -2;
            if (track == -2) {
                onError_("Encountered out-of-range media index %uc!", static_cast<unsigned>(f.mediaIndex));
            } else {
                // Decibels of amplitude, hence the division by 20: a gain of -20 gives 0.1, so a
                // sample of 1000 becomes about 100.
                double const factor = std::pow(10.0, gains_.getGain(static_cast<unsigned long>(track), 1) / 20.0);
                // 0 dB leaves every sample as it is (-32768 included).
                if (factor != 1.0) {
                    size_t const n = f.data.count<int16_t>();
                    for (size_t i = 0; i < n; ++i) {
                        int16_t& s = f.data.at<int16_t>(i);
                        s = gain_sample(s, factor);
                    }
                }
            }
        }
    }
    Put(m);
}

}  // namespace quarlo
