// The engine's FFmpeg decoders: compressed audio frames to PCM frames with a
// running time of their own, compressed video to pictures that a worker
// thread post-processes (colour, deinterlacing, scaling, rate limit), and the
// PCM converter to interleaved signed 16-bit samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "codecs/picture_pool.h"
#include "core/quarlo_worker.h"
#include "core/threadbase.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_chain.h"
#include "media/quarlo_filter_texts.h"

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct SwrContext;
struct ProfileRay;

namespace quarlo {
class HWClutTransform;

// The picture size the ray's maximum width and height allow for the info's
// picture and pixel aspect ratio.
std::pair<int, int> get_output_size(ProfileRay const& ray, APVideoCodecInfo const& info);
// "h:mm:ss.mmm" of a time in ticks of 1/scale s ("-" when unset).
std::string hms_text(int64_t ticks, long long scale);
// The library decoder for the parameters' codec, or null.
AVCodec const* find_best_decoder_for(AVCodecParameters const& par);
// Codec parameters of a video track. The extradata is the info's, borrowed:
// keep the info alive while they are used, and never free them with
// avcodec_parameters_free.
AVCodecParameters to_avcodec_parameters(APVideoCodecInfo const& info);
}  // namespace quarlo

// Bytes of one sample of that FFmpeg sample format (0 for an unknown one).
int BytesPerAudioSample(int sampleFormat);

class BaseAudioDecoder {
public:
    explicit BaseAudioDecoder(std::shared_ptr<APAudioCodecInfo> const& info) : info(info) {}
    virtual ~BaseAudioDecoder() = default;
    // A new PCM frame (the caller owns it) or null when nothing was decoded.
    virtual APFrame* Decode(APFrame* in) = 0;

    std::shared_ptr<APAudioCodecInfo> info;
};

// One compressed audio stream to PCM in the decoder's own sample format
// (planar formats as whole planes one after another). Codec 0 passes PCM
// through; codec 0xFFFFFFFF (no input audio) gives 16-bit mono silence.
class AudioDecoder : public BaseAudioDecoder {
public:
    // channelLayout: an FFmpeg channel mask, 0 for the default of the info's
    // channel count. Throws Error "ERR_UNKNOWN_AUDIO_CODEC" for a codec the
    // library cannot decode, and the assertion Error when it cannot open.
    AudioDecoder(std::shared_ptr<APAudioCodecInfo> const& info, bool ignoreErrors, unsigned long long channelLayout);
    ~AudioDecoder() override;

    // The output's pts is its packet's (after the samples the packet marks
    // to drop), in ticks of the info's rate, or where the block before ended
    // when that is within a container's rounding (2 ms); its dur counts
    // samples at out_rate(), which differs where the stream changed its
    // rate. Throws
    // Error "ERR_DECODING_AUDIO" for a block that does not fit the buffer,
    // and for an undecodable one unless errors are ignored.
    APFrame* Decode(APFrame* in) override;
    // Applies volume to the frame's 16-bit samples (0 changes nothing).
    void AdjustVolume(APFrame* frame) const;
    // The library decoder's sample format and channel count; interleaved
    // 16-bit and the info's count when there is no library decoder.
    int sample_format() const;
    int channels() const;
    // The library decoder's samples per frame and output rate after a decode
    // (0 and the info's rate when there is none).
    int frame_size() const;
    int sample_rate() const;
    // The rate of the last block decoded (0 before any).
    int out_rate() const { return outRate; }
    // The next output takes its time from its input again.
    void restart_time() { started = false; }
    // Whether the last Decode met an undecodable block it let pass because
    // errors are ignored (its sound is missing from what it returned).
    bool last_block_failed() const { return lastBlockFailed; }
    // How many blocks the library decoder gave for the last input: the
    // output holds them one after the other, each with its own planes.
    int last_blocks() const { return lastBlocks; }
    // Ticks the library decoder left out of the last input's start on its
    // own (Opus's pre-skip at the first one after the decoder opened), past
    // what the input marked to drop; 0 for any other.
    int64_t last_start_dropped() const { return startDropped; }

