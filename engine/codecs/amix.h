// The inputs of one mixed output track: which mono input track sits on which
// channel position. Filled by the job's mix settings, read by AudioMixer.
#pragma once

#include <cstdint>
#include <map>

namespace quarlo {

struct AMix {
    std::map<int32_t, int32_t> channelToTrack;  // channel position -> input track number
    std::map<int32_t, int32_t> trackToChannel;  // input track number -> channel position
};

}  // namespace quarlo
