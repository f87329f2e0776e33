// Six-channel 16-bit PCM to E-AC-3 frames of 1536 samples at 48 kHz, as a
// two-channel (2/0) or six-channel (3/2 with LFE) stream: the engine's
// surround output. FFmpeg's own E-AC-3 encoder does the encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_encoder.h"
#include "codecs/dolby_mdat.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class DolbyEncoder : public BaseAudioEncoder {
public:
    static constexpr int kFrameSamples = 1536;
    static constexpr int kInputChannels = 6;
    static constexpr int kFrameValues = kFrameSamples * kInputChannels;  // 9216
    static constexpr int kRingValues = 16 * kFrameValues;                 // 147456
    static constexpr int kGapSamples = 3 * kFrameSamples;                 // 4608

    // The file name is accepted and not used. Nothing opens before the first
    // frame.
    DolbyEncoder(int mediaIndex, Queue* q, std::shared_ptr<APAudioCodecInfo> const& info, bool sixChannel,
                 std::string const& filename);
    ~DolbyEncoder() override;

    // New description: E-AC-3 ("ec3 "), planar float, 48000 Hz, 6 channels
    // (sub-index 1) or 2 (sub-index 2).
    APAudioCodecInfo* GetOutputCodecInfo() const override;
    // Buffers the frame's six-channel PCM and puts every complete 1536-sample
    // frame, encoded, into the output queue (waiting without limit); null
    // ends the input (a last partial frame is not encoded). Raises Error when
    // the encoder cannot be opened or fails, for a frame whose Dolby metadata
    // the encoder cannot use, and for input that is not six-channel.
    void Encode(APFrame* frame) override;

    DolbyEncoder(DolbyEncoder const&) = delete;
    DolbyEncoder& operator=(DolbyEncoder const&) = delete;

private:
    void open(quarlo::dolby_dec_mdat const& sys);
    void encode_buffered(APFrame const* frame, quarlo::dolby_dec_mdat const* sys);
    void encode_one(APFrame const* frame, quarlo::dolby_dec_mdat const* sys);
    void check_transcode(APFrame const* frame) const;

    uint8_t mediaIndex_;
    bool sixChannel_;
    std::vector<int16_t> ring_;
    int readIndex_ = 0;
    int writeIndex_ = 0;
    uint64_t outPts_ = 0;
    // Samples were given since the input last ended: the codec's look-ahead
    // still holds the last of them.
    bool unflushed_ = false;
    uint64_t opaque_ = 0;
    int delayCount_ = 0;
    int flushDelay_ = 0;
    bool decodedInput_ = false;       // this frame's PCM came from the Dolby decoder
    bool transcoderDecoded_ = false;  // configured on the first frame for decoded input
    quarlo::dolby_dec_mdat defaults_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};
