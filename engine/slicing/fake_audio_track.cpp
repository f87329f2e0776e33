#include "slicing/fake_audio_track.h"

#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"

namespace quarlo {

std::shared_ptr<APAudioCodecInfo> make_fake_audio_track(MediaIndexProvider& provider) {
    int const index = provider.reserve(MediaIndexProvider::E_AUDIO_TRACK);
    // Checked before the cast below, which would turn -1 into track 255.
    if (index < 0) QZ_FAIL("MediaIndexProvider exhausted");
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = static_cast<uint8_t>(index);
    ai->codecID = -1;
    ai->channels = 2;
    ai->sampleRate = 48000;
    ai->sampleFormat = 1;
    return ai;
}

}  // namespace quarlo
