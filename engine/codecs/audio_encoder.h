// Audio encoders of one track and one slice window: the interface shared by
// the FFmpeg and Dolby encoders, and the FFmpeg encoder (AAC, FLAC, Opus...),
// which collects the window's 16-bit PCM and encodes it whole when told the
// window is over, so every window starts on a codec-frame boundary.
#pragma once

#include <cstdint>
#include <memory>

class APFrame;
class APAudioCodecInfo;
class Queue;
struct AVCodecContext;
struct AVFrame;

namespace quarlo {
class AudioFilterChain;
}

// Encoded frames leave through the output queue, each a new APFrame that
// whoever takes it from the queue owns.
class BaseAudioEncoder {
public:
    BaseAudioEncoder(Queue* q, int srcChannels, int destChannels)
        : outQ(q), srcChannels(srcChannels), destChannels(destChannels) {}
    virtual ~BaseAudioEncoder() = default;

    // A new description of the encoded stream (the caller owns it).
    virtual APAudioCodecInfo* GetOutputCodecInfo() const = 0;
    // Takes the PCM of frame; null ends the input and puts everything left
    // into the output queue.
    virtual void Encode(APFrame* frame) = 0;

    BaseAudioEncoder(BaseAudioEncoder const&) = delete;
    BaseAudioEncoder& operator=(BaseAudioEncoder const&) = delete;

    Queue* outQ;       // not owned
    int srcChannels;   // channels of the PCM handed to Encode
    int destChannels;  // channels of the encoded stream
};

// One window of interleaved 16-bit PCM encoded through libavcodec. Input with
// more channels than the output keeps the first channels of each sample
// (2 to 1 keeps the left one). At most 20 seconds per window.
class AudioEncoder : public BaseAudioEncoder {
public:
    // codecId: AVCodecID (AAC 86018, FLAC 86028, Opus 86076...). Raises Error
    // when no encoder fits, the settings are invalid, the codec cannot be
    // opened or has no fixed frame size.
    AudioEncoder(int sampleRate, int srcChannels, int destChannels, int kbps, int mediaIndex, Queue* q,
                 unsigned codecId);
    ~AudioEncoder() override;

    APAudioCodecInfo* GetOutputCodecInfo() const override;
    // A frame: buffered (Error "Too much audio for slice: ..." past 20 s).
    // Null: the window is encoded and the codec flushed; the encoder is spent
    // (later nulls do nothing, later frames raise Error). The output queue is
    // waited on without limit.
    void Encode(APFrame* frame) override;

    // Samples per codec frame.
    int frame_size() const;

private:
    void start_window(int64_t pts);
    void append(unsigned char const* p, size_t n);
    void encode_window();
    void drain_chain();
    void encode_frame(AVFrame* frame);
    void drain_codec();

    unsigned codecId_;
    AVCodecContext* ctx_ = nullptr;
    uint8_t mediaIndex_;
    unsigned char* inBuff_ = nullptr;
    size_t inBuffLen_ = 0;    // 20 seconds of output audio, in bytes
    size_t allocLen_ = 0;     // inBuffLen_ plus the room for silence and padding
    unsigned char* curInBuff_ = nullptr;
    unsigned char* curInOut_ = nullptr;
    size_t silenceLen_ = 0;   // bytes of silence put before the window's audio
    int64_t nextPts_ = 0;
    uint64_t opaque_ = 0;
    bool spent_ = false;
    long long layout_ = 0;    // channel mask of the output
    std::unique_ptr<quarlo::AudioFilterChain> chain_;  // 16-bit to the codec's format
};