    int32_t volume = 0;  // gain step: samples become (volume + 256) * s / 256

    AudioDecoder(AudioDecoder const&) = delete;
    AudioDecoder& operator=(AudioDecoder const&) = delete;

private:
    void check_parameters();
    bool copy_decoded(int& written);

    AVCodecContext* context = nullptr;
    bool codecChangeLogged = false;
    bool sampleFormatChangeLogged = false;
    bool channelsChangeLogged = false;
    bool sampleRateChangeLogged = false;
    bool layoutChangeLogged = false;
    AVDictionary* options = nullptr;
    uint8_t* pcm = nullptr;
    int mediaIndex = 0;
    int pcmSize = 0;
    int bytesPerFrame = 0;
    bool started = false;
    int64_t nextPts = 0;
    bool followed = false;  // a block came out since the time was started
    int64_t startDropped = 0;
    int outRate = 0;
    uint32_t codecId = 0;
    bool ignoreErrors = false;
    bool lastBlockFailed = false;
    int lastBlocks = 0;
    AVFrame* decoded = nullptr;
    int openCodecId = 0;
    int openSampleFormat = -1;
    int openChannels = 0;
    int openSampleRate = 0;
    unsigned long long openLayout = 0;
};

// Compressed video to pictures. Decode runs on the caller's thread; every
// picture is post-processed on the worker "vdec_postproc" (at most two
// waiting) and handed to FrameReady there.
class VideoDecoder {
public:
    // Opens the decoder. Throws Error "ERR_UNKNOWN_VIDEO_CODEC" for a codec
    // the library cannot decode and std::runtime_error when it cannot open.
    // out's pixel format (0xFFFF: none) and size are what pictures leave in.
    VideoDecoder(long long timescale, std::shared_ptr<APVideoCodecInfo> const& in,
                 std::shared_ptr<APVideoCodecInfo> const& out, bool hwDecode, bool swOutput, Queue* outQueue,
                 QuarloDeinterlaceType deinterlace, QuarloFieldOrder fieldOrder, bool ignoreErrors);
    // Waits for the pictures under way, then closes.
    virtual ~VideoDecoder();

    // Decodes one compressed frame (its bytes are only referenced during the
    // call); null drains the decoder and closes it. Throws Error "Too many
    // video errors.  The file is likely corrupt." after more than 150
    // failures in a row unless errors are ignored.
    bool Decode(APFrame* frame, long long minInterval);
    void OpenDecoder();
    // Waits until the worker has processed every queued picture, then frees
    // the decoder; pictures inside the filter chain are not handed out.
    void CloseDecoder();
    // Post-processes one picture (on the worker).
    void Process(quarlo::AvFrm& frame);
    void OutputBufferedFrames();
    // Waits for the worker, then lets out what the filter chain still holds.
    void DrainFilters();
    void DecodeErrorHelper(APFrame* frame);
    // Receives each finished picture (the callee owns it), on the worker. The
    // base puts it into the output queue, or deletes it without one.
    virtual void FrameReady(APFrame* frame);
    // The next picture takes this colour preset and size.
    void change_target_specs(char const* preset, int width, int height);
    // How colour descriptions are converted (before the first picture).
    void set_colour_settings(quarlo::ColorspaceTransformSettings const& settings) { chain.settings_ = settings; }

    // The current output description (replaced, never changed, when the
    // pictures change).
    std::shared_ptr<APVideoCodecInfo> out_info() const;
    uint64_t frames_out() const;
    int error_count() const { return errorCount; }

    // A description that replaces the decoded one where set (before opening).
    quarlo::AvFrmSpecs overrideSpecs;

    VideoDecoder(VideoDecoder const&) = delete;
    VideoDecoder& operator=(VideoDecoder const&) = delete;

private:
    void receive_pictures(long long minInterval);
    void keep_picture(quarlo::AvFrm& picture, long long minInterval);
    void set_out_info(std::shared_ptr<APVideoCodecInfo> const& info);
    // AVCodecContext::get_buffer2: the decoder's pictures from its pool.
    static int get_picture(AVCodecContext* context, AVFrame* frame, int flags);

