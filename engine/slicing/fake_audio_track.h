// The placeholder audio track of sources and slices that have no audio: it
// gives their messages the audio clock every time in a graph counts in.
#pragma once

#include <memory>

class APAudioCodecInfo;
class MediaIndexProvider;

namespace quarlo {

// Reserves the lowest free audio media index of provider and describes a
// placeholder track on it: codec -1, 2 channels, 48000 Hz, interleaved
// signed 16-bit, everything else 0. Error "MediaIndexProvider exhausted"
// when no index is free.
std::shared_ptr<APAudioCodecInfo> make_fake_audio_track(MediaIndexProvider& provider);

}  // namespace quarlo
