/*
 * Turns raw audio messages into interleaved 16-bit samples with at most two channels, applies the
 * gain and passes them on with a description shared by the messages of one input format. raw_audio
 * converts first, then scales, then may send a block of silence ahead of the first audio.
 * placeholder answers a track without audio with a silent message. Init computes the gain factor,
 * so it has to run before Consume.
 */
#include "codecs/audio_preproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/audio_gain.h"
#include "codecs/decoders.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "slicing/dralox2.h"

AudioPreProc::AudioPreProc(double gainDb, int layout_, char const* name)
    : QuarloComponent(name), gain(gainDb), layout(layout_) {}

AudioPreProc::~AudioPreProc() = default;

// A factor of 0 means that samples are left alone, not muted. Otherwise 20 dB gives 10 and -20 dB
// gives 0.1.
void AudioPreProc::Init() { factor = gain == 0 ? 0 : std::pow(10.0, gain / 20.0); }

long long AudioPreProc::SourceLayout(int channels, int choice) {
    // The masks add up speaker bits: 0x607 is front left, right and centre (0x7) plus the side
    // pair (0x600), while 0x37 has the back pair (0x30) instead. Six channels add the LFE bit,
    // 0x8.
    switch (channels) {
        case 1: return 0x4;
        case 2: return 0x3;
        case 3:
        case 4: return -1;
        case 5: return choice == -1 ? -1 : choice == 0 ? 0x607 : 0x37;
        case 6: return choice == -1 ? -1 : choice == 0 ? 0x60F : 0x3F;
        case 7: return choice == -1 ? -1 : choice == 0 ? 0x637 : 0x6C7;
        case 8: return choice == -1 ? -1 : choice == 0 ? 0x63F : 0xFF;
        default: return channels <= 0 ? -1 : choice == 0 ? 0x63F : 0xFF;
    }
}

void AudioPreProc::Consume(GraphMessage* m) {
    if (m->IsAudio() && m->ai->codecID == 0) {
        raw_audio(m);
    } else if (m->ai && m->ai->codecID == -1 && m->tm) {
        placeholder(m);
    } else {
        Put(m);
    }
}

void AudioPreProc::raw_audio(GraphMessage* m) {
    APAudioCodecInfo const& in = *m->ai;
    // Input of another rate, sample format or channel count gets a converter
    // and a description of its own; messages already sent keep theirs.
    if (outInfo && !SameAudioInput(*lastIn, in)) {
        outInfo.reset();
        converter.reset();
    }
    if (!outInfo) {
        outInfo = std::make_shared<APAudioCodecInfo>(in);
        lastIn = std::make_shared<APAudioCodecInfo>(in);
    }
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    APFrame& f = *m->frame;
    // 16-bit mono or stereo needs no converter. The same rate is given for both sides, so only the
    // sample format and channel count change.
    if (!converter && (in.sampleFormat != 1 || in.channels > 2)) {
        int const rate = static_cast<int>(in.sampleRate);
        converter = std::make_shared<AudioConverter>(rate, rate, static_cast<AVSampleFormat>(in.sampleFormat),
                                                     in.channels, std::min<int>(in.channels, 2),
                                                     SourceLayout(in.channels, layout));
        outInfo->sampleFormat = 1;
        outInfo->channels = static_cast<uint8_t>(converter->output_channels());
    }
    if (converter) converter->Convert(&f);
    // Runs after the conversion because the loop reads 16-bit samples.
    if (factor != 0 && !f.data.empty()) {
        // Into a new block: the input's bytes may be shared with other holders.
        size_t const n = f.data.size() / 2;
        APData scaled;
        auto* dst = reinterpret_cast<int16_t*>(scaled.alloc(n * 2));
        auto const* src = reinterpret_cast<int16_t const*>(f.data.bytes());
        for (size_t i = 0; i < n; ++i) dst[i] = quarlo::gain_sample(src[i], factor);
        f.data = scaled;
    }
    m->ai = outInfo;

    int64_t const p = f.pts;
    int64_t const window = static_cast<int64_t>(__sliceDurApprox__.load()) * outInfo->sampleRate;
    // Only audio starting inside the first window gets the lead-in. A stereo frame at p = 4800 is
    // preceded by 4800 silent samples, 4800 * 2 * 2 = 19200 bytes, so that the track begins at 0.
    if (m->tm && m->tm->start == 0 && firstFrame && p > 0 && p < window) {
        auto* lead = new GraphMessage();
        lead->frame = std::make_shared<APFrame>();
        lead->frame->pts = lead->frame->dts = 0;
        lead->frame->dur = static_cast<uint64_t>(p);
        lead->frame->mediaIndex = outInfo->mediaIndex;
        size_t const bytes = static_cast<size_t>(p) * outInfo->channels * 2;
        std::memset(lead->frame->data.alloc(bytes), 0, bytes);
        lead->ai = outInfo;
        lead->tm = m->tm;
        Put(lead);
    }
    // A frame of zero duration leaves the flag set, so the next one can still get the lead-in.
    if (f.dur != 0) firstFrame = false;
    Put(m);
}

void AudioPreProc::placeholder(GraphMessage* m) {
    auto* silent = new GraphMessage();
    silent->frame = std::make_shared<APFrame>();
    APFrame& f = *silent->frame;
    f.flags = AP_FRAME_KEY;
    f.pts = f.dts = -8192;
    // The silence overlaps the window by 8192 samples at either end: a length of 48000 gives 64384
    // samples, from -8192 to 56192. The lower bound of 0 keeps a negative length from becoming a
    // huge unsigned size.
    int64_t const samples = std::max<int64_t>(quarlo::window_end(*m->tm) - m->tm->start + 16384, 0);
    f.dur = static_cast<uint64_t>(samples);
    f.mediaIndex = m->ai->mediaIndex;
    size_t const bytes = static_cast<size_t>(samples) * m->ai->channels * 2;
    if (bytes > 0) std::memset(f.data.alloc(bytes), 0, bytes);
    silent->ai = m->ai;
    silent->tm = m->tm;
    Put(silent);
    m->ai->codecID = 0;
    Put(m);
}