    mutable Lock lock;
    Queue* outQueue = nullptr;
    long long timescale = 0;
    int requestedPixFmt = -1;
    std::shared_ptr<APVideoCodecInfo> inInfo;
    std::shared_ptr<APVideoCodecInfo> outInfo;
    QuarloDeinterlaceType deinterlace = QuarloDeinterlaceUnset;
    QuarloFieldOrder fieldOrder = QuarloFieldOrderAuto;
    quarlo::VideoFilterChain chain;
    bool hwDecode = false;
    quarlo::AvBufferRef hwDevice;
    quarlo::AvBufferRef hwFrames;
    AVCodecContext* context = nullptr;
    int mediaIndex = 0;
    int64_t lastPts = INT64_MIN;
    int64_t lastStep = 0;  // from the picture before lastPts's to it
    int64_t lastOutPts = INT64_MIN;
    bool ignoreErrors = false;
    int errorCount = 0;
    int width = 0;
    bool widthChangeLogged = false;
    std::shared_ptr<quarlo::ClutTransformInterface> hwClut;
    uint64_t framesOut = 0;
    std::shared_ptr<quarlo::Worker> worker;
    bool swOutput = false;
    quarlo::AvFrmSpecs decodeSpecs;
    quarlo::AvFrmSpecs outputSpecs;
    int outputPixFmt = -1;
    int targetWidth = 0;
    int targetHeight = 0;
    std::string targetPreset = "preserve";
    // Outlives the library decoder, which takes its pictures from it.
    quarlo::PicturePool pictures;
};

// Runs VideoDecoder::Process for one picture on the decoder's worker.
class VideoDecoderProcess : public quarlo::Worker::Task {
public:
    VideoDecoderProcess(VideoDecoder* decoder, quarlo::AvFrm const& frame);
    void execute(quarlo::Worker const& worker) override;

private:
    VideoDecoder* decoder_;
    quarlo::AvFrm frame_;
};

// Converts PCM frames in place to interleaved signed 16-bit samples at
// dstRate with 1 (mono), 2 (for 2 to 5 asked) or 6 (5.1, for any other
// count) channels. One thread at a time.
// Whether two raw audio descriptions have the same rate, sample format and
// channel count, all that a sample converter reads.
inline bool SameAudioInput(APAudioCodecInfo const& a, APAudioCodecInfo const& b) {
    return a.sampleRate == b.sampleRate && a.sampleFormat == b.sampleFormat && a.channels == b.channels;
}

class AudioConverter {
public:
    // srcLayout: an FFmpeg channel mask, -1 for the default of srcChannels.
    // Throws Error when the library cannot convert between the two.
    AudioConverter(int srcRate, int dstRate, AVSampleFormat srcFormat, int srcChannels, int dstChannels,
                   long long srcLayout);
    ~AudioConverter();

    // Replaces the frame's bytes by the converted samples and its duration
    // by their count.
    void Convert(APFrame* frame);

    int output_channels() const { return dstChannels; }
    // Whether it reads samples of ai's rate, sample format and channel
    // count: a track whose input changes any of them needs a new converter.
    bool Reads(APAudioCodecInfo const& ai) const {
        return srcRate == static_cast<int>(ai.sampleRate) && srcFormat == static_cast<AVSampleFormat>(ai.sampleFormat) &&
               srcChannels == ai.channels;
    }
    long long output_layout() const { return dstLayout; }
    long long source_layout() const { return srcLayout; }

    AudioConverter(AudioConverter const&) = delete;
    AudioConverter& operator=(AudioConverter const&) = delete;

private:
    SwrContext* swr = nullptr;
    int srcChannels = 0;
    int dstChannels = 0;
    int srcRate = 0;
    int dstRate = 0;
    AVSampleFormat srcFormat = AV_SAMPLE_FMT_NONE;
    long long srcLayout = -1;
    long long dstLayout = 0;
    bool planar = false;
};

// A converter of ai's samples to interleaved 16-bit samples at rate with
// channels; null when they are those already. Throws as AudioConverter does.
std::shared_ptr<AudioConverter> MakeS16Converter(APAudioCodecInfo const& ai, int rate, int channels);
