// AC-3 and E-AC-3 tracks decoded for the Dolby outputs: each decoded block
// becomes a six-channel 16-bit frame carrying a Dolby metadata record and, as
// its alternate frame, a stereo 16-bit downmix of the same audio. FFmpeg's
// decoders and libswresample do the decoding and the downmix.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "codecs/decoders.h"
#include "codecs/dolby_mdat.h"
#include "graph/graph.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class DolbyDecoder : public BaseAudioDecoder {
public:
    // Blocks go into out (not owned) or, without one, come back from Decode.
    // layout: an FFmpeg channel mask of the source, 0 for the default 5.1.
    // Raises Error "ERR_UNKNOWN_AUDIO_CODEC" for a codec other than AC-3 or
    // E-AC-3, and Error when the decoder cannot open.
    DolbyDecoder(Queue* out, std::shared_ptr<APAudioCodecInfo> const& info, bool, unsigned long long layout);
    ~DolbyDecoder() override;

    // Feeds one compressed frame (its bytes are only read during the call).
    // Every decoded block, a six-channel frame whose dolby_alt is the stereo
    // frame, goes into the output queue; without one, the oldest block not
    // yet handed out is returned (the caller owns it), else null. Raises
    // Error "dolby decode error %d" for a frame the decoder refuses.
    APFrame* Decode(APFrame* in) override;

    // Rate of the last decoded block (0 before the first).
    int sample_rate() const { return sampleRate; }

    DolbyDecoder(DolbyDecoder const&) = delete;
    DolbyDecoder& operator=(DolbyDecoder const&) = delete;

private:
    void receive_blocks();
    void emit_block(AVFrame const& decoded);
    SwrContext* converter_for(AVFrame const& decoded, int channels, SwrContext*& swr, uint64_t& key);

    Queue* out = nullptr;
    AVCodecContext* ctx = nullptr;
    AVFrame* decoded = nullptr;
    AVPacket* packet = nullptr;
    SwrContext* swrSix = nullptr;
    SwrContext* swrStereo = nullptr;
    uint64_t swrSixKey = 0;
    uint64_t swrStereoKey = 0;
    std::deque<std::unique_ptr<APFrame>> inputs;
    std::deque<APFrame*> ready;
    int sampleRate = 0;
    uint64_t samplesDecoded = 0;
    int64_t nextPts = 0;
    std::unique_ptr<quarlo::dolby_dec_mdat> previous;
};

// Decodes the AC-3/E-AC-3 tracks with Dolby output enabled into the
// six-channel Dolby copy and the stereo message, in that order, both at the
// input's pts; every other message passes untouched.
class DolbyDecoderComponent : public QuarloComponent {
public:
    DolbyDecoderComponent(bool, char const* name);
    ~DolbyDecoderComponent() override;

    void Init() override;
    // "enableDolby" n: output track n (modulo 64); "ignoreErrors" and
    // "resetDolbyDecoderOnFlush" are recorded and change nothing.
    void SetInt(char const* key, long long value) override;
    // Raises Error "Dolby decoding error" when a frame cannot be decoded.
    void Consume(GraphMessage* m) override;

private:
    // The track's info with the decoder's current rate (a new one when the
    // rate changes, so messages already sent keep theirs).
    std::shared_ptr<APAudioCodecInfo> const& rated(std::shared_ptr<APAudioCodecInfo>& info, int rate);

    uint64_t dolbyTrackMask = 0;
    uint64_t dolbyIndexMask = 0;
    Queue decoded{-1};
    std::map<int, std::shared_ptr<DolbyDecoder>> decoders;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> sixInfo;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> stereoInfo;
    std::map<int, int64_t> started;
    bool ignoreErrors = false;
    bool resetOnFlush = false;
    [[maybe_unused]] bool flag = false;
};
